#include "kernels/migration.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/text.hpp"
#include "base/thread_pool.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/stage_names.hpp"
#include "kernels/state.hpp"

namespace morva::spatial {
namespace {

// ---- migration -----------------------------------------------------------------

struct Dims {
    size_t n_demes, n_ages, n_ztypes;
    size_t counts_len, sperm_len;  // per deme
};

// The lengths a migration checks itself, with their own messages, then the
// graph, then the values that would move NaN or negative counts.
Result<Dims> check_migration(std::span<const double> ind, std::span<const double> sperm,
                             const CsrGraph& graph, std::span<const double> rate, uint64_t n_demes,
                             uint64_t n_ages, uint64_t n_ztypes,
                             const std::span<SessionRng>* streams) {
    const uint64_t rows = checked_add(n_demes, 1).value_or(std::numeric_limits<uint64_t>::max());
    if (graph.indptr.size() != rows)
        return Error::runtime(format("migration indptr length {} does not match n_demes + 1 ({})",
                                     {std::to_string(graph.indptr.size()), std::to_string(rows)}));
    const uint64_t rate_len = saturating_size({n_demes, n_ages, 2});
    if (rate.size() != rate_len)
        return Error::runtime(
            format("migration rate length {} does not match (n_demes, 2, n_ages) = {}",
                   {std::to_string(rate.size()), std::to_string(rate_len)}));
    if (streams && streams->size() != n_demes)
        return Error::runtime(format("migration requires {} per-deme RNG streams, got {}",
                                     {std::to_string(n_demes), std::to_string(streams->size())}));
    MORVA_TRY(validate_csr_graph(graph, n_demes));

    for (size_t i = 0; i < rate.size(); ++i) {
        const double r = rate[i];
        if (!(std::isfinite(r) && r >= 0.0 && r <= 1.0)) {
            const size_t a = i % n_ages, sex = (i / n_ages) % 2, d = i / n_ages / 2;
            return Error::runtime(format(
                "migration rate of deme {} sex {} age {} must be finite and within [0, 1], got {}",
                {std::to_string(d), std::to_string(sex), std::to_string(a), fmt_f64(r)}));
        }
    }
    const auto used_edges = static_cast<size_t>(graph.indptr.back());
    for (size_t e = 0; e < used_edges; ++e) {
        if (!std::isfinite(graph.weights[e]))
            return Error::runtime(format("migration weight of edge {} must be finite, got {}",
                                         {std::to_string(e), fmt_f64(graph.weights[e])}));
    }

    // No deme: nothing to size, whatever the other dimensions say.
    if (n_demes == 0) {
        MORVA_CHECK(ind.empty() && sperm.empty(), "migration state of no deme holds values");
        return Dims{0, 0, 0, 0, 0};
    }
    const auto layout = StateLayout::make(n_ages, n_ztypes);
    MORVA_CHECK(layout, "migration state dimensions overflow");
    const auto counts_total = layout->stacked_counts_len(n_demes);
    const auto sperm_total = layout->stacked_sperm_len(n_demes);
    MORVA_CHECK(counts_total && *counts_total == ind.size(),
                "migration counts do not hold n_demes * 2 * n_ages * n_ztypes values");
    MORVA_CHECK(sperm_total && *sperm_total == sperm.size(),
                "migration sperm storage does not hold n_demes * n_ages * n_ztypes^2 values");
    return Dims{static_cast<size_t>(n_demes), layout->n_ages, layout->n_ztypes,
                layout->counts_len, layout->sperm_len};
}

// Visits every unit of every source deme in the migration order: per deme
// the female cells (virgins, then each stored-sperm entry), then the male
// cells. `unit(d, value, rate, count_offset, sperm_offset)` gets offsets
// within a deme's blocks; sperm_offset is npos for virgins and males.
constexpr size_t kNoSperm = std::numeric_limits<size_t>::max();

// A female cell's virgins: its count less the sum of its Z stored-sperm
// entries (added in order from 0.0). The lifecycle's sums can leave the
// stored sperm a few units in the last place above a large count, so a
// shortfall of less than 1e-9, or within the bound the lifecycle checks the
// store by, is rounding and taken as 0. A larger one passes on unchanged:
// the cell is broken.
double virgins_of(double count, const double* stored, size_t Z) {
    double s = 0.0;
    for (size_t zm = 0; zm < Z; ++zm) s += stored[zm];
    const double v = count - s;
    if (v < 0.0 && (-v < 1e-9 || -v <= sperm_tolerance(count, s))) return 0.0;
    return v;
}

template <class Unit>
void for_each_unit_of(const Dims& dims, size_t d, std::span<const double> ind,
                      std::span<const double> sperm, std::span<const double> rate, Unit&& unit) {
    const size_t A = dims.n_ages, Z = dims.n_ztypes;
    const double* cnt = ind.data() + d * dims.counts_len;
    const double* spm = sperm.data() + d * dims.sperm_len;
    for (size_t a = 0; a < A; ++a) {
        const double r = rate[(d * 2 + 0) * A + a];
        for (size_t z = 0; z < Z; ++z) {
            const size_t ci = a * Z + z;  // female block comes first
            const size_t row = (a * Z + z) * Z;
            unit(d, virgins_of(cnt[ci], spm + row, Z), r, ci, kNoSperm);
            for (size_t zm = 0; zm < Z; ++zm) unit(d, spm[row + zm], r, ci, row + zm);
        }
    }
    for (size_t a = 0; a < A; ++a) {
        const double r = rate[(d * 2 + 1) * A + a];
        for (size_t z = 0; z < Z; ++z) {
            const size_t ci = (A + a) * Z + z;
            unit(d, cnt[ci], r, ci, kNoSperm);
        }
    }
}

template <class Unit>
void for_each_unit(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                   std::span<const double> rate, Unit&& unit) {
    for (size_t d = 0; d < dims.n_demes; ++d) for_each_unit_of(dims, d, ind, sperm, rate, unit);
}

// The largest rate of deme d (0 when none is above 0) and where it sits in
// the deme's block of 2 x A rates ([sex][age]).
struct LargestRate {
    double value = 0.0;
    size_t at = 0;
};

LargestRate largest_rate(std::span<const double> rate, size_t d, size_t A) {
    LargestRate r;
    for (size_t i = 0; i < 2 * A; ++i) {
        if (rate[d * 2 * A + i] > r.value) {
            r.value = rate[d * 2 * A + i];
            r.at = i;
        }
    }
    return r;
}

// A negative weight on the row of a deme that sends anyone would write a
// count below zero: the deterministic move sends a negative share, and the
// draws split over a negative probability. Refused by every move.
Status check_no_negative_weight(const CsrGraph& graph, size_t d) {
    const auto e0 = static_cast<size_t>(graph.indptr[d]), e1 = static_cast<size_t>(graph.indptr[d + 1]);
    for (size_t e = e0; e < e1; ++e) {
        if (graph.weights[e] < 0.0)
            return Error::runtime(format("migration row of deme {} holds negative weight {} at edge {}",
                                         {std::to_string(d), fmt_f64(graph.weights[e]), std::to_string(e)}));
    }
    return {};
}

// Integer draws take a class's units rounded to an int64, which saturates
// at 2^63: a finite class of that size or more that moves (rate above 0) is
// refused (an infinite one, which no lifecycle leaves, stays infinite), the first in the migration order, before any draw. A class
// below it has virgins and, unless it is broken (refused on its own),
// stored entries below it too.
Status integer_draws_fit(const Dims& dims, std::span<const double> ind, std::span<const double> rate) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const size_t A = dims.n_ages, Z = dims.n_ztypes;
    for (size_t d = 0; d < dims.n_demes; ++d) {
        const double* cnt = ind.data() + d * dims.counts_len;
        for (size_t sex = 0; sex < 2; ++sex)
            for (size_t a = 0; a < A; ++a) {
                if (!(rate[(d * 2 + sex) * A + a] > 0.0)) continue;
                for (size_t z = 0; z < Z; ++z) {
                    const double n = cnt[(sex * A + a) * Z + z];
                    if (n >= kLimit && n < std::numeric_limits<double>::infinity())
                        return stage::count_too_large(stage::kStochasticMigration,
                                                      stage::of_deme(stage::count_cell(sex, a, z), d), n);
                }
            }
    }
    return {};
}

// What the samplers need beyond the common checks: no negative weight on
// the row of a deme with a rate above 0, shares that stay finite once a
// row's weights are normalised (finite weights can still overflow), and, for
// real-valued draws, finite units. Checked before any draw, so a refused
// call leaves the streams as they were.
Status check_draw_inputs(const Dims& dims, std::span<const double> ind,
                         std::span<const double> sperm, const CsrGraph& graph,
                         std::span<const double> rate, bool continuous) {
    for (size_t d = 0; d < dims.n_demes; ++d) {
        if (largest_rate(rate, d, dims.n_ages).value > 0.0) MORVA_TRY(check_no_negative_weight(graph, d));
        const auto e0 = static_cast<size_t>(graph.indptr[d]), e1 = static_cast<size_t>(graph.indptr[d + 1]);
        double wsum = 0.0;
        for (size_t e = e0; e < e1; ++e) wsum += graph.weights[e];
        if (!(wsum > 0.0)) continue;  // nothing is split on such a row
        const double inv = 1.0 / wsum;
        for (size_t e = e0; e < e1; ++e) {
            if (!std::isfinite(graph.weights[e] * inv))
                return Error::runtime(format("migration weights of deme {} do not normalise to finite shares",
                                             {std::to_string(d)}));
        }
    }
    if (!continuous) return integer_draws_fit(dims, ind, rate);
    size_t bad_deme = dims.n_demes;
    for_each_unit(dims, ind, sperm, rate, [&](size_t d, double unit, double, size_t, size_t) {
        if (!std::isfinite(unit) && d < bad_deme) bad_deme = d;
    });
    if (bad_deme < dims.n_demes)
        return Error::runtime(format("continuous migration requires finite counts; deme {} holds a non-finite one",
                                     {std::to_string(bad_deme)}));
    return {};
}

// The deterministic move is unnormalised: each destination gets weight x
// rate x unit and the source keeps unit - rate x (weight sum) x unit. A
// negative weight, or a row whose weight sum times a rate of its deme
// exceeds 1, would therefore write counts below zero: refused, deme by deme,
// before anything moves. A deme whose rates are all 0 moves nothing along
// its row, and its largest rate is the one that bounds the row. Counts play
// no part, so the answer does not change from tick to tick.
constexpr double kRowSumTolerance = 1e-9;

Status check_deterministic_rows(const CsrGraph& graph, std::span<const double> rate,
                                uint64_t n_demes, uint64_t n_ages) {
    const size_t A = static_cast<size_t>(n_ages);
    for (size_t d = 0; d < n_demes; ++d) {
        const LargestRate r = largest_rate(rate, d, A);
        if (!(r.value > 0.0)) continue;
        MORVA_TRY(check_no_negative_weight(graph, d));
        const auto e0 = static_cast<size_t>(graph.indptr[d]), e1 = static_cast<size_t>(graph.indptr[d + 1]);
        double wsum = 0.0;
        for (size_t e = e0; e < e1; ++e) wsum += graph.weights[e];
        if (r.value * wsum > 1.0 + kRowSumTolerance)
            return Error::runtime(format(
                "migration row of deme {} sends more than it holds: weight sum {} times rate {} of "
                "sex {} age {} exceeds 1",
                {std::to_string(d), fmt_f64(wsum), fmt_f64(r.value), std::to_string(r.at / A),
                 std::to_string(r.at % A)}));
    }
    return {};
}

// What a move leaves of a class can be off by rounding alone when the class
// held no unit below zero before it and its deme was sent no share of one: a
// remainder falls a hair short when the shares sent sum to a hair above the
// unit (weights normalised by division can, and the row bound allows 1e-9;
// real-valued splits round too), or, in integer draws, by what rounding a
// fractional unit added; and once a class has sent everyone, the hairs its
// units leave can put more stored sperm than females in it. Such a class is
// mended, class by class: a count below zero is written as 0 and a female
// class takes its stored sperm to 0 with it; a stored-sperm entry below zero
// is written as 0; stored sperm above the females by more than the
// lifecycle's bound (sperm_tolerance) is scaled down to them. In integer
// draws, a class storing more than her females by no more than their
// rounding allowance is mended so only where the move left a value below
// zero. A class that held a unit below zero moves as it always did, and so
// does every class of a deme sent a share of one (the callers skip that
// deme); the drawn moves refuse a class storing more beyond that. Only such
// values change (NaN and -0.0 do not).
bool female_class_sound(double count, const double* stored, size_t Z) {
    if (virgins_of(count, stored, Z) < 0.0) return false;
    for (size_t zm = 0; zm < Z; ++zm)
        if (stored[zm] < 0.0) return false;
    return true;
}

// Whether a female class whose virgins came out below zero (virgins_of)
// stores more than her females beyond the bound: integer draws take an
// excess that the lifecycle's draws count as rounding (fits_integer_draws),
// so such a class still moves. A class storing nothing is no store's fault.
bool stores_beyond_count(double count, const double* stored, size_t Z, bool integer_draws) {
    const double total = stage::sum({stored, Z});
    if (!(total > 0.0)) return false;
    return !integer_draws || !stage::fits_integer_draws(count, total, {stored, Z});
}

// A female class within the integer draws' rounding allowance but above its
// count, none of its amounts below zero: it moves, and is mended only where
// the move left a value below zero.
bool within_integer_rounding(double count, const double* stored, size_t Z) {
    if (!(count >= 0.0)) return false;
    for (size_t zm = 0; zm < Z; ++zm)
        if (!(stored[zm] >= 0.0)) return false;
    return !stores_beyond_count(count, stored, Z, true);
}

// Deme t's block as the move wrote it (`to_ind`, `to_sperm`); `ind` and
// `sperm` hold the deme's units as they were before the move.
void mend_rounding(const Dims& dims, size_t t, std::span<const double> ind,
                   std::span<const double> sperm, double* to_ind, double* to_sperm,
                   bool integer_draws = false) {
    const size_t Z = dims.n_ztypes, females = dims.n_ages * Z;
    const double* cnt = ind.data() + t * dims.counts_len;
    const double* spm = sperm.data() + t * dims.sperm_len;
    for (size_t ci = 0; ci < females; ++ci) {
        double& count = to_ind[ci];
        double* row = to_sperm + ci * Z;
        bool below = count < 0.0;
        double stored = 0.0;
        for (size_t zm = 0; zm < Z; ++zm) {
            below |= row[zm] < 0.0;
            stored += row[zm];
        }
        if (!below && !(stored - count > sperm_tolerance(count, stored))) continue;
        if (!female_class_sound(cnt[ci], spm + ci * Z, Z) &&
            !(integer_draws && below && within_integer_rounding(cnt[ci], spm + ci * Z, Z)))
            continue;
        if (count < 0.0) {
            count = 0.0;
            std::fill_n(row, Z, 0.0);
            continue;
        }
        for (size_t zm = 0; zm < Z; ++zm)
            if (row[zm] < 0.0) row[zm] = 0.0;
        stored = 0.0;
        for (size_t zm = 0; zm < Z; ++zm) stored += row[zm];
        if (!(stored - count > sperm_tolerance(count, stored)) || !std::isfinite(stored)) continue;
        const double keep = count / stored;  // stored > count >= 0
        for (size_t zm = 0; zm < Z; ++zm) row[zm] *= keep;
    }
    for (size_t ci = females; ci < 2 * females; ++ci)
        if (to_ind[ci] < 0.0 && !(cnt[ci] < 0.0)) to_ind[ci] = 0.0;
}

// A move's transient buffer, released when the move returns. It is left
// uninitialised: every value is written before it is read. The allocator
// hands a large one back to the system at once and keeps a small one for
// reuse, which spares the next tick the page faults of fresh memory.
class Transient {
public:
    explicit Transient(size_t n) : data_(new double[n]) {}
    double* get() const { return data_.get(); }

private:
    std::unique_ptr<double[]> data_;
};

// Where a move writes. The stochastic move never writes the arrays it reads;
// the deterministic one may (see gather_deterministic).
struct Out {
    std::span<double> ind, sperm;
};

struct Target {
    const Dims& dims;
    Out out;

