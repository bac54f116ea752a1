/*
 * Maps the eight genetics tensor names to their fields, checks lengths against a blueprint, and
 * derives the sparse row and column lists of the offspring tensor that the stochastic ticks read.
 * Every name lookup goes through field_index, a position in GENETICS_TENSOR_FIELDS, so field_at,
 * field_mut and expected_len must keep their cases in that order. Each write to the offspring
 * tensor gives it a new stamp and an empty Derived slot; offspring_rows fills that slot once under
 * its lock and publishes a pointer that later readers load without locking.
 */
#include "model/genetics.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/numeric.hpp"
#include "base/text.hpp"
#include "model/validation.hpp"

namespace morva {
namespace {

Error unknown_tensor(std::string_view name) {
    return Error::key(format("unknown genetics tensor {}", {debug_quoted(name)}));
}

Error length_error(std::string_view name, uint64_t expected, size_t got) {
    return Error::value(format("genetics {}: expected {} elements, got {}",
                               {name, std::to_string(expected), std::to_string(got)}));
}

// Index into GENETICS_TENSOR_FIELDS, or -1.
int field_index(std::string_view name) {
    for (size_t i = 0; i < GENETICS_TENSOR_FIELDS.size(); ++i)
        if (GENETICS_TENSOR_FIELDS[i] == name) return static_cast<int>(i);
    return -1;
}

// Case numbers follow GENETICS_TENSOR_FIELDS; any other index, -1 included, falls to the male
// compatibility tensor, so callers resolve the name first.
const std::vector<double>& field_at(const GeneticsTensors& g, int i) {
    switch (i) {
        case 0: return g.viability_fitness;
        case 1: return g.fecundity_fitness;
        case 2: return g.sexual_selection_fitness;
        case 3: return g.zygote_viability_fitness;
        case 4: return g.offspring_tensor.values();
        case 5: return g.meiosis_map;
        case 6: return g.female_ztype_compatibility;
        default: return g.male_ztype_compatibility;
    }
}

std::vector<double>& field_mut(GeneticsTensors& g, int i) {
    switch (i) {
        case 0: return g.viability_fitness;
        case 1: return g.fecundity_fitness;
        case 2: return g.sexual_selection_fitness;
        case 3: return g.zygote_viability_fitness;
        // mutate() restamps, so taking the offspring tensor for writing drops its derived rows
        // even if nothing is then written.
        case 4: return g.offspring_tensor.mutate();
        case 5: return g.meiosis_map;
        case 6: return g.female_ztype_compatibility;
        default: return g.male_ztype_compatibility;
    }
}

}  // namespace

bool is_genetics_tensor(std::string_view name) { return field_index(name) >= 0; }

uint64_t StampedValues::next_stamp() {
    static std::atomic<uint64_t> last{0};
    // fetch_add alone gives each caller a distinct value, and the + 1 keeps 0 out.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct StampedValues::Derived {
    // The first reader derives under the lock and publishes; later readers
    // only load the pointer.
    std::mutex lock;
    std::atomic<const OffspringRows*> rows{nullptr};
    std::unique_ptr<const OffspringRows> owned;
};

void StampedValues::restamp() {
    // Allocated first: should it fail, the object is left as it was.
    auto fresh = std::make_shared<Derived>();
    derived_ = std::move(fresh);
    stamp_ = next_stamp();
}

namespace {

std::atomic<uint64_t> rows_built{0};

// The column lists of `out` from its row lists.
void derive_columns(const double* values, size_t Z, OffspringRows& out) {
    // A counting sort of the row lists: per-column counts go into col_start[k + 1], a prefix sum
    // turns them into offsets, and rows are visited in increasing order so each column's rows come
    // out sorted. Example, Z = 2 with row lists {0}, {0, 1}, {}, {1}: counts [0, 2, 2] become [0,
    // 2, 4]; column 0 gets rows 0, 1 and column 1 gets rows 1, 3.
    const size_t rows = Z * Z;
    out.col_start.assign(Z + 1, 0);
    for (uint32_t k : out.cols) ++out.col_start[k + 1];
    for (size_t k = 0; k < Z; ++k) out.col_start[k + 1] += out.col_start[k];
    out.col_row.resize(out.cols.size());
    out.col_val.resize(out.cols.size());
    std::vector<size_t> fill(out.col_start.begin(), out.col_start.end() - 1);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t j = out.start[r]; j < out.start[r + 1]; ++j) {
            const size_t at = fill[out.cols[j]]++;
            out.col_row[at] = static_cast<uint32_t>(r);
            out.col_val[at] = values[r * Z + out.cols[j]];
        }
    }
}

