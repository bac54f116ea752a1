#include "kernels/discrete_generation.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/per_thread.hpp"
#include "base/text.hpp"
#include "kernels/density_regulation.hpp"
#include "kernels/equilibrium.hpp"
#include "kernels/finite.hpp"
#include "kernels/rollback.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/stage_names.hpp"
#include "kernels/state.hpp"

namespace morva {

Status validate_discrete_shape(const Blueprint& bp) {
    if (bp.n_ages != 2)
        return Error::value("discrete blueprint must have n_ages == 2, got " + std::to_string(bp.n_ages));
    return {};
}

}  // namespace morva

// Each stage is its input checks, then its steps, each step a function of
// the stage's form (expected, or drawn); a stage writes the counts only in
// its last step. What a drawn stage may write (the counts it replaces, the
// stream) is kept in a Rollback before its first step, so that an error
// return or a std::bad_alloc anywhere leaves them as they were; the expected
// forms of the tick's stages, and the generation, write the counts in one
// last loop that cannot fail, after every allocation (the generation keeps
// its stream).
namespace morva::discrete_generation {

using namespace stage;
using namespace stage::discrete;

namespace {

// Start of each block of the 4·Z counts.
struct Blocks {
    size_t Z;
    size_t f0() const { return 0; }
    size_t f1() const { return Z; }
    size_t m0() const { return 2 * Z; }
    size_t m1() const { return 3 * Z; }
};

// n_ztypes of a discrete blueprint whose counts hold 4·Z values.
Result<Blocks> discrete_blocks(const Blueprint& bp, size_t ind_len) {
    MORVA_TRY(validate_discrete_shape(bp));
    if (bp.n_ztypes < 0)
        return Error::runtime("n_ztypes must be nonnegative, got " + std::to_string(bp.n_ztypes));
    const auto n = f64_array_len({4, bp.ztypes()});
    if (!n || *n != ind_len)
        return Error::runtime(format("state array holds {} counts, expected {}",
                                     {u(ind_len), u(saturating_size({4, bp.ztypes()}))}));
    return Blocks{static_cast<size_t>(bp.n_ztypes)};
}

// Working vectors, one set per thread so that a run does not allocate each
// tick; every use sizes what it needs, and zero-fills what it adds to or may
// read before writing.
struct Scratch {
    // What the running stage keeps to put back (its Rollback's store).
    std::vector<double> rollback_store;
    std::vector<double> pool, table, pairs, zygotes, daughters, sons, tmp, probs, cells, out;
    // The generation's adults, the males' mating weights, the expected
    // zygotes by sex (which become the expected new adults), the new adults
    // sampled from them and each genotype's female share; reproduction's
    // newborns.
    std::vector<double> adult_females, adult_males, male_weights, female_zygotes, male_zygotes;
    std::vector<double> new_females, new_males, share, newborns;
    // Each mating pair's weight and male fecundity in the generation.
    std::vector<double> pair_q, pair_m;
};

Scratch& scratch() { return per_thread<Scratch>(); }

// ---------------------------------------------------------------------------
// Naming what made a stage fail. A stage fails rather than write a count
// that is not finite (an overflowing population or a NaN parameter), or hand
// an integer draw a count it cannot take; the error names the stage and what
// it met, the parameters it reads before the values derived from them. Cold:
// only an error path builds a name.

// The female then the male counts of one age.
Status finite_counts(std::string_view stage, std::span<const double> F, std::span<const double> M,
                     size_t age) {
    MORVA_TRY(all_finite_or_fail(stage, F, [&](size_t z) { return count_cell(0, age, z); }));
    return all_finite_or_fail(stage, M, [&](size_t z) { return count_cell(1, age, z); });
}

// The juvenile viabilities of [sex][age][genotype] `viability`, females first.
Status finite_juvenile_viability(std::string_view stage, std::span<const double> viability, size_t Z) {
    for (size_t sex = 0; sex < 2; ++sex)
        MORVA_TRY(all_finite_or_fail(stage, viability.subspan(sex * 2 * Z, Z),
                                 [&](size_t z) { return juvenile_viability(sex, z); }));
    return {};
}

// The genetics tensors reproduction reads, in the order it reads them.
[[gnu::cold, gnu::noinline]] Status reproduction_genetics_fault(std::string_view stage,
                                                               const GeneticsTensors& gen, size_t Z,
                                                               bool sex_chrom) {
    MORVA_TRY(all_finite_or_fail(stage, gen.sexual_selection_fitness, [&](size_t i) {
        return of_pair("sexual_selection_fitness", i / Z, i % Z);
    }));
    MORVA_TRY(all_finite_or_fail(stage, gen.fecundity_fitness, [&](size_t i) {
        return of_sex_genotype("fecundity_fitness", i / Z, i % Z);
    }));
    // The tensor's Z^3 entries are searched only when its rows say one is not finite.
    if (!offspring_rows(gen.offspring_tensor, Z).finite) {
        const std::span<const double> O(gen.offspring_tensor.data(), gen.offspring_tensor.size());
        MORVA_TRY(all_finite_or_fail(stage, O, [&](size_t i) {
            return offspring_cell(i / (Z * Z), i / Z % Z, i % Z);
        }));
    }
    MORVA_TRY(all_finite_or_fail(stage, gen.zygote_viability_fitness, [&](size_t i) {
        return of_sex_genotype("zygote_viability_fitness", i / Z, i % Z);
    }));
    if (sex_chrom) {
        MORVA_TRY(all_finite_or_fail(stage, gen.female_ztype_compatibility,
                                 [&](size_t z) { return ztype_compatibility(0, z); }));
        MORVA_TRY(all_finite_or_fail(stage, gen.male_ztype_compatibility,
                                 [&](size_t z) { return ztype_compatibility(1, z); }));
    }
    return {};
}

// The first of `xs` that is not finite (0.0 when all are): with finite
// inputs, the overflow that a later factor of 0 may have turned into NaN.
double first_overflow(std::initializer_list<double> xs) {
    for (double x : xs)
        if (!std::isfinite(x)) return x;
    return 0.0;
}

// ===========================================================================
// Reproduction: mating, eggs, zygotes, the sex split and zygote viability.

// What reproduction reads, its sizes checked.
struct Breeding {
    const Blueprint* bp;
    const GeneticsTensors* gen;
    Form form;
    std::string_view stage;
    size_t Z;
    std::span<const double> F1, M1;  // the adults
    // The mating and reproduction rates and the sex ratio clamped to [0, 1];
    // the male mating weight (not a share) and the eggs per female taken as
    // they are.
    double female_mating_rate, male_mating_weight, reproduction_rate, eggs_per_female, sex_ratio;
    bool sex_chrom;
};

// A drawn reproduction refused its inputs: an adult count, the male mating
// rate, the egg count or a genetics entry is not finite, or (integer draws)
// an adult female count is too large to draw from.
[[gnu::cold, gnu::noinline]] Error reproduction_input_fault(const Breeding& in) {
    const std::string_view stage = in.stage;
    Status st = [&]() -> Status {
        MORVA_TRY(finite_counts(stage, in.F1, in.M1, 1));
        MORVA_TRY(finite_or_fail(stage, kMaleMatingRate, in.male_mating_weight));
        MORVA_TRY(finite_or_fail(stage, kEggsPerFemale, in.eggs_per_female));
        MORVA_TRY(reproduction_genetics_fault(stage, *in.gen, in.Z, in.sex_chrom));
        if (in.form == Form::Discrete)
            for (size_t z = 0; z < in.Z; ++z)
                if (!fits_draw_count(in.F1[z])) return count_too_large(stage, count_cell(0, 1, z), in.F1[z]);
        return {};
    }();
    if (!st) return st.error();
    return Error::runtime(format("{} needs finite counts, rates and fitness values", {stage}));
}

// The sizes of what reproduction reads; then, in a drawn form, every value
// that could reach a draw: a sampler treats a non-finite parameter as a
// broken invariant, and an integer draw cannot take a count from 2^63 up.
// Clamped rates cannot be either. The deterministic form checks what it
// uses as it goes.
Status breeding_inputs(const Blueprint& bp, const EcologyParams& eco, const GeneticsTensors& gen, uint64_t d,
                       std::span<const double> ind, Breeding& in) {
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind.size()));
    const size_t Z = blk.Z;
    const Form form = form_of(bp);
    MORVA_TRY_ASSIGN(mating, block(eco.mating_rates, "mating_rates", d, 4));
    MORVA_TRY_ASSIGN(repro, block(eco.reproduction_rates, "reproduction_rates", d, 2));
    MORVA_TRY_ASSIGN(eggs_per_female, cell(eco.eggs_per_female, "eggs_per_female", d));
    MORVA_TRY_ASSIGN(sex_ratio, cell(eco.sex_ratio, "sex_ratio", d));
    MORVA_TRY(check_breeding_tensors(bp, gen, Z));