    void add(size_t deme, size_t ci, size_t si, double amount) {
        out.ind[deme * dims.counts_len + ci] += amount;
        if (si != kNoSperm) out.sperm[deme * dims.sperm_len + si] += amount;
    }
};

constexpr size_t kPoolMinUnits = size_t{1} << 16;

bool use_pool(MigrationThreads threads, size_t n_demes) {
    return threads == MigrationThreads::Pool && n_demes > 1 && pool::worker_count() > 1;
}

// Destinations are handed out in contiguous chunks, several per thread so the
// load stays even, each chunk with scratch of its own.
struct Chunks {
    size_t count;
    size_t n;

    static Chunks make(size_t n, bool pooled) {
        return {pooled ? std::min(n, 8 * pool::worker_count()) : std::min<size_t>(n, 1), n};
    }
    size_t begin(size_t c) const { return c * n / count; }
    size_t end(size_t c) const { return (c + 1) * n / count; }

    template <class Body>
    void run(bool pooled, Body&& body) const {
        if (pooled) pool::parallel_for(count, body);
        else
            for (size_t c = 0; c < count; ++c) body(c);
    }
};

// Copies the stacked arrays deme by deme on the chunks' threads, so a fresh
// buffer's pages are first touched in parallel.
void copy_state(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                double* to_ind, double* to_sperm, bool pooled) {
    const Chunks chunks = Chunks::make(dims.n_demes, pooled);
    chunks.run(pooled, [&](size_t c) {
        const size_t d0 = chunks.begin(c), d1 = chunks.end(c);
        std::copy(ind.begin() + d0 * dims.counts_len, ind.begin() + d1 * dims.counts_len,
                  to_ind + d0 * dims.counts_len);
        std::copy(sperm.begin() + d0 * dims.sperm_len, sperm.begin() + d1 * dims.sperm_len,
                  to_sperm + d0 * dims.sperm_len);
    });
}

// The edges into every destination in ascending edge order, which is
// ascending source order with each source's edges in row order.
struct Incoming {
    std::vector<size_t> ptr;     // n_demes + 1
    std::vector<size_t> edge;    // edge ids, grouped by destination
    std::vector<size_t> source;  // source deme of each edge id
};

Incoming incoming_edges(const CsrGraph& graph, size_t n_demes) {
    const auto used = static_cast<size_t>(graph.indptr[n_demes]);
    Incoming in;
    in.ptr.assign(n_demes + 1, 0);
    in.edge.resize(used);
    in.source.resize(used);
    for (size_t d = 0; d < n_demes; ++d) {
        const auto e1 = static_cast<size_t>(graph.indptr[d + 1]);
        for (auto e = static_cast<size_t>(graph.indptr[d]); e < e1; ++e) {
            in.source[e] = d;
            ++in.ptr[static_cast<size_t>(graph.dest_idx[e]) + 1];
        }
    }
    for (size_t t = 0; t < n_demes; ++t) in.ptr[t + 1] += in.ptr[t];
    std::vector<size_t> next(in.ptr.begin(), in.ptr.end() - 1);
    for (size_t e = 0; e < used; ++e) in.edge[next[static_cast<size_t>(graph.dest_idx[e])]++] = e;
    return in;
}

// Walks what reaches destination t from the sources in [s0, s1), in the
// serial order: `from(d, g0, g1, own)` adds source d's units over its
// incoming edges in.edge[g0, g1), each unit's remainder after them when
// `own` (d == t). cursor is the first incoming edge of t not yet walked.
template <class From>
void walk_incoming(const Incoming& in, size_t& cursor, size_t t, size_t s0, size_t s1, From&& from) {
    const size_t end = in.ptr[t + 1];
    size_t i = cursor;
    bool own_done = t < s0 || t >= s1;
    for (;;) {
        const size_t next = i < end ? in.source[in.edge[i]] : std::numeric_limits<size_t>::max();
        const bool own = !own_done && t <= next;
        if (!own && next >= s1) break;
        const size_t d = own ? t : next;
        size_t j = i;
        while (j < end && in.source[in.edge[j]] == d) ++j;
        from(d, i, j, own);
        own_done = own_done || own;
        i = j;
    }
    cursor = i;
}

// The units of a deme (migration order, as for_each_unit_of) and where each
// lands: `slot(ci, si)` with offsets within a deme's blocks.
size_t units_per_deme(const Dims& dims) {
    return dims.n_ages * dims.n_ztypes * (dims.n_ztypes + 2);
}

template <class Slot>
void for_each_slot(const Dims& dims, Slot&& slot) {
    const size_t A = dims.n_ages, Z = dims.n_ztypes;
    for (size_t ci = 0; ci < A * Z; ++ci) {
        slot(ci, kNoSperm);
        for (size_t zm = 0; zm < Z; ++zm) slot(ci, ci * Z + zm);
    }
    for (size_t ci = A * Z; ci < 2 * A * Z; ++ci) slot(ci, kNoSperm);
}

// ---- deterministic move ------------------------------------------------------------
//
// On the pool, every unit's moved share (unit x rate) is computed once, in unit order, into
// a transient array. Then each destination deme is built by one task, which
// adds what reaches it in exactly the serial order (source by source, unit by
// unit, edge by edge, a deme's own remainders after its own edges) into
// scratch, and copies the scratch over its own blocks: the only part of the
// state it reads, and only before writing. So the move may write over its
// input, and the bytes do not depend on the schedule.
//
// A sum that starts at +0.0 never becomes -0.0 (an exact cancellation rounds
// to +0.0), so adding a zero of either sign leaves it as it is: a unit whose
// share is zero skips its edges, and a zero remainder is not added.

void gather_deterministic(const Dims& dims, std::span<const double> ind,
                          std::span<const double> sperm, const CsrGraph& graph,
                          std::span<const double> rate, const Incoming& in, const double* moved,
                          size_t t, double* acc, Out out) {
    const size_t units = units_per_deme(dims);
    double* acc_ind = acc;
    double* acc_sperm = acc + dims.counts_len;
    std::fill_n(acc, dims.counts_len + dims.sperm_len, 0.0);
    auto add = [&](size_t ci, size_t si, double amount) {
        acc_ind[ci] += amount;
        if (si != kNoSperm) acc_sperm[si] += amount;
    };
    bool sent_negative = false;  // another deme sent t a share of a negative unit
    size_t cursor = in.ptr[t];
    walk_incoming(in, cursor, t, 0, dims.n_demes, [&](size_t d, size_t g0, size_t g1, bool own) {
        const double* m = moved + d * units;
        if (!own) {
            for_each_slot(dims, [&](size_t ci, size_t si) {
                const double mv = *m++;
                if (mv == 0.0) return;
                for (size_t k = g0; k < g1; ++k) add(ci, si, graph.weights[in.edge[k]] * mv);
                if (mv < 0.0)
                    for (size_t k = g0; k < g1; ++k) sent_negative |= graph.weights[in.edge[k]] > 0.0;
            });
            return;
        }
        const auto r0 = static_cast<size_t>(graph.indptr[t]), r1 = static_cast<size_t>(graph.indptr[t + 1]);
        for_each_unit_of(dims, t, ind, sperm, rate, [&](size_t, double unit, double, size_t ci, size_t si) {
            const double mv = *m++;
            double rest = unit;  // what a zero share leaves: unit - (+0.0)
            if (mv != 0.0) {
                for (size_t k = g0; k < g1; ++k) add(ci, si, graph.weights[in.edge[k]] * mv);
                double total = 0.0;
                for (size_t e = r0; e < r1; ++e) total += graph.weights[e] * mv;
                rest = unit - total;
            }
            if (rest != 0.0) add(ci, si, rest);
        });
    });
    // t's own units are still in place: only this task writes over them.
    if (!sent_negative) mend_rounding(dims, t, ind, sperm, acc_ind, acc_sperm);
    std::copy_n(acc_ind, dims.counts_len, out.ind.data() + t * dims.counts_len);
    std::copy_n(acc_sperm, dims.sperm_len, out.sperm.data() + t * dims.sperm_len);
}

// One thread: each unit's moves are scattered as they are computed, in the
// serial order itself; written over its input, from a transient copy of it.
void scatter_deterministic(const Dims& dims, std::span<const double> ind,
                           std::span<const double> sperm, const CsrGraph& graph,
                           std::span<const double> rate, Out out) {
    const bool in_place = out.ind.data() == ind.data();
    const size_t state = in_place ? ind.size() + sperm.size() : 0;
    // The copy, then a flag per deme: another deme sent it a share of a
    // negative unit.
    const Transient scratch(state + dims.n_demes);
    double* const sent_negative = scratch.get() + state;
    if (in_place) {
        copy_state(dims, ind, sperm, scratch.get(), scratch.get() + ind.size(), false);
        ind = {scratch.get(), ind.size()};
        sperm = {scratch.get() + ind.size(), sperm.size()};
    }
    std::fill_n(sent_negative, dims.n_demes, 0.0);
    std::fill(out.ind.begin(), out.ind.end(), 0.0);
    std::fill(out.sperm.begin(), out.sperm.end(), 0.0);
    Target target{dims, out};
    for_each_unit(dims, ind, sperm, rate,
                  [&](size_t d, double unit, double r, size_t ci, size_t si) {
                      const double moved = unit * r;
                      double total = 0.0;
                      if (moved != 0.0) {
                          const auto e0 = static_cast<size_t>(graph.indptr[d]);
                          const auto e1 = static_cast<size_t>(graph.indptr[d + 1]);
                          for (size_t e = e0; e < e1; ++e) {
                              const double amount = graph.weights[e] * moved;
                              target.add(static_cast<size_t>(graph.dest_idx[e]), ci, si, amount);
                              total += amount;
                          }
                          if (moved < 0.0)
                              for (size_t e = e0; e < e1; ++e) {
                                  const auto to = static_cast<size_t>(graph.dest_idx[e]);
                                  if (graph.weights[e] > 0.0 && to != d) sent_negative[to] = 1.0;
                              }
                      }
                      const double rest = unit - total;
                      if (rest != 0.0) target.add(d, ci, si, rest);
                  });
    for (size_t t = 0; t < dims.n_demes; ++t)
        if (sent_negative[t] == 0.0)
            mend_rounding(dims, t, ind, sperm, out.ind.data() + t * dims.counts_len,
                          out.sperm.data() + t * dims.sperm_len);
}

// `out` is fresh or the input arrays themselves.
void move_deterministic(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                        const CsrGraph& graph, std::span<const double> rate, MigrationThreads threads,
                        Out out) {
    // A small landscape moves in less time than waking the workers takes.
    const bool pooled =
        use_pool(threads, dims.n_demes) && dims.n_demes * units_per_deme(dims) >= kPoolMinUnits;
    if (!pooled) return scatter_deterministic(dims, ind, sperm, graph, rate, out);
    const size_t units = units_per_deme(dims), block = dims.counts_len + dims.sperm_len;
    const Chunks chunks = Chunks::make(dims.n_demes, pooled);
    // Everything is allocated before the first write, so running out of
    // memory leaves the state whole.
    const Incoming in = incoming_edges(graph, dims.n_demes);
    const Transient moved(dims.n_demes * units + chunks.count * block);
    double* const scratch = moved.get() + dims.n_demes * units;
    chunks.run(pooled, [&](size_t c) {
        for (size_t d = chunks.begin(c); d < chunks.end(c); ++d) {
            double* m = moved.get() + d * units;
            for_each_unit_of(dims, d, ind, sperm, rate,
                             [&](size_t, double unit, double r, size_t, size_t) { *m++ = unit * r; });
        }
    });
    chunks.run(pooled, [&](size_t c) {
        for (size_t t = chunks.begin(c); t < chunks.end(c); ++t)
            gather_deterministic(dims, ind, sperm, graph, rate, in, moved.get(), t, scratch + c * block, out);
    });
}

// ---- stochastic move -----------------------------------------------------------------
//
// Serially, each unit's draws are scattered as they are made. On the pool,
// sources are taken in blocks: the workers make each source's draws on its
// own stream into per-unit slots (each edge's share, then what stays); then
// each destination adds the slots that reach it, in the serial order.

constexpr size_t kDrawScratchValues = size_t{1} << 21;  // 16 MiB of slots per block

// The first female class, in the migration order, that stores more sperm
// than her females beyond the bound: her draws would leave her deme a count
// below zero. The draws find her on the pass they make anyway (her virgins
// come out below zero), and the move is then undone whole.
struct Refused {
    size_t deme = kNoSperm;
    size_t ci = 0;
    explicit operator bool() const { return deme != kNoSperm; }
};

// Whether unit (ci, si) of deme d, of value `unit` below zero, moving at
// rate r, is the virgins of such a class. Only a unit below zero needs the
// look (the callers test that inline); a class that does not move (rate 0)
// stays as it was, and passes.
[[gnu::cold, gnu::noinline]] bool refuses(const Dims& dims, std::span<const double> ind,
                                          std::span<const double> sperm, bool continuous, size_t d,
                                          double r, size_t ci, size_t si) {
    if (!(r > 0.0) || si != kNoSperm || ci >= dims.n_ages * dims.n_ztypes) return false;
    return stores_beyond_count(ind[d * dims.counts_len + ci],
                               sperm.data() + d * dims.sperm_len + ci * dims.n_ztypes,
                               dims.n_ztypes, !continuous);
}

[[gnu::cold, gnu::noinline]] Error refused_error(const Dims& dims, std::span<const double> ind,
                                                 std::span<const double> sperm, Refused r) {
    const size_t Z = dims.n_ztypes;
    const double count = ind[r.deme * dims.counts_len + r.ci];
    const double stored = stage::sum(sperm.subspan(r.deme * dims.sperm_len + r.ci * Z, Z));
    return Error::runtime(format(
        "stochastic migration: females of deme {}, age {}, genotype {} store more sperm ({}) than "
        "their count ({})",
        {std::to_string(r.deme), std::to_string(r.ci / Z), std::to_string(r.ci % Z), fmt_f64(stored),
         fmt_f64(count)}));
}

// Demes per block, or 0 when a deme's slots alone would not fit the scratch
// (then the serial move serves).
size_t draw_block(const Dims& dims, size_t widest) {
    const auto per_deme = checked_mul({units_per_deme(dims), widest + 1});
    if (!per_deme || *per_deme == 0 || *per_deme > kDrawScratchValues / 4) return 0;
    const size_t fit = kDrawScratchValues / static_cast<size_t>(*per_deme);
    return std::min(dims.n_demes, std::max(fit, 4 * pool::worker_count()));
}

Refused draw_serially(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                      const CsrGraph& graph, std::span<const double> rate,
                      std::span<SessionRng> streams, bool continuous, size_t widest, Out out) {
    // Taken before `out` is cleared: it may be the state itself.
    std::vector<double> placed_buf(widest), probs(widest);
    std::fill(out.ind.begin(), out.ind.end(), 0.0);
    std::fill(out.sperm.begin(), out.sperm.end(), 0.0);
    Target target{dims, out};
    Refused refused;
    for_each_unit(dims, ind, sperm, rate, [&](size_t d, double unit, double r, size_t ci, size_t si) {
        if (unit < 0.0 && !refused && refuses(dims, ind, sperm, continuous, d, r, ci, si)) refused = {d, ci};
        SessionRng& rng = streams[d];
        const double moved = sample_outbound(rng, continuous, unit, r);
        const auto start = static_cast<size_t>(graph.indptr[d]);
        const size_t count = static_cast<size_t>(graph.indptr[d + 1]) - start;
        const double placed = distribute_csr_outbound(rng, graph.weights, start, count, continuous,
                                                      placed_buf, probs, moved);
        for (size_t i = 0; i < count; ++i)
            target.add(static_cast<size_t>(graph.dest_idx[start + i]), ci, si, placed_buf[i]);
        target.add(d, ci, si, unit - placed);
    });
    if (refused) return refused;
    // Draws never send a negative share: only a deme's own units decide.
    for (size_t t = 0; t < dims.n_demes; ++t)
        mend_rounding(dims, t, ind, sperm, out.ind.data() + t * dims.counts_len,
                      out.sperm.data() + t * dims.sperm_len, !continuous);
    return {};
}

Refused draw_in_blocks(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                       const CsrGraph& graph, std::span<const double> rate,
                       std::span<SessionRng> streams, bool continuous, size_t widest, size_t block,
                       Out out) {
    // A deme's slots, then its split probabilities: all scratch is taken
    // before the first draw.
    const size_t slot = widest + 1, slots = units_per_deme(dims) * slot, per_deme = slots + widest;
    const Transient scratch(block * per_deme);
    const Incoming in = incoming_edges(graph, dims.n_demes);
    std::vector<size_t> cursor(in.ptr.begin(), in.ptr.end() - 1);
    // Per deme of a block, its first refused class (kNoSperm: none).
    std::vector<size_t> refused(block);
    // Made before the first write too: a block's loops allocate nothing.
    size_t b0 = 0, b1 = 0;
    const std::function<void(size_t)> draw = [&](size_t k) {
        const size_t d = b0 + k;
        const auto start = static_cast<size_t>(graph.indptr[d]);
        const size_t count = static_cast<size_t>(graph.indptr[d + 1]) - start;
        double* s = scratch.get() + k * per_deme;
        const std::span<double> probs(s + slots, count);
        // Neighbouring streams share a cache line: drawn on a copy, so
        // threads on adjacent sources do not fight over it at every draw.
        SessionRng rng = streams[d];
        size_t first_refused = kNoSperm;
        for_each_unit_of(dims, d, ind, sperm, rate, [&](size_t, double unit, double r, size_t ci, size_t si) {
            if (unit < 0.0 && first_refused == kNoSperm && refuses(dims, ind, sperm, continuous, d, r, ci, si))
                first_refused = ci;
            const double moved = sample_outbound(rng, continuous, unit, r);
            const double placed = distribute_csr_outbound(
                rng, graph.weights, start, count, continuous, {s, count}, probs, moved);
            s[widest] = unit - placed;
            s += slot;
        });
        streams[d] = rng;
        refused[k] = first_refused;
    };
    const std::function<void(size_t)> gather = [&](size_t t) {
        double* to_ind = out.ind.data() + t * dims.counts_len;
        double* to_sperm = out.sperm.data() + t * dims.sperm_len;
        if (b0 == 0) {
            std::fill_n(to_ind, dims.counts_len, 0.0);
            std::fill_n(to_sperm, dims.sperm_len, 0.0);
        }
        walk_incoming(in, cursor[t], t, b0, b1, [&](size_t d, size_t g0, size_t g1, bool own) {
            const auto start = static_cast<size_t>(graph.indptr[d]);
            const double* s = scratch.get() + (d - b0) * per_deme;
            for_each_slot(dims, [&](size_t ci, size_t si) {
                for (size_t k = g0; k < g1; ++k) {
                    const double amount = s[in.edge[k] - start];
                    to_ind[ci] += amount;
                    if (si != kNoSperm) to_sperm[si] += amount;
                }
                if (own) {
                    to_ind[ci] += s[widest];
                    if (si != kNoSperm) to_sperm[si] += s[widest];
                }
                s += slot;
            });
        });
        // Complete once the last block is in.
        if (b1 == dims.n_demes) mend_rounding(dims, t, ind, sperm, to_ind, to_sperm, !continuous);
    };
    for (b0 = 0; b0 < dims.n_demes; b0 = b1) {
        b1 = std::min(dims.n_demes, b0 + block);
        pool::parallel_for(b1 - b0, draw);
        // Earlier blocks held none: the first here is the first of all.
        for (size_t k = 0; k < b1 - b0; ++k)
            if (refused[k] != kNoSperm) return {b0 + k, refused[k]};
        pool::parallel_for(dims.n_demes, gather);
    }
    return {};
}

// `out` never overlaps the input arrays. A refused class fails the move:
// the streams are put back and `out` is left partly written (the callers
// put back or drop it).
Status move_stochastic(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                       const CsrGraph& graph, std::span<const double> rate,
                       std::span<SessionRng> streams, bool continuous, MigrationThreads threads,
                       Out out) {
    size_t widest = 0;
    for (size_t d = 0; d < dims.n_demes; ++d)
        widest = std::max(widest, static_cast<size_t>(graph.indptr[d + 1] - graph.indptr[d]));
    const size_t block = use_pool(threads, dims.n_demes) ? draw_block(dims, widest) : 0;
    const std::vector<SessionRng> before(streams.begin(), streams.end());
    const Refused refused =
        block > 0 ? draw_in_blocks(dims, ind, sperm, graph, rate, streams, continuous, widest, block, out)
                  : draw_serially(dims, ind, sperm, graph, rate, streams, continuous, widest, out);
    if (!refused) return {};
    std::copy(before.begin(), before.end(), streams.begin());
    return refused_error(dims, ind, sperm, refused);
}

}  // namespace

