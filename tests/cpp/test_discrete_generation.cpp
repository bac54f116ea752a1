/*
 * Tests of the discrete-generation kernels: reproduction, survival, aging, the composed run_tick,
 * and the fused Wright-Fisher generation. Reference helpers recompute each stage from its formulas
 * on nested [age][genotype] arrays. Tests compare the kernels' flat count vector against them with
 * exact equality, so the helpers keep the same order of floating-point operations. Stochastic
 * tests replay the expected draws on a second stream from the same seed and require both streams
 * to end in the same state. Error tests check the exact message, and check that counts and stream
 * are left as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hooks/interpreter.hpp"
#include "kernels/density_regulation.hpp"
#include "kernels/discrete_generation.hpp"
#include "kernels/equilibrium.hpp"
#include "kernels/rng.hpp"
#include "kernels/samplers.hpp"
#include "alloc_failure.hpp"
#include "kernel_model.hpp"
#include "hooks/eco_context.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "tick/discrete_generation_tick.hpp"
#include "tick/stage_sources.hpp"

using namespace morva;
using morva::kernel_test::Form;
using morva::kernel_test::Model;
namespace dg = morva::discrete_generation;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three genotypes, values that differ in every cell the kernels read.
Model small_model() {
    Model m;
    // Two ages: age 0 holds juveniles and age 1 adults. The error cases show that the kernels
    // refuse any other number of ages.
    m.bp.n_ages = 2;
    m.bp.n_ztypes = 3;
    m.bp.new_adult_age = 1;
    m.bp.adult_ages = {1};
    m.bp.discrete_generation = true;
    // Speed mode 3 makes the Wright-Fisher tick store expectations without drawing. The
    // WrightFisher tests override it per case.
    m.bp.extreme_speed_mode = 3;
    m.bp.female_only_by_sex_chrom = {false, false, false};
    m.bp.male_only_by_sex_chrom = {false, false, false};

    EcologyParams& e = m.eco;
    e.n_demes = 1;
    // A capacity of 50 sits below the juvenile total of 110 used in the survival tests, so mode 1
    // regulation binds there.
    e.carrying_capacity = {50.0};
    e.eggs_per_female = {5.7};
    e.sex_ratio = {0.45};
    e.sperm_displacement_rate = {0.0};
    e.low_density_growth_rate = {2.5};
    e.growth_mode = {1};
    // The error cases replace this with 1e-308, which makes the expected survival rate infinite in
    // modes 2 to 4.
    e.external_expected_eggs = {-1.0};
    e.survival_rates = {0.7, 0.5, 0.6, 0.4};  // F0, F1, M0, M1
    e.mating_rates = {0.0, 0.8, 0.0, 1.3};    // male rate above 1: a weight, used unclamped
    // Indexed by age. Only the adult entry, index 1, is read by the reproduction references.
    e.reproduction_rates = {0.0, 0.9};
    e.fertility = {0.0, 0.7};
    // Per-age weights that feed the equilibrium metrics. A NaN in the age-0 entry must fail
    // regulated survival and the Wright-Fisher generation.
    e.competition_weights = {1.0, 0.5};
    e.equilibrium_declared = {false};
    // One custom slot per deme. The two-deme test resizes this to 2.
    e.custom_slots.resize(1);

    GeneticsTensors& g = m.gen;
    // Twelve values, laid out as sex × age × genotype. The survival references read v[z] for
    // juvenile females and v[6 + z] for juvenile males. For example, v[0] = 1.0 and v[8] = 0.68.
    for (int i = 0; i < 12; ++i) g.viability_fitness.push_back(1.0 - 0.04 * i);
    // Indexed sex * 3 + genotype: females at [gf] and males at [3 + gm].
    g.fecundity_fitness = {1.0, 0.93, 1.17, 1.07, 0.81, 1.23};
    // Row-major [female genotype][male genotype] preference weights. Females of genotype 2 weigh
    // males 0.9, 0.1 and 1.0.
    g.sexual_selection_fitness = {1.0, 0.5, 0.2, 0.3, 1.0, 0.7, 0.9, 0.1, 1.0};
    // Indexed sex * 3 + zygote genotype, and applied after the newborns are split by sex.
    g.zygote_viability_fitness = {1.0, 0.95, 0.9, 0.97, 1.0, 0.85};
    for (int gf = 0; gf < 3; ++gf)
        for (int gm = 0; gm < 3; ++gm)
            for (int k = 0; k < 3; ++k) {
                // Layout is (3 * gf + gm) * 3 + k. Each row of three sums to (1 + 2 + 3) / 6 = 1.
                // For gf = gm = 0, the row is 1/6, 2/6, 3/6.
                double v = ((gf + gm + k) % 3 + 1) / 6.0;
                if (gf == 1 && gm == 2) v = v * 0.6;  // this pair loses 40% of its eggs
                g.offspring_tensor.mutate().push_back(v);
            }
    // These compatibilities are read only once with_sex_chromosomes turns the chromosome masks on.
    // Genotype 1 sums to 0, and genotype 2 gives 3 / (3 + 1).
    g.female_ztype_compatibility = {1.0, 0.0, 3.0};
    g.male_ztype_compatibility = {1.0, 0.0, 1.0};
    return m;
}

// Sex-chromosome masks: genotype 0 both female- and male-only (female wins),
// genotype 1 in neither mask with both compatibilities 0 (an even split),
// genotype 2 in neither (share 3 / 4).
void with_sex_chromosomes(Model& m) {
    // Switches female_share from the deme sex ratio to the masks and compatibilities.
    m.bp.has_sex_chromosomes = true;
    m.bp.female_only_by_sex_chrom = {true, false, false};
    m.bp.male_only_by_sex_chrom = {true, false, false};
}

// Counts as nested arrays [age][genotype], so the references below index
// them independently of the kernels' layout.
struct Pop {
    // F[age][genotype] and M[age][genotype], zero-initialised so that unset cells compare as 0.
    double F[2][3] = {};
    double M[2][3] = {};

    // Flattens females then males, each age-major. A count's index is sex * 6 + age * 3 +
    // genotype, so the adult male of genotype 2 is at 11 and juvenile females occupy 0 to 2.
    std::vector<double> ind() const {
        std::vector<double> v;
        for (auto* x : {&F, &M})
            for (auto& row : *x)
                for (double c : row) v.push_back(c);
        return v;
    }
};

Pop start_pop() {
    Pop p;
    // Juveniles are nonzero to show that deterministic reproduction overwrites them, while the
    // no-mating cases leave them alone.
    const double F[2][3] = {{1, 2, 3}, {20, 12, 6}};  // age 0 as a "first" hook might leave it
    const double M[2][3] = {{0.5, 0, 4}, {15, 9, 4}};
    // Copies whole 2×3 arrays; sizeof of the local array is 6 doubles.
    std::memcpy(p.F, F, sizeof F);
    std::memcpy(p.M, M, sizeof M);
    return p;
}

// NaN fails both comparisons and becomes 0. For example, 1.3 gives 1, 0.45 stays, and -0.2 gives
// 0.
double clamp01_nan_as_zero(double x) { return x >= 1 ? 1 : (x > 0 ? x : 0); }

// The female share of zygote genotype k.
double female_share(const Model& m, int k, double sr) {
    // Without sex chromosomes, every genotype takes the deme ratio passed in.
    if (!m.bp.has_sex_chromosomes) return sr;
    // The female-only mask is tested first, so genotype 0, which is in both masks, counts as
    // female.
    if (m.bp.female_only_by_sex_chrom[k]) return 1.0;
    if (m.bp.male_only_by_sex_chrom[k]) return 0.0;
    const double a = m.gen.female_ztype_compatibility[k], b = m.gen.male_ztype_compatibility[k];
    // A near-zero compatibility total gives an even split. Otherwise the female fraction is a / (a
    // + b), clamped; genotype 2 gives 3 / 4 = 0.75.
    return a + b <= 1e-10 ? 0.5 : clamp01_nan_as_zero(a / (a + b));
}

// Deterministic reproduction straight from the formulas.
Pop ref_reproduction(Pop p, const Model& m) {
    // Deterministic reproduction: adult males form a weighted pool, mated females share it by
    // preference, pairs lay eggs spread over zygote genotypes, and zygotes are split by sex and
    // thinned by zygote viability into age 0.
    const auto& e = m.eco;
    const auto& g = m.gen;
    // The female mating rate is a probability and is clamped. The male rate is a weight and is
    // used as given; 1.3 in small_model.
    const double mf = clamp01_nan_as_zero(e.mating_rates[1]), mm = e.mating_rates[3];
    const double rr = clamp01_nan_as_zero(e.reproduction_rates[1]), eggs_pf = e.eggs_per_female[0];
    // The sums start at -0.0. Because -0.0 == 0.0 compares true, the early return below fires for
    // an all-zero total of either sign.
    double pool[3], females = -0.0, ptotal = -0.0;
    for (int z = 0; z < 3; ++z) {
        // Pool weight of adult male genotype z. For example, 15 adults at weight 1.3 give 19.5.
        pool[z] = p.M[1][z] * mm;
        females += p.F[1][z];
        ptotal += pool[z];
    }
    // With no adult females or no male weight, nothing is written and age 0 keeps its previous
    // counts, as the no-mating test expects.
    if (females == 0.0 || ptotal == 0.0) return p;
    double pairs[3][3] = {};
    for (int gf = 0; gf < 3; ++gf) {
        double row[3], s = 0.0;
        // Accumulates preference × pool for each male genotype while storing the unnormalised
        // share.
        for (int gm = 0; gm < 3; ++gm) s += row[gm] = g.sexual_selection_fitness[3 * gf + gm] * pool[gm];
        // A zero, tiny or non-finite preference total zeroes the whole row. Females who reject
        // every male then get no partners rather than all going to one genotype.
        for (int gm = 0; gm < 3; ++gm) row[gm] = (std::isfinite(s) && s > 1e-10) ? row[gm] / s : 0.0;
        if (p.F[1][gf] <= 0) continue;
        const double x = p.F[1][gf] * mf;
        // Mated females at or below 1e-10 are treated as none.
        if (x <= 1e-10) continue;
        // Pairs = preference share × mated females. For example, 20 adult females of genotype 0 at
        // rate 0.8 give 16 mated females to share.
        for (int gm = 0; gm < 3; ++gm) pairs[gf][gm] += row[gm] * x;
    }
    double Y[3] = {};
    for (int gf = 0; gf < 3; ++gf)
        for (int gm = 0; gm < 3; ++gm) {
            // The negated test also skips a NaN pair count.
            if (!(pairs[gf][gm] > 0)) continue;
            // Eggs per pair: male fecundity × (female fecundity × eggs per female). The grouping
            // is kept because the results are compared bit for bit.
            const double q = g.fecundity_fitness[3 + gm] * (g.fecundity_fitness[gf] * eggs_pf);
            const double eggs = q * (pairs[gf][gm] * rr);
            if (eggs <= 1e-10) continue;
            // Each offspring row spreads the pair's eggs over zygote genotypes k.
            for (int k = 0; k < 3; ++k) Y[k] += g.offspring_tensor[(3 * gf + gm) * 3 + k] * eggs;
        }
    // The deme sex ratio is clamped like the other probabilities; NaN becomes 0.
    const double sr = clamp01_nan_as_zero(e.sex_ratio[0]);
    for (int k = 0; k < 3; ++k) {
        double nf = 0, nm = 0;
        // Genotypes with no eggs, or with a negligible share, get 0 of each sex. Age 0 is still
        // overwritten with that zero.
        if (Y[0] + Y[1] + Y[2] > 1e-10 && Y[k] > 1e-10) {
            const double h = female_share(m, k, sr);
            // With sex chromosomes, an exact 1 or 0 puts the whole count on one sex. Otherwise nm
            // = Y - nf, so the two halves add back to Y[k].
            if (h == 1.0 && m.bp.has_sex_chromosomes) nf = Y[k];
            else if (h == 0.0 && m.bp.has_sex_chromosomes) nm = Y[k];
            else nf = h * Y[k], nm = Y[k] - nf;
        }
        // Zygote viability is applied per sex after the split: females use [k] and males use [3 +
        // k].
        p.F[0][k] = nf * g.zygote_viability_fitness[k];
        p.M[0][k] = nm * g.zygote_viability_fitness[3 + k];
    }
    return p;
}

// Deterministic survival with the regulation factor handed in.
Pop ref_survival(Pop p, const Model& m, double g) {
    // Deterministic survival: the juvenile total is regulated to g × T, spread over cells in
    // proportion, then thinned by viability and the age-0 survival rate of each sex.
    const auto& v = m.gen.viability_fitness;
    const auto& s = m.eco.survival_rates;
    // Only age 0 enters the total; adults are neither counted nor changed.
    double T = 0;
    for (double c : p.F[0]) T += c;
    for (double c : p.M[0]) T += c;
    const double S = g * T;
    for (int z = 0; z < 3; ++z) {
        // An empty total, or a nonpositive or NaN target, zeroes every juvenile instead of
        // dividing by zero.
        p.F[0][z] = T > 0 && S > 0 ? p.F[0][z] * (S / T) : 0.0;
        p.M[0][z] = T > 0 && S > 0 ? p.M[0][z] * (S / T) : 0.0;
        // Female age-0 survival is s[0] and male age-0 survival is s[2], following the F0, F1, M0,
        // M1 layout.
        p.F[0][z] = p.F[0][z] * (v[z] * s[0]);
        p.M[0][z] = p.M[0][z] * (v[6 + z] * s[2]);
    }
    return p;
}

Pop ref_aging(Pop p) {
    for (int z = 0; z < 3; ++z) {
        // Juveniles become adults, the old adults are dropped, and age 0 is cleared.
        p.F[1][z] = p.F[0][z], p.F[0][z] = 0;
        p.M[1][z] = p.M[0][z], p.M[0][z] = 0;
    }
    return p;
}

// Regulation factor of survival for juvenile total N0.
double ref_factor(const Model& m, double N0) {
    // Gives the same factor the survival stage should apply to a juvenile total N0.
    const int64_t mode = m.eco.growth_mode[0];
    // Mode 1 caps at capacity. For example, K = 50 and N0 = 110 give 50 / 110 ≈ 0.4545. A
    // nonpositive N0 gives 1.
    if (mode == 1) return N0 > 0 ? std::min(m.eco.carrying_capacity[0] / N0, 1.0) : 1.0;
    // Mode 0, and any mode outside 1 to 4 such as 7 or -1, leave survival unregulated.
    if (mode < 2 || mode > 4) return 1.0;
    // The equilibrium metrics of deme 0 supply the expected competition strength as the target and
    // the expected survival rate as s.
    auto eq = equilibrium_metrics(m.bp, m.eco, 0);
    // EXPECT rather than ASSERT, because this helper returns a value and a fatal assertion cannot
    // be used in it.
    EXPECT_TRUE(eq.ok());
    auto f = regulation_scaling(mode, N0, eq->expected_competition_strength,
                                m.eco.low_density_growth_rate[0], eq->expected_survival_rate);
    EXPECT_TRUE(f.ok());
    return *f;
}

// Expected new adults of the fused generation: fz then mz.
struct Expect {
    // Expected new adults per genotype, females in fz and males in mz.
    double fz[3] = {}, mz[3] = {};
};

// Reference for the fused Wright-Fisher generation: expected zygotes from the adults, zygote
// viability, regulation on the zygote total, then juvenile survival. The result goes straight to
// the adult age.
Expect ref_wf(const Pop& p, const Model& m, const GeneticsTensors& g) {
    const auto& e = m.eco;
    // Unlike ref_reproduction, no rate here is clamped.
    const double mf = e.mating_rates[1], mm = e.mating_rates[3], R = e.reproduction_rates[1];
    const double E = e.eggs_per_female[0], sr = e.sex_ratio[0];
    Expect x;
    double Ma[3];
    for (int z = 0; z < 3; ++z) Ma[z] = p.M[1][z] * mm;
    for (int gf = 0; gf < 3; ++gf) {
        // Mating weight of female genotype gf, with her fecundity folded in before the mating
        // rate.
        const double w = (p.F[1][gf] * g.fecundity_fitness[gf]) * mf;
        if (w <= 0) continue;
        const double* S = &g.sexual_selection_fitness[3 * gf];
        // Total male weight seen by this female genotype, summed in a fixed order.
        const double D = (S[0] * Ma[0] + S[1] * Ma[1]) + S[2] * Ma[2];
        // A female genotype that rejects every present male contributes nothing.
        if (D <= 0) continue;
        for (int gm = 0; gm < 3; ++gm) {
            if (Ma[gm] <= 0) continue;
            // Share of this female weight mated with male genotype gm.
            const double q = ((Ma[gm] / D) * w) * S[gm];
            if (q <= 0) continue;
            for (int z = 0; z < 3; ++z) {
                const double o = g.offspring_tensor[(3 * gf + gm) * 3 + z];
                if (o <= 0) continue;
                // Expected zygotes of genotype z from this pairing, multiplied through in a fixed
                // order.
                const double ez = (((o * q) * E) * R) * g.fecundity_fitness[3 + gm];
                if (!m.bp.has_sex_chromosomes) {
                    // Without sex chromosomes, the deme ratio splits each zygote count.
                    x.fz[z] += sr * ez;
                    x.mz[z] += ez * (1 - sr);
                } else {
                    // The ratio argument is unused on this branch, because has_sex_chromosomes is
                    // set.
                    const double h = female_share(m, z, 0.0);
                    if (h == 1.0) x.fz[z] += ez;
                    else if (h == 0.0) x.mz[z] += ez;
                    else x.fz[z] += ez * h, x.mz[z] += ez * (1 - h);
                }
            }
        }
    }
    for (int z = 0; z < 3; ++z) {
        x.fz[z] = g.zygote_viability_fitness[z] * x.fz[z];
        x.mz[z] = g.zygote_viability_fitness[3 + z] * x.mz[z];
    }
    const int64_t mode = e.growth_mode[0];
    // Regulation applies only for modes 1 to 4. Modes 0, -2 and 9 keep factor 1.
    if (mode >= 1) {
        // The zygote total that regulation sees, after zygote viability and before juvenile
        // survival.
        const double N = ((((x.fz[0] + x.fz[1]) + x.fz[2]) + x.mz[0]) + x.mz[1]) + x.mz[2];
        double f = 1.0;
        if (mode == 1 && N > 0) f = std::min(e.carrying_capacity[0] / N, 1.0);
        // Modes 2 to 4 go through ref_factor, which consults the equilibrium metrics of deme 0.
        if (mode >= 2 && mode <= 4) f = ref_factor(m, N);
        for (int z = 0; z < 3; ++z) x.fz[z] = x.fz[z] * f, x.mz[z] = x.mz[z] * f;
    }
    for (int z = 0; z < 3; ++z) {
        // Juvenile survival, viability × age-0 rate, turns regulated zygotes into the new adults.
        x.fz[z] = (g.viability_fitness[z] * e.survival_rates[0]) * x.fz[z];
        x.mz[z] = (g.viability_fitness[6 + z] * e.survival_rates[2]) * x.mz[z];
    }
    return x;
}

// Builds the expected state after a generation: adults only, with every juvenile cell 0.
Pop adults_of(const double nf[3], const double nm[3]) {
    Pop p;
    for (int z = 0; z < 3; ++z) p.F[1][z] = nf[z], p.M[1][z] = nm[z];
    return p;
}

// One genotype: every rate 1, no regulation, eggs_per_female `E`, so the
// fused generation expects E / 2 of each sex.
Model one_genotype(double E) {
    // A single genotype with every rate and fitness 1 and no regulation. With sex ratio 0.5, each
    // pair's E eggs split evenly.
    Model m;
    m.bp.n_ages = 2;
    m.bp.n_ztypes = 1;
    m.bp.new_adult_age = 1;
    m.bp.adult_ages = {1};
    m.bp.discrete_generation = true;
    m.bp.female_only_by_sex_chrom = {false};
    m.bp.male_only_by_sex_chrom = {false};
    EcologyParams& e = m.eco;
    // Starts from the small model's one-deme ecology so every column keeps its block size, then
    // overrides the rates below.
    e = small_model().eco;
    e.eggs_per_female = {E};
    e.sex_ratio = {0.5};
    e.growth_mode = {0};
    e.survival_rates = {1.0, 1.0, 1.0, 1.0};
    e.mating_rates = {0.0, 1.0, 0.0, 1.0};
    e.reproduction_rates = {0.0, 1.0};
    GeneticsTensors& g = m.gen;
    g.viability_fitness = {1.0, 1.0, 1.0, 1.0};
    g.fecundity_fitness = {1.0, 1.0};
    g.sexual_selection_fitness = {1.0};
    g.zygote_viability_fitness = {1.0, 1.0};
    // Every egg of the only pairing is genotype 0.
    g.offspring_tensor = {1.0};
    g.female_ztype_compatibility = {1.0};
    g.male_ztype_compatibility = {1.0};
    return m;
}

}  // namespace

TEST(DiscreteGeneration, DeterministicReproductionMatchesTheFormulas) {
    // Runs without and with sex chromosomes, so both branches of the sex split are compared with
    // the reference.
    for (bool sex_chrom : {false, true}) {
        SCOPED_TRACE(sex_chrom);
        Model m = small_model();
        if (sex_chrom) with_sex_chromosomes(m);
        const Pop start = start_pop();
        auto ind = start.ind();
        // A copy of the stream is kept to show that the deterministic form draws nothing.
        SessionRng rng = new_rng(1);
        const SessionRng before = rng;
        ASSERT_TRUE(dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind).ok());
        const Pop want = ref_reproduction(start, m);
        EXPECT_EQ(ind, want.ind());
        EXPECT_EQ(rng, before);
        // Every genotype gets newborns, so the comparison covers nonzero values in all six
        // juvenile cells.
        for (int z = 0; z < 3; ++z) EXPECT_GT(want.F[0][z] + want.M[0][z], 0.0);
        if (sex_chrom) {
            // Genotype 0 is in both masks, and the female mask wins, so no juvenile male of
            // genotype 0 is born.
            EXPECT_EQ(want.M[0][0], 0.0);  // female-only wins over male-only
        }
    }
}

TEST(DiscreteGeneration, WorkedSingleGenotypeExample) {
    // F1 = M1 = 10, every rate 1, e = 2: 10 pairs lay 20 eggs, split evenly.
    Model m = one_genotype(2.0);
    // One-genotype layout: {female age 0, female age 1, male age 0, male age 1}.
    std::vector<double> ind = {0.0, 10.0, 0.0, 10.0};
    SessionRng rng = new_rng(0);
    ASSERT_TRUE(dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind).ok());
    // Ten pairs × 2 eggs = 20 zygotes, split 10 and 10. Adults are unchanged.
    EXPECT_EQ(ind, (std::vector<double>{10.0, 10.0, 10.0, 10.0}));
}

TEST(DiscreteGeneration, ReproductionWithoutMatingChangesNothing) {
    // Each case edits the model or the starting counts to remove mating.
    struct Case {
        const char* what;
        void (*edit)(Model&, Pop&);
    };
    const std::vector<Case> cases = {
        {"males without mating weight", [](Model& m, Pop&) { m.eco.mating_rates[3] = 0.0; }},
        {"no adult males", [](Model&, Pop& p) { p.M[1][0] = p.M[1][1] = p.M[1][2] = 0.0; }},
        {"no adult females", [](Model&, Pop& p) { p.F[1][0] = p.F[1][1] = p.F[1][2] = 0.0; }},
    };
    // Every edit runs under all three forms. A stage with nothing to mate must neither change
    // counts nor draw.
    for (const Case& c : cases)
        for (Form form : {Form::Deterministic, Form::Discrete, Form::Continuous}) {
            SCOPED_TRACE(std::string(c.what) + " form " + std::to_string(static_cast<int>(form)));
            Model m = small_model();
            m.set_form(form);
            Pop p = start_pop();
            c.edit(m, p);
            auto ind = p.ind();
            SessionRng rng = new_rng(4);
            const SessionRng before = rng;
            ASSERT_TRUE(dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind).ok());
            EXPECT_EQ(ind, p.ind());  // age 0 keeps what "first" left
            EXPECT_EQ(rng, before);
        }
}

TEST(DiscreteGeneration, FemalesRejectingEveryMaleMakeNoPairs) {
    // Only genotype-2 females exist and their selection row is all zero: no
    // form may give them partners (a multinomial over a zero row would hand
    // them all to the last male genotype). Age 0 is then overwritten by zeros.
    for (Form form : {Form::Deterministic, Form::Discrete, Form::Continuous}) {
        SCOPED_TRACE(static_cast<int>(form));
        Model m = small_model();
        m.set_form(form);
        // Entries 6 to 8 form the genotype-2 female row of the preference table.
        for (int gm = 0; gm < 3; ++gm) m.gen.sexual_selection_fitness[6 + gm] = 0.0;
        Pop p = start_pop();
        // Only the six genotype-2 adult females remain.
        p.F[1][0] = p.F[1][1] = 0.0;
        auto ind = p.ind();
        SessionRng rng = new_rng(8);
        ASSERT_TRUE(dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind).ok());
        for (int z = 0; z < 3; ++z) {
            EXPECT_EQ(ind[z], 0.0);
            EXPECT_EQ(ind[6 + z], 0.0);
        }
        // Index 5 is adult females of genotype 2.
        EXPECT_EQ(ind[5], 6.0);  // adults untouched
    }
}

TEST(DiscreteGeneration, DeterministicSurvivalByGrowthMode) {
    // Juvenile totals of 110 (above the capacity of 50) and of 0.44 (below
    // it, and below one individual).
    for (double scale : {1.0, 0.004}) {
        Pop start = start_pop();
        // At scale 1 the juveniles total 60 + 50 = 110; at scale 0.004 they total 0.44.
        const double F0[3] = {30, 20, 10}, M0[3] = {25, 15, 10};
        for (int z = 0; z < 3; ++z) start.F[0][z] = F0[z] * scale, start.M[0][z] = M0[z] * scale;
        // Modes 7 and -1 are unrecognised here and must behave as unregulated.
        for (int64_t mode : {0, 1, 2, 3, 4, 7, -1}) {
            SCOPED_TRACE(std::to_string(scale) + " mode " + std::to_string(mode));
            Model m = small_model();
            m.eco.growth_mode = {mode};
            auto ind = start.ind();
            SessionRng rng = new_rng(1);
            ASSERT_TRUE(dg::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind).ok());
            double N0 = 0;
            for (int z = 0; z < 3; ++z) N0 = N0 + (start.F[0][z] + start.M[0][z]);
            // The factor comes from the juvenile total before survival, summed in the same order
            // as ref_survival.
            const double g = ref_factor(m, N0);
            if (mode == 1 && scale == 1.0) {
                // The capacity binds: 50 / 110.
                EXPECT_EQ(g, 50.0 / 110.0);
            }
            EXPECT_EQ(ind, ref_survival(start, m, g).ind());
            // Juvenile females of genotype 0 survive in every mode, so the comparison is not all
            // zeros.
            EXPECT_GT(ind[0], 0.0);
        }
    }
}

TEST(DiscreteGeneration, Aging) {
    // Twelve counts for three genotypes. Age 1 of each sex takes age 0, and age 0 is cleared.
    std::vector<double> ind = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    dg::aging(3, ind);
    EXPECT_EQ(ind, (std::vector<double>{0, 0, 0, 1, 2, 3, 0, 0, 0, 7, 8, 9}));
    std::vector<double> none;
    // No genotypes and no counts is accepted.
    dg::aging(0, none);
    // Twelve counts do not match two genotypes, which would need 8. That mismatch is an internal
    // fault, thrown rather than returned.
    EXPECT_THROW(dg::aging(2, ind), InternalFault);
}

TEST(DiscreteGeneration, DeterministicTickComposesTheStages) {
    Model m = small_model();
    const HookProgram program;
    auto ind = start_pop().ind();
    // Scalar hook values are read from the ecology; slot 1 is eggs_per_female, as the journal
    // entry below shows.
    HookScalars scalars = read_hook_scalars(m.eco);
    scalars[1] = 6.0;  // a pending eggs_per_female, committed after "first"
    EcologyParams eco = m.eco;
    // The context wraps a copy of the ecology, so a committed change does not alter m.eco used by
    // the reference.
    EcoCtx ctx(m.bp, eco, m.gen, 0);
    SessionRng rng = new_rng(3);
    const SessionRng before = rng;
    // Tick 12, deme row 0, the context given and no free columns.
    auto st = dg::run_tick(rng, m.bp, program, ind, 12, 0, scalars, &ctx, nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(*st, 0);
    // The tick leaves the context at phase 5.
    EXPECT_EQ(ctx.phase, 5u);
    // Exactly one change is journalled: parameter 1 set to 6, at tick 12, in phase 0.
    ASSERT_EQ(ctx.journal.size(), 1u);
    EXPECT_EQ(ctx.journal[0].param_id, 1u);
    EXPECT_EQ(ctx.journal[0].new_value, 6.0);
    EXPECT_EQ(ctx.journal[0].tick, 12);
    EXPECT_EQ(ctx.journal[0].phase, 0u);
    EXPECT_EQ(rng, before);

    // The expected result is rebuilt with eggs_per_female 6: reproduction, survival with the
    // factor of the newborn total, then aging.
    Model by_hand = small_model();
    by_hand.eco.eggs_per_female = {6.0};
    const Pop born = ref_reproduction(start_pop(), by_hand);
    double N0 = 0;
    for (int z = 0; z < 3; ++z) N0 = N0 + (born.F[0][z] + born.M[0][z]);
    const Pop want = ref_aging(ref_survival(born, by_hand, ref_factor(by_hand, N0)));
    EXPECT_EQ(ind, want.ind());
    // After aging, the juvenile cells are empty.
    EXPECT_EQ(ind[0] + ind[6], 0.0);
}

TEST(DiscreteGeneration, HookFreeColumnsReadTheirRow) {
    // Deme 1 of a two-deme table without a context equals a context over the
    // one-deme copy of that deme.
    Model m = small_model();
    m.set_form(Form::Discrete);
    // Deme 0 uses mode 2, while the appended deme 1 uses mode 3, so reading the wrong row would
    // change the result.
    m.eco.growth_mode = {2};
    EcologyParams two = m.eco;
    two.carrying_capacity.push_back(80.0);
    two.eggs_per_female.push_back(7.0);
    two.sex_ratio.push_back(0.6);
    two.sperm_displacement_rate.push_back(0.0);
    two.low_density_growth_rate.push_back(3.0);
    two.growth_mode.push_back(3);
    two.external_expected_eggs.push_back(-1.0);
    // Each per-deme block is appended as a copy scaled by 0.9, giving deme 1 its own values in
    // every column.
    for (auto* col : {&two.survival_rates, &two.mating_rates, &two.reproduction_rates, &two.fertility,
                      &two.competition_weights}) {
        std::vector<double> copy = *col;
        for (double v : copy) col->push_back(v * 0.9);
    }
    two.equilibrium_declared.push_back(false);
    two.custom_slots.resize(2);
    two.n_demes = 2;

    const HookProgram program;
    // Free columns naming the two-deme table, the genetics and row 1 stand in for a context.
    const HookFreeColumns free{&two, &m.gen, 1};
    auto i1 = start_pop().ind();
    HookScalars sc1 = {};
    SessionRng r1 = new_rng(9);
    // This run is given no context, only the free columns.
    ASSERT_TRUE(dg::run_tick(r1, m.bp, program, i1, 0, 1, sc1, nullptr, &free).ok());

    // A one-deme copy of row 1, wrapped in a context, must give identical counts and stream state.
    EcologyParams one = two.single_deme(1);
    EcoCtx ctx(m.bp, one, m.gen, 0);
    auto i2 = start_pop().ind();
    HookScalars sc2 = read_hook_scalars(one);
    SessionRng r2 = new_rng(9);
    ASSERT_TRUE(dg::run_tick(r2, m.bp, program, i2, 0, 1, sc2, &ctx, nullptr).ok());
    EXPECT_EQ(i1, i2);
    EXPECT_EQ(r1, r2);
    // The tick must change something, or the equality above would hold trivially.
    EXPECT_NE(i1, start_pop().ind());

    // A tick given neither a context nor free columns is an internal fault.
    EXPECT_THROW((void)dg::run_tick(r1, m.bp, program, i1, 0, 0, sc1, nullptr, nullptr), InternalFault);
}

TEST(DiscreteGeneration, StochasticTicksAreReproducibleAndConsistent) {
    for (Form form : {Form::Discrete, Form::Continuous})
        for (bool fixed : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(form)) + (fixed ? " fixed" : ""));
            Model m = small_model();
            m.set_form(form);
            m.bp.fixed_egg_count = fixed;
            // Sex chromosomes on, so the mask and compatibility split is drawn stochastically.
            with_sex_chromosomes(m);
            const HookProgram program;
            auto run = [&](uint64_t seed) {
                auto ind = start_pop().ind();
                EcologyParams eco = m.eco;
                EcoCtx ctx(m.bp, eco, m.gen, 0);
                HookScalars sc = read_hook_scalars(eco);
                SessionRng rng = new_rng(seed);
                // Six ticks in a row, each reading the counts left by the previous one.
                for (int t = 0; t < 6; ++t) {
                    auto st = dg::run_tick(rng, m.bp, program, ind, t, 0, sc, &ctx, nullptr);
                    EXPECT_TRUE(st.ok() && *st == 0);
                    // Every tick ends with all juvenile cells empty.
                    for (int z = 0; z < 3; ++z) EXPECT_EQ(ind[z] + ind[6 + z], 0.0);
                    for (double c : ind) {
                        EXPECT_TRUE(std::isfinite(c) && c >= 0.0) << c;
                        if (form == Form::Discrete) {
                            // Integer form keeps every count whole.
                            EXPECT_EQ(c, std::round(c));
                        }
                    }
                }
                // The stream's words are appended, so the seed comparisons also cover where the
                // stream ended.
                for (uint64_t w : rng.words()) ind.push_back(static_cast<double>(w));
                return ind;
            };
            const auto a = run(42);
            EXPECT_EQ(a, run(42));
            // A different seed must give a different result.
            EXPECT_NE(a, run(43));
            // Indices 3 to 5 and 9 to 11 are adults, and some must survive six generations.
            EXPECT_GT(a[3] + a[4] + a[5] + a[9] + a[10] + a[11], 0.0);
        }
}

TEST(DiscreteGeneration, DiscreteDrawOrder) {
    // One genotype, integer mode: every draw of reproduction replayed by hand
    // on a second stream from the same seed. A reproduction rate within 1e-10
    // of 1 takes every pair without a draw, and so does an offspring row
    // summing that close to 1; a row summing to 0.6 draws the surviving eggs
    // with probability 0.6.
    struct Case {
        double rr, row;
    };
    for (Case c : {Case{0.7, 0.99999999995}, Case{0.99999999995, 0.6}}) {
        SCOPED_TRACE(c.rr);
        Model m = one_genotype(3.0);
        m.set_form(Form::Discrete);
        // Half of the adult females mate; the male weight is 1.
        m.eco.mating_rates = {0.0, 0.5, 0.0, 1.0};
        m.eco.reproduction_rates = {0.0, c.rr};
        m.eco.sex_ratio = {0.4};
        m.gen.zygote_viability_fitness = {0.9, 0.8};
        m.gen.offspring_tensor = {c.row};
        // Juveniles of 7 per sex, which reproduction replaces, and adults of 10 females and 5
        // males.
        std::vector<double> ind = {7.0, 10.0, 7.0, 5.0};
        SessionRng rng = new_rng(11);
        ASSERT_TRUE(dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind).ok());

        SessionRng h = new_rng(11);
        const double pairs = binomial(h, 10, 0.5);  // a one-genotype split draws nothing
        // A reproduction rate below 1 - 1e-10 thins the pairs with a binomial. Otherwise every
        // pair breeds without a draw.
        const double r = c.rr < 0.9999999999 ? binomial(h, round_count(pairs), c.rr) : pairs;
        // Eggs are drawn as Poisson with mean eggs_per_female × breeding pairs.
        double eggs = poisson(h, 3.0 * r);
        if (c.row < 0.9999999999) eggs = binomial(h, round_count(eggs), c.row);
        // Daughters are drawn with the deme sex ratio, and the sons are the remainder.
        const double daughters = binomial(h, round_count(eggs), 0.4);
        // Zygote viability thins daughters with 0.9 first, then sons with 0.8.
        const double d_alive = binomial(h, round_count(daughters), 0.9);
        const double s_alive = binomial(h, round_count(eggs - daughters), 0.8);
        // Juveniles are replaced and adults are unchanged.
        EXPECT_EQ(ind, (std::vector<double>{d_alive, 10.0, s_alive, 5.0}));
        EXPECT_GT(d_alive * s_alive, 0.0);
        // The kernel consumed exactly these draws in this order.
        EXPECT_EQ(rng, h);
    }

    // Survival, growth mode 0: the juvenile cells are rounded, their split
    // redrawn with the total kept, then each class is thinned, females first.
    Model m = one_genotype(3.0);
    m.set_form(Form::Discrete);
    m.eco.survival_rates = {0.6, 1.0, 0.5, 1.0};
    std::vector<double> ind = {0.4, 10.0, 9.6, 5.0};  // rounded: 0 and 10
    SessionRng rng = new_rng(12);
    ASSERT_TRUE(dg::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind).ok());
    SessionRng h = new_rng(12);
    double split[2];
    // Proportions of the rounded cells: 0 of 10 female and 10 of 10 male.
    const double probs[2] = {0.0, 1.0};
    // The sex split is redrawn as a multinomial of size 10 over those proportions.
    multinomial(h, 10, probs, split);
    // Females are thinned with survival 0.6 first, then males with 0.5; viability is 1.
    const double young_f = binomial(h, round_count(split[0]), 0.6);
    const double young_m = binomial(h, round_count(split[1]), 0.5);
    EXPECT_EQ(ind, (std::vector<double>{young_f, 10.0, young_m, 5.0}));
    EXPECT_EQ(rng, h);
}

TEST(DiscreteGeneration, IntegerSurvivalRedrawsTheSplitButKeepsTheTotal) {
    Model m = small_model();
    m.set_form(Form::Discrete);
    m.eco.growth_mode = {0};
    // All rates and fitnesses are 1 with no regulation. Survival then only redraws the split, so
    // the juvenile total must stay 110.
    m.eco.survival_rates = {1.0, 1.0, 1.0, 1.0};
    m.gen.viability_fitness.assign(12, 1.0);
    const std::vector<double> start = {30, 20, 10, 5, 5, 5, 25, 15, 10, 5, 5, 5};
    bool redrawn = false;
    for (uint64_t seed = 0; seed < 5; ++seed) {
        auto ind = start;
        SessionRng rng = new_rng(seed);
        ASSERT_TRUE(dg::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind).ok());
        double total = 0;
        for (int z = 0; z < 3; ++z) total += ind[z] + ind[6 + z];
        EXPECT_EQ(total, 110.0);
        // Adults at indices 3 to 5 are untouched.
        for (int z = 3; z < 6; ++z) EXPECT_EQ(ind[z], 5.0);
        redrawn = redrawn || ind != start;
    }
    // Over five seeds, at least one redrawn split must differ from the start.
    EXPECT_TRUE(redrawn);
}

TEST(DiscreteGeneration, FixedEggCount) {
    // A mean of 2.5 eggs lays 3 in integer form and 2.5 in continuous form.
    for (Form form : {Form::Discrete, Form::Continuous}) {
        Model m = one_genotype(2.5);
        m.set_form(form);
        m.bp.fixed_egg_count = true;
        // With sex ratio 1 every egg is a daughter, so ind[0] is the whole egg count.
        m.eco.sex_ratio = {1.0};
        std::vector<double> ind = {0.0, 1.0, 0.0, 1.0};
        SessionRng rng = new_rng(0);
        ASSERT_TRUE(dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind).ok());
        // The fixed count is whole in integer form and exact in continuous form.
        EXPECT_EQ(ind[0], form == Form::Discrete ? 3.0 : 2.5);
    }
}

TEST(DiscreteGeneration, OverflowingEggMeansFailTheStage) {
    // Finite fecundities whose product overflows: an error, not a sampler
    // fault, and the counts are untouched.
    for (Form form : {Form::Discrete, Form::Continuous}) {
        for (bool fixed : {false, true}) {
            Model m = one_genotype(1000.0);
            m.set_form(form);
            m.bp.fixed_egg_count = fixed;
            // Each factor is finite, but 1e300 × 1e300 overflows the egg mean.
            m.gen.fecundity_fitness = {1e300, 1e300};
            std::vector<double> ind = {0.0, 4.0, 0.0, 3.0};
            const std::vector<double> before = ind;
            SessionRng rng = new_rng(0);
            Status st = dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message,
                      "stochastic reproduction: the egg count of female genotype 0, male genotype 0 is not "
                      "finite (inf)");
            // The failed stage leaves every count as it was.
            EXPECT_EQ(ind, before);
        }
    }
}

TEST(DiscreteGeneration, OutOfRangeInputsFailCleanly) {
    enum Stage { Repro, Surv, Tick, Wf };
    struct Case {
        const char* what;
        Stage stage;
        // An edit may change the deme row as well as the model.
        void (*edit)(Model&, uint64_t& row);
        // An empty error marks a case that must succeed.
        std::string error;  // empty: accepted
    };
    // Each case names the stage it runs and the exact refusal message. The accepted cases show
    // that unregulated and capacity modes do not check new_adult_age.
    const std::vector<Case> cases = {
        {"three ages", Tick, [](Model& m, uint64_t&) { m.bp.n_ages = 3; },
         "discrete blueprint must have n_ages == 2, got 3"},
        {"three ages, wf", Wf, [](Model& m, uint64_t&) { m.bp.n_ages = 3; },
         "discrete blueprint must have n_ages == 2, got 3"},
        {"negative n_ztypes", Repro, [](Model& m, uint64_t&) { m.bp.n_ztypes = -3; },
         "n_ztypes must be nonnegative, got -3"},
        {"n_ztypes larger than the counts", Surv, [](Model& m, uint64_t&) { m.bp.n_ztypes = 4; },
         "state array holds 12 counts, expected 16"},
        {"huge n_ztypes, wf", Wf, [](Model& m, uint64_t&) { m.bp.n_ztypes = int64_t{1} << 62; },
         "state array holds 12 counts, expected 18446744073709551615"},
        {"new_adult_age past n_ages", Surv,
         [](Model& m, uint64_t&) { m.bp.new_adult_age = 3, m.eco.growth_mode = {2}; },
         "new_adult_age must be between 0 and n_ages (2), got 3"},
        {"negative new_adult_age, wf", Wf,
         [](Model& m, uint64_t&) { m.bp.new_adult_age = -1, m.eco.growth_mode = {4}; },
         "new_adult_age must be between 0 and n_ages (2), got -1"},
        {"unregulated mode ignores new_adult_age", Surv,
         [](Model& m, uint64_t&) { m.bp.new_adult_age = 3, m.eco.growth_mode = {7}; }, ""},
        {"capacity mode ignores new_adult_age, wf", Wf,
         [](Model& m, uint64_t&) { m.bp.new_adult_age = 3; }, ""},
        {"short mating rates", Repro, [](Model& m, uint64_t&) { m.eco.mating_rates.pop_back(); },
         "ecology column mating_rates has no block of 4 entries for deme row 0"},
        {"deme row past the table", Surv, [](Model&, uint64_t& row) { row = 1; },
         "ecology column survival_rates has no block of 4 entries for deme row 1"},
        {"short offspring tensor", Repro, [](Model& m, uint64_t&) { m.gen.offspring_tensor.mutate().pop_back(); },
         "genetics tensor offspring_tensor holds 26 values, expected 27"},
        {"short offspring tensor, wf", Wf, [](Model& m, uint64_t&) { m.gen.offspring_tensor.mutate().pop_back(); },
         "genetics tensor offspring_tensor holds 26 values, expected 27"},
        {"short viability, wf", Wf, [](Model& m, uint64_t&) { m.gen.viability_fitness.resize(9); },
         "genetics tensor viability_fitness holds 9 values, expected 12"},
        {"short sex masks", Repro,
         [](Model& m, uint64_t&) { with_sex_chromosomes(m), m.bp.male_only_by_sex_chrom.pop_back(); },
         "sex-chromosome masks must hold 3 entries"},
        {"short sex masks, wf", Wf,
         [](Model& m, uint64_t&) { with_sex_chromosomes(m), m.bp.female_only_by_sex_chrom = {}; },
         "sex-chromosome masks must hold 3 entries"},
        {"infinite fecundity in a stochastic reproduction", Repro,
         [](Model& m, uint64_t&) { m.set_form(Form::Continuous), m.gen.fecundity_fitness[4] = kInf; },
         "stochastic reproduction: fecundity_fitness of sex 1, genotype 1 is not finite (inf)"},
        {"infinite survival in a stochastic run", Surv,
         [](Model& m, uint64_t&) { m.set_form(Form::Discrete), m.eco.survival_rates[2] = kInf; },
         "stochastic survival: survival_rates of sex 1, age 0 is not finite (inf)"},
        {"non-finite regulation in a stochastic run", Surv,
         [](Model& m, uint64_t&) {
             // An external egg count this small makes the expected survival infinite.
             m.set_form(Form::Continuous), m.eco.growth_mode = {2}, m.eco.external_expected_eggs = {1e-308};
         },
         "stochastic survival: the density-regulation factor is not finite (inf)"},
        // The deterministic stages fail before writing a count that is not
        // finite, and never let a NaN empty the newborns instead.
        {"NaN male mating rate", Repro, [](Model& m, uint64_t&) { m.eco.mating_rates[3] = kNaN; },
         "deterministic reproduction: mating_rates of sex 1, age 1 is not finite (NaN)"},
        {"overflowing male pool", Repro, [](Model& m, uint64_t&) { m.eco.mating_rates[3] = 1e308; },
         "deterministic reproduction: the mating weight of the adult males is not finite (inf)"},
        {"NaN sexual selection", Repro, [](Model& m, uint64_t&) { m.gen.sexual_selection_fitness[4] = kNaN; },
         "deterministic reproduction: sexual_selection_fitness of female genotype 1, male genotype 1 is not "
         "finite (NaN)"},
        {"overflowing selection row", Repro,
         [](Model& m, uint64_t&) { m.gen.sexual_selection_fitness[3] = 1e308; },
         "deterministic reproduction: the mating weight of the males for female genotype 1 is not finite (inf)"},
        {"NaN female fecundity", Repro, [](Model& m, uint64_t&) { m.gen.fecundity_fitness[1] = kNaN; },
         "deterministic reproduction: fecundity_fitness of sex 0, genotype 1 is not finite (NaN)"},
        {"NaN offspring entry", Repro,
         [](Model& m, uint64_t&) { m.gen.offspring_tensor.mutate()[(2 * 3 + 0) * 3 + 1] = kNaN; },
         "deterministic reproduction: offspring_tensor of female genotype 2, male genotype 0, offspring genotype 1 "
         "is not finite (NaN)"},
        {"NaN zygote viability", Repro, [](Model& m, uint64_t&) { m.gen.zygote_viability_fitness[4] = kNaN; },
         "deterministic reproduction: zygote_viability_fitness of sex 1, genotype 1 is not finite (NaN)"},
        {"overflowing newborns", Repro,
         [](Model& m, uint64_t&) { m.eco.eggs_per_female = {1e300}, m.gen.zygote_viability_fitness[0] = 1e10; },
         "deterministic reproduction: the count of sex 0, age 0, genotype 0 is not finite (inf)"},
        {"NaN female juvenile survival", Surv, [](Model& m, uint64_t&) { m.eco.survival_rates[0] = kNaN; },
         "deterministic survival: survival_rates of sex 0, age 0 is not finite (NaN)"},
        {"NaN male viability", Surv, [](Model& m, uint64_t&) { m.gen.viability_fitness[8] = kNaN; },
         "deterministic survival: viability_fitness of sex 1, age 0, genotype 2 is not finite (NaN)"},
        {"overflowing survivors", Surv, [](Model& m, uint64_t&) { m.eco.survival_rates[2] = 1e308; },
         "deterministic survival: the count of sex 1, age 0, genotype 2 is not finite (inf)"},
        {"infinite regulation factor", Surv,
         [](Model& m, uint64_t&) { m.eco.growth_mode = {2}, m.eco.external_expected_eggs = {1e-308}; },
         "deterministic survival: the density-regulation factor is not finite (inf)"},
        // Regulation leaves no room for a NaN expected strength: every juvenile would die of it.
        {"NaN expected competition strength", Surv,
         [](Model& m, uint64_t&) { m.eco.growth_mode = {3}, m.eco.competition_weights[0] = kNaN; },
         "deterministic survival: competition_weights of age 0 is not finite (NaN)"},
        {"NaN expected competition strength, wf", Wf,
         [](Model& m, uint64_t&) { m.eco.growth_mode = {2}, m.eco.competition_weights[0] = kNaN; },
         "wright-fisher generation: competition_weights of age 0 is not finite (NaN)"},
    };
    // Every case starts from a fresh model, row 0 and the same counts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model m = small_model();
        uint64_t row = 0;
        c.edit(m, row);
        // The same counts as start_pop().ind(), written out.
        const std::vector<double> start = {1, 2, 3, 20, 12, 6, 0.5, 0, 4, 15, 9, 4};
        auto ind = start;
        SessionRng rng = new_rng(1);
        Status st;
        if (c.stage == Repro) {
            st = dg::reproduction(rng, m.bp, m.eco, m.gen, row, ind);
        } else if (c.stage == Surv) {
            st = dg::survival(rng, m.bp, m.eco, m.gen.viability_fitness, row, ind);
        } else {
            const HookProgram program;
            HookScalars sc = read_hook_scalars(m.eco);
            EcoCtx ctx(m.bp, m.eco, m.gen, 0);
            // Tick and Wf both go through a context over the model's own ecology.
            auto r = c.stage == Tick ? dg::run_tick(rng, m.bp, program, ind, 0, 0, sc, &ctx, nullptr)
                                     : dg::wright_fisher_tick(rng, m.bp, program, ind, 0, sc, &ctx);
            // Only a failed result is copied into the status; a success leaves it default.
            if (!r.ok()) st = r.error();
        }
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().message;
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        // A refused stage writes no count and draws nothing.
        EXPECT_EQ(ind, start);
        EXPECT_EQ(rng, new_rng(1));
    }
}

TEST(DiscreteGeneration, DeterministicStagesRefuseCountsThatAreNotFinite) {
    // Counts a hook might leave: the stage names the count and writes nothing.
    struct Case {
        bool survival;
        // Pairs of (index, value) placed into the starting counts before the stage runs.
        std::vector<std::pair<size_t, double>> counts;  // (index, value) written into the start
        const char* error;
    };
    // The largest finite double. Two of them add to infinity.
    const double big = std::numeric_limits<double>::max();
    // Non-finite adult counts fail reproduction; non-finite juveniles, or an overflowing juvenile
    // total, fail survival.
    const std::vector<Case> cases = {
        {false, {{4, kInf}}, "deterministic reproduction: the count of sex 0, age 1, genotype 1 is not finite (inf)"},
        {false, {{11, kNaN}}, "deterministic reproduction: the count of sex 1, age 1, genotype 2 is not finite (NaN)"},
        {true, {{1, kNaN}}, "deterministic survival: the count of sex 0, age 0, genotype 1 is not finite (NaN)"},
        // Finite juveniles whose total overflows.
        {true, {{0, big}, {6, big}}, "deterministic survival: the juvenile total is not finite (inf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Model m = small_model();
        std::vector<double> ind = start_pop().ind();
        // Writes the bad counts into the flat layout. For example, 4 is adult females of genotype
        // 1.
        for (const auto& [i, v] : c.counts) ind[i] = v;
        const std::vector<double> start = ind;
        SessionRng rng = new_rng(1);
        const Status st = c.survival ? dg::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind)
                                     : dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        // Compared by bits, because NaN != NaN would fail EXPECT_EQ even when the count is
        // untouched.
        for (size_t i = 0; i < ind.size(); ++i)
            EXPECT_TRUE(std::memcmp(&ind[i], &start[i], sizeof(double)) == 0) << i;
    }
}

TEST(WrightFisher, ExpectationsMatchTheFormulas) {
    // Mode 3, and modes 1 and 2 of a deterministic blueprint, store the
    // expectations themselves without touching the stream.
    struct Case {
        const char* what;
        int64_t speed_mode;
        bool stochastic;
        int64_t growth;
        double capacity;
        bool sex_chrom;
    };
    // The cases cover a binding and a slack capacity, modes 0, 2 and 3, and out-of-range growth
    // modes 9 and -2, which the reference treats as unregulated.
    const std::vector<Case> cases = {
        {"mode 3, capacity binds", 3, true, 1, 50.0, false},
        {"mode 3, capacity above the total", 3, false, 1, 5000.0, false},
        {"mode 1 deterministic, no regulation", 1, false, 0, 50.0, false},
        {"mode 2 deterministic, logistic", 2, false, 2, 50.0, true},
        {"mode 3, Beverton-Holt", 3, false, 3, 50.0, true},
        {"mode 3, reserved growth mode", 3, false, 9, 50.0, false},
        {"mode 3, negative growth mode", 3, false, -2, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model m = small_model();
        m.bp.extreme_speed_mode = c.speed_mode;
        m.bp.stochastic = c.stochastic;
        m.eco.growth_mode = {c.growth};
        m.eco.carrying_capacity = {c.capacity};
        if (c.sex_chrom) with_sex_chromosomes(m);
        const HookProgram program;
        EcologyParams eco = m.eco;
        EcoCtx ctx(m.bp, eco, m.gen, 0);
        // The phase is set to 0 here so the check below shows the tick leaves it at 0.
        ctx.phase = 0;
        HookScalars sc = read_hook_scalars(eco);
        auto ind = start_pop().ind();
        SessionRng rng = new_rng(5);
        // Tick 21, which the context must record.
        auto st = dg::wright_fisher_tick(rng, m.bp, program, ind, 21, sc, &ctx);
        ASSERT_TRUE(st.ok()) << st.error().message;
        EXPECT_EQ(*st, 0);
        const Expect x = ref_wf(start_pop(), m, m.gen);
        EXPECT_EQ(ind, adults_of(x.fz, x.mz).ind());
        // These paths draw nothing.
        EXPECT_EQ(rng, new_rng(5));
        EXPECT_EQ(ctx.tick, 21);
        EXPECT_EQ(ctx.phase, 0u);
        // With a binding capacity, regulation must change the result, or the comparison could not
        // tell the two apart.
        if (c.growth == 1 && c.capacity == 50.0) {
            // Regulated to the capacity before juvenile survival.
            Model unregulated = m;
            unregulated.eco.growth_mode = {0};
            const Expect u = ref_wf(start_pop(), unregulated, m.gen);
            EXPECT_NE(u.fz[0], x.fz[0]);
        }
        if (c.sex_chrom) {
            // Index 9 is adult males of genotype 0, which the female-only mask excludes.
            EXPECT_EQ(ind[9], 0.0);  // female-only wins
        }
    }
}

TEST(WrightFisher, SexRatioOneMakesNoMales) {
    Model m = small_model();
    // A sex ratio of 1 sends every zygote to the female side.
    m.eco.sex_ratio = {1.0};
    EcologyParams eco = m.eco;
    EcoCtx ctx(m.bp, eco, m.gen, 0);
    HookScalars sc = read_hook_scalars(eco);
    auto ind = start_pop().ind();
    SessionRng rng = new_rng(5);
    const HookProgram program;
    ASSERT_TRUE(dg::wright_fisher_tick(rng, m.bp, program, ind, 0, sc, &ctx).ok());
    for (int z = 0; z < 3; ++z) {
        // Females of every genotype appear, and no male does.
        EXPECT_GT(ind[3 + z], 0.0);
        EXPECT_EQ(ind[9 + z], 0.0);
    }
}

TEST(WrightFisher, GeneticsInstalledByACallbackAreUsed) {
    Model m = small_model();
    EcologyParams eco = m.eco;
    EcoCtx ctx(m.bp, eco, m.gen, 0);
    GeneticsTensors other = m.gen;
    other.fecundity_fitness = {0.5, 1.5, 1.0, 2.0, 1.0, 0.25};
    // Genetics installed in the context replace the model's tensors for this generation.
    ctx.genetics_copy = other;
    HookScalars sc = read_hook_scalars(eco);
    auto ind = start_pop().ind();
    SessionRng rng = new_rng(5);
    const HookProgram program;
    ASSERT_TRUE(dg::wright_fisher_tick(rng, m.bp, program, ind, 0, sc, &ctx).ok());
    // The reference uses the installed fecundities, so a match shows they were read.
    const Expect x = ref_wf(start_pop(), m, other);
    EXPECT_EQ(ind, adults_of(x.fz, x.mz).ind());
}

TEST(WrightFisher, StochasticModesDrawInOrder) {
    Model m = small_model();
    m.bp.stochastic = true;
    // The expectations come from the deterministic reference. Both stochastic modes draw around
    // them.
    const Expect x = ref_wf(start_pop(), m, m.gen);
    const HookProgram program;
    for (int64_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        m.bp.extreme_speed_mode = mode;
        // Runs one generation from a seed and optionally hands back the stream it ended with.
        auto run = [&](uint64_t seed, SessionRng* out) {
            EcologyParams eco = m.eco;
            EcoCtx ctx(m.bp, eco, m.gen, 0);
            HookScalars sc = read_hook_scalars(eco);
            auto ind = start_pop().ind();
            SessionRng rng = new_rng(seed);
            EXPECT_TRUE(dg::wright_fisher_tick(rng, m.bp, program, ind, 0, sc, &ctx).ok());
            if (out) *out = rng;
            return ind;
        };
        SessionRng after = new_rng(0);
        const auto got = run(17, &after);
        EXPECT_EQ(got, run(17, nullptr));
        EXPECT_NE(got, run(18, nullptr));

        SessionRng h = new_rng(17);
        double nf[3], nm[3];
        // Mode 2 draws an independent Poisson per class, the female then the male of each genotype
        // in turn.
        if (mode == 2) {
            for (int z = 0; z < 3; ++z) {
                nf[z] = poisson(h, x.fz[z]);
                nm[z] = poisson(h, x.mz[z]);
            }
        } else {
            // Mode 1 first sums the six expected classes, females then males.
            double T = 0;
            for (double v : x.fz) T = T + v;
            for (double v : x.mz) T = T + v;
            double probs[6], out[6];
            for (int z = 0; z < 3; ++z) probs[z] = x.fz[z] / T, probs[3 + z] = x.mz[z] / T;
            // The multinomial size is the rounded expected total, spread over the six classes by
            // their shares.
            multinomial(h, round_count(T), probs, out);
            for (int z = 0; z < 3; ++z) nf[z] = out[z], nm[z] = out[3 + z];
            double total = 0;
            for (double v : got) total += v;
            // The drawn adults add up to exactly that rounded total.
            EXPECT_EQ(total, std::round(T));
        }
        EXPECT_EQ(got, adults_of(nf, nm).ind());
        EXPECT_EQ(after, h);
    }
}

TEST(WrightFisher, MultinomialSizeIsTheRoundedTotal) {
    struct Case {
        double E;  // expected total
        double total;
    };
    // An expected total of 0.4 rounds to 0, and 2.5 rounds to 3, since std::round rounds halves
    // away from zero.
    for (Case c : {Case{0.4, 0.0}, Case{2.5, 3.0}}) {
        SCOPED_TRACE(c.E);
        Model m = one_genotype(c.E);
        m.bp.stochastic = true;
        m.bp.extreme_speed_mode = 1;
        EcologyParams eco = m.eco;
        EcoCtx ctx(m.bp, eco, m.gen, 0);
        HookScalars sc = read_hook_scalars(eco);
        // The old juveniles and adults are replaced by the drawn generation.
        std::vector<double> ind = {4.0, 1.0, 2.0, 1.0};
        SessionRng rng = new_rng(2);
        const HookProgram program;
        ASSERT_TRUE(dg::wright_fisher_tick(rng, m.bp, program, ind, 0, sc, &ctx).ok());
        // Juvenile cells end empty.
        EXPECT_EQ(ind[0], 0.0);
        EXPECT_EQ(ind[2], 0.0);
        EXPECT_EQ(ind[1] + ind[3], c.total);
        EXPECT_EQ(rng == new_rng(2), c.total == 0.0);  // nothing drawn for n = 0
    }
}

TEST(WrightFisher, NoMatingMakesAnEmptyGenerationInEveryMode) {
    for (int64_t mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        Model m = small_model();
        m.bp.stochastic = true;
        m.bp.extreme_speed_mode = mode;
        // The male weight is 0, so no female finds a partner.
        m.eco.mating_rates = {0.0, 0.8, 0.0, 0.0};
        EcologyParams eco = m.eco;
        EcoCtx ctx(m.bp, eco, m.gen, 0);
        HookScalars sc = read_hook_scalars(eco);
        auto ind = start_pop().ind();
        SessionRng rng = new_rng(2);
        const HookProgram program;
        ASSERT_TRUE(dg::wright_fisher_tick(rng, m.bp, program, ind, 0, sc, &ctx).ok());
        // Every cell ends at 0, including the adults who did not breed, in all three modes.
        EXPECT_EQ(ind, std::vector<double>(12, 0.0));
    }
}

TEST(WrightFisher, RefusedGenerationsLeaveTheAdults) {
    // An unknown speed mode fails after "first" and its commit; a refused
    // commit fails before; a non-finite expectation fails before anything is
    // written back, whatever the mode.
    struct Case {
        const char* what;
        void (*edit)(Model&, HookScalars&);
        std::string error;
        bool committed;
    };
    // The committed flag records whether the pending eggs_per_female reached the ecology and the
    // journal before the failure.
    const std::vector<Case> cases = {
        {"speed mode 0", [](Model& m, HookScalars&) { m.bp.extreme_speed_mode = 0; },
         "unrecognised extreme_speed_mode=0", true},
        {"speed mode 4", [](Model& m, HookScalars&) { m.bp.extreme_speed_mode = 4; },
         "unrecognised extreme_speed_mode=4", true},
        {"speed mode -1", [](Model& m, HookScalars&) { m.bp.extreme_speed_mode = -1; },
         "unrecognised extreme_speed_mode=-1", true},
        {"scalar out of bounds", [](Model&, HookScalars& sc) { sc[2] = 1.5; },
         "set_param value out of bounds: 'sex_ratio' requires a value in [0, 1], got 1.5 (tick 9)",
         false},
        {"overflowing expectation, mode 3",
         [](Model& m, HookScalars&) { m.gen.offspring_tensor.mutate()[4] = 1e308, m.eco.growth_mode = {0}; },
         "wright-fisher generation: the expected zygote count of female genotype 0, male genotype 1, zygote "
         "genotype 1 is not finite (inf)",
         true},
        {"overflowing survivors, mode 3",
         [](Model& m, HookScalars&) { m.gen.viability_fitness[1] = 1e308, m.eco.growth_mode = {0}; },
         "wright-fisher generation: expected female count of genotype 1 is not finite (inf)", true},
        {"NaN expectation, mode 2",
         [](Model& m, HookScalars&) {
             // Mode 2 draws, but a NaN male viability must fail before any draw.
             m.bp.stochastic = true, m.bp.extreme_speed_mode = 2, m.gen.viability_fitness[8] = kNaN;
         },
         "wright-fisher generation: viability_fitness of sex 1, age 0, genotype 2 is not finite (NaN)", true},
        {"overflowing total, mode 1",
         [](Model& m, HookScalars&) {
             // Every class near 1e308: each finite, their total not.
             m.bp.stochastic = true, m.bp.extreme_speed_mode = 1, m.eco.growth_mode = {0};
             // Expectations with the unscaled viabilities, used to scale each class up to about
             // 1e308.
             const Expect x = ref_wf(start_pop(), m, m.gen);
             for (int z = 0; z < 3; ++z) {
                 // Each class alone stays finite, but six of them sum past the largest double.
                 m.gen.viability_fitness[z] *= 1e308 / x.fz[z];
                 m.gen.viability_fitness[6 + z] *= 1e308 / x.mz[z];
             }
         },
         "wright-fisher generation: expected total is not finite (inf)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model m = small_model();
        HookScalars sc = read_hook_scalars(m.eco);
        // Sets the pending value to 6, distinct from the model's 5.7, so a commit is visible.
        sc[1] = 6.0;  // pending eggs_per_female
        c.edit(m, sc);
        EcologyParams eco = m.eco;
        EcoCtx ctx(m.bp, eco, m.gen, 0);
        auto ind = start_pop().ind();
        SessionRng rng = new_rng(2);
        const HookProgram program;
        auto st = dg::wright_fisher_tick(rng, m.bp, program, ind, 9, sc, &ctx);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_EQ(ind, start_pop().ind());
        EXPECT_EQ(rng, new_rng(2));
        // The context's ecology copy shows whether the commit happened.
        EXPECT_EQ(eco.eggs_per_female[0], c.committed ? 6.0 : 5.7);
        EXPECT_EQ(ctx.journal.size(), c.committed ? 1u : 0u);
    }

    Model m = small_model();
    HookScalars sc = read_hook_scalars(m.eco);
    auto ind = start_pop().ind();
    SessionRng rng = new_rng(2);
    const HookProgram program;
    // The Wright-Fisher tick without a context is an internal fault.
    EXPECT_THROW((void)dg::wright_fisher_tick(rng, m.bp, program, ind, 0, sc, nullptr), InternalFault);
}

namespace {

// One stage of the discrete model on deme row 0.
enum class Stage { Reproduction, Survival, Generation };

// Dispatches one stage on deme row 0 with the model's own tensors.
Status run_stage(Stage stage, Model& m, std::vector<double>& ind, SessionRng& rng) {
    switch (stage) {
        case Stage::Reproduction: return dg::reproduction(rng, m.bp, m.eco, m.gen, 0, ind);
        case Stage::Survival: return dg::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind);
        case Stage::Generation: return dg::wright_fisher_generation(rng, m.bp, m.eco, m.gen, 0, ind);
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

// Bitwise comparison: NaN counts match themselves, and -0 differs from +0.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Reduces a status to "ok" or its message, so two runs can be compared as strings.
std::string outcome(const Status& st) { return st.ok() ? "ok" : st.error().message; }

}  // namespace

TEST(DiscreteGeneration, RunningOutOfMemoryAnywhereLeavesTheStageUndone) {
    // Each allocation of a stage made to fail in turn, on a thread's first
    // call (its scratch is made then) and on a thread that ran the stage
    // before: the counts and the stream are as they were, and the same call
    // then gives what it gives without a failure (nothing half made is left
    // behind, as derived offspring rows).
    struct Case {
        const char* what;
        Stage stage;
        Form form;
        int64_t mode;  // extreme_speed_mode of the generation
        void (*edit)(Model&, std::vector<double>&);
        bool fails;
    };
    // Leaves the model and counts as made, giving a stage that succeeds.
    auto keep = [](Model&, std::vector<double>&) {};
    // Eggs overflow: the deterministic newborns, the drawn egg count.
    auto huge_eggs = [](Model& m, std::vector<double>&) {
        m.gen.fecundity_fitness[0] = m.gen.fecundity_fitness[3] = 1e300;
    };
    // The male juvenile survival rate makes the deterministic survivors overflow.
    auto huge_survival = [](Model& m, std::vector<double>&) { m.eco.survival_rates[2] = 1e308; };
    // No regulation, and six juvenile cells of 4e18 each; the case expects integer survival to
    // fail on them.
    auto huge_juveniles = [](Model& m, std::vector<double>& ind) {
        m.eco.growth_mode = {0};
        for (size_t i : {0, 1, 2, 6, 7, 8}) ind[i] = 4e18;
    };
    // Each 1.7e308 is finite, but six of them overflow the juvenile total.
    auto overflowing_juvenile_total = [](Model& m, std::vector<double>& ind) {
        m.eco.growth_mode = {0};
        for (size_t i : {0, 1, 2, 6, 7, 8}) ind[i] = 1.7e308;
    };
    // One female viability of 1e308 overflows the expected survivors of the generation.
    auto overflowing_survivors = [](Model& m, std::vector<double>&) {
        m.gen.viability_fitness[1] = 1e308, m.eco.growth_mode = {0};
    };
    // Each stage and form appears once succeeding and once failing, so an injected failure is
    // checked on both outcomes.
    const std::vector<Case> cases = {
        {"reproduction, expected", Stage::Reproduction, Form::Deterministic, 3, keep, false},
        {"reproduction, integer", Stage::Reproduction, Form::Discrete, 3, keep, false},
        {"reproduction, continuous", Stage::Reproduction, Form::Continuous, 3, keep, false},
        {"reproduction, expected, failing", Stage::Reproduction, Form::Deterministic, 3, huge_eggs, true},
        {"reproduction, integer, failing", Stage::Reproduction, Form::Discrete, 3, huge_eggs, true},
        {"reproduction, continuous, failing", Stage::Reproduction, Form::Continuous, 3, huge_eggs, true},
        {"survival, expected", Stage::Survival, Form::Deterministic, 3, keep, false},
        {"survival, integer", Stage::Survival, Form::Discrete, 3, keep, false},
        {"survival, continuous", Stage::Survival, Form::Continuous, 3, keep, false},
        {"survival, expected, failing", Stage::Survival, Form::Deterministic, 3, huge_survival, true},
        {"survival, integer, failing", Stage::Survival, Form::Discrete, 3, huge_juveniles, true},
        {"survival, continuous, failing", Stage::Survival, Form::Continuous, 3, overflowing_juvenile_total, true},
        {"generation, mode 1", Stage::Generation, Form::Discrete, 1, keep, false},
        {"generation, mode 2", Stage::Generation, Form::Discrete, 2, keep, false},
        {"generation, mode 3", Stage::Generation, Form::Deterministic, 3, keep, false},
        {"generation, mode 1, failing", Stage::Generation, Form::Discrete, 1, overflowing_survivors, true},
        {"generation, mode 2, failing", Stage::Generation, Form::Discrete, 2, overflowing_survivors, true},
        {"generation, mode 3, failing", Stage::Generation, Form::Deterministic, 3, overflowing_survivors, true},
    };
    // Each case is first run without failures to fix the wanted outcome, counts and stream.
    for (const Case& c : cases) {
        // A model made anew each time, so that its offspring rows are derived again.
        auto make = [&](std::vector<double>& ind) {
            Model m = small_model();
            m.set_form(c.form);
            m.bp.extreme_speed_mode = c.mode;
            ind = start_pop().ind();
            c.edit(m, ind);
            return m;
        };
        std::vector<double> start;
        (void)make(start);
        std::vector<double> want_ind;
        Model base = make(want_ind);
        SessionRng want_rng = new_rng(4);
        const std::string want = outcome(run_stage(c.stage, base, want_ind, want_rng));
        // The case's fails flag must agree with what the stage actually returns.
        ASSERT_EQ(want != "ok", c.fails) << c.what << ": " << want;

        // A warm thread first runs the stage once, so its later call reuses scratch already made.
        for (bool warm : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (warm ? ", warm thread" : ", fresh thread"));
            // Allocation k is made to fail, raising k until a run completes with no injected
            // failure. 5000 bounds the search.
            for (long k = 0;; ++k) {
                ASSERT_LT(k, 5000);
                std::vector<double> ind;
                Model m = make(ind);
                SessionRng rng = new_rng(4);
                bool failed = false;
                std::string got, again;
                std::vector<double> ind_after_failure;
                SessionRng rng_after_failure = rng;
                // A new thread for each k, so a fresh thread starts with no scratch of its own.
                std::thread([&] {
                    if (warm) {
                        std::vector<double> other;
                        Model first = make(other);
                        SessionRng r = new_rng(4);
                        (void)run_stage(c.stage, first, other, r);
                    }
                    // Returns whether allocation k was reached and made to fail while the stage
                    // ran.
                    failed = test_alloc::runs_out_of_memory(
                        k, [&] { got = outcome(run_stage(c.stage, m, ind, rng)); });
                    if (!failed) return;
                    // State is captured right after the failure, then the same call is repeated on
                    // the same counts and stream.
                    ind_after_failure = ind;
                    rng_after_failure = rng;
                    again = outcome(run_stage(c.stage, m, ind, rng));
                }).join();
                if (failed) {
                    // The failure left the counts bit for bit as they started and the stream
                    // unadvanced. The retry gives the unfailed outcome.
                    EXPECT_TRUE(same_bits(ind_after_failure, start)) << "allocation " << k;
                    EXPECT_EQ(rng_after_failure, new_rng(4)) << "allocation " << k;
                    EXPECT_EQ(again, want) << "allocation " << k;
                } else {
                    EXPECT_EQ(got, want) << "allocation " << k;
                }
                // Whether or not a failure happened, the final counts and stream equal the run
                // that never failed.
                EXPECT_TRUE(same_bits(ind, want_ind)) << "allocation " << k;
                EXPECT_EQ(rng, want_rng) << "allocation " << k;
                if (!failed) {
                    if (!warm) {
                        // A fresh thread succeeding only at k > 0 shows that its first call
                        // allocated at least once.
                        EXPECT_GT(k, 0) << "a thread's first call allocates";
                    }
                    break;
                }
            }
        }
    }
}