    in = Breeding{.bp = &bp,
                  .gen = &gen,
                  .form = form,
                  .stage = stage::reproduction_stage(form == Form::Deterministic),
                  .Z = Z,
                  .F1 = ind.subspan(blk.f1(), Z),
                  .M1 = ind.subspan(blk.m1(), Z),
                  .female_mating_rate = clamp01_nan_as_zero(mating[1]),
                  .male_mating_weight = mating[3],  // a weight, not a share: not clamped
                  .reproduction_rate = clamp01_nan_as_zero(repro[1]),
                  .eggs_per_female = eggs_per_female,
                  .sex_ratio = clamp01_nan_as_zero(sex_ratio),
                  .sex_chrom = bp.has_sex_chromosomes};
    if (form != Form::Deterministic) {
        bool ok = all_finite(in.M1) && std::isfinite(in.male_mating_weight) && std::isfinite(in.eggs_per_female) &&
                  reproduction_genetics_finite(gen, offspring_rows(gen.offspring_tensor, Z), in.sex_chrom);
        if (form == Form::Discrete)
            for (double n : in.F1) ok &= fits_draw_count(n);
        else
            ok = ok && all_finite(in.F1);
        if (!ok) return reproduction_input_fault(in);
    }
    return {};
}

// The male pool total is not finite.
[[gnu::cold, gnu::noinline]] Error male_pool_fault(const Breeding& in, double pool_total) {
    if (!std::isfinite(in.male_mating_weight))
        return non_finite_count(in.stage, kMaleMatingRate, in.male_mating_weight);
    const size_t z = first_not_finite(in.M1);
    if (z < in.Z) return non_finite_count(in.stage, count_cell(1, 1, z), in.M1[z]);
    return non_finite_count(in.stage, kMalePoolWeight, pool_total);
}

// Step 1: the adult males' mating weights into w.pool. False when nobody
// mates: no adult females, or no male weight.
Result<bool> male_pool(const Breeding& in, Scratch& w) {
    w.pool.assign(in.Z, 0.0);
    double females = -0.0, pool_total = -0.0;
    for (size_t z = 0; z < in.Z; ++z) {
        w.pool[z] = in.M1[z] * in.male_mating_weight;
        females += in.F1[z];
        pool_total += w.pool[z];
    }
    if (females == 0.0 || pool_total == 0.0) return false;
    // A pool total that is not finite would empty every row of the mating
    // table, and the newborns with it.
    if (in.form == Form::Deterministic && !std::isfinite(pool_total)) return male_pool_fault(in, pool_total);
    return true;
}

// Row gf of the mating table came out empty: an error when that is because
// its total is not finite (the table empties such a row), not because no
// male is a partner.
[[gnu::cold, gnu::noinline]] Status check_empty_mating_row(const Breeding& in, std::span<const double> pool,
                                                          size_t gf) {
    const size_t Z = in.Z;
    const std::vector<double>& selection = in.gen->sexual_selection_fitness;
    // The total as the table forms it: each product, added in order from 0.0.
    double s = 0.0;
    for (size_t gm = 0; gm < Z; ++gm) s += selection[gf * Z + gm] * pool[gm];
    if (std::isfinite(s)) return {};
    MORVA_TRY(all_finite_or_fail(in.stage, std::span<const double>(selection).subspan(gf * Z, Z),
                             [&](size_t gm) { return of_pair("sexual_selection_fitness", gf, gm); }));
    return non_finite_count(in.stage, male_row_weight(gf), s);
}

// Steps 2 and 3: the mating table (one row of partner shares per female
// genotype), then the mated pairs into w.pairs. Mating leaves the adults as
// they are.
template <bool kDrawn>
Status mated_pairs(SessionRng& rng, const Breeding& in, Scratch& w) {
    const size_t Z = in.Z;
    const Form form = kDrawn ? in.form : Form::Deterministic;
    mating_shares(in.gen->sexual_selection_fitness, w.pool, Z, w.table);
    w.pairs.assign(Z * Z, 0.0);
    // Draws of the stochastic forms.
    if constexpr (kDrawn) w.tmp.assign(Z, 0.0);
    for (size_t gf = 0; gf < Z; ++gf) {
        const double n = in.F1[gf];
        if (n <= 0.0) continue;
        double x;
        if constexpr (!kDrawn) {
            if (!std::isfinite(n)) return non_finite_count(in.stage, count_cell(0, 1, gf), n);
            x = n * in.female_mating_rate;
        } else if (in.form == Form::Discrete) {
            x = binomial(rng, round_count(n), in.female_mating_rate);
        } else {
            x = continuous_binomial(rng, n, in.female_mating_rate);
        }
        if (x <= kSmall) continue;
        const std::span<const double> row(w.table.data() + gf * Z, Z);
        // An overflowing row is emptied by the table, not mated by nobody.
        // Usually settled by the row's first entry.
        if (std::all_of(row.begin(), row.end(), [](double v) { return v == 0.0; }))
            MORVA_TRY(check_empty_mating_row(in, w.pool, gf));
        add_split(rng, form, row, x, std::span<double>(w.pairs).subspan(gf * Z, Z), w.tmp);
    }
    return {};
}

// The eggs of mated pair class (gf, gm) of `p` pairs whose eggs per pair
// are `q`, drawn (or fixed) in a stochastic form; 0 when none is laid.
Result<double> drawn_eggs(SessionRng& rng, const Breeding& in, size_t gf, size_t gm, double p, double q) {
    const bool discrete = in.form == Form::Discrete;
    const double b = discrete ? round_half_away(p) : p;
    if (b <= 0.0) return 0.0;
    double r;
    if (in.reproduction_rate >= kNearOne) r = b;
    else if (discrete) r = binomial(rng, round_count(p), in.reproduction_rate);
    else r = continuous_binomial(rng, p, in.reproduction_rate);
    const double qr = q * r;
    const double m = qr > 0.0 ? qr : 0.0;  // NaN gives 0
    // Finite factors can still overflow; the samplers take finite means only.
    if (!std::isfinite(m)) return non_finite_count(in.stage, egg_count(gf, gm), m);
    if (in.bp->fixed_egg_count) return discrete ? round_half_away(m) : m;
    return discrete ? poisson(rng, m) : continuous_poisson(rng, m);
}

// The expected eggs of `p` mated pairs of class (gf, gm) whose eggs per pair
// are `q`. With finite fecundities and egg count a NaN is a factor of 0 (no
// pair reproduces, or a fecundity of 0) times a product that overflowed:
// no eggs, as the drawn forms take it, not a NaN that fails the stage.
double expected_eggs(const Breeding& in, size_t gf, size_t gm, double p, double q) {
    const double eggs = q * (p * in.reproduction_rate);
    if (std::isnan(eggs)) {
        const std::vector<double>& fec = in.gen->fecundity_fitness;
        if (std::isfinite(fec[gf]) && std::isfinite(fec[in.Z + gm]) && std::isfinite(in.eggs_per_female)) return 0.0;
    }
    return eggs;
}