Status moved_counts_finite(std::span<const double> ind, std::span<const double> sperm,
                           uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes, bool stochastic) {
    if (stage::finite_pass(ind) && stage::finite_pass(sperm)) return {};
    const auto A = static_cast<size_t>(n_ages), Z = static_cast<size_t>(n_ztypes);
    const size_t counts_len = 2 * A * Z, sperm_len = A * Z * Z;
    const std::string_view name = stochastic ? stage::kStochasticMigration : stage::kDeterministicMigration;
    for (size_t d = 0; d < n_demes; ++d) {
        for (size_t i = 0; i < counts_len; ++i) {
            const double n = ind[d * counts_len + i];
            if (!std::isfinite(n))
                return stage::non_finite_count(
                    name, stage::of_deme(stage::count_cell(i / (A * Z), i / Z % A, i % Z), d), n);
        }
        for (size_t j = 0; j < sperm_len; ++j) {
            const double x = sperm[d * sperm_len + j];
            if (!std::isfinite(x))
                return stage::non_finite_count(
                    name,
                    stage::of_deme(format("the stored sperm of age {}, female genotype {}, male genotype {}",
                                          {std::to_string(j / (Z * Z)), std::to_string(j / Z % Z),
                                           std::to_string(j % Z)}),
                                   d),
                    x);
        }
    }
    MORVA_FAULT("moved_counts_finite found no value that is not finite");
}

