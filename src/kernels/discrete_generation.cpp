#include "kernels/discrete_generation.hpp"
#include "base/per_thread.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/text.hpp"
#include "kernels/density_regulation.hpp"
#include "kernels/equilibrium.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/state.hpp"

namespace morva {

Status validate_discrete_shape(const Blueprint& bp) {
    if (bp.n_ages != 2)
        return Error::value("discrete blueprint must have n_ages == 2, got " + std::to_string(bp.n_ages));
    return {};
}

}  // namespace morva

namespace morva::discrete_generation {

using namespace stage;

namespace {

// Unlike the age-structured clamp, NaN gives 0 here.
double unit(double x) {
    if (x >= 1.0) return 1.0;
    if (x > 0.0) return x;
    return 0.0;
}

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

// Working vectors, kept per thread so that a run does not allocate each tick;
// every use resizes and zero-fills what it needs.
struct Scratch {
    std::vector<double> pool, table, pairs, zygotes, daughters, sons, tmp, probs, cells, out;
    std::vector<double> F, M, Ma, fz, mz, new_f, new_m, share, newborns;
    // Each mating pair's weight and male fecundity in the generation.
    std::vector<double> pair_q, pair_m;
};

Scratch& scratch() { return per_thread<Scratch>(); }

// A stage fails rather than write a count that is not finite (an overflowing
// population or a NaN parameter), or hand an integer draw a count it cannot
// take; these name the stage and what made it fail, the parameters it reads
// before the values derived from them. Cold: only an error path builds them.
constexpr std::string_view kReproduction = kDeterministicReproduction;
constexpr std::string_view kSurvival = kDeterministicSurvival;

std::string_view reproduction_stage(Form form) { return stage::reproduction_stage(form == Form::Deterministic); }
std::string_view survival_stage(Form form) { return stage::survival_stage(form == Form::Deterministic); }

std::string survival_probability(size_t sex, size_t z) { return stage::survival_probability(sex, 0, z); }

// `pattern` with the sex's name and the genotype, as in "expected {} count of genotype {}".
std::string sexed(std::string_view pattern, size_t sex, size_t z) {
    return format(pattern, {sex == 0 ? "female" : "male", u(z)});
}

// Fails `stage` at the first entry of `v` that is not finite, named by name(i).
template <class Name>
Status finite_entries(std::string_view stage, std::span<const double> v, Name&& name) {
    const size_t i = first_non_finite(v);
    if (i < v.size()) return non_finite_count(stage, name(i), v[i]);
    return {};
}

// `what` is a name, or makes one: a fault path that rebuilds a large
// generation names only what it fails on, not every value it checks.
template <class What>
Status finite_value(std::string_view stage, What&& what, double v) {
    if (std::isfinite(v)) return {};
    if constexpr (std::is_invocable_v<What>) return non_finite_count(stage, what(), v);
    else return non_finite_count(stage, what, v);
}

// The female then the male counts of one age.
Status finite_counts(std::string_view stage, std::span<const double> F, std::span<const double> M,
                     size_t age) {
    MORVA_TRY(finite_entries(stage, F, [&](size_t z) { return count_cell(0, age, z); }));
    return finite_entries(stage, M, [&](size_t z) { return count_cell(1, age, z); });
}

// The juvenile viabilities of [sex][age][genotype] `viability`, females first.
Status finite_juvenile_viability(std::string_view stage, std::span<const double> viability, size_t Z) {
    for (size_t sex = 0; sex < 2; ++sex)
        MORVA_TRY(finite_entries(stage, viability.subspan(sex * 2 * Z, Z), [&](size_t z) {
            return format("viability_fitness of sex {}, age 0, genotype {}", {u(sex), u(z)});
        }));
    return {};
}

// The genetics tensors reproduction reads, in the order it reads them.
[[gnu::cold, gnu::noinline]] Status reproduction_genetics_fault(std::string_view stage,
                                                               const GeneticsTensors& gen, size_t Z,
                                                               bool sex_chrom) {
    MORVA_TRY(finite_entries(stage, gen.sexual_selection_fitness, [&](size_t i) {
        return of_pair("sexual_selection_fitness", i / Z, i % Z);
    }));
    MORVA_TRY(finite_entries(stage, gen.fecundity_fitness, [&](size_t i) {
        return of_sex_genotype("fecundity_fitness", i / Z, i % Z);
    }));
    // The tensor's Z^3 entries are searched only when its rows say one is not finite.
    if (!offspring_rows(gen.offspring_tensor, Z).finite) {
        const std::span<const double> O(gen.offspring_tensor.data(), gen.offspring_tensor.size());
        MORVA_TRY(finite_entries(stage, O, [&](size_t i) {
            return offspring_cell(i / (Z * Z), i / Z % Z, i % Z);
        }));
    }
    MORVA_TRY(finite_entries(stage, gen.zygote_viability_fitness, [&](size_t i) {
        return of_sex_genotype("zygote_viability_fitness", i / Z, i % Z);
    }));
    if (sex_chrom) {
        MORVA_TRY(finite_entries(stage, gen.female_ztype_compatibility, [&](size_t z) {
            return format("female_ztype_compatibility of genotype {}", {u(z)});
        }));
        MORVA_TRY(finite_entries(stage, gen.male_ztype_compatibility, [&](size_t z) {
            return format("male_ztype_compatibility of genotype {}", {u(z)});
        }));
    }
    return {};
}

// A drawn reproduction refused its inputs: an adult count, the male mating
// rate, the egg count or a genetics entry is not finite, or (integer draws)
// an adult female count is too large to draw from.
[[gnu::cold, gnu::noinline]] Error reproduction_input_fault(std::string_view stage, Form form,
                                                           std::span<const double> F1,
                                                           std::span<const double> M1, double mm,
                                                           double e, const GeneticsTensors& gen,
                                                           bool sex_chrom) {
    const size_t Z = F1.size();
    Status st = [&]() -> Status {
        MORVA_TRY(finite_counts(stage, F1, M1, 1));
        MORVA_TRY(finite_value(stage, "mating_rates of sex 1, age 1", mm));
        MORVA_TRY(finite_value(stage, "eggs_per_female", e));
        MORVA_TRY(reproduction_genetics_fault(stage, gen, Z, sex_chrom));
        if (form == Form::Discrete)
            for (size_t z = 0; z < Z; ++z)
                if (!fits_draw_count(F1[z])) return count_too_large(stage, count_cell(0, 1, z), F1[z]);
        return {};
    }();
    if (!st) return st.error();
    return Error::runtime(format("{} needs finite counts, rates and fitness values", {stage}));
}

// The male pool total is not finite.
[[gnu::cold, gnu::noinline]] Error male_pool_fault(std::span<const double> M1, double mm,
                                                  double pool_total) {
    if (!std::isfinite(mm)) return non_finite_count(kReproduction, "mating_rates of sex 1, age 1", mm);
    const size_t z = first_non_finite(M1);
    if (z < M1.size()) return non_finite_count(kReproduction, count_cell(1, 1, z), M1[z]);
    return non_finite_count(kReproduction, "the mating weight of the adult males", pool_total);
}

// Row gf of the mating table came out empty: an error when that is because
// its total is not finite (the table empties such a row), not because no
// male is a partner.
[[gnu::cold, gnu::noinline]] Status check_empty_mating_row(std::string_view stage,
                                                          std::span<const double> selection,
                                                          std::span<const double> pool,
                                                          size_t gf) {
    const size_t Z = pool.size();
    // The total as the table forms it: each product, added in order from 0.0.
    double s = 0.0;
    for (size_t gm = 0; gm < Z; ++gm) s += selection[gf * Z + gm] * pool[gm];
    if (std::isfinite(s)) return {};
    MORVA_TRY(finite_entries(stage, selection.subspan(gf * Z, Z), [&](size_t gm) {
        return of_pair("sexual_selection_fitness", gf, gm);
    }));
    return non_finite_count(stage, format("the mating weight of the males for female genotype {}", {u(gf)}),
                            s);
}

// The zygotes sum to NaN: the egg count, a NaN factor of a mating pair's eggs
// or offspring row, else the first zygote count that is not finite.
[[gnu::cold, gnu::noinline]] Error zygote_fault(const GeneticsTensors& gen, double e,
                                               std::span<const double> pairs,
                                               std::span<const double> zygotes) {
    const size_t Z = zygotes.size();
    if (!std::isfinite(e)) return non_finite_count(kReproduction, "eggs_per_female", e);
    const std::vector<double>& fec = gen.fecundity_fitness;
    for (size_t gf = 0; gf < Z; ++gf) {
        for (size_t gm = 0; gm < Z; ++gm) {
            if (!(pairs[gf * Z + gm] > 0.0)) continue;
            if (!std::isfinite(fec[gf]))
                return non_finite_count(kReproduction, of_sex_genotype("fecundity_fitness", 0, gf), fec[gf]);
            if (!std::isfinite(fec[Z + gm]))
                return non_finite_count(kReproduction, of_sex_genotype("fecundity_fitness", 1, gm),
                                        fec[Z + gm]);
            const double* row = gen.offspring_tensor.data() + (gf * Z + gm) * Z;
            for (size_t k = 0; k < Z; ++k)
                if (!std::isfinite(row[k]))
                    return non_finite_count(kReproduction, offspring_cell(gf, gm, k), row[k]);
        }
    }
    // A NaN sum has a zygote count that is not finite.
    const size_t k = std::min(first_non_finite(zygotes), Z - 1);
    return non_finite_count(kReproduction, zygote_count(k), zygotes[k]);
}

// Newborn count i of `newborns` (daughters, then sons) is not finite: its
// zygote viability, else the newborn count, or its zygotes where their
// overflow split into a NaN (inf - inf sons, 0 x inf daughters).
[[gnu::cold, gnu::noinline]] Error newborn_fault(std::span<const double> newborns, size_t i,
                                                std::span<const double> zygote_viability,
                                                std::span<const double> zygotes) {
    const size_t Z = newborns.size() / 2;
    const size_t sex = i / Z, k = i % Z;
    const double v = zygote_viability[i];
    if (!std::isfinite(v))
        return non_finite_count(kReproduction, of_sex_genotype("zygote_viability_fitness", sex, k), v);
    if (std::isnan(newborns[i]) && !std::isfinite(zygotes[k]))
        return non_finite_count(kReproduction, zygote_count(k), zygotes[k]);
    return non_finite_count(kReproduction, count_cell(sex, 0, k), newborns[i]);
}

// What juvenile survival read or made is not finite: a juvenile count, a
// juvenile survival rate or viability, their product (a drawn survival
// probability), the regulation factor `g`, the juvenile total `T`, the
// regulated total `S`, else the first survivor count of `out` (females, then
// males; may be empty).
[[gnu::cold, gnu::noinline]] Error survival_fault(std::string_view stage, std::span<const double> F0,
                                                 std::span<const double> M0,
                                                 std::span<const double> viability, double sF,
                                                 double sM, double g, double T, double S,
                                                 std::span<const double> out) {
    const size_t Z = F0.size();
    Status st = [&]() -> Status {
        MORVA_TRY(finite_counts(stage, F0, M0, 0));
        MORVA_TRY(finite_value(stage, "survival_rates of sex 0, age 0", sF));
        MORVA_TRY(finite_value(stage, "survival_rates of sex 1, age 0", sM));
        MORVA_TRY(finite_juvenile_viability(stage, viability, Z));
        for (size_t sex = 0; sex < 2; ++sex)
            for (size_t z = 0; z < Z; ++z)
                MORVA_TRY(finite_value(stage, [&] { return survival_probability(sex, z); },
                                       viability[sex * 2 * Z + z] * (sex == 0 ? sF : sM)));
        MORVA_TRY(finite_value(stage, "the density-regulation factor", g));
        MORVA_TRY(finite_value(stage, "the juvenile total", T));
        MORVA_TRY(finite_value(stage, "the regulated size of the juveniles", S));
        return finite_entries(stage, out, [&](size_t i) { return count_cell(i / Z, 0, i % Z); });
    }();
    if (!st) return st.error();
    return non_finite_count(stage, "the juvenile total", T);
}

// What a Wright-Fisher generation reads, for naming what made it fail.
struct WfView {
    const Blueprint& bp;
    const GeneticsTensors& gen;
    std::span<const double> F, M, share;  // adults; female shares (with sex chromosomes)
    double mf, mm, R, E, sr, s_f, s_m;
    int64_t growth;
};

// An input of the generation that is not finite, in the order it reads them.
[[gnu::cold, gnu::noinline]] Status wf_input_fault(const WfView& v) {
    const std::string_view st = kWrightFisher;
    const size_t Z = v.F.size();
    const bool sex_chrom = v.bp.has_sex_chromosomes;
    MORVA_TRY(finite_counts(st, v.F, v.M, 1));
    MORVA_TRY(finite_value(st, "mating_rates of sex 0, age 1", v.mf));
    MORVA_TRY(finite_value(st, "mating_rates of sex 1, age 1", v.mm));
    MORVA_TRY(finite_value(st, "reproduction_rates of age 1", v.R));
    MORVA_TRY(finite_value(st, "eggs_per_female", v.E));
    if (!sex_chrom) MORVA_TRY(finite_value(st, "sex_ratio", v.sr));
    MORVA_TRY(finite_value(st, "survival_rates of sex 0, age 0", v.s_f));
    MORVA_TRY(finite_value(st, "survival_rates of sex 1, age 0", v.s_m));
    MORVA_TRY(reproduction_genetics_fault(st, v.gen, Z, sex_chrom));
    return finite_juvenile_viability(st, v.gen.viability_fitness, Z);
}

// Matings of female weight `wt` with males of weight `ma` among the male
// weight `D` of her row, by partner weight `s`: ((ma / D) * wt) * s. Where
// that overflows on the way (ma / D exceeds 1 by as much as s is below it)
// the share is taken first, ((ma / D) * s) * wt, which stays below wt.
inline double pair_weight(double ma, double D, double wt, double s) {
    const double q = ((ma / D) * wt) * s;
    if (q != std::numeric_limits<double>::infinity()) return q;
    return ((ma / D) * s) * wt;
}

// The first of `xs` that is not finite (0.0 when all are): with finite
// inputs, the overflow that a later factor of 0 may have turned into NaN.
double first_overflow(std::initializer_list<double> xs) {
    for (double x : xs)
        if (!std::isfinite(x)) return x;
    return 0.0;
}

// The generation's values are not finite: an input (wf_input_fault), else
// the generation is formed again, each product and sum checked as it is
// made, and the first that is not finite is named. With finite inputs that
// is an overflow (inf), found before a factor of 0 turns it into NaN.
// `factor` is the regulation factor when one was formed; the expected total
// is checked when mode 1 draws from it.
[[gnu::cold, gnu::noinline]] Error wf_fault(const WfView& v, double factor, bool total_drawn) {
    const std::string_view st = kWrightFisher;
    if (Status in = wf_input_fault(v); !in) return in.error();
    const size_t Z = v.F.size();
    const std::vector<double>& fec = v.gen.fecundity_fitness;
    const std::vector<double>& zv = v.gen.zygote_viability_fitness;
    const std::vector<double>& vf = v.gen.viability_fitness;
    const double* O = v.gen.offspring_tensor.data();
    // Only a row's nonzero entries can add to the zygotes.
    const OffspringRows& rows = offspring_rows(v.gen.offspring_tensor, Z);
    std::vector<double> Ma(Z), fz(Z, 0.0), mz(Z, 0.0);
    for (size_t z = 0; z < Z; ++z) Ma[z] = v.M[z] * v.mm;
    auto zygotes_of = [](size_t sex, size_t z) {
        return [=] { return sexed("the expected {} zygote count of genotype {}", sex, z); };
    };
    Status found = [&]() -> Status {
        const double one_minus_sr = 1.0 - v.sr;
        for (size_t gf = 0; gf < Z; ++gf) {
            const double a = v.F[gf] * fec[gf];
            const double wt = a * v.mf;
            if (!(wt > 0.0)) continue;  // a NaN here is an overflow times 0: nobody
            const double* Srow = v.gen.sexual_selection_fitness.data() + gf * Z;
            double D = Srow[0] * Ma[0], over = first_overflow({Ma[0], D});
            for (size_t gm = 1; gm < Z; ++gm) {
                const double t = Srow[gm] * Ma[gm];
                D = D + t;
                if (over == 0.0) over = first_overflow({Ma[gm], t, D});
            }
            if (D <= kSmall) continue;
            MORVA_TRY(finite_value(
                st, [&] { return format("the mating weight of the females of genotype {}", {u(gf)}); },
                first_overflow({a, wt})));
            MORVA_TRY(finite_value(
                st, [&] { return format("the mating weight of the males for female genotype {}", {u(gf)}); },
                over));
            for (size_t gm = 0; gm < Z; ++gm) {
                if (Ma[gm] <= 0.0) continue;
                const double q = pair_weight(Ma[gm], D, wt, Srow[gm]);
                if (!(q > 0.0)) continue;
                MORVA_TRY(finite_value(st, [&] { return of_pair("the expected mating count", gf, gm); }, q));
                const size_t pair = gf * Z + gm;
                for (const uint32_t z : rows.row_cols(pair)) {
                    const double o = O[pair * Z + z];
                    if (o <= 0.0) continue;
                    const double e1 = o * q, e2 = e1 * v.E, e3 = e2 * v.R, e = e3 * fec[Z + gm];
                    MORVA_TRY(finite_value(
                        st,
                        [&] {
                            return format("the expected zygote count of female genotype {}, male genotype {}, "
                                          "zygote genotype {}",
                                          {u(gf), u(gm), u(z)});
                        },
                        first_overflow({e1, e2, e3, e})));
                    double f = 0.0, m = 0.0;
                    if (v.bp.has_sex_chromosomes && v.bp.female_only_by_sex_chrom[z]) {
                        f = e;
                    } else if (v.bp.has_sex_chromosomes && v.bp.male_only_by_sex_chrom[z]) {
                        m = e;
                    } else if (v.bp.has_sex_chromosomes) {
                        f = e * v.share[z];
                        m = e * (1.0 - v.share[z]);
                    } else {
                        f = v.sr * e;
                        m = e * one_minus_sr;
                    }
                    fz[z] += f;
                    mz[z] += m;
                    MORVA_TRY(finite_value(st, zygotes_of(0, z), first_overflow({f, fz[z]})));
                    MORVA_TRY(finite_value(st, zygotes_of(1, z), first_overflow({m, mz[z]})));
                }
            }
        }
        for (size_t z = 0; z < Z; ++z) {
            fz[z] = zv[z] * fz[z];
            MORVA_TRY(finite_value(st, zygotes_of(0, z), fz[z]));
            mz[z] = zv[Z + z] * mz[z];
            MORVA_TRY(finite_value(st, zygotes_of(1, z), mz[z]));
        }
        if (v.growth >= 1) {
            double N = 0.0;
            for (double x : fz) MORVA_TRY(finite_value(st, "the expected zygote total", N = N + x));
            for (double x : mz) MORVA_TRY(finite_value(st, "the expected zygote total", N = N + x));
            MORVA_TRY(finite_value(st, "the density-regulation factor", factor));
        }
        for (size_t sex = 0; sex < 2; ++sex) {
            std::vector<double>& x = sex == 0 ? fz : mz;
            const double rate = sex == 0 ? v.s_f : v.s_m;
            for (size_t z = 0; z < Z; ++z) {
                const double r = v.growth >= 1 ? x[z] * factor : x[z];
                const double p = vf[sex * 2 * Z + z] * rate;
                MORVA_TRY(finite_value(st, [&] { return survival_probability(sex, z); }, p));
                x[z] = p * r;
                MORVA_TRY(finite_value(st, [&] { return sexed("expected {} count of genotype {}", sex, z); },
                                       first_overflow({r, x[z]})));
            }
        }
        if (total_drawn) {
            double T = 0.0;
            for (double x : fz) T = T + x;
            for (double x : mz) T = T + x;
            MORVA_TRY(finite_value(st, "expected total", T));
        }
        return {};
    }();
    if (!found) return found.error();
    return Error::runtime(format("{}: an expected count is not finite", {st}));
}

// Mode 1 or 2 (stochastic) would draw from a count an integer draw cannot
// take. The expectations take any size.
[[gnu::cold, gnu::noinline]] Error wf_too_large(std::string_view what, double value) {
    return Error::runtime(format(
        "{}: {} ({}) is too large for integer draws, which take counts below 2^63; "
        "extreme_speed_mode 3 takes such sizes",
        {kWrightFisher, what, fmt_f64(value)}));
}

}  // namespace

Result<size_t> checked_ztypes(const Blueprint& bp, size_t ind_len) {
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind_len));
    return blk.Z;
}