// Step 4: the eggs of every pair class, turned into zygotes (w.zygotes).
template <bool kDrawn>
Status zygotes(SessionRng& rng, const Breeding& in, Scratch& w) {
    const size_t Z = in.Z;
    const std::vector<double>& fec = in.gen->fecundity_fitness;
    const Form form = kDrawn ? in.form : Form::Deterministic;
    // The deterministic form reads the whole rows.
    static const OffspringRows kNoRows;
    const OffspringRows& rows =
        kDrawn ? offspring_rows(in.gen->offspring_tensor, Z) : kNoRows;
    w.zygotes.assign(Z, 0.0);
    for (size_t gf = 0; gf < Z; ++gf) {
        for (size_t gm = 0; gm < Z; ++gm) {
            const double p = w.pairs[gf * Z + gm];
            if (!(p > 0.0)) continue;
            const double q = fec[Z + gm] * (fec[gf] * in.eggs_per_female);
            double eggs;
            if constexpr (!kDrawn) {
                eggs = expected_eggs(in, gf, gm, p, q);
            } else {
                MORVA_TRY_ASSIGN(drawn, drawn_eggs(rng, in, gf, gm, p, q));
                eggs = drawn;
            }
            if (eggs <= kSmall) continue;
            if (in.form == Form::Discrete && !fits_draw_count(eggs))
                return count_too_large(in.stage, egg_count(gf, gm), eggs);
            MORVA_TRY(add_zygotes(rng, form, in.gen->offspring_tensor.data(), rows, gf * Z + gm, eggs, w.zygotes,
                                  w.tmp));
        }
    }
    // Finite zygotes of many pairs can sum past the largest double.
    if constexpr (kDrawn) {
        const size_t k = first_not_finite(w.zygotes);
        if (k < Z) return non_finite_count(in.stage, zygote_count(k), w.zygotes[k]);
    }
    return {};
}

// The deterministic reproduction made a value that is not finite: its
// zygotes sum to NaN (`newborns` empty), or a newborn count of `newborns`
// (daughters, then sons) is not finite. Names the first input that is not
// finite, in the order reproduction reads them, else the first value that
// passed the largest double, in the order it is made: an egg count, a
// zygote count, a newborn count. So an overflow is named as such (inf),
// never the NaN a factor of 0 makes of it further on.
[[gnu::cold, gnu::noinline]] Error breeding_fault(const Breeding& in, const Scratch& w,
                                                 std::span<const double> newborns) {
    const size_t Z = in.Z;
    const std::string_view stage = in.stage;
    const std::vector<double>& fec = in.gen->fecundity_fitness;
    auto mated = [&](size_t gf, size_t gm) { return w.pairs[gf * Z + gm] > 0.0; };
    Status st = [&]() -> Status {
        MORVA_TRY(finite_or_fail(stage, kEggsPerFemale, in.eggs_per_female));
        for (size_t gf = 0; gf < Z; ++gf) {
            for (size_t gm = 0; gm < Z; ++gm) {
                if (!mated(gf, gm)) continue;
                MORVA_TRY(finite_or_fail(stage, [&] { return of_sex_genotype("fecundity_fitness", 0, gf); },
                                       fec[gf]));
                MORVA_TRY(finite_or_fail(stage, [&] { return of_sex_genotype("fecundity_fitness", 1, gm); },
                                       fec[Z + gm]));
                const std::span<const double> row(in.gen->offspring_tensor.data() + (gf * Z + gm) * Z, Z);
                MORVA_TRY(all_finite_or_fail(stage, row, [&](size_t k) { return offspring_cell(gf, gm, k); }));
            }
        }
        if (!newborns.empty())
            MORVA_TRY(all_finite_or_fail(stage, in.gen->zygote_viability_fitness, [&](size_t i) {
                return of_sex_genotype("zygote_viability_fitness", i / Z, i % Z);
            }));
        for (size_t gf = 0; gf < Z; ++gf) {
            for (size_t gm = 0; gm < Z; ++gm) {
                if (!mated(gf, gm)) continue;
                const double q = fec[Z + gm] * (fec[gf] * in.eggs_per_female);
                const double eggs = expected_eggs(in, gf, gm, w.pairs[gf * Z + gm], q);
                if (eggs <= kSmall) continue;
                MORVA_TRY(finite_or_fail(stage, [&] { return egg_count(gf, gm); }, eggs));
            }
        }
        MORVA_TRY(all_finite_or_fail(stage, w.zygotes, [](size_t k) { return zygote_count(k); }));
        return all_finite_or_fail(stage, newborns, [&](size_t i) { return count_cell(i / Z, 0, i % Z); });
    }();
    if (!st) return st.error();
    return Error::runtime(format("{} needs finite counts, rates and fitness values", {stage}));
}

// A compatibility that is not finite would make its genotype's split NaN,
// which the clamp reads as no daughters.
[[gnu::cold, gnu::noinline]] Error compatibility_fault(const Breeding& in, size_t k) {
    const double a = in.gen->female_ztype_compatibility[k];
    if (!std::isfinite(a)) return non_finite_count(in.stage, ztype_compatibility(0, k), a);
    return non_finite_count(in.stage, ztype_compatibility(1, k), in.gen->male_ztype_compatibility[k]);
}

// Step 5: each genotype's zygotes split into daughters and sons
// (w.daughters, w.sons).
template <bool kDrawn>
Status sex_split(SessionRng& rng, const Breeding& in, Scratch& w) {
    const size_t Z = in.Z;
    w.daughters.assign(Z, 0.0);
    w.sons.assign(Z, 0.0);
    double made = -0.0;
    for (double y : w.zygotes) made += y;
    // A NaN total would skip the split and leave no newborns.
    if (!kDrawn && std::isnan(made)) return breeding_fault(in, w, {});
    if (!(made > kSmall)) return {};
    for (size_t k = 0; k < Z; ++k) {
        const double y = w.zygotes[k];
        if (!(y > kSmall)) continue;
        // Daughters and sons are at most y: its check covers theirs.
        if (in.form == Form::Discrete && !fits_draw_count(y))
            return count_too_large(in.stage, zygote_count(k), y);
        double h = in.sex_ratio;
        if (in.sex_chrom) {
            if (in.bp->female_only_by_sex_chrom[k]) {
                w.daughters[k] = y;
                continue;
            }
            if (in.bp->male_only_by_sex_chrom[k]) {
                w.sons[k] = y;
                continue;
            }
            const double a = in.gen->female_ztype_compatibility[k];
            const double b = in.gen->male_ztype_compatibility[k];
            // The drawn forms refused such a value before they began.
            if (!(std::isfinite(a) && std::isfinite(b))) return compatibility_fault(in, k);
            h = (a + b) <= kSmall ? 0.5 : clamp01_nan_as_zero(a / (a + b));
        }
        double f;
        if constexpr (!kDrawn) f = h * y;
        else if (in.form == Form::Discrete) f = binomial(rng, round_count(y), h);
        else f = continuous_binomial(rng, y, h);
        w.daughters[k] = f;
        w.sons[k] = y - f;
    }
    return {};
}

// Step 6, expected: zygote viability; the newborns, checked, replace age 0.
Status newborns_expected(const Breeding& in, Scratch& w, std::span<double> F0, std::span<double> M0) {
    const size_t Z = in.Z;
    const std::vector<double>& zv = in.gen->zygote_viability_fitness;
    // Daughters then sons, side by side as in zygote_viability_fitness.
    w.newborns.resize(2 * Z);
    for (size_t k = 0; k < Z; ++k) {
        w.newborns[k] = w.daughters[k] * zv[k];
        w.newborns[Z + k] = w.sons[k] * zv[Z + k];
    }
    if (first_not_finite(w.newborns) < 2 * Z) return breeding_fault(in, w, w.newborns);
    for (size_t k = 0; k < Z; ++k) {
        F0[k] = w.newborns[k];
        M0[k] = w.newborns[Z + k];
    }
    return {};
}

// Step 6, drawn: the newborns that survive zygote viability replace age 0.
void newborns_drawn(SessionRng& rng, const Breeding& in, const Scratch& w, std::span<double> F0,
                    std::span<double> M0) {
    const size_t Z = in.Z;
    const std::vector<double>& zv = in.gen->zygote_viability_fitness;
    for (size_t k = 0; k < Z; ++k) {
        const double vf = zv[k], vm = zv[Z + k];
        const double nf = w.daughters[k], nm = w.sons[k];
        if (in.form == Form::Discrete) {
            F0[k] = binomial(rng, round_count(nf), vf);
            M0[k] = binomial(rng, round_count(nm), vm);
        } else {
            F0[k] = continuous_binomial(rng, nf, vf);
            M0[k] = continuous_binomial(rng, nm, vm);
        }
    }
}