Status validate_csr_graph(const CsrGraph& graph, uint64_t n_demes) {
    const size_t edges = graph.dest_idx.size();
    if (graph.weights.size() != edges)
        return Error::value(format("migration dest_idx has {} entries but weights has {}",
                                   {std::to_string(edges), std::to_string(graph.weights.size())}));
    if (graph.indptr.empty() || graph.indptr[0] != 0)
        return Error::value("migration indptr must start at 0");
    for (size_t i = 1; i < graph.indptr.size(); ++i) {
        const int64_t prev = graph.indptr[i - 1], cur = graph.indptr[i];
        if (cur < prev)
            return Error::value(format("migration indptr must be non-decreasing ({} > {} at {})",
                                       {std::to_string(prev), std::to_string(cur),
                                        std::to_string(i)}));
        if (static_cast<uint64_t>(cur) > edges)
            return Error::value(format("migration indptr entry {} exceeds the {} edges",
                                       {std::to_string(cur), std::to_string(edges)}));
    }
    // Edges past the last row are never read, so only used ones are checked.
    const auto used = static_cast<size_t>(graph.indptr.back());
    for (size_t e = 0; e < used; ++e) {
        const int64_t dest = graph.dest_idx[e];
        if (dest < 0 || static_cast<uint64_t>(dest) >= n_demes)
            return Error::value(format("migration destination {} of edge {} out of range for {} demes",
                                       {std::to_string(dest), std::to_string(e),
                                        std::to_string(n_demes)}));
    }
    return {};
}