// The column lists two columns at a time (see OffspringRows::two_start).
void pack_columns(size_t Z, OffspringRows& out) {
    // A pair's length is its longer column's, so the shorter column's extra slots keep the row 0
    // and value 0.0 that assign wrote: columns of 3 and 1 entries give length 3.
    const size_t* start = out.col_start.data();
    const size_t groups = Z / 2;
    out.two_start.assign(groups + 1, 0);
    for (size_t g = 0; g < groups; ++g) {
        const size_t n0 = start[2 * g + 1] - start[2 * g];
        const size_t n1 = start[2 * g + 2] - start[2 * g + 1];
        out.two_start[g + 1] = out.two_start[g] + static_cast<uint32_t>(std::max(n0, n1));
    }
    out.two_row.assign(out.two_start[groups], 0);
    out.two_val.assign(2 * size_t{out.two_start[groups]}, 0.0);
    for (size_t g = 0; g < groups; ++g) {
        for (size_t c = 0; c < 2; ++c) {
            const size_t from = start[2 * g + c], n = start[2 * g + c + 1] - from;
            for (size_t j = 0; j < n; ++j) {
                const size_t at = out.two_start[g] + j;
                // Column 2g's row fills the low 32 bits and column 2g + 1's the high; the |=
                // relies on two_row having been zeroed.
                out.two_row[at] |= uint64_t{out.col_row[from + j]} << (32 * c);
                out.two_val[2 * at + c] = out.col_val[from + j];
            }
        }
    }
}

// One pass gathers each row's total, nonzero columns and the two flags; a second scales entries by
// 1 / total. An all-zero row has an infinite inverse but no entries to scale.
void derive_rows(const double* values, size_t Z, OffspringRows& out) {
    const size_t rows = Z * Z;
    out.n_ztypes = Z;
    out.finite = true;
    out.nonnegative = true;
    out.totals.resize(rows);
    out.start.resize(rows + 1);
    out.cols.clear();
    out.start[0] = 0;
    for (size_t r = 0; r < rows; ++r) {
        const double* row = values + r * Z;
        double s = 0.0;
        for (size_t k = 0; k < Z; ++k) {
            const double v = row[k];
            s += v;
            if (v != 0.0) out.cols.push_back(static_cast<uint32_t>(k));  // NaN included
            if (!std::isfinite(v)) out.finite = false;
            if (!(v >= 0.0)) out.nonnegative = false;
        }
        out.totals[r] = s;
        out.start[r + 1] = out.cols.size();
    }
    out.shares.resize(out.cols.size());
    for (size_t r = 0; r < rows; ++r) {
        const double inv = 1.0 / out.totals[r];
        for (size_t j = out.start[r]; j < out.start[r + 1]; ++j)
            out.shares[j] = values[r * Z + out.cols[j]] * inv;
    }
    // With Z = 4 the tensor has 64 entries, so column lists are built when at most 16 are nonzero.
    out.by_column = out.cols.size() <= rows * Z / 4;
    if (out.by_column) derive_columns(values, Z, out);
    // Packed rows and list positions are 32-bit; the packed sums skip zero
    // entries, which is exact only among finite ones.
    out.packed = out.by_column && out.finite && Z <= 1625;
    if (out.packed) pack_columns(Z, out);
}

}  // namespace