// Reproduction's steps in the expected form (kDrawn false) or a drawn one;
// only the last writes, age 0.
template <bool kDrawn>
Status breed(SessionRng& rng, const Breeding& in, Scratch& w, std::span<double> F0, std::span<double> M0) {
    MORVA_TRY_ASSIGN(mates, male_pool(in, w));
    if (!mates) return {};
    MORVA_TRY(mated_pairs<kDrawn>(rng, in, w));
    MORVA_TRY(zygotes<kDrawn>(rng, in, w));
    MORVA_TRY(sex_split<kDrawn>(rng, in, w));
    if constexpr (kDrawn) {
        newborns_drawn(rng, in, w, F0, M0);
        return {};
    } else {
        return newborns_expected(in, w, F0, M0);
    }
}

// ===========================================================================
// Survival: density regulation of the juveniles, then juvenile survival.

// What survival reads, its sizes checked, and the regulation factor.
struct Juveniles {
    Form form;
    std::string_view stage;
    size_t Z;
    std::span<const double> F0, M0;  // the juveniles
    std::span<const double> viability;
    double female_survival_rate, male_survival_rate;
    double regulation_factor;
};

// The juvenile cells after regulation: their total and its regulated size.
struct Regulated {
    double total, size;
};

// What juvenile survival read or made is not finite: a juvenile count, a
// juvenile survival rate or viability, their product (a drawn survival
// probability), the regulation factor, the juvenile total, the regulated
// size, else the first survivor count of `out` (females, then males;
// may be empty).
[[gnu::cold, gnu::noinline]] Error survival_fault(const Juveniles& in, Regulated r, std::span<const double> out) {
    const std::string_view stage = in.stage;
    const size_t Z = in.Z;
    Status st = [&]() -> Status {
        MORVA_TRY(finite_counts(stage, in.F0, in.M0, 0));
        MORVA_TRY(finite_or_fail(stage, juvenile_survival_rate(0), in.female_survival_rate));
        MORVA_TRY(finite_or_fail(stage, juvenile_survival_rate(1), in.male_survival_rate));
        MORVA_TRY(finite_juvenile_viability(stage, in.viability, Z));
        for (size_t sex = 0; sex < 2; ++sex)
            for (size_t z = 0; z < Z; ++z)
                MORVA_TRY(finite_or_fail(stage, [&] { return juvenile_survival_probability(sex, z); },
                                       in.viability[sex * 2 * Z + z] *
                                           (sex == 0 ? in.female_survival_rate : in.male_survival_rate)));
        MORVA_TRY(finite_or_fail(stage, kRegulationFactor, in.regulation_factor));
        MORVA_TRY(finite_or_fail(stage, kJuvenileTotal, r.total));
        MORVA_TRY(finite_or_fail(stage, kRegulatedJuveniles, r.size));
        return all_finite_or_fail(stage, out, [&](size_t i) { return count_cell(i / Z, 0, i % Z); });
    }();
    if (!st) return st.error();
    return non_finite_count(stage, kJuvenileTotal, r.total);
}

// The sizes of what survival reads, then steps 1 and 2: the regulation
// factor from the plain juvenile total. The counts and rates that regulation
// reads are checked before it, so that they, not what it derives from them,
// are named. A total that is not finite fails every form; the drawn forms
// also refuse a survival probability that is not.
Status juvenile_inputs(const Blueprint& bp, const EcologyParams& eco, std::span<const double> viability,
                       uint64_t d, std::span<const double> ind, Juveniles& in) {
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind.size()));
    const size_t Z = blk.Z;
    const Form form = form_of(bp);
    MORVA_TRY_ASSIGN(rates, block(eco.survival_rates, "survival_rates", d, 4));
    MORVA_TRY_ASSIGN(growth_mode, cell(eco.growth_mode, "growth_mode", d));
    MORVA_TRY(expect_len("viability_fitness", viability, {2, 2, Z}));
    in = Juveniles{.form = form,
                   .stage = stage::survival_stage(form == Form::Deterministic),
                   .Z = Z,
                   .F0 = ind.subspan(blk.f0(), Z),
                   .M0 = ind.subspan(blk.m0(), Z),
                   .viability = viability,
                   .female_survival_rate = rates[0],
                   .male_survival_rate = rates[2],
                   .regulation_factor = 1.0};

    double N0 = -0.0;
    for (size_t z = 0; z < Z; ++z) N0 = N0 + (in.F0[z] + in.M0[z]);
    bool ok = std::isfinite(N0) && std::isfinite(in.female_survival_rate) && std::isfinite(in.male_survival_rate);
    if (form != Form::Deterministic)
        for (size_t z = 0; ok && z < Z; ++z)
            ok = std::isfinite(viability[z] * in.female_survival_rate) &&
                 std::isfinite(viability[2 * Z + z] * in.male_survival_rate);
    if (!ok) return survival_fault(in, {.total = N0, .size = 0.0}, {});

    if (growth_mode == 1) {
        MORVA_TRY_ASSIGN(capacity, cell(eco.carrying_capacity, "carrying_capacity", d));
        auto scaled = regulation_scaling(1, N0, capacity, 0.0, 1.0);
        if (scaled.ok()) in.regulation_factor = *scaled;
    } else if (growth_mode >= 2 && growth_mode <= 4) {
        MORVA_TRY_ASSIGN(growth_rate, cell(eco.low_density_growth_rate, "low_density_growth_rate", d));
        MORVA_TRY_ASSIGN(factor, calibrated_factor(in.stage, bp, eco, d, growth_mode, N0, growth_rate));
        in.regulation_factor = factor;
    }
    return {};
}

// Steps 3 and 4: the juvenile cells rescaled (or redrawn) to g times their
// total, females first, into w.out.
template <bool kDrawn>
Result<Regulated> regulated_juveniles(SessionRng& rng, const Juveniles& in, Scratch& w) {
    const size_t Z = in.Z;
    w.cells.assign(2 * Z, 0.0);
    w.out.assign(2 * Z, 0.0);
    for (size_t z = 0; z < Z; ++z) {
        w.cells[z] = in.F0[z];
        w.cells[Z + z] = in.M0[z];
    }
    if (in.form == Form::Discrete)
        for (double& c : w.cells) c = round_half_away(c);
    Regulated r{.total = sum(w.cells), .size = 0.0};
    if (!(r.total > 0.0 || std::isnan(r.total))) return r;
    r.size = in.regulation_factor * r.total;
    if (in.form == Form::Discrete) r.size = round_half_away(r.size);
    if (r.size <= 0.0) return r;  // w.out stays zero
    if constexpr (!kDrawn) {
        for (size_t i = 0; i < 2 * Z; ++i) w.out[i] = w.cells[i] * (r.size / r.total);
        return r;
    }
    if (!std::isfinite(r.size)) return survival_fault(in, r, {});
    // The survivors below are at most S: its check covers theirs.
    if (in.form == Form::Discrete && !fits_draw_count(r.size))
        return count_too_large(in.stage, kRegulatedJuveniles, r.size);
    w.probs.assign(2 * Z, 0.0);
    for (size_t i = 0; i < 2 * Z; ++i) w.probs[i] = w.cells[i] / r.total;
    if (in.form == Form::Discrete) multinomial(rng, round_count(r.size), w.probs, w.out);
    else continuous_multinomial(rng, w.probs, w.out, r.size);
    return r;
}

// Step 5, expected: juvenile survival, not clamped; the survivors, checked,
// replace age 0.
Status survivors_expected(const Juveniles& in, Regulated r, Scratch& w, std::span<double> F0,
                          std::span<double> M0) {
    const size_t Z = in.Z;
    for (size_t z = 0; z < Z; ++z) {
        w.out[z] = w.out[z] * (in.viability[z] * in.female_survival_rate);
        w.out[Z + z] = w.out[Z + z] * (in.viability[2 * Z + z] * in.male_survival_rate);
    }
    if (first_not_finite(w.out) < 2 * Z) return survival_fault(in, r, w.out);
    for (size_t z = 0; z < Z; ++z) {
        F0[z] = w.out[z];
        M0[z] = w.out[Z + z];
    }
    return {};
}