Status migrate_csr_deterministic_in_place(std::span<double> ind, std::span<double> sperm,
                                          const CsrGraph& graph, std::span<const double> rate,
                                          uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                          MigrationThreads threads) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, nullptr);
    if (!dims) return dims.error();
    MORVA_TRY(check_deterministic_rows(graph, rate, n_demes, n_ages));
    if (dims->n_demes == 0) return {};
    move_deterministic(*dims, ind, sperm, graph, rate, threads, Out{ind, sperm});
    return {};
}

Result<Migrated> migrate_csr_deterministic(std::span<const double> ind,
                                           std::span<const double> sperm, const CsrGraph& graph,
                                           std::span<const double> rate, uint64_t n_demes,
                                           uint64_t n_ages, uint64_t n_ztypes,
                                           MigrationThreads threads) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, nullptr);
    if (!dims) return dims.error();
    MORVA_TRY(check_deterministic_rows(graph, rate, n_demes, n_ages));
    // Every value of `out` is written by the move.
    Migrated out{std::vector<double>(ind.size()), std::vector<double>(sperm.size())};
    if (dims->n_demes > 0)
        move_deterministic(*dims, ind, sperm, graph, rate, threads, Out{out.ind, out.sperm});
    return out;
}

Status migrate_csr_stochastic_rngs_in_place(std::span<double> ind, std::span<double> sperm,
                                            const CsrGraph& graph, std::span<const double> rate,
                                            uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                            std::span<SessionRng> streams, bool continuous_sampling,
                                            MigrationThreads threads) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, &streams);
    if (!dims) return dims.error();
    MORVA_TRY(check_draw_inputs(*dims, ind, sperm, graph, rate, continuous_sampling));
    if (dims->n_demes == 0) return {};
    // The draws read the state as it was while the moves write over it: a
    // transient copy, gone when the move returns.
    const Transient copy(ind.size() + sperm.size());
    const bool pooled = use_pool(threads, dims->n_demes);
    copy_state(*dims, ind, sperm, copy.get(), copy.get() + ind.size(), pooled);
    const std::span<const double> ind0(copy.get(), ind.size()), sperm0(copy.get() + ind.size(), sperm.size());
    Status st = move_stochastic(*dims, ind0, sperm0, graph, rate, streams, continuous_sampling, threads,
                                Out{ind, sperm});
    if (!st) copy_state(*dims, ind0, sperm0, ind.data(), sperm.data(), pooled);
    return st;
}