const OffspringRows& offspring_rows(const StampedValues& offspring, size_t Z) {
    const auto len = checked_mul({Z, Z, Z});
    MORVA_CHECK(len && *len == offspring.size(), "offspring rows: the tensor does not hold Z*Z*Z values");
    // No slot means no values, so Z is 0.
    static const OffspringRows kNone;
    StampedValues::Derived* d = offspring.derived_.get();
    if (!d) return kNone;
    // This acquire load pairs with the release store below, so a non-null pointer comes with fully
    // built rows.
    if (const OffspringRows* rows = d->rows.load(std::memory_order_acquire)) return *rows;
    std::lock_guard<std::mutex> hold(d->lock);
    // Checked again under the lock, since another thread may have published while this one waited;
    // the mutex orders it, so relaxed is enough.
    if (const OffspringRows* rows = d->rows.load(std::memory_order_relaxed)) return *rows;
    auto rows = std::make_unique<OffspringRows>();
    derive_rows(offspring.data(), Z, *rows);
    rows_built.fetch_add(1, std::memory_order_relaxed);
    // owned keeps the rows alive as long as the slot, which copies with the same stamp share; the
    // pointer is published only after.
    d->owned = std::move(rows);
    d->rows.store(d->owned.get(), std::memory_order_release);
    return *d->owned;
}

uint64_t offspring_rows_builds() { return rows_built.load(std::memory_order_relaxed); }

// Cases follow field_index. Example, Z = 3, A = 2, G = 4: viability_fitness needs 12, the
// offspring tensor 27 and meiosis_map 24.
Result<uint64_t> GeneticsTensors::expected_len(const Blueprint& bp, std::string_view name) {
    const uint64_t a = bp.ages(), z = bp.ztypes(), g = bp.gtypes();
    switch (field_index(name)) {
        case 0: return saturating_size({2, a, z});
        case 1: return saturating_size({2, z});
        case 2: return saturating_size({z, z});
        case 3: return saturating_size({2, z});
        case 4: return saturating_size({z, z, z});
        case 5: return saturating_size({2, z, g});
        case 6:
        case 7: return z;
        default: return unknown_tensor(name);
    }
}

Status GeneticsTensors::validate(const Blueprint& bp) const {
    for (size_t i = 0; i < GENETICS_TENSOR_FIELDS.size(); ++i) {
        const uint64_t want = expected_len(bp, GENETICS_TENSOR_FIELDS[i]).value();
        const size_t got = field_at(*this, static_cast<int>(i)).size();
        if (got != want) return length_error(GENETICS_TENSOR_FIELDS[i], want, got);
    }
    return {};
}

Result<std::span<const double>> GeneticsTensors::field_slice(std::string_view name) const {
    int i = field_index(name);
    if (i < 0) return unknown_tensor(name);
    return std::span<const double>(field_at(*this, i));
}

Result<std::vector<double>*> GeneticsTensors::tensor_mut(std::string_view name) {
    int i = field_index(name);
    if (i < 0) return unknown_tensor(name);
    return &field_mut(*this, i);
}

Status GeneticsTensors::tensor_write(const Blueprint& bp, std::string_view name,
                                     std::vector<double> values) {
    // Values are checked first, so bad values under an unknown name report the values error.
    MORVA_TRY(validate_tensor_values(name, values));
    Result<uint64_t> want = expected_len(bp, name);
    if (!want) return want.error();
    if (values.size() != *want) return length_error(name, *want, values.size());
    // field_index is not -1 here, since expected_len accepted the name; for the offspring tensor
    // this assignment restamps.
    field_mut(*this, field_index(name)) = std::move(values);
    return {};
}

bool GeneticsTensors::operator==(const GeneticsTensors& other) const {
    for (int i = 0; i < static_cast<int>(GENETICS_TENSOR_FIELDS.size()); ++i) {
        // The offspring tensor compares by values, not stamps, so equal values written separately
        // still compare equal.
        if (field_at(*this, i) != field_at(other, i)) return false;
    }
    return true;
}

}  // namespace morva