// Step 5, drawn: the regulated juveniles replace age 0, each cell then
// thinned by its survival probability.
void survivors_drawn(SessionRng& rng, const Juveniles& in, const Scratch& w, std::span<double> F0,
                     std::span<double> M0) {
    const size_t Z = in.Z;
    for (size_t z = 0; z < Z; ++z) {
        F0[z] = w.out[z];
        M0[z] = w.out[Z + z];
    }
    for (size_t z = 0; z < Z; ++z) {
        const double pF = in.viability[z] * in.female_survival_rate;
        const double pM = in.viability[2 * Z + z] * in.male_survival_rate;
        if (in.form == Form::Discrete) {
            F0[z] = binomial(rng, round_count(F0[z]), pF);
            M0[z] = binomial(rng, round_count(M0[z]), pM);
        } else {
            F0[z] = continuous_binomial(rng, F0[z], pF);
            M0[z] = continuous_binomial(rng, M0[z], pM);
        }
    }
}

// Survival's steps in the expected form (kDrawn false) or a drawn one; only
// the last writes, age 0.
template <bool kDrawn>
Status survive(SessionRng& rng, const Juveniles& in, Scratch& w, std::span<double> F0, std::span<double> M0) {
    MORVA_TRY_ASSIGN(r, regulated_juveniles<kDrawn>(rng, in, w));
    if constexpr (kDrawn) {
        survivors_drawn(rng, in, w, F0, M0);
        return {};
    } else {
        return survivors_expected(in, r, w, F0, M0);
    }
}

// ===========================================================================
// The Wright-Fisher generation: the next adults at once from the expected
// offspring of the adults.
//
// The expectations are formed by one function, expected_generation, run
// first as the hot path (Unchecked: it stops where a value that is not
// finite shows) and, only when one did, again to name it (Naming: every
// product and sum checked as it is made, the first that is not finite
// named). Both runs are the same code, so the fault path keeps the partner
// rule, the sex split and the order of the products by construction.

// What the generation reads, its sizes checked.
struct Generation {
    const Blueprint* bp;
    const EcologyParams* eco;
    const GeneticsTensors* gen;
    uint64_t d;
    size_t Z;
    int64_t speed_mode;  // extreme_speed_mode
    // As given: not clamped, unlike Breeding's.
    double female_mating_rate, male_mating_weight, reproduction_rate, eggs_per_female, sex_ratio;
    double female_survival_rate, male_survival_rate;  // of the juveniles
    double carrying_capacity, growth_rate;
    int64_t growth_mode;
    // Mode 1 of a stochastic blueprint draws the expected total.
    bool total_drawn;
};

Result<Generation> generation_inputs(const Blueprint& bp, const EcologyParams& eco, const GeneticsTensors& gen,
                                     uint64_t d, size_t ind_len) {
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind_len));
    const size_t Z = blk.Z;
    const int64_t mode = bp.extreme_speed_mode;
    if (mode < 1 || mode > 3)
        return Error::runtime("unrecognised extreme_speed_mode=" + std::to_string(mode));
    MORVA_TRY_ASSIGN(mating, block(eco.mating_rates, "mating_rates", d, 4));
    MORVA_TRY_ASSIGN(repro, block(eco.reproduction_rates, "reproduction_rates", d, 2));
    MORVA_TRY_ASSIGN(rates, block(eco.survival_rates, "survival_rates", d, 4));
    MORVA_TRY_ASSIGN(eggs_per_female, cell(eco.eggs_per_female, "eggs_per_female", d));
    MORVA_TRY_ASSIGN(sex_ratio, cell(eco.sex_ratio, "sex_ratio", d));
    MORVA_TRY_ASSIGN(growth_mode, cell(eco.growth_mode, "growth_mode", d));
    MORVA_TRY_ASSIGN(capacity, cell(eco.carrying_capacity, "carrying_capacity", d));
    MORVA_TRY_ASSIGN(growth_rate, cell(eco.low_density_growth_rate, "low_density_growth_rate", d));
    MORVA_TRY(check_breeding_tensors(bp, gen, Z));
    MORVA_TRY(expect_len("viability_fitness", gen.viability_fitness, {2, 2, Z}));
    return Generation{.bp = &bp,
                      .eco = &eco,
                      .gen = &gen,
                      .d = d,
                      .Z = Z,
                      .speed_mode = mode,
                      .female_mating_rate = mating[1],
                      .male_mating_weight = mating[3],
                      .reproduction_rate = repro[1],
                      .eggs_per_female = eggs_per_female,
                      .sex_ratio = sex_ratio,
                      .female_survival_rate = rates[0],
                      .male_survival_rate = rates[2],
                      .carrying_capacity = capacity,
                      .growth_rate = growth_rate,
                      .growth_mode = growth_mode,
                      .total_drawn = bp.stochastic && mode == 1};
}

// An input of the generation that is not finite, in the order it reads
// them; the adults are those the generation loaded into w.adult_females and
// w.adult_males.
[[gnu::cold, gnu::noinline]] Status generation_input_fault(const Generation& in, const Scratch& w) {
    const std::string_view st = kWrightFisher;
    const bool sex_chrom = in.bp->has_sex_chromosomes;
    MORVA_TRY(finite_counts(st, w.adult_females, w.adult_males, 1));
    MORVA_TRY(finite_or_fail(st, kFemaleMatingRate, in.female_mating_rate));
    MORVA_TRY(finite_or_fail(st, kMaleMatingRate, in.male_mating_weight));
    MORVA_TRY(finite_or_fail(st, kAdultReproductionRate, in.reproduction_rate));
    MORVA_TRY(finite_or_fail(st, kEggsPerFemale, in.eggs_per_female));
    if (!sex_chrom) MORVA_TRY(finite_or_fail(st, kSexRatio, in.sex_ratio));
    MORVA_TRY(finite_or_fail(st, juvenile_survival_rate(0), in.female_survival_rate));
    MORVA_TRY(finite_or_fail(st, juvenile_survival_rate(1), in.male_survival_rate));
    MORVA_TRY(reproduction_genetics_fault(st, *in.gen, in.Z, sex_chrom));
    return finite_juvenile_viability(st, in.gen->viability_fitness, in.Z);
}

// The hot path: values are not checked one by one.
struct Unchecked {
    static constexpr bool kNaming = false;
};

// The fault path: the first value that is not finite, named.
struct Naming {
    static constexpr bool kNaming = true;
    std::optional<Error> found;

    // Whether `v` is finite; else `what` (a name, or a function making one)
    // is kept as what made the generation fail.
    template <class What>
    bool finite(What&& what, double v) {
        Status st = stage::finite_or_fail(kWrightFisher, what, v);
        if (st) return true;
        found = st.error();
        return false;
    }
};

// Matings of female weight `wt` with males of weight `ma` among the male
// weight `D` of her row, by partner weight `s`: ((ma / D) * wt) * s. Where
// that overflows on the way (ma / D exceeds 1 by as much as s is below it)
// the share is taken first, ((ma / D) * s) * wt, which stays below wt; and
// where ma / D overflows itself (a partner weight so small, subnormal, that
// it keeps a row of huge males just above 1e-10), the share as the discrete
// tick forms it, ((s * ma) / D) * wt.
inline double pair_weight(double ma, double D, double wt, double s) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double r = ma / D;
    const double q = (r * wt) * s;
    if (q != kInf) return q;
    if (r != kInf) return (r * s) * wt;
    return ((s * ma) / D) * wt;
}

// The expected zygotes of genotype z from a pair of weight q whose offspring
// entry is v and male fecundity fm: products formed left to right as
// written, so that expectations are reproducible bit for bit.
[[gnu::always_inline]] inline double zygote_term(double v, double q, double E, double R, double fm) {
    return (((v * q) * E) * R) * fm;
}