Status reproduction(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                    const GeneticsTensors& gen, uint64_t d, std::span<double> ind) {
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind.size()));
    const size_t Z = blk.Z;
    const Form form = form_of(bp);
    const std::string_view stage = reproduction_stage(form);

    MORVA_TRY_ASSIGN(mating, block(eco.mating_rates, "mating_rates", d, 4));
    MORVA_TRY_ASSIGN(repro, block(eco.reproduction_rates, "reproduction_rates", d, 2));
    MORVA_TRY_ASSIGN(eggs_per_female, cell(eco.eggs_per_female, "eggs_per_female", d));
    MORVA_TRY_ASSIGN(sex_ratio, cell(eco.sex_ratio, "sex_ratio", d));
    MORVA_TRY(expect_len("sexual_selection_fitness", gen.sexual_selection_fitness, {Z, Z}));
    MORVA_TRY(expect_len("fecundity_fitness", gen.fecundity_fitness, {2, Z}));
    MORVA_TRY(expect_len("offspring_tensor", gen.offspring_tensor, {Z, Z, Z}));
    MORVA_TRY(expect_len("zygote_viability_fitness", gen.zygote_viability_fitness, {2, Z}));
    MORVA_TRY(check_sex_chromosomes(bp, gen, Z));

    const std::span<const double> F1 = ind.subspan(blk.f1(), Z);
    const std::span<const double> M1 = ind.subspan(blk.m1(), Z);
    const double mf = unit(mating[1]);
    const double mm = mating[3];  // a weight, not a share: not clamped
    const double rr = unit(repro[1]);
    const double e = eggs_per_female;
    const double sr = unit(sex_ratio);
    const bool sex_chrom = bp.has_sex_chromosomes;

    // A sampler treats a non-finite parameter as a broken invariant, and an
    // integer draw cannot take a count from 2^63 up: refuse such input here,
    // before anything changes. Clamped rates cannot be.
    if (form != Form::Deterministic) {
        bool ok = all_finite(M1) && std::isfinite(mm) && std::isfinite(e) &&
                  reproduction_genetics_finite(gen, offspring_rows(gen.offspring_tensor, Z), sex_chrom);
        if (form == Form::Discrete)
            for (double n : F1) ok &= fits_draw_count(n);
        else
            ok = ok && all_finite(F1);
        if (!ok) return reproduction_input_fault(stage, form, F1, M1, mm, e, gen, sex_chrom);
    }

    Scratch& w = scratch();

    // Every check below comes before age 0 is written; a drawn stage that
    // fails after its first draw puts the stream back.
    auto breed = [&]() -> Status {
        // Step 1: the adult males' mating weights.
        w.pool.assign(Z, 0.0);
        double females = -0.0, pool_total = -0.0;
        for (size_t z = 0; z < Z; ++z) {
            w.pool[z] = M1[z] * mm;
            females += F1[z];
            pool_total += w.pool[z];
        }
        if (females == 0.0 || pool_total == 0.0) return {};
        // A pool total that is not finite would empty every row of the mating
        // table below, and the newborns with it.
        if (form == Form::Deterministic && !std::isfinite(pool_total))
            return male_pool_fault(M1, mm, pool_total);

        // Step 2: mating table, one row of partner shares per female genotype.
        mating_shares(gen.sexual_selection_fitness, w.pool, Z, w.table);

        // Step 3: mated pairs. Mating leaves the adults as they are.
        w.pairs.assign(Z * Z, 0.0);
        // Draws of the stochastic forms.
        if (form != Form::Deterministic) w.tmp.assign(Z, 0.0);
        for (size_t gf = 0; gf < Z; ++gf) {
            const double n = F1[gf];
            if (n <= 0.0) continue;
            double x;
            if (form == Form::Deterministic) {
                if (!std::isfinite(n)) return non_finite_count(kReproduction, count_cell(0, 1, gf), n);
                x = n * mf;
            } else if (form == Form::Discrete) {
                x = binomial(rng, round_count(n), mf);
            } else {
                x = continuous_binomial(rng, n, mf);
            }
            if (x <= kSmall) continue;
            const std::span<const double> row(w.table.data() + gf * Z, Z);
            // An overflowing row is emptied by the table, not mated by nobody.
            // Usually settled by the row's first entry.
            if (std::all_of(row.begin(), row.end(), [](double v) { return v == 0.0; }))
                MORVA_TRY(check_empty_mating_row(stage, gen.sexual_selection_fitness, w.pool, gf));
            add_split(rng, form, row, x, std::span<double>(w.pairs).subspan(gf * Z, Z), w.tmp);
        }

        // Step 4: eggs of every pair class, turned into zygotes.
        const std::vector<double>& fec = gen.fecundity_fitness;
        // The deterministic form reads the whole rows.
        static const OffspringRows kNoRows;
        const OffspringRows& rows =
            form == Form::Deterministic ? kNoRows : offspring_rows(gen.offspring_tensor, Z);
        w.zygotes.assign(Z, 0.0);
        for (size_t gf = 0; gf < Z; ++gf) {
            for (size_t gm = 0; gm < Z; ++gm) {
                const double p = w.pairs[gf * Z + gm];
                if (!(p > 0.0)) continue;
                const double q = fec[Z + gm] * (fec[gf] * e);
                double eggs;
                if (form == Form::Deterministic) {
                    eggs = q * (p * rr);
                } else {
                    const bool discrete = form == Form::Discrete;
                    const double b = discrete ? std::round(p) : p;
                    if (b <= 0.0) continue;
                    double r;
                    if (rr >= kNearOne) r = b;
                    else if (discrete) r = binomial(rng, round_count(p), rr);
                    else r = continuous_binomial(rng, p, rr);
                    const double qr = q * r;
                    const double m = qr > 0.0 ? qr : 0.0;  // NaN gives 0
                    // Finite factors can still overflow; the samplers take
                    // finite means only.
                    if (!std::isfinite(m)) return non_finite_count(stage, of_pair("the egg count", gf, gm), m);
                    if (bp.fixed_egg_count) eggs = discrete ? std::round(m) : m;
                    else eggs = discrete ? poisson(rng, m) : continuous_poisson(rng, m);
                }
                if (eggs <= kSmall) continue;
                if (form == Form::Discrete && !fits_draw_count(eggs))
                    return count_too_large(stage, of_pair("the egg count", gf, gm), eggs);

                MORVA_TRY(add_zygotes(rng, form, gen.offspring_tensor.data(), rows, gf * Z + gm, eggs,
                                      w.zygotes, w.tmp));
            }
        }
        // Finite zygotes of many pairs can sum past the largest double.
        if (form != Form::Deterministic) {
            const size_t k = first_non_finite(w.zygotes);
            if (k < Z) return non_finite_count(stage, zygote_count(k), w.zygotes[k]);
        }

        // Step 5: sex split.
        w.daughters.assign(Z, 0.0);
        w.sons.assign(Z, 0.0);
        double made = -0.0;
        for (double y : w.zygotes) made += y;
        // A NaN total would skip the sex split and leave no newborns.
        if (form == Form::Deterministic && std::isnan(made)) return zygote_fault(gen, e, w.pairs, w.zygotes);
        if (made > kSmall) {
            for (size_t k = 0; k < Z; ++k) {
                const double y = w.zygotes[k];
                if (!(y > kSmall)) continue;
                // Daughters and sons are at most y: its check covers theirs.
                if (form == Form::Discrete && !fits_draw_count(y))
                    return count_too_large(stage, zygote_count(k), y);
                double h = sr;
                if (sex_chrom) {
                    if (bp.female_only_by_sex_chrom[k]) {
                        w.daughters[k] = y;
                        continue;
                    }
                    if (bp.male_only_by_sex_chrom[k]) {
                        w.sons[k] = y;
                        continue;
                    }
                    const double a = gen.female_ztype_compatibility[k];
                    const double b = gen.male_ztype_compatibility[k];
                    h = (a + b) <= kSmall ? 0.5 : unit(a / (a + b));
                }
                double f;
                if (form == Form::Deterministic) f = h * y;
                else if (form == Form::Discrete) f = binomial(rng, round_count(y), h);
                else f = continuous_binomial(rng, y, h);
                w.daughters[k] = f;
                w.sons[k] = y - f;
            }
        }

        // Step 6: zygote viability; the newborns replace age 0.
        const std::vector<double>& zv = gen.zygote_viability_fitness;
        if (form == Form::Deterministic) {
            // Daughters then sons, side by side as in zygote_viability_fitness;
            // checked before age 0 is written.
            w.newborns.resize(2 * Z);
            for (size_t k = 0; k < Z; ++k) {
                w.newborns[k] = w.daughters[k] * zv[k];
                w.newborns[Z + k] = w.sons[k] * zv[Z + k];
            }
            const size_t bad = first_non_finite(w.newborns);
            if (bad < 2 * Z) return newborn_fault(w.newborns, bad, zv, w.zygotes);
            for (size_t k = 0; k < Z; ++k) {
                ind[blk.f0() + k] = w.newborns[k];
                ind[blk.m0() + k] = w.newborns[Z + k];
            }
            return {};
        }
        // Nothing fails from here on.
        for (size_t k = 0; k < Z; ++k) {
            const double vf = zv[k], vm = zv[Z + k];
            const double nf = w.daughters[k], nm = w.sons[k];
            double& F0 = ind[blk.f0() + k];
            double& M0 = ind[blk.m0() + k];
            if (form == Form::Discrete) {
                F0 = binomial(rng, round_count(nf), vf);
                M0 = binomial(rng, round_count(nm), vm);
            } else {
                F0 = continuous_binomial(rng, nf, vf);
                M0 = continuous_binomial(rng, nm, vm);
            }
        }
        return {};
    };
    if (form == Form::Deterministic) return breed();
    const SessionRng stream = rng;
    Status st = breed();
    if (!st) rng = stream;
    return st;
}