Result<Migrated> migrate_csr_stochastic_rngs(std::span<const double> ind,
                                             std::span<const double> sperm, const CsrGraph& graph,
                                             std::span<const double> rate, uint64_t n_demes,
                                             uint64_t n_ages, uint64_t n_ztypes,
                                             std::span<SessionRng> streams,
                                             bool continuous_sampling, MigrationThreads threads) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, &streams);
    if (!dims) return dims.error();
    MORVA_TRY(check_draw_inputs(*dims, ind, sperm, graph, rate, continuous_sampling));
    Migrated out{std::vector<double>(ind.size()), std::vector<double>(sperm.size())};
    if (dims->n_demes > 0)
        MORVA_TRY(move_stochastic(*dims, ind, sperm, graph, rate, streams, continuous_sampling, threads,
                                  Out{out.ind, out.sperm}));
    return out;
}

Result<Migrated> migrate_csr_stochastic(std::span<const double> ind,
                                        std::span<const double> sperm, const CsrGraph& graph,
                                        std::span<const double> rate, uint64_t seed,
                                        bool continuous_sampling, uint64_t n_demes,
                                        uint64_t n_ages, uint64_t n_ztypes,
                                        MigrationThreads threads) {
    // n_demes is trusted for the streams only once the row pointer, which
    // holds one entry per deme, has confirmed it; otherwise that check fails
    // first and no stream is needed.
    const bool rows_fit = graph.indptr.size() == checked_add(n_demes, 1).value_or(0);
    std::vector<SessionRng> streams = deme_streams(seed, rows_fit ? n_demes : 0);
    return migrate_csr_stochastic_rngs(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes,
                                       streams, continuous_sampling, threads);
}