// How genotype z's expected zygotes e split: all to one sex, or
// female_part * e to the females and e * male_part to the males (the order
// of a product's factors changes no bit).
enum class Split { Both, Female, Male };
inline Split split_of(const Blueprint& bp, size_t z) {
    if (!bp.has_sex_chromosomes) return Split::Both;
    if (bp.female_only_by_sex_chrom[z]) return Split::Female;
    if (bp.male_only_by_sex_chrom[z]) return Split::Male;
    return Split::Both;
}
inline void shares_of(const Generation& in, const Scratch& w, size_t z, double& female_part, double& male_part) {
    if (!in.bp->has_sex_chromosomes) {
        female_part = in.sex_ratio;
        male_part = 1.0 - in.sex_ratio;
    } else {
        female_part = w.share[z];
        male_part = 1.0 - w.share[z];
    }
}

// The adults (w.adult_females, w.adult_males), the males' mating weights
// (w.male_weights) and, with sex chromosomes, the female share of each
// genotype in neither mask (w.share); w.female_zygotes and w.male_zygotes
// emptied. Returns the largest male weight.
double load_adults(const Generation& in, std::span<const double> ind, Scratch& w) {
    const size_t Z = in.Z;
    const Blocks blk{Z};
    w.adult_females.assign(Z, 0.0);
    w.adult_males.assign(Z, 0.0);
    w.male_weights.assign(Z, 0.0);
    w.female_zygotes.assign(Z, 0.0);
    w.male_zygotes.assign(Z, 0.0);
    double ma_max = 0.0;
    for (size_t g = 0; g < Z; ++g) {
        w.adult_females[g] = ind[blk.f1() + g];
        w.adult_males[g] = ind[blk.m1() + g];
        w.male_weights[g] = w.adult_males[g] * in.male_mating_weight;
        if (w.male_weights[g] > ma_max) ma_max = w.male_weights[g];
    }
    if (in.bp->has_sex_chromosomes) {
        w.share.assign(Z, 0.5);
        for (size_t z = 0; z < Z; ++z) {
            const double a = in.gen->female_ztype_compatibility[z];
            const double b = in.gen->male_ztype_compatibility[z];
            // One that is not finite fails where it splits zygotes, as in
            // the discrete tick, instead of an even split or all sons.
            if (!(std::isfinite(a) && std::isfinite(b)))
                w.share[z] = std::numeric_limits<double>::quiet_NaN();
            else if (a + b > kSmall) w.share[z] = clamp01(a / (a + b));
        }
    }
    return ma_max;
}

// Adds the expected zygotes of mating pair `pair` of weight q to
// w.female_zygotes and w.male_zygotes, row by row. Only a row's nonzero
// entries can be positive.
template <class Check>
bool add_pair_zygotes(const Generation& in, Scratch& w, const OffspringRows& rows, size_t pair, double q,
                      Check& chk) {
    const size_t Z = in.Z;
    const double* O = in.gen->offspring_tensor.data();
    const double fm = in.gen->fecundity_fitness[Z + pair % Z];
    for (const uint32_t z : rows.row_cols(pair)) {
        const double v = O[pair * Z + z];
        if (v <= 0.0) continue;
        const double e = zygote_term(v, q, in.eggs_per_female, in.reproduction_rate, fm);
        if constexpr (Check::kNaming) {
            const double e1 = v * q, e2 = e1 * in.eggs_per_female, e3 = e2 * in.reproduction_rate;
            if (!chk.finite([&] { return expected_pair_zygotes(pair / Z, pair % Z, z); },
                            first_overflow({e1, e2, e3, e})))
                return false;
        }
        double f = 0.0, m = 0.0;
        switch (split_of(*in.bp, z)) {
            case Split::Female:
                f = e;
                w.female_zygotes[z] += f;
                break;
            case Split::Male:
                m = e;
                w.male_zygotes[z] += m;
                break;
            case Split::Both: {
                double female_part, male_part;
                shares_of(in, w, z, female_part, male_part);
                f = female_part * e;
                m = e * male_part;
                w.female_zygotes[z] += f;
                w.male_zygotes[z] += m;
                break;
            }
        }
        if constexpr (Check::kNaming) {
            if (!chk.finite([&] { return expected_zygotes(0, z); }, first_overflow({f, w.female_zygotes[z]})))
                return false;
            if (!chk.finite([&] { return expected_zygotes(1, z); }, first_overflow({m, w.male_zygotes[z]})))
                return false;
        }
    }
    return true;
}

// The pairs' weights (the hot path: into w.pair_q, 0.0 for a pair that
// makes nobody; naming: each pair's zygotes added as soon as its weight is
// known, in the order the sums take them). A female genotype whose male
// weight is at most 1e-10 mates nobody, as in the discrete tick.
template <class Check>
bool pair_weights(const Generation& in, Scratch& w, const OffspringRows& rows, double ma_max, Check& chk) {
    const size_t Z = in.Z;
    const std::vector<double>& fec = in.gen->fecundity_fitness;
    const std::vector<double>& S = in.gen->sexual_selection_fitness;
    if constexpr (!Check::kNaming) w.pair_q.assign(Z * Z, 0.0);
    for (size_t gf = 0; gf < Z; ++gf) {
        const double a = w.adult_females[gf] * fec[gf];
        const double wt = a * in.female_mating_rate;
        // A NaN from finite factors is an overflowing weight times a mating
        // rate of 0: nobody mates. One from a NaN factor fails below.
        if (!(wt > 0.0) && (!std::isnan(wt) || (std::isfinite(w.adult_females[gf]) && std::isfinite(fec[gf]) &&
                                                 std::isfinite(in.female_mating_rate))))
            continue;
        const double* Srow = S.data() + gf * Z;
        double D = Srow[0] * w.male_weights[0];
        [[maybe_unused]] double over = 0.0;  // naming: the first male weight, product or sum that overflowed
        if constexpr (Check::kNaming) over = first_overflow({w.male_weights[0], D});
        for (size_t gm = 1; gm < Z; ++gm) {
            const double t = Srow[gm] * w.male_weights[gm];
            D = D + t;
            if constexpr (Check::kNaming)
                if (over == 0.0) over = first_overflow({w.male_weights[gm], t, D});
        }
        // A negligible male weight mates nobody; one that is not finite fails.
        if (D <= kSmall) continue;
        if constexpr (Check::kNaming) {
            if (!chk.finite([&] { return female_row_weight(gf); }, first_overflow({a, wt}))) return false;
            if (!chk.finite([&] { return male_row_weight(gf); }, over)) return false;
        }
        if (!std::isfinite(D) || std::isnan(wt)) return false;
        auto take = [&](size_t gm, double q) __attribute__((always_inline)) {
            if constexpr (Check::kNaming) {
                if (!chk.finite([&] { return expected_matings(gf, gm); }, q)) return false;
                return add_pair_zygotes(in, w, rows, gf * Z + gm, q, chk);
            } else {
                w.pair_q[gf * Z + gm] = q;
                return true;
            }
        };
        if ((ma_max / D) * wt <= std::numeric_limits<double>::max()) {
            // No share times weight overflows: the plain products.
            for (size_t gm = 0; gm < Z; ++gm) {
                if (w.male_weights[gm] <= 0.0) continue;
                const double q = ((w.male_weights[gm] / D) * wt) * Srow[gm];
                if (q <= 0.0) continue;
                if (!take(gm, q)) return false;
            }
            continue;
        }
        for (size_t gm = 0; gm < Z; ++gm) {
            if (w.male_weights[gm] <= 0.0) continue;
            // NaN only as a partner weight of 0 times an overflowing share
            // (0 x inf): nobody, as the weight says.
            const double q = pair_weight(w.male_weights[gm], D, wt, Srow[gm]);
            if (!(q > 0.0)) continue;
            if (!take(gm, q)) return false;
        }
    }
    return true;
}

