// The deterministic move's pieces that its loops (migration_lanes.hpp) and
// the rest of the migration code share: internal to the migration files.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "kernels/migration.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/state.hpp"

namespace morva::spatial::move_impl {

struct Dims {
    size_t n_demes, n_ages, n_ztypes;
    size_t counts_len, sperm_len;  // per deme
};

// NaN and both infinities fail one of the two comparisons.
inline bool rate_fits(double r) { return (r >= 0.0) & (r <= 1.0); }

// A stored-sperm offset that is none: the unit is virgins or males.
inline constexpr size_t kNoSperm = std::numeric_limits<size_t>::max();

// A female cell's virgins: its count less the sum of its Z stored-sperm
// entries (added in order from 0.0). The lifecycle's sums can leave the
// stored sperm a few units in the last place above a large count, so a
// shortfall of less than 1e-9, or within the bound the lifecycle checks the
// store by, is rounding and taken as 0. A larger one passes on unchanged:
// the cell is broken.
// The virgins of a class of `count` females storing `s` in all.
inline constexpr double kVirginsRounding = 1e-9;
inline double virgins_from(double count, double s) {
    const double v = count - s;
    if (v < 0.0 && (-v < kVirginsRounding || -v <= sperm_tolerance(count, s))) [[unlikely]]
        return 0.0;
    return v;
}

inline double virgins_of(double count, const double* stored, size_t Z) {
    double s = 0.0;
    for (size_t zm = 0; zm < Z; ++zm) s += stored[zm];
    return virgins_from(count, s);
}

// A row may send its deme's units times at most 1 + this: rounding of
// weights normalised by division.
inline constexpr double kRowSumTolerance = 1e-9;

// Whether deme d's rates all fit and its row sends no more than it holds,
// from the row sums and first negative weights a landscape's scratch holds:
// check_migration's rates and check_deterministic_rows without a pass over
// the edges at every tick.
inline bool rates_and_row_sound(const IncomingEdges& incoming, std::span<const double> rate, size_t d, size_t A) {
    const double* r = rate.data() + d * 2 * A;
    double largest = 0.0;
    unsigned fit = 1;
    for (size_t i = 0; i < 2 * A; ++i) {
        fit &= rate_fits(r[i]);
        largest = r[i] > largest ? r[i] : largest;
    }
    return fit && !(largest > 0.0 &&
                    (incoming.first_negative[d] != kNoSperm || largest * incoming.row_sum[d] > 1.0 + kRowSumTolerance));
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
inline bool female_class_sound(double count, const double* stored, size_t Z) {
    if (virgins_of(count, stored, Z) < 0.0) return false;
    for (size_t zm = 0; zm < Z; ++zm)
        if (stored[zm] < 0.0) return false;
    return true;
}

// Whether a female class whose virgins came out below zero (virgins_of)
// stores more than her females beyond the bound: integer draws take an
// excess that the lifecycle's draws count as rounding (fits_integer_draws),
// so such a class still moves. A class storing nothing is no store's fault.
inline bool stores_beyond_count(double count, const double* stored, size_t Z, bool integer_draws) {
    const double total = stage::sum({stored, Z});
    if (!(total > 0.0)) return false;
    return !integer_draws || !stage::fits_integer_draws(count, total, {stored, Z});
}

// A female class within the integer draws' rounding allowance but above its
// count, none of its amounts below zero: it moves, and is mended only where
// the move left a value below zero.
inline bool within_integer_rounding(double count, const double* stored, size_t Z) {
    if (!(count >= 0.0)) return false;
    for (size_t zm = 0; zm < Z; ++zm)
        if (!(stored[zm] >= 0.0)) return false;
    return !stores_beyond_count(count, stored, Z, true);
}

// Female class ci's values as the move wrote them (`count`, its stored-sperm
// `row`); `cnt` and `spm` the class as it was before the move in its deme.
// Out of the move's loops: it seldom has anything to mend.
[[gnu::noinline]] inline void mend_female(double& count, double* row, double cnt, const double* spm, size_t Z,
                                          bool integer_draws) {
    bool below = count < 0.0;
    double stored = 0.0;
    for (size_t zm = 0; zm < Z; ++zm) {
        below |= row[zm] < 0.0;
        stored += row[zm];
    }
    if (!below && !(stored - count > sperm_tolerance(count, stored))) return;
    if (!female_class_sound(cnt, spm, Z) && !(integer_draws && below && within_integer_rounding(cnt, spm, Z)))
        return;
    if (count < 0.0) {
        count = 0.0;
        std::fill_n(row, Z, 0.0);
        return;
    }
    for (size_t zm = 0; zm < Z; ++zm)
        if (row[zm] < 0.0) row[zm] = 0.0;
    stored = 0.0;
    for (size_t zm = 0; zm < Z; ++zm) stored += row[zm];
    if (!(stored - count > sperm_tolerance(count, stored)) || !std::isfinite(stored)) return;
    const double keep = count / stored;  // stored > count >= 0
    for (size_t zm = 0; zm < Z; ++zm) row[zm] *= keep;
}

inline void mend_male(double& count, double cnt) {
    if (count < 0.0 && !(cnt < 0.0)) count = 0.0;
}

// Whether the n weights w[at(i)] are one value, bit for bit: their products
// with a unit are then one product, made once.
template <class At>
[[gnu::always_inline]] inline bool one_weight(const double* w, size_t n, At&& at) {
    for (size_t i = 1; i < n; ++i)
        if (std::bit_cast<uint64_t>(w[at(i)]) != std::bit_cast<uint64_t>(w[at(0)])) return false;
    return true;
}

// Where a move writes: never over the arrays it reads.
struct Out {
    std::span<double> ind, sperm;
};

// Per destination: a value it holds is not finite.
inline constexpr unsigned char kNotFinite = 2;

// ---- deterministic move ------------------------------------------------------------
//
// Every value a move writes is a sum in the serial order: source by source,
// and within a source unit by unit (a female class's virgins, then each of
// its stored-sperm entries), each unit's share along every edge into the
// destination in row order, then, at the source itself, what the unit keeps.
// The scatter adds in that order by construction. The other paths make each
// source's units, moved units and what they keep once, laid out so that each
// of those sums is a lane of eight-wide vector operations (no lane depends
// on another, so every vector width gives the same bits), and push them into
// the destinations of a range in ascending source order, a run of classes at
// a time so that what a run touches stays in cache. A destination's first
// source writes it from 0.0 and its last mends and checks it, while its
// block is in cache. With one range each source is made once; on the pool
// each worker takes ranges of destinations, and a source feeding several
// ranges is made again for each.

// One source's moved units of a run of `n` female classes (and the male
// classes of the same ages and genotypes) as the adds read them: `by_unit`
// holds (Z + 1) rows of n values, row 0 the virgins of each class and row
// 1 + zm each class's stored entry zm, so that a class's count adds its
// units in the migration order row by row; `stored` holds the stored entries
// again in the sperm block's layout, and `male` the male classes.
struct MovedRows {
    double* by_unit;
    double* stored;
    double* male;
};

// Classes a source's units are made and pushed in at a time: a few
// kilobytes of each array, so that a source's run and the destination runs
// it adds to stay in the first-level cache.
inline size_t run_classes(const Dims& dims) {
    const size_t per_age = dims.n_ztypes * (dims.n_ztypes + 2);
    if (per_age == 0) return 1;  // no genotype: no class to run
    return std::max<size_t>(1, 384 / per_age) * dims.n_ztypes;
}

// A range's scratch, for a source's run of classes at a time: its units
// (`units`, as MovedRows::by_unit: the adds take the stored and male units
// from the state itself), its moved units, and the rates of its classes.
struct RangeScratch {
    double* units;
    MovedRows moved;
    double *female_rate, *male_rate;  // of each class of the run
};

// Where each part of a range's scratch starts, in doubles from the first,
// and `len`, the doubles it takes in whole cache lines, so that each range's
// scratch starts on one.
struct RangeScratchLayout {
    size_t units, moved_by_unit, moved_stored, moved_male, female_rate, male_rate, len;

    explicit RangeScratchLayout(const Dims& dims) {
        const size_t n = run_classes(dims), Z = dims.n_ztypes;
        units = 0;
        moved_by_unit = units + n * (Z + 1);
        moved_stored = moved_by_unit + n * (Z + 1);
        moved_male = moved_stored + n * Z;
        female_rate = moved_male + n;
        male_rate = female_rate + n;
        len = (male_rate + n + 7) / 8 * 8;
    }
    RangeScratch at(double* p) const {
        return {p + units, {p + moved_by_unit, p + moved_stored, p + moved_male}, p + female_rate, p + male_rate};
    }
};
inline size_t range_scratch_len(const Dims& dims) { return RangeScratchLayout(dims).len; }

// Lines of the state asked for ahead of the work that reads them, a few at
// every block of lanes the work adds: asked for all at once, they would
// stall the work until most had arrived.
struct Ahead {
    static constexpr size_t kRanges = 8, kPerStep = 2;
    const double* from[kRanges];
    size_t lines[kRanges];
    size_t ranges = 0, range = 0, line = 0;

    // `count` doubles from p (a range past the eighth is not asked for).
    void add(const double* p, size_t count) {
        if (ranges == kRanges || count == 0) return;
        from[ranges] = p;
        lines[ranges++] = (count + 7) / 8;
    }
    [[gnu::always_inline]] void step(size_t k = kPerStep) {
        for (; k > 0 && range < ranges; --k) {
            __builtin_prefetch(from[range] + 8 * line);
            if (++line == lines[range]) {
                line = 0;
                ++range;
            }
        }
    }
    // The lines not asked for yet.
    void rest() { step(std::numeric_limits<size_t>::max()); }
};

// What a move reads and writes, whatever the width of its lanes.
struct PassInputs {
    const Dims& dims;
    std::span<const double> ind, sperm, rate;
    const CsrGraph& graph;
    const IncomingEdges& incoming;
    Out out;
    std::span<unsigned char> flags;
};

// The loops over destinations [t0, t1) at one width (run_range_as), with
// `scratch` of range_scratch_len doubles; `sound` is whether the rates and
// row of each source in [t0, t1) are.
using RangeMove = void (*)(const PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound);

// detail::migrate_csr_deterministic_by with the loops `run_range` in place of
// a width's entry: the tests run every width's loops, built for the
// baseline, on any processor.
Result<Migrated> migrate_deterministic_with(RangeMove run_range, std::span<const double> ind,
                                            std::span<const double> sperm, const CsrGraph& graph,
                                            std::span<const double> rate, uint64_t n_demes, uint64_t n_ages,
                                            uint64_t n_ztypes, MigrationThreads threads,
                                            detail::DeterministicPath path);

}  // namespace morva::spatial::move_impl