double sample_outbound(SessionRng& rng, bool continuous, double n, double p) {
    if (n <= 0.0 || p <= 0.0) return 0.0;
    if (p >= 1.0) return n;
    if (continuous) return continuous_binomial(rng, n, p);
    return binomial(rng, round_count(n), p);
}

double distribute_csr_outbound(SessionRng& rng, std::span<const double> weights, size_t start,
                               size_t count, bool continuous, std::span<double> out,
                               std::span<double> probs, double n) {
    MORVA_CHECK(out.size() >= count && probs.size() >= count && start <= weights.size() &&
                    count <= weights.size() - start,
                "outbound split past its buffers or its edges");
    for (double& o : out) o = 0.0;
    if (count == 0 || n <= 0.0) return 0.0;
    double wsum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        probs[i] = weights[start + i];
        wsum += probs[i];
    }
    if (wsum <= 0.0) return 0.0;
    const double inv = 1.0 / wsum;
    for (size_t i = 0; i < count; ++i) probs[i] *= inv;
    const std::span<const double> p(probs.data(), count);
    const std::span<double> o(out.data(), count);
    if (continuous) continuous_multinomial(rng, p, o, n);
    else multinomial(rng, round_count(n), p, o);
    double placed = -0.0;
    for (size_t i = 0; i < count; ++i) placed += out[i];
    return placed;
}

}  // namespace morva::spatial