Status survival(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                std::span<const double> viability, uint64_t d, std::span<double> ind) {
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind.size()));
    const size_t Z = blk.Z;
    const Form form = form_of(bp);
    const std::string_view stage = survival_stage(form);

    MORVA_TRY_ASSIGN(rates, block(eco.survival_rates, "survival_rates", d, 4));
    MORVA_TRY_ASSIGN(growth_mode, cell(eco.growth_mode, "growth_mode", d));
    MORVA_TRY(expect_len("viability_fitness", viability, {2, 2, Z}));
    const double sF = rates[0], sM = rates[2];
    const std::span<double> F0 = ind.subspan(blk.f0(), Z);
    const std::span<double> M0 = ind.subspan(blk.m0(), Z);

    // Steps 1 and 2: regulation factor from the plain juvenile total. Every
    // check comes before the first draw and before age 0 is written; the
    // counts and rates that regulation reads are checked before it, so that
    // they, not what it derives from them, are named. A total that is not
    // finite fails every form further on; the drawn forms also refuse a
    // survival probability that is not.
    double N0 = -0.0;
    for (size_t z = 0; z < Z; ++z) N0 = N0 + (F0[z] + M0[z]);
    bool ok = std::isfinite(N0) && std::isfinite(sF) && std::isfinite(sM);
    if (form != Form::Deterministic)
        for (size_t z = 0; ok && z < Z; ++z)
            ok = std::isfinite(viability[z] * sF) && std::isfinite(viability[2 * Z + z] * sM);
    if (!ok) return survival_fault(stage, F0, M0, viability, sF, sM, 1.0, N0, 0.0, {});

    double g = 1.0;
    if (growth_mode == 1) {
        MORVA_TRY_ASSIGN(capacity, cell(eco.carrying_capacity, "carrying_capacity", d));
        auto scaled = regulation_scaling(1, N0, capacity, 0.0, 1.0);
        if (scaled.ok()) g = *scaled;
    } else if (growth_mode >= 2 && growth_mode <= 4) {
        MORVA_TRY_ASSIGN(growth_rate, cell(eco.low_density_growth_rate, "low_density_growth_rate", d));
        MORVA_TRY_ASSIGN(factor, calibrated_factor(stage, bp, eco, d, growth_mode, N0, growth_rate));
        g = factor;
    }

    Scratch& w = scratch();

    // Steps 3 and 4: the juvenile cells rescaled (or redrawn) to g times
    // their total, females first.
    w.cells.assign(2 * Z, 0.0);
    w.out.assign(2 * Z, 0.0);
    for (size_t z = 0; z < Z; ++z) {
        w.cells[z] = F0[z];
        w.cells[Z + z] = M0[z];
    }
    if (form == Form::Discrete)
        for (double& c : w.cells) c = std::round(c);
    const double T = sum(w.cells);
    double S = 0.0;
    if (T > 0.0 || std::isnan(T)) {
        S = g * T;
        if (form == Form::Discrete) S = std::round(S);
        if (S <= 0.0) {
            // w.out stays zero
        } else if (form == Form::Deterministic) {
            for (size_t i = 0; i < 2 * Z; ++i) w.out[i] = w.cells[i] * (S / T);
        } else {
            if (!std::isfinite(S)) return survival_fault(stage, F0, M0, viability, sF, sM, g, T, S, {});
            // The survivors below are at most S: its check covers theirs.
            if (form == Form::Discrete && !fits_draw_count(S))
                return count_too_large(stage, "the regulated size of the juveniles", S);
            w.probs.assign(2 * Z, 0.0);
            for (size_t i = 0; i < 2 * Z; ++i) w.probs[i] = w.cells[i] / T;
            if (form == Form::Discrete) multinomial(rng, round_count(S), w.probs, w.out);
            else continuous_multinomial(rng, w.probs, w.out, S);
        }
    }

    // Step 5: juvenile survival, not clamped.
    if (form == Form::Deterministic) {
        // The survivors are checked before age 0 is written.
        for (size_t z = 0; z < Z; ++z) {
            w.out[z] = w.out[z] * (viability[z] * sF);
            w.out[Z + z] = w.out[Z + z] * (viability[2 * Z + z] * sM);
        }
        if (first_non_finite(w.out) < 2 * Z)
            return survival_fault(stage, F0, M0, viability, sF, sM, g, T, S, w.out);
        for (size_t z = 0; z < Z; ++z) {
            F0[z] = w.out[z];
            M0[z] = w.out[Z + z];
        }
        return {};
    }
    for (size_t z = 0; z < Z; ++z) {
        F0[z] = w.out[z];
        M0[z] = w.out[Z + z];
    }
    for (size_t z = 0; z < Z; ++z) {
        const double pF = viability[z] * sF;
        const double pM = viability[2 * Z + z] * sM;
        if (form == Form::Discrete) {
            F0[z] = binomial(rng, round_count(F0[z]), pF);
            M0[z] = binomial(rng, round_count(M0[z]), pM);
        } else {
            F0[z] = continuous_binomial(rng, F0[z], pF);
            M0[z] = continuous_binomial(rng, M0[z], pM);
        }
    }
    return {};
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
    MORVA_TRY_ASSIGN(blk, discrete_blocks(bp, ind.size()));
    const size_t Z = blk.Z;
    const int64_t mode = bp.extreme_speed_mode;
    if (mode < 1 || mode > 3)
        return Error::runtime("unrecognised extreme_speed_mode=" + std::to_string(mode));

    MORVA_TRY_ASSIGN(mating, block(eco.mating_rates, "mating_rates", d, 4));
    MORVA_TRY_ASSIGN(repro, block(eco.reproduction_rates, "reproduction_rates", d, 2));
    MORVA_TRY_ASSIGN(rates, block(eco.survival_rates, "survival_rates", d, 4));
    MORVA_TRY_ASSIGN(E, cell(eco.eggs_per_female, "eggs_per_female", d));
    MORVA_TRY_ASSIGN(sr, cell(eco.sex_ratio, "sex_ratio", d));
    MORVA_TRY_ASSIGN(growth, cell(eco.growth_mode, "growth_mode", d));
    MORVA_TRY_ASSIGN(K, cell(eco.carrying_capacity, "carrying_capacity", d));
    MORVA_TRY_ASSIGN(growth_rate, cell(eco.low_density_growth_rate, "low_density_growth_rate", d));
    MORVA_TRY(expect_len("fecundity_fitness", gen.fecundity_fitness, {2, Z}));
    MORVA_TRY(expect_len("sexual_selection_fitness", gen.sexual_selection_fitness, {Z, Z}));
    MORVA_TRY(expect_len("offspring_tensor", gen.offspring_tensor, {Z, Z, Z}));
    MORVA_TRY(expect_len("zygote_viability_fitness", gen.zygote_viability_fitness, {2, Z}));
    MORVA_TRY(expect_len("viability_fitness", gen.viability_fitness, {2, 2, Z}));
    MORVA_TRY(check_sex_chromosomes(bp, gen, Z));
    const double mf = mating[1], mm = mating[3], R = repro[1];
    const double s_f = rates[0], s_m = rates[2];
    const std::vector<double>& fec = gen.fecundity_fitness;
    const std::vector<double>& S = gen.sexual_selection_fitness;
    const std::vector<double>& O = gen.offspring_tensor;

    Scratch& w = scratch();
    w.F.assign(Z, 0.0);
    w.M.assign(Z, 0.0);
    w.Ma.assign(Z, 0.0);
    w.fz.assign(Z, 0.0);
    w.mz.assign(Z, 0.0);
    // The largest male weight bounds every share of it times a female weight.
    double ma_max = 0.0;
    for (size_t g = 0; g < Z; ++g) {
        w.F[g] = ind[blk.f1() + g];
        w.M[g] = ind[blk.m1() + g];
        w.Ma[g] = w.M[g] * mm;
        if (w.Ma[g] > ma_max) ma_max = w.Ma[g];
    }

    // With sex chromosomes, the female share of each genotype in neither mask.
    if (bp.has_sex_chromosomes) {
        w.share.assign(Z, 0.5);
        for (size_t z = 0; z < Z; ++z) {
            const double a = gen.female_ztype_compatibility[z];
            const double b = gen.male_ztype_compatibility[z];
            if (a + b > kSmall) w.share[z] = clamp01(a / (a + b));
        }
    }

    // Every failure comes before the first draw and before the new adults
    // are written, and names what is not finite (or too large to draw
    // from). Its context is built only then, so that nothing more stays live
    // in the loops.
    auto view = [&] { return WfView{bp, gen, w.F, w.M, w.share, mf, mm, R, E, sr, s_f, s_m, growth}; };
    auto fault = [&](double factor) { return wf_fault(view(), factor, bp.stochastic && mode == 1); };

    // Expected zygotes of every pair class. Products are formed left to right
    // as written so that expectations are reproducible bit for bit. Only a
    // row's nonzero entries can be positive.
    const OffspringRows& rows = offspring_rows(gen.offspring_tensor, Z);
    const double one_minus_sr = 1.0 - sr;
    // Each pair's weight q, 0.0 for a pair that makes nobody.
    w.pair_q.assign(Z * Z, 0.0);
    for (size_t gf = 0; gf < Z; ++gf) {
        const double wt = (w.F[gf] * fec[gf]) * mf;
        // A NaN from finite factors is an overflowing weight times a mating
        // rate of 0: nobody mates. One from a NaN factor fails below.
        if (!(wt > 0.0) && (!std::isnan(wt) || (std::isfinite(w.F[gf]) && std::isfinite(fec[gf]) &&
                                                 std::isfinite(mf))))
            continue;
        const double* Srow = S.data() + gf * Z;
        double D = Srow[0] * w.Ma[0];
        for (size_t gm = 1; gm < Z; ++gm) D = D + Srow[gm] * w.Ma[gm];
        // The discrete tick's rule for a mating row: a negligible male weight
        // mates nobody, one that is not finite fails.
        if (D <= kSmall) continue;
        if (!std::isfinite(D) || std::isnan(wt)) return fault(1.0);
        double* q_row = w.pair_q.data() + gf * Z;
        if ((ma_max / D) * wt <= std::numeric_limits<double>::max()) {
            // No share times weight overflows: the plain products.
            for (size_t gm = 0; gm < Z; ++gm) {
                if (w.Ma[gm] <= 0.0) continue;
                const double q = ((w.Ma[gm] / D) * wt) * Srow[gm];
                if (q <= 0.0) continue;
                q_row[gm] = q;
            }
            continue;
        }
        for (size_t gm = 0; gm < Z; ++gm) {
            if (w.Ma[gm] <= 0.0) continue;
            // NaN only as a partner weight of 0 times an overflowing share
            // (0 x inf): nobody, as the weight says.
            const double q = pair_weight(w.Ma[gm], D, wt, Srow[gm]);
            if (!(q > 0.0)) continue;
            q_row[gm] = q;
        }
    }
    // How genotype z's expected zygotes e split: all to one sex, or
    // female_part * e to the females and e * male_part to the males (the
    // order of a product's factors changes no bit).
    enum class Split { Both, Female, Male };
    auto split_of = [&](size_t z) {
        if (!bp.has_sex_chromosomes) return Split::Both;
        if (bp.female_only_by_sex_chrom[z]) return Split::Female;
        if (bp.male_only_by_sex_chrom[z]) return Split::Male;
        return Split::Both;
    };
    auto shares_of = [&](size_t z, double& female_part, double& male_part) {
        if (!bp.has_sex_chromosomes) {
            female_part = sr;
            male_part = one_minus_sr;
        } else {
            female_part = w.share[z];
            male_part = 1.0 - w.share[z];
        }
    };
    // Finite factors and shares, so that a pair making nobody adds a zero.
    bool factors_finite = rows.finite && std::isfinite(E) && std::isfinite(R) && std::isfinite(sr);
    for (size_t gm = 0; gm < Z; ++gm) factors_finite = factors_finite && std::isfinite(fec[Z + gm]);
    if (bp.has_sex_chromosomes) factors_finite = factors_finite && all_finite(w.share);
    if (factors_finite && rows.nonnegative && rows.by_column) {
        // By offspring column, each column's terms in pair order as the row
        // by row form adds them, summed in registers. A pair that makes
        // nobody adds a signed zero (finite factors times q = 0.0) to a sum
        // that starts at +0.0 and so is never -0.0: no bit changes. Every
        // listed entry is positive here.
        w.pair_m.resize(Z * Z);
        for (size_t gf = 0; gf < Z; ++gf)
            std::copy(fec.begin() + Z, fec.begin() + 2 * Z, w.pair_m.begin() + gf * Z);
        const double* q = w.pair_q.data();
        const double* fm = w.pair_m.data();
        const size_t* cs = rows.col_start.data();
        const uint32_t* cr = rows.col_row.data();
        const double* cv = rows.col_val.data();
        auto term = [&](size_t i) __attribute__((always_inline)) {
            const uint32_t pair = cr[i];
            return (((cv[i] * q[pair]) * E) * R) * fm[pair];
        };
        size_t z = 0;
        while (z < Z) {
            // Four columns that both sexes share side by side, as each sum
            // is a chain of dependent additions.
            if (z + 4 <= Z && split_of(z) == Split::Both && split_of(z + 1) == Split::Both &&
                split_of(z + 2) == Split::Both && split_of(z + 3) == Split::Both) {
                double fp0, fp1, fp2, fp3, mp0, mp1, mp2, mp3;
                shares_of(z, fp0, mp0);
                shares_of(z + 1, fp1, mp1);
                shares_of(z + 2, fp2, mp2);
                shares_of(z + 3, fp3, mp3);
                double f0 = w.fz[z], f1 = w.fz[z + 1], f2 = w.fz[z + 2], f3 = w.fz[z + 3];
                double m0 = w.mz[z], m1 = w.mz[z + 1], m2 = w.mz[z + 2], m3 = w.mz[z + 3];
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
                w.fz[z] = f0;
                w.fz[z + 1] = f1;
                w.fz[z + 2] = f2;
                w.fz[z + 3] = f3;
                w.mz[z] = m0;
                w.mz[z + 1] = m1;
                w.mz[z + 2] = m2;
                w.mz[z + 3] = m3;
                z += 4;
                continue;
            }
            const Split split = split_of(z);
            double fp = 0.0, mp = 0.0;
            shares_of(z, fp, mp);
            double f = w.fz[z], m = w.mz[z];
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
            w.fz[z] = f;
            w.mz[z] = m;
            ++z;
        }
    } else {
        for (size_t pair = 0; pair < Z * Z; ++pair) {
            const double q = w.pair_q[pair];
            if (q == 0.0) continue;
            const double fm = fec[Z + pair % Z];
            const std::span<const uint32_t> cols = rows.row_cols(pair);
            for (const uint32_t z : cols) {
                const double v = O[pair * Z + z];
                if (v <= 0.0) continue;
                const double e = (((v * q) * E) * R) * fm;
                const Split split = split_of(z);
                double female_part = 0.0, male_part = 0.0;
                shares_of(z, female_part, male_part);
                if (split == Split::Female) {
                    w.fz[z] += e;
                } else if (split == Split::Male) {
                    w.mz[z] += e;
                } else {
                    w.fz[z] += female_part * e;
                    w.mz[z] += e * male_part;
                }
            }
        }
    }

    const std::vector<double>& zv = gen.zygote_viability_fitness;
    for (size_t z = 0; z < Z; ++z) {
        w.fz[z] = zv[z] * w.fz[z];
        w.mz[z] = zv[Z + z] * w.mz[z];
    }

    auto expected_total = [&] {
        double t = 0.0;
        for (double x : w.fz) t = t + x;
        for (double x : w.mz) t = t + x;
        return t;
    };

    double factor = 1.0;
    if (growth >= 1) {
        const double N = expected_total();
        if (!std::isfinite(N)) return fault(factor);
        if (growth == 1) {
            auto scaled = regulation_scaling(1, N, K, growth_rate, 1.0);
            if (scaled.ok()) factor = *scaled;
        } else if (growth <= 4) {
            auto f = calibrated_factor(kWrightFisher, bp, eco, d, growth, N, growth_rate);
            if (!f.ok()) {
                // The generation's own inputs come before what the calibration
                // derives from them.
                Status in = wf_input_fault(view());
                return in.ok() ? f.error() : in.error();
            }
            factor = *f;
        }
        if (!std::isfinite(factor)) return fault(factor);
        for (double& x : w.fz) x = x * factor;
        for (double& x : w.mz) x = x * factor;
    }

    // Overflowing or NaN expectations would be stored as they are, or reach
    // a draw as a broken invariant: refuse them before anything is written.
    // x - x has a bit set only when x is not finite.
    const std::vector<double>& vf = gen.viability_fitness;
    uint64_t not_finite = 0;
    for (size_t z = 0; z < Z; ++z) {
        w.fz[z] = (vf[z] * s_f) * w.fz[z];
        w.mz[z] = (vf[2 * Z + z] * s_m) * w.mz[z];
        not_finite |= std::bit_cast<uint64_t>(w.fz[z] - w.fz[z]) | std::bit_cast<uint64_t>(w.mz[z] - w.mz[z]);
    }
    if (not_finite != 0) return fault(factor);
    // Poisson draws of a mean from 2^63 up are no whole counts.
    if (bp.stochastic && mode == 2)
        for (size_t sex = 0; sex < 2; ++sex)
            for (size_t z = 0; z < Z; ++z) {
                const double x = sex == 0 ? w.fz[z] : w.mz[z];
                if (x > 0.0 && !fits_draw_count(x))
                    return wf_too_large(sexed("expected {} count of genotype {}", sex, z), x);
            }

    w.new_f.assign(Z, 0.0);
    w.new_m.assign(Z, 0.0);
    if (mode == 3 || !bp.stochastic) {
        std::copy(w.fz.begin(), w.fz.end(), w.new_f.begin());
        std::copy(w.mz.begin(), w.mz.end(), w.new_m.begin());
    } else if (mode == 2) {
        for (size_t z = 0; z < Z; ++z) {
            w.new_f[z] = poisson(rng, w.fz[z] > 0.0 ? w.fz[z] : 0.0);
            w.new_m[z] = poisson(rng, w.mz[z] > 0.0 ? w.mz[z] : 0.0);
        }
    } else {
        const double T = expected_total();
        if (!std::isfinite(T)) return fault(factor);
        if (T > 0.0 && !fits_draw_count(T)) return wf_too_large("expected total", T);
        const int64_t n = T > 0.0 ? round_count(T) : 0;
        if (n > 0) {
            w.probs.assign(2 * Z, 0.0);
            w.out.assign(2 * Z, 0.0);
            for (size_t z = 0; z < Z; ++z) {
                w.probs[z] = w.fz[z] / T;
                w.probs[Z + z] = w.mz[z] / T;
            }
            multinomial(rng, n, w.probs, w.out);
            std::copy(w.out.begin(), w.out.begin() + Z, w.new_f.begin());
            std::copy(w.out.begin() + Z, w.out.end(), w.new_m.begin());
        }
    }

    for (size_t z = 0; z < Z; ++z) {
        ind[blk.f0() + z] = 0.0;
        ind[blk.m0() + z] = 0.0;
        ind[blk.f1() + z] = w.new_f[z];
        ind[blk.m1() + z] = w.new_m[z];
    }
    return {};
}

}  // namespace morva::discrete_generation