// The hot path's zygotes by offspring column: each column's terms in pair
// order as add_pair_zygotes adds them, summed in registers. Taken only with
// finite factors and shares and a nonnegative tensor listed by column: a
// pair that makes nobody then adds a signed zero (finite factors times
// q = 0.0) to a sum that starts at +0.0 and so is never -0.0, and no bit
// changes.
void zygotes_by_column(const Generation& in, Scratch& w, const OffspringRows& rows) {
    const size_t Z = in.Z;
    const std::vector<double>& fec = in.gen->fecundity_fitness;
    const double E = in.eggs_per_female, R = in.reproduction_rate;
    w.pair_m.resize(Z * Z);
    for (size_t gf = 0; gf < Z; ++gf) std::copy(fec.begin() + Z, fec.begin() + 2 * Z, w.pair_m.begin() + gf * Z);
    const double* q = w.pair_q.data();
    const double* fm = w.pair_m.data();
    const size_t* cs = rows.col_start.data();
    const uint32_t* cr = rows.col_row.data();
    const double* cv = rows.col_val.data();
    auto term = [&](size_t i) __attribute__((always_inline)) {
        const uint32_t pair = cr[i];
        return zygote_term(cv[i], q[pair], E, R, fm[pair]);
    };
    const Blueprint& bp = *in.bp;
    size_t z = 0;
    while (z < Z) {
        // Four columns that both sexes share side by side, as each sum is a
        // chain of dependent additions.
        if (z + 4 <= Z && split_of(bp, z) == Split::Both && split_of(bp, z + 1) == Split::Both &&
            split_of(bp, z + 2) == Split::Both && split_of(bp, z + 3) == Split::Both) {
            double fp0, fp1, fp2, fp3, mp0, mp1, mp2, mp3;
            shares_of(in, w, z, fp0, mp0);
            shares_of(in, w, z + 1, fp1, mp1);
            shares_of(in, w, z + 2, fp2, mp2);
            shares_of(in, w, z + 3, fp3, mp3);
            double* const female_at = w.female_zygotes.data() + z;
            double* const male_at = w.male_zygotes.data() + z;
            double f0 = female_at[0], f1 = female_at[1], f2 = female_at[2], f3 = female_at[3];
            double m0 = male_at[0], m1 = male_at[1], m2 = male_at[2], m3 = male_at[3];
            size_t i0 = cs[z], i1 = cs[z + 1], i2 = cs[z + 2], i3 = cs[z + 3];
            const size_t e0 = cs[z + 1], e1 = cs[z + 2], e2 = cs[z + 3], e3 = cs[z + 4];
            const size_t common = std::min(std::min(e0 - i0, e1 - i1), std::min(e2 - i2, e3 - i3));
            for (size_t j = 0; j < common; ++j, ++i0, ++i1, ++i2, ++i3) {
                const double t0 = term(i0), t1 = term(i1), t2 = term(i2), t3 = term(i3);
                f0 += fp0 * t0;
                m0 += t0 * mp0;
                f1 += fp1 * t1;
                m1 += t1 * mp1;
                f2 += fp2 * t2;
                m2 += t2 * mp2;
                f3 += fp3 * t3;
                m3 += t3 * mp3;
            }
            auto tail = [&](size_t k, size_t end, double fp, double mp, double& f,
                            double& m) __attribute__((always_inline)) {
                for (; k < end; ++k) {
                    const double e = term(k);
                    f += fp * e;
                    m += e * mp;
                }
            };
            tail(i0, e0, fp0, mp0, f0, m0);
            tail(i1, e1, fp1, mp1, f1, m1);
            tail(i2, e2, fp2, mp2, f2, m2);
            tail(i3, e3, fp3, mp3, f3, m3);
            female_at[0] = f0;
            female_at[1] = f1;
            female_at[2] = f2;
            female_at[3] = f3;
            male_at[0] = m0;
            male_at[1] = m1;
            male_at[2] = m2;
            male_at[3] = m3;
            z += 4;
            continue;
        }
        const Split split = split_of(bp, z);
        double fp = 0.0, mp = 0.0;
        shares_of(in, w, z, fp, mp);
        double f = w.female_zygotes[z], m = w.male_zygotes[z];
        for (size_t k = cs[z]; k < cs[z + 1]; ++k) {
            const double e = term(k);
            if (split == Split::Female) {
                f += e;
            } else if (split == Split::Male) {
                m += e;
            } else {
                f += fp * e;
                m += e * mp;
            }
        }
        w.female_zygotes[z] = f;
        w.male_zygotes[z] = m;
        ++z;
    }
}

// The expected zygotes of every pair class after zygote viability, into
// w.female_zygotes and w.male_zygotes, from the adults in `ind`. False when
// a value is not finite (naming: chk.found says which).
template <class Check>
bool zygote_expectations(const Generation& in, std::span<const double> ind, Scratch& w, Check& chk) {
    const size_t Z = in.Z;
    const double ma_max = load_adults(in, ind, w);
    const OffspringRows& rows = offspring_rows(in.gen->offspring_tensor, Z);
    if (!pair_weights(in, w, rows, ma_max, chk)) return false;
    if constexpr (!Check::kNaming) {
        // Finite factors and shares, so that a pair making nobody adds a zero.
        const std::vector<double>& fec = in.gen->fecundity_fitness;
        bool factors_finite = rows.finite && std::isfinite(in.eggs_per_female) &&
                              std::isfinite(in.reproduction_rate) && std::isfinite(in.sex_ratio);
        for (size_t gm = 0; gm < Z; ++gm) factors_finite = factors_finite && std::isfinite(fec[Z + gm]);
        if (in.bp->has_sex_chromosomes) factors_finite = factors_finite && all_finite(w.share);
        if (factors_finite && rows.nonnegative && rows.by_column &&
            !detail::zygotes_pair_by_pair.load(std::memory_order_relaxed)) {
            zygotes_by_column(in, w, rows);
        } else {
            for (size_t pair = 0; pair < Z * Z; ++pair)
                if (w.pair_q[pair] != 0.0) add_pair_zygotes(in, w, rows, pair, w.pair_q[pair], chk);
        }
    }
    const std::vector<double>& zv = in.gen->zygote_viability_fitness;
    for (size_t z = 0; z < Z; ++z) {
        w.female_zygotes[z] = zv[z] * w.female_zygotes[z];
        if constexpr (Check::kNaming)
            if (!chk.finite([&] { return expected_zygotes(0, z); }, w.female_zygotes[z])) return false;
        w.male_zygotes[z] = zv[Z + z] * w.male_zygotes[z];
        if constexpr (Check::kNaming)
            if (!chk.finite([&] { return expected_zygotes(1, z); }, w.male_zygotes[z])) return false;
    }
    return true;
}

// The density-regulation factor of the expected zygotes in w.female_zygotes
// and w.male_zygotes (1 in growth mode 0). False when their total or the
// factor is not finite; an error when the calibration fails.
template <class Check>
Result<bool> regulation_factor(const Generation& in, const Scratch& w, Check& chk, double& factor) {
    factor = 1.0;
    if (in.growth_mode < 1) return true;
    double N = 0.0;
    for (const std::vector<double>* x : {&w.female_zygotes, &w.male_zygotes})
        for (double v : *x) {
            N = N + v;
            if constexpr (Check::kNaming)
                if (!chk.finite(kExpectedZygoteTotal, N)) return false;
        }
    if (!std::isfinite(N)) return false;
    if (in.growth_mode == 1) {
        auto scaled = regulation_scaling(1, N, in.carrying_capacity, in.growth_rate, 1.0);
        if (scaled.ok()) factor = *scaled;
    } else if (in.growth_mode <= 4) {
        MORVA_TRY_ASSIGN(f, calibrated_factor(kWrightFisher, *in.bp, *in.eco, in.d, in.growth_mode, N, in.growth_rate));
        factor = f;
    }
    if constexpr (Check::kNaming)
        if (!chk.finite(kRegulationFactor, factor)) return false;
    return std::isfinite(factor);
}

