// The eight genetics tensors of one model variant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/blueprint.hpp"

struct _object;

namespace morva {

// Declared order: reading, validation and comparison all follow it.
inline constexpr std::array<std::string_view, 8> GENETICS_TENSOR_FIELDS = {
    "viability_fitness",  "fecundity_fitness", "sexual_selection_fitness",   "zygote_viability_fitness",
    "offspring_tensor",   "meiosis_map",       "female_ztype_compatibility", "male_ztype_compatibility"};

bool is_genetics_tensor(std::string_view name);

struct OffspringRows;

// Tensor values that take a new stamp whenever they may change: values with
// the same stamp are equal, so what is derived from them is kept with them
// for as long as the stamp stays. Reading is free; writing goes through
// assignment or mutate(), which restamp and drop what was derived. A copy
// keeps the stamp and shares the derived data (its values are equal); a
// moved-from object is left empty with a new stamp.
class StampedValues {
public:
    StampedValues() : stamp_(next_stamp()) {}
    StampedValues(const StampedValues&) = default;
    StampedValues& operator=(const StampedValues&) = default;
    StampedValues(StampedValues&& other) noexcept
        : values_(std::move(other.values_)), stamp_(other.stamp_),
          derived_(std::move(other.derived_)) {
        other.values_.clear();
        other.stamp_ = next_stamp();
    }
    StampedValues& operator=(StampedValues&& other) noexcept {
        if (this == &other) return *this;
        values_ = std::move(other.values_);
        stamp_ = other.stamp_;
        derived_ = std::move(other.derived_);
        other.values_.clear();
        other.stamp_ = next_stamp();
        return *this;
    }
    StampedValues& operator=(std::vector<double> values) {
        restamp();
        values_ = std::move(values);
        return *this;
    }

    // The values for writing. Restamps now: hold the reference only for the
    // write at hand.
    std::vector<double>& mutate() {
        restamp();
        return values_;
    }

    const std::vector<double>& values() const { return values_; }
    operator const std::vector<double>&() const { return values_; }
    const double* data() const { return values_.data(); }
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const double* begin() const { return values_.data(); }
    const double* end() const { return values_.data() + values_.size(); }
    const double& operator[](size_t i) const { return values_[i]; }
    uint64_t stamp() const { return stamp_; }

private:
    friend const OffspringRows& offspring_rows(const StampedValues& offspring, size_t Z);
    // What is derived from one stamp's values, filled on first use.
    struct Derived;

    // Never 0, never the same twice in a process.
    static uint64_t next_stamp();
    // A new stamp with an empty slot for its derived data. The slot is made
    // here, by the writer, so that readers on several threads only ever fill
    // it: a const object is never changed.
    void restamp();

    std::vector<double> values_;
    uint64_t stamp_;
    // Null only while values_ is empty (default-made or moved-from).
    std::shared_ptr<Derived> derived_;
};

// What the stochastic ticks read of each row of a Z·Z·Z offspring tensor
// (one row per mating pair), derived once per stamp instead of every tick.
struct OffspringRows {
    size_t n_ztypes = 0;
    // Every entry is finite; every entry is >= 0 (NaN is not).
    bool finite = true;
    bool nonnegative = true;
    // Row sums, each left to right from 0.0 (the order the draws rely on).
    std::vector<double> totals;
    // Columns of each row's nonzero entries (NaN counts as nonzero), in
    // increasing order: row r's are cols[start[r] .. start[r + 1]).
    std::vector<size_t> start;
    std::vector<uint32_t> cols;
    // The entries at those columns times 1.0 / the row's total: the row
    // scaled to sum 1, as a split over it computes it.
    std::vector<double> shares;

    // The same entries by column: column k's rows, in increasing order, are
    // col_row[col_start[k] .. col_start[k + 1]), with their entries in
    // col_val. Kept only where at most a quarter of the entries are nonzero
    // (by_column): denser lists would not pay for their memory.
    bool by_column = false;
    std::vector<size_t> col_start;
    std::vector<uint32_t> col_row;
    std::vector<double> col_val;

    // The column lists packed for columns 2g and 2g + 1 side by side: entry
    // j of column pair g holds both columns' j-th entries (the shorter column
    // padded with entries 0.0 of pair 0) in two_val[2j, 2j + 1] and the two
    // rows in the low and high halves of two_row[j], for j in
    // two_start[g] .. two_start[g + 1]. Kept (packed) only for column lists
    // of finite entries whose positions fit 32 bits.
    bool packed = false;
    std::vector<uint32_t> two_start;
    std::vector<uint64_t> two_row;
    std::vector<double> two_val;

    std::span<const uint32_t> row_cols(size_t row) const {
        return std::span<const uint32_t>(cols).subspan(start[row], start[row + 1] - start[row]);
    }
    std::span<const double> row_shares(size_t row) const {
        return std::span<const double>(shares).subspan(start[row], start[row + 1] - start[row]);
    }
};

// The rows of `offspring` read as Z² rows of Z values; offspring.size() must
// be Z³. Derived on first use per stamp and shared by every copy with that
// stamp; safe to call from several threads at once on the same tensor. The
// reference is good until `offspring` is next written, moved from or
// destroyed.
const OffspringRows& offspring_rows(const StampedValues& offspring, size_t Z);

// How many times offspring_rows has derived rows in this process: a count
// for tests that the data is shared rather than rebuilt.
uint64_t offspring_rows_builds();

struct GeneticsTensors {
    std::vector<double> viability_fitness;           // 2·A·Z [sex][age][ztype]
    std::vector<double> fecundity_fitness;           // 2·Z   [sex][ztype]
    std::vector<double> sexual_selection_fitness;    // Z·Z   [female][male]
    std::vector<double> zygote_viability_fitness;    // 2·Z   [sex][ztype]
    // Stamped: its rows (offspring_rows) are derived once and shared by its
    // copies until it is written.
    StampedValues offspring_tensor;                  // Z·Z·Z [female][male][offspring]
    std::vector<double> meiosis_map;                 // 2·Z·G [sex][ztype][gtype]
    std::vector<double> female_ztype_compatibility;  // Z
    std::vector<double> male_ztype_compatibility;    // Z

    // Reads the eight attributes of the same names in declared order; the
    // first failure's Python exception is left set (Error::python()).
    static Result<GeneticsTensors> from_python(_object* params);

    // Element count of the named tensor for this blueprint; products saturate
    // rather than wrap, so an overflow can only read as a size mismatch.
    static Result<uint64_t> expected_len(const Blueprint& bp, std::string_view name);

    Status validate(const Blueprint& bp) const;
    Result<std::span<const double>> field_slice(std::string_view name) const;
    // The named tensor for writing; the pointer is for the write at hand
    // (the offspring tensor takes its new stamp now).
    Result<std::vector<double>*> tensor_mut(std::string_view name);
    // Values, then name, then length; the tensor is replaced only when all pass.
    Status tensor_write(const Blueprint& bp, std::string_view name, std::vector<double> values);

    GeneticsTensors clone() const { return *this; }
    // IEEE element comparison: a NaN makes a record unequal even to its copy.
    bool operator==(const GeneticsTensors& other) const;
};

}  // namespace morva