// The expected new adults of the generation into w.female_zygotes and
// w.male_zygotes: the expected zygotes regulated, then juvenile survival;
// with `total_drawn`, their total into `total`. False when a value is not
// finite (naming: chk.found says which); an error when the regulation's
// calibration fails.
template <class Check>
Result<bool> expected_generation(const Generation& in, std::span<const double> ind, Scratch& w, Check& chk,
                                 double& total) {
    const size_t Z = in.Z;
    if (!zygote_expectations(in, ind, w, chk)) return false;
    double factor;
    MORVA_TRY_ASSIGN(regulated, regulation_factor(in, w, chk, factor));
    if (!regulated) return false;

    // Checked as written, without a branch per value.
    const std::vector<double>& vf = in.gen->viability_fitness;
    uint64_t not_finite = 0;
    for (size_t sex = 0; sex < 2; ++sex) {
        std::vector<double>& x = sex == 0 ? w.female_zygotes : w.male_zygotes;
        const double rate = sex == 0 ? in.female_survival_rate : in.male_survival_rate;
        for (size_t z = 0; z < Z; ++z) {
            const double r = in.growth_mode >= 1 ? x[z] * factor : x[z];
            const double p = vf[sex * 2 * Z + z] * rate;
            if constexpr (Check::kNaming)
                if (!chk.finite([&] { return juvenile_survival_probability(sex, z); }, p)) return false;
            x[z] = p * r;
            if constexpr (Check::kNaming)
                if (!chk.finite([&] { return expected_count(sex, z); }, first_overflow({r, x[z]})))
                    return false;
            not_finite |= not_finite_bits(x[z]);
        }
    }
    if (not_finite != 0) return false;

    if (in.total_drawn) {
        double T = 0.0;
        for (double x : w.female_zygotes) T = T + x;
        for (double x : w.male_zygotes) T = T + x;
        if constexpr (Check::kNaming)
            if (!chk.finite(kExpectedTotal, T)) return false;
        if (!std::isfinite(T)) return false;
        total = T;
    }
    return true;
}

// The generation's values are not finite: an input, else the generation is
// formed again naming the first product or sum that is not. With finite
// inputs that is an overflow (inf), found before a factor of 0 turns it
// into NaN.
[[gnu::cold, gnu::noinline]] Error generation_fault(const Generation& in, std::span<const double> ind,
                                                   Scratch& w) {
    if (Status bad = generation_input_fault(in, w); !bad) return bad.error();
    Naming naming;
    double total = 0.0;
    Result<bool> again = expected_generation(in, ind, w, naming, total);
    if (naming.found) return *std::move(naming.found);
    if (!again.ok()) return again.error();
    return Error::runtime(format("{}: an expected count is not finite", {kWrightFisher}));
}

// The new adults (w.new_females, w.new_males) as the mode samples them from the
// expectations; the stochastic modes refuse a count an integer draw cannot
// take.
Status sampled_generation(SessionRng& rng, const Generation& in, Scratch& w, double total) {
    const size_t Z = in.Z;
    const bool stochastic = in.bp->stochastic;
    // Poisson draws of a mean from 2^63 up are no whole counts.
    if (stochastic && in.speed_mode == 2)
        for (size_t sex = 0; sex < 2; ++sex)
            for (size_t z = 0; z < Z; ++z) {
                const double x = sex == 0 ? w.female_zygotes[z] : w.male_zygotes[z];
                if (x > 0.0 && !fits_draw_count(x)) return generation_too_large(expected_count(sex, z), x);
            }
    w.new_females.assign(Z, 0.0);
    w.new_males.assign(Z, 0.0);
    if (in.speed_mode == 3 || !stochastic) {
        std::copy(w.female_zygotes.begin(), w.female_zygotes.end(), w.new_females.begin());
        std::copy(w.male_zygotes.begin(), w.male_zygotes.end(), w.new_males.begin());
    } else if (in.speed_mode == 2) {
        for (size_t z = 0; z < Z; ++z) {
            w.new_females[z] = poisson(rng, w.female_zygotes[z] > 0.0 ? w.female_zygotes[z] : 0.0);
            w.new_males[z] = poisson(rng, w.male_zygotes[z] > 0.0 ? w.male_zygotes[z] : 0.0);
        }
    } else {
        const double T = total;
        if (T > 0.0 && !fits_draw_count(T)) return generation_too_large(kExpectedTotal, T);
        const int64_t n = T > 0.0 ? round_count(T) : 0;
        if (n > 0) {
            w.probs.assign(2 * Z, 0.0);
            w.out.assign(2 * Z, 0.0);
            for (size_t z = 0; z < Z; ++z) {
                w.probs[z] = w.female_zygotes[z] / T;
                w.probs[Z + z] = w.male_zygotes[z] / T;
            }
            multinomial(rng, n, w.probs, w.out);
            std::copy(w.out.begin(), w.out.begin() + Z, w.new_females.begin());
            std::copy(w.out.begin() + Z, w.out.end(), w.new_males.begin());
        }
    }
    return {};
}

// A stage's steps on counts `ind`, whose age 0 they replace.
template <class In>
using AgeZeroSteps = Status (*)(SessionRng&, const In&, Scratch&, std::span<double>, std::span<double>);

// Runs a stage that replaces age 0 in its expected or its drawn form. The
// expected form draws nothing and writes age 0 only in its last loop, after
// every check and allocation: there is nothing to keep. A drawn form keeps
// age 0 and the stream.
template <class In>
Status replace_age_zero(SessionRng& rng, const In& in, std::span<double> ind, AgeZeroSteps<In> expected,
                        AgeZeroSteps<In> drawn) {
    const Blocks blk{in.Z};
    const std::span<double> F0 = ind.subspan(blk.f0(), in.Z), M0 = ind.subspan(blk.m0(), in.Z);
    Scratch& w = scratch();
    if (in.form == Form::Deterministic) return expected(rng, in, w, F0, M0);
    Rollback rollback(w.rollback_store);
    rollback.keep(F0);
    rollback.keep(M0);
    rollback.keep(rng);
    MORVA_TRY(drawn(rng, in, w, F0, M0));
    rollback.commit();
    return {};
}

}  // namespace

// ===========================================================================

Result<size_t> checked_ztypes(const Blueprint& bp, size_t ind_len) {
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind_len));
    return blk.Z;
}

Status reproduction(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco, const GeneticsTensors& gen,
                    uint64_t d, std::span<double> ind) {
    Breeding in;
    MORVA_TRY(breeding_inputs(bp, eco, gen, d, ind, in));
    return replace_age_zero<Breeding>(rng, in, ind, breed<false>, breed<true>);
}

Status survival(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                std::span<const double> viability, uint64_t d, std::span<double> ind) {
    Juveniles in;
    MORVA_TRY(juvenile_inputs(bp, eco, viability, d, ind, in));
    return replace_age_zero<Juveniles>(rng, in, ind, survive<false>, survive<true>);
}

void aging(uint64_t n_ztypes, std::span<double> ind) {
    const auto n = f64_array_len({4, n_ztypes});
    MORVA_CHECK(n && *n == ind.size(), "aging: counts do not hold 4 * n_ztypes values");
    const Blocks blk{static_cast<size_t>(n_ztypes)};
    for (size_t z = 0; z < blk.Z; ++z) {
        ind[blk.f1() + z] = ind[blk.f0() + z];
        ind[blk.f0() + z] = 0.0;
        ind[blk.m1() + z] = ind[blk.m0() + z];
        ind[blk.m0() + z] = 0.0;
    }
}

Status wright_fisher_generation(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                                const GeneticsTensors& gen, uint64_t d, std::span<double> ind) {
    MORVA_TRY_ASSIGN(in, generation_inputs(bp, eco, gen, d, ind.size()));
    const size_t Z = in.Z;
    Scratch& w = scratch();
    // The counts are written only in the last loop, which cannot fail, after
    // every check, allocation and draw: only the stream is kept.
    Rollback rollback;
    rollback.keep(rng);

    Unchecked hot;
    double total = 0.0;
    Result<bool> formed = expected_generation(in, ind, w, hot, total);
    if (!formed.ok()) {
        // The generation's own inputs come before what the calibration
        // derives from them.
        Status bad = generation_input_fault(in, w);
        return bad.ok() ? formed.error() : bad.error();
    }
    if (!*formed) return generation_fault(in, ind, w);
    MORVA_TRY(sampled_generation(rng, in, w, total));

    const Blocks blk{Z};
    for (size_t z = 0; z < Z; ++z) {
        ind[blk.f0() + z] = 0.0;
        ind[blk.m0() + z] = 0.0;
        ind[blk.f1() + z] = w.new_females[z];
        ind[blk.m1() + z] = w.new_males[z];
    }
    rollback.commit();
    return {};
}

}  // namespace morva::discrete_generation
