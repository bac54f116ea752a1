/*
 * Checks the age-structured kernels (reproduction, survival, aging) and the tick that composes
 * them. Deterministic stages are compared bit for bit with a reference that indexes a nested-array
 * Pop and repeats the formulas. Drawn stages are compared with their draws replayed by hand on a
 * second stream from the same seed. Refusals are compared by exact message, and by the state and
 * stream being left as they were. The fixtures small_model, one_genotype and adults return fresh
 * copies that each test then edits, so no test sees another's edits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hooks/interpreter.hpp"
#include "kernels/age_structured.hpp"
#include "kernels/density_regulation.hpp"
#include "kernels/equilibrium.hpp"
#include "kernels/rng.hpp"
#include "kernels/samplers.hpp"
#include "kernels/thinning.hpp"
#include "kernel_model.hpp"
#include "hooks/eco_context.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "tick/age_structured_tick.hpp"
#include "tick/stage_sources.hpp"

using namespace morva;
using morva::kernel_test::Form;
using morva::kernel_test::Model;
namespace as = morva::age_structured;

namespace {

// Quiet NaN for the bound and finiteness checks; it compares unequal to itself, so tests find it
// by message or by isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each call builds a fresh model, so a test may edit the result freely.
Model small_model() { return kernel_test::small_age_model(); }

// One genotype, two ages with adults of age 1, every fitness 1 and an
// offspring row of 1; the ecology is small_model's, for a test to adjust.
Model one_genotype() {
    Model m;
    // At this size the counts are {F0, F1, M0, M1} and the stored sperm {age 0, age 1}. Viability
    // holds 4 values (sex × age) and fecundity and zygote viability hold 2 (sex × genotype). The
    // per-age ecology columns copied below keep small_model's three-age blocks, so the tests
    // replace the ones they rely on with 4-entry blocks (sex × two ages).
    m.bp.n_ages = 2;
    m.bp.n_ztypes = 1;
    m.bp.new_adult_age = 1;
    m.bp.adult_ages = {1};
    m.eco = small_model().eco;
    GeneticsTensors& g = m.gen;
    g.fecundity_fitness = {1.0, 1.0};
    g.sexual_selection_fitness = {1.0};
    g.zygote_viability_fitness = {1.0, 1.0};
    g.offspring_tensor = {1.0};
    g.viability_fitness = {1.0, 1.0, 1.0, 1.0};
    return m;
}

// The state as nested arrays, so that the reference below indexes it
// independently of the kernels' flat layout helpers.
struct Pop {
    // Indexed [age][genotype]; S is [age][female genotype][male genotype], the sperm a female
    // class stores from each male genotype.
    double F[3][3] = {};
    double M[3][3] = {};
    double S[3][3][3] = {};

    // Flattens females then males, each age-major: F[a][z] lands at a*3+z and M[a][z] at 9+a*3+z,
    // so F[1][0] is ind[3] and M[1][0] is ind[12].
    std::vector<double> ind() const {
        std::vector<double> v;
        for (auto* x : {&F, &M})
            for (auto& row : *x)
                for (double c : row) v.push_back(c);
        return v;
    }
    // Flattens to (a*3+gf)*3+gm, so S[1][0][0] is sperm[9]; expect_consistent indexes the flat
    // arrays the same way.
    std::vector<double> sperm() const {
        std::vector<double> v;
        for (auto& age : S)
            for (auto& row : age)
                for (double c : row) v.push_back(c);
        return v;
    }
};

// Adults of ages 1 and 2 only: age 0 is empty in both sexes and in the store, so age 0 after
// reproduction is exactly what reproduction wrote. Each female class stores no more than its
// count: F[1][0] of 20 stores 5+3+2 = 10, and F[2][2] of 3 stores 1+0+1 = 2.
Pop adults() {
    Pop p;
    const double F[3][3] = {{0, 0, 0}, {20, 15, 5}, {10, 8, 3}};
    const double M[3][3] = {{0, 0, 0}, {12, 10, 6}, {7, 5, 2}};
    std::memcpy(p.F, F, sizeof F);
    std::memcpy(p.M, M, sizeof M);
    const double S1[3][3] = {{5, 3, 2}, {2, 2, 1}, {0, 0, 0}};
    const double S2[3][3] = {{4, 1, 0}, {1, 1, 1}, {1, 0, 1}};
    std::memcpy(p.S[1], S1, sizeof S1);
    std::memcpy(p.S[2], S2, sizeof S2);
    return p;
}

// Clamps into [0, 1]; a NaN fails both tests and is returned as it is.
double clamp01(double x) { return x <= 0 ? 0 : (x >= 1 ? 1 : x); }

// Deterministic reproduction straight from the formulas.
Pop ref_reproduction(Pop p, const Model& m) {
    const auto& e = m.eco;
    const auto& g = m.gen;
    // Mating pool by male genotype: adult males weighted by the male mating rate, which sits in
    // the sex-1 block at 3+a and is left unclamped, so small_model's 1.2 at age 2 counts as is.
    // For genotype 0 this is 12*0.7 + 7*1.2 = 16.8.
    double pool[3] = {};
    for (int a = 1; a < 3; ++a)
        for (int z = 0; z < 3; ++z) pool[z] += p.M[a][z] * e.mating_rates[3 + a];
    // With no mating males nothing at all is written, age 0 included; the second half of
    // DeterministicReproductionMatchesTheFormulas keeps its preset juveniles by this.
    if (pool[0] + pool[1] + pool[2] == 0.0) return p;
    double mat[3][3];
    // Row gf gives the share of a female's new sperm from each male genotype: preference times
    // pool, normalized. A row whose sum is not finite or is at most 1e-10 becomes all zero, so
    // those females store nothing new.
    for (int gf = 0; gf < 3; ++gf) {
        double s = 0;
        for (int gm = 0; gm < 3; ++gm) s += mat[gf][gm] = g.sexual_selection_fitness[3 * gf + gm] * pool[gm];
        for (int gm = 0; gm < 3; ++gm) mat[gf][gm] = (std::isfinite(s) && s > 1e-10) ? mat[gf][gm] / s : 0.0;
    }
    const double delta = clamp01(e.sperm_displacement_rate[0]);
    // For each adult female class, with T her current store: V unmated females (floored at 0), and
    // R remating mated females that displace a fraction R/T of every stored entry. Then V*mr + R
    // new sperm is spread by the mating row. Example: F[1][0] of 20 stores 10, at mr 0.6 and delta
    // 0.3. R = 1.8, the store falls to 8.2, then gains 6 + 1.8 and ends at 16.
    for (int a = 1; a < 3; ++a) {
        const double mr = clamp01(e.mating_rates[a]);
        for (int gf = 0; gf < 3; ++gf) {
            double* row = p.S[a][gf];
            const double T = row[0] + row[1] + row[2];
            const double V = std::max(p.F[a][gf] - T, 0.0);
            const double R = (delta * mr) * T;
            if (T > 1e-10 && R > 1e-10) {
                const double f = std::min(R / T, 1.0);
                for (int gm = 0; gm < 3; ++gm) row[gm] -= f * row[gm];
            }
            const double total = V * mr + R;
            if (total > 1e-10)
                for (int gm = 0; gm < 3; ++gm) row[gm] += mat[gf][gm] * total;
        }
    }
    // Zygotes by offspring genotype k, summed over every stored pairing: the store, times the
    // clamped reproduction rate, times the eggs per female weighted by both fecundities and the
    // fertility. Fecundity is laid out sex × genotype, so the male's value is at 3+gm.
    // Non-positive stores, and egg counts of at most 1e-10, add nothing.
    double acc[3] = {};
    for (int a = 1; a < 3; ++a) {
        const double r = clamp01(e.reproduction_rates[a]), phi = clamp01(e.fertility[a]);
        for (int gf = 0; gf < 3; ++gf)
            for (int gm = 0; gm < 3; ++gm) {
                const double x = p.S[a][gf][gm];
                if (x <= 0) continue;
                // The grouping here is part of the expected value: EXPECT_EQ compares exact
                // doubles, and regrouping a product can change its last bit.
                const double base =
                    (g.fecundity_fitness[3 + gm] * (g.fecundity_fitness[gf] * e.eggs_per_female[0])) * phi;
                const double eggs = (x * r) * base;
                if (eggs <= 1e-10) continue;
                for (int k = 0; k < 3; ++k) acc[k] += g.offspring_tensor[(3 * gf + gm) * 3 + k] * eggs;
            }
    }
    // Each genotype's zygotes split by the clamped sex ratio into daughters d and sons s, which
    // are then scaled by zygote viability (female at k, male at 3+k). Age 0 is assigned, not added
    // to.
    for (int k = 0; k < 3; ++k) {
        double d = 0, s = 0;
        if (acc[k] > 1e-10) {
            d = clamp01(e.sex_ratio[0]) * acc[k];
            s = acc[k] - d;
        }
        p.F[0][k] = g.zygote_viability_fitness[k] * d;
        p.M[0][k] = g.zygote_viability_fitness[3 + k] * s;
    }
    return p;
}

// Deterministic survival, with the regulation factor handed in.
Pop ref_survival(Pop p, const Model& m, double f) {
    const auto& v = m.gen.viability_fitness;
    const auto& sr = m.eco.survival_rates;
    // The age-0 total is the male sum with the female sum added afterwards; under exact comparison
    // this summation order is part of the expected value.
    double N0 = 0;
    for (double c : p.M[0]) N0 += c;
    double nf = 0;
    for (double c : p.F[0]) nf += c;
    N0 = N0 + nf;
    // Age 0 is rescaled to f times its total, class by class; an empty age 0 or a non-positive
    // target zeroes it. Age-0 stored sperm is not scaled here, because the states this reference
    // is given store none at age 0; RegulationThinsAgeZeroStoredSperm covers that case.
    const double target = f * N0;
    for (int z = 0; z < 3; ++z) {
        p.F[0][z] = N0 > 0 && target > 0 ? p.F[0][z] * (target / N0) : 0.0;
        p.M[0][z] = N0 > 0 && target > 0 ? p.M[0][z] * (target / N0) : 0.0;
    }
    // Each class survives with viability (female at a*3+z, male at 9+a*3+z) times the sex's age
    // rate, unclamped. A female class's stored sperm takes the same factor, so a store no larger
    // than its count stays that way.
    for (int a = 0; a < 3; ++a)
        for (int z = 0; z < 3; ++z) {
            const double pf = v[a * 3 + z] * sr[a], pm = v[9 + a * 3 + z] * sr[3 + a];
            p.F[a][z] *= pf;
            for (double& x : p.S[a][z]) x *= pf;
            p.M[a][z] = pm * p.M[a][z];
        }
    return p;
}

// Bit-exact comparison of the flat arrays with the reference's own flattening.
void expect_state(const std::vector<double>& ind, const std::vector<double>& sperm, const Pop& want) {
    EXPECT_EQ(ind, want.ind());
    EXPECT_EQ(sperm, want.sperm());
}

// Counts nonnegative and finite; every female class stores at most as much
// sperm as it has members.
void expect_consistent(const std::vector<double>& ind, const std::vector<double>& sperm, bool integral) {
    for (double c : ind) {
        ASSERT_TRUE(std::isfinite(c) && c >= 0.0) << c;
        // Only discrete runs are held to whole counts.
        if (integral) {
            ASSERT_EQ(c, std::round(c));
        }
    }
    for (double s : sperm) ASSERT_TRUE(std::isfinite(s) && s >= 0.0) << s;
    for (int a = 0; a < 3; ++a)
        for (int gf = 0; gf < 3; ++gf) {
            double t = 0;
            for (int gm = 0; gm < 3; ++gm) t += sperm[(a * 3 + gf) * 3 + gm];
            const double f = ind[a * 3 + gf];
            // The slack is relative to the count above 1 and absolute below it: a class of 20 may
            // store up to 20 + 2e-8.
            ASSERT_LE(t, f + 1e-9 * (f > 1 ? f : 1)) << "age " << a << " gf " << gf;
        }
}

}  // namespace

TEST(AgeStructured, DeterministicReproductionMatchesTheFormulas) {
    Model m = small_model();
    const Pop start = adults();
    auto ind = start.ind();
    auto sperm = start.sperm();
    // The deterministic form draws nothing, so the stream is compared with its copy afterwards.
    SessionRng rng = new_rng(1);
    const SessionRng before = rng;
    ASSERT_TRUE(as::reproduction(rng, m.bp, m.eco, m.gen, 0, ind, sperm).ok());
    expect_state(ind, sperm, ref_reproduction(start, m));
    EXPECT_EQ(rng, before);  // no draws
    // Some eggs were laid, so the match above is not between two empty age-0 blocks.
    EXPECT_GT(ind[0], 0.0);

    // No male mates (rates 0): nothing changes, age 0 included.
    Pop with_young = start;
    with_young.F[0][1] = 3.0;
    // Zero male rates empty the pool, so the reference returns early and the kernel is expected to
    // leave every value alone, the preset F[0][1] = 3 included.
    m.eco.mating_rates = {0.0, 0.6, 0.9, 0.0, 0.0, 0.0};
    ind = with_young.ind();
    sperm = with_young.sperm();
    ASSERT_TRUE(as::reproduction(rng, m.bp, m.eco, m.gen, 0, ind, sperm).ok());
    expect_state(ind, sperm, with_young);
}

TEST(AgeStructured, WorkedSingleGenotypeExample) {
    // One genotype: m 0.5, displacement 0.2, F 100 storing 40; the store
    // becomes 40 - 0.1*40 = 36, then 36 + 30 + 4 = 70. Then 70 females lay
    // 70 * 0.5 * 20 = 700 eggs, an offspring row of 0.9 keeps 630, split
    // evenly.
    Model m = one_genotype();
    const Blueprint& bp = m.bp;
    EcologyParams& e = m.eco;
    e.mating_rates = {0.0, 0.5, 0.0, 1.0};
    e.sperm_displacement_rate = {0.2};
    e.reproduction_rates = {0.0, 0.5};
    e.fertility = {0.0, 1.0};
    e.eggs_per_female = {20.0};
    e.sex_ratio = {0.5};
    GeneticsTensors& g = m.gen;
    g.offspring_tensor = {0.9};
    // Counts {F0, F1, M0, M1}: 100 females and 5 males of age 1, the females storing 40.
    std::vector<double> ind = {0.0, 100.0, 0.0, 5.0};
    std::vector<double> sperm = {0.0, 40.0};
    SessionRng rng = new_rng(0);
    ASSERT_TRUE(as::reproduction(rng, bp, e, g, 0, ind, sperm).ok());
    EXPECT_EQ(sperm, (std::vector<double>{0.0, 70.0}));
    // Only age 0 is written: 630 zygotes split 315/315 with zygote viability 1, while the adults
    // keep their counts.
    EXPECT_EQ(ind, (std::vector<double>{315.0, 100.0, 315.0, 5.0}));
}

TEST(AgeStructured, DeterministicSurvivalByGrowthMode) {
    Pop start = adults();
    const double F0[3] = {30, 20, 10}, M0[3] = {25, 15, 10};
    std::memcpy(start.F[0], F0, sizeof F0);
    std::memcpy(start.M[0], M0, sizeof M0);
    for (int64_t mode : {0, 1, 2, 3, 4, 7}) {
        SCOPED_TRACE(mode);
        Model m = small_model();
        m.eco.growth_mode = {mode};
        double f = 1.0;
        // Mode 1 scales age 0 to capacity over its total: 60 / (60 + 50).
        if (mode == 1) f = 60.0 / 110.0;
        // Modes 2 to 4 take their factor from the equilibrium metrics and regulation_scaling, with
        // the low-density growth rate 2. Modes 0 and 7 leave f = 1, under which the reference
        // keeps age 0 exactly as it was before survival.
        if (mode >= 2 && mode <= 4) {
            const double strength = 110.0 * 1.0;  // juveniles of age 0 only
            auto eq = equilibrium_metrics(m.bp, m.eco, 0);
            ASSERT_TRUE(eq.ok());
            auto scaled = regulation_scaling(mode, strength, eq->expected_competition_strength, 2.0,
                                             eq->expected_survival_rate);
            ASSERT_TRUE(scaled.ok());
            f = *scaled;
        }
        auto ind = start.ind();
        auto sperm = start.sperm();
        SessionRng rng = new_rng(1);
        ASSERT_TRUE(as::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind, sperm).ok());
        expect_state(ind, sperm, ref_survival(start, m, f));
    }
}

TEST(AgeStructured, SurvivalProductsAreNotClamped) {
    Model m = small_model();
    m.eco.growth_mode = {0};
    // With rates of 1.2 and viability 1, every class grows by 1.2 instead of being held at 1; age
    // 0 is empty, so mode 0 has nothing to rescale.
    m.eco.survival_rates.assign(6, 1.2);
    m.gen.viability_fitness.assign(18, 1.0);
    auto ind = adults().ind();
    auto sperm = adults().sperm();
    SessionRng rng = new_rng(1);
    ASSERT_TRUE(as::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind, sperm).ok());
    // F[1][0] of 20 and its stored S[1][0][0] of 5, each times 1.2.
    EXPECT_EQ(ind[3], 20.0 * 1.2);
    EXPECT_EQ(sperm[9], 5.0 * 1.2);
}

TEST(AgeStructured, Aging) {
    // One genotype: F [5, 3, 2], M [4, 4, 1]; sperm moves with its females.
    std::vector<double> ind = {5, 3, 2, 4, 4, 1};
    std::vector<double> sperm = {1.5, 2.5, 0.5};
    // The arguments are n_ages, then n_ztypes. Each class moves up one age; the oldest is dropped
    // rather than kept (the 2 of age 2 is gone), and age 0 empties.
    as::aging(3, 1, ind, sperm);
    EXPECT_EQ(ind, (std::vector<double>{0, 5, 3, 0, 4, 4}));
    EXPECT_EQ(sperm, (std::vector<double>{0, 1.5, 2.5}));

    // Whole Z·Z blocks move.
    auto big = adults();
    auto i3 = big.ind();
    auto s3 = big.sperm();
    // With three genotypes, the age-1 block of 9 stored values becomes the age-2 block at index
    // 18, and the age-0 block is cleared.
    as::aging(3, 3, i3, s3);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(s3[k], 0.0);
        EXPECT_EQ(s3[18 + k], big.sperm()[9 + k]);
    }
    EXPECT_EQ(i3[3], 0.0 + big.F[0][0]);
    EXPECT_EQ(i3[6], big.F[1][0]);

    // With one age every class is the oldest, so all counts and stores are cleared.
    std::vector<double> one_age = {7, 8}, one_sperm = {3};
    as::aging(1, 1, one_age, one_sperm);
    EXPECT_EQ(one_age, (std::vector<double>{0, 0}));
    EXPECT_EQ(one_sperm, (std::vector<double>{0}));

    // Zero genotypes means zero-length blocks; the same empty vector serves as both arrays.
    std::vector<double> none;
    as::aging(3, 0, none, none);  // no genotypes: nothing to do
}

TEST(AgeStructured, DeterministicTickComposesTheStages) {
    Model m = small_model();
    const HookProgram program;
    auto ind = adults().ind();
    auto sperm = adults().sperm();
    // Pending scalars in id order: carrying capacity, eggs per female, sex ratio, sperm
    // displacement, low-density growth rate.
    HookScalars scalars = read_hook_scalars(m.eco);
    scalars[1] = 6.0;  // a pending eggs_per_female, committed after "first"
    // The context writes into this copy, leaving m.eco at 4.5.
    EcologyParams eco = m.eco;
    EcoCtx ctx(m.bp, eco, m.gen, 0);
    SessionRng rng = new_rng(3);
    // With an empty program, only the pending eggs_per_female differs from the ecology, so the
    // journal holds one row, at tick 12 and phase 0.
    auto st = as::run_tick(rng, m.bp, program, ind, sperm, 12, 0, scalars, &ctx, nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(*st, 0);
    // The phase left after a completed tick reads 5.
    EXPECT_EQ(ctx.phase, 5u);
    EXPECT_EQ(ctx.tick, 12);
    ASSERT_EQ(ctx.journal.size(), 1u);
    EXPECT_EQ(ctx.journal[0].param_id, 1u);
    EXPECT_EQ(ctx.journal[0].old_value, 4.5);
    EXPECT_EQ(ctx.journal[0].new_value, 6.0);
    EXPECT_EQ(ctx.journal[0].tick, 12);
    EXPECT_EQ(ctx.journal[0].phase, 0u);

    // The same stages by hand, with the written value already in force.
    Model by_hand = small_model();
    by_hand.eco.eggs_per_female = {6.0};
    auto i2 = adults().ind();
    auto s2 = adults().sperm();
    // Reproduction, survival and aging, in that order, on a stream from the same seed are expected
    // to give the same state bits as the tick.
    SessionRng r2 = new_rng(3);
    ASSERT_TRUE(as::reproduction(r2, by_hand.bp, by_hand.eco, by_hand.gen, 0, i2, s2).ok());
    ASSERT_TRUE(as::survival(r2, by_hand.bp, by_hand.eco, by_hand.gen.viability_fitness, 0, i2, s2).ok());
    as::aging(3, 3, i2, s2);
    EXPECT_EQ(ind, i2);
    EXPECT_EQ(sperm, s2);
}

TEST(AgeStructured, HookFreeColumnsReadTheirRow) {
    // Deme 1 of a two-deme table without a context equals a context over the
    // one-deme copy of that deme.
    Model m = small_model();
    m.set_form(Form::Discrete);
    // Deme 1 gets its own scalar values, and per-age blocks at 0.9 times deme 0's, so reading row
    // 0 by mistake would change the result.
    EcologyParams two = m.eco;
    auto dup = [](auto& col, auto v) { col.push_back(v); };
    dup(two.carrying_capacity, 80.0);
    dup(two.eggs_per_female, 7.0);
    dup(two.sex_ratio, 0.6);
    dup(two.sperm_displacement_rate, 0.5);
    dup(two.low_density_growth_rate, 3.0);
    dup(two.growth_mode, int64_t{1});
    dup(two.external_expected_eggs, -1.0);
    for (auto* col : {&two.survival_rates, &two.mating_rates, &two.reproduction_rates, &two.fertility,
                      &two.competition_weights}) {
        // Copied first, because pushing onto the column while iterating over it would invalidate
        // the iterators.
        std::vector<double> copy = *col;
        for (double v : copy) col->push_back(v * 0.9);
    }
    two.equilibrium_declared.push_back(false);
    two.custom_slots.resize(2);
    two.n_demes = 2;

    const HookProgram program;
    const HookFreeColumns free{&two, &m.gen, 1};
    auto i1 = adults().ind(), s1 = adults().sperm();
    HookScalars sc1 = {};
    SessionRng r1 = new_rng(9);
    ASSERT_TRUE(as::run_tick(r1, m.bp, program, i1, s1, 0, 1, sc1, nullptr, &free).ok());

    // A one-deme copy of row 1 with a context is the reference run; the same seed has to give the
    // same counts, store and stream.
    EcologyParams one = two.single_deme(1);
    EcoCtx ctx(m.bp, one, m.gen, 0);
    auto i2 = adults().ind(), s2 = adults().sperm();
    HookScalars sc2 = read_hook_scalars(one);
    SessionRng r2 = new_rng(9);
    ASSERT_TRUE(as::run_tick(r2, m.bp, program, i2, s2, 0, 1, sc2, &ctx, nullptr).ok());
    EXPECT_EQ(i1, i2);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(r1, r2);

    // Neither source: a broken invariant.
    EXPECT_THROW((void)as::run_tick(r1, m.bp, program, i1, s1, 0, 0, sc1, nullptr, nullptr),
                 InternalFault);
}

TEST(AgeStructured, StochasticTicksAreReproducibleAndConsistent) {
    for (Form form : {Form::Discrete, Form::Continuous}) {
        SCOPED_TRACE(form == Form::Discrete ? "discrete" : "continuous");
        Model m = small_model();
        m.set_form(form);
        // Fixed egg counts are used only in continuous form, so both settings of that flag run.
        m.bp.fixed_egg_count = form == Form::Continuous;
        const HookProgram program;
        auto run = [&](uint64_t seed) {
            auto ind = adults().ind();
            auto sperm = adults().sperm();
            EcologyParams eco = m.eco;
            EcoCtx ctx(m.bp, eco, m.gen, 0);
            HookScalars sc = read_hook_scalars(eco);
            SessionRng rng = new_rng(seed);
            for (int t = 0; t < 6; ++t) {
                auto st = as::run_tick(rng, m.bp, program, ind, sperm, t, 0, sc, &ctx, nullptr);
                EXPECT_TRUE(st.ok() && *st == 0);
                expect_consistent(ind, sperm, form == Form::Discrete);
            }
            // Counts, then stored sperm, then the stream's words, so a single comparison covers
            // state and stream together.
            ind.insert(ind.end(), sperm.begin(), sperm.end());
            for (uint64_t w : rng.words()) ind.push_back(static_cast<double>(w));
            return ind;
        };
        const auto a = run(42);
        EXPECT_EQ(a, run(42));
        // Another seed has to change something, which shows the draws depend on the seed.
        EXPECT_NE(a, run(43));
        double total = 0;
        // The first 18 values are the counts.
        for (int i = 0; i < 18; ++i) total += a[i];
        EXPECT_GT(total, 0.0);  // the population did not just die out
    }
}

TEST(AgeStructured, FemalesWithoutPartnersGetNoSperm) {
    // Genotype-0 females accept no male (their selection row is all zero);
    // only genotype-0 males exist, so the last genotype is absent. No form
    // may store sperm for them.
    for (Form form : {Form::Deterministic, Form::Discrete, Form::Continuous}) {
        SCOPED_TRACE(static_cast<int>(form));
        Model m = small_model();
        m.set_form(form);
        m.eco.mating_rates = {0.0, 1.0, 1.0, 0.0, 1.0, 1.0};
        // Selection rows are laid out [gf*3 + gm]; genotype-1 and genotype-2 females accept every
        // male equally.
        m.gen.sexual_selection_fitness = {0, 0, 0, 1, 1, 1, 1, 1, 1};
        Pop p = adults();
        for (int a = 0; a < 3; ++a)
            for (int z = 1; z < 3; ++z) p.M[a][z] = 0.0;
        // Genotype-0 stores are emptied first, so any nonzero entry afterwards would be new sperm.
        for (int a = 0; a < 3; ++a)
            for (double& x : p.S[a][0]) x = 0.0;
        auto ind = p.ind();
        auto sperm = p.sperm();
        SessionRng rng = new_rng(5);
        ASSERT_TRUE(as::reproduction(rng, m.bp, m.eco, m.gen, 0, ind, sperm).ok());
        for (int a = 0; a < 3; ++a)
            for (int gm = 0; gm < 3; ++gm) EXPECT_EQ(sperm[(a * 3 + 0) * 3 + gm], 0.0);
        // Genotype-1 females did mate, with genotype-0 males only.
        EXPECT_GT(sperm[(1 * 3 + 1) * 3 + 0], 0.0);
    }
}


TEST(AgeStructured, StochasticSurvivalRefusesMoreSpermThanFemales) {
    for (Form form : {Form::Discrete, Form::Continuous}) {
        SCOPED_TRACE(static_cast<int>(form));
        Model m = small_model();
        m.set_form(form);
        m.eco.growth_mode = {0};
        Pop p = adults();
        // F[1][2] of 10 storing 12 is more stored than females; it is refused with the class named
        // by age and genotype.
        p.F[1][2] = 10.0;
        p.S[1][2][0] = 12.0;
        auto ind = p.ind();
        auto sperm = p.sperm();
        SessionRng rng = new_rng(2);
        auto st = as::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind, sperm);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message,
                  "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage (age=1, g=2, "
                  "n_f_raw=10, total_sperm=12)");

        // Within 1e-10 of the count passes, with no virgins left over.
        p.S[1][2][0] = 10.00000000005;
        ind = p.ind();
        sperm = p.sperm();
        ASSERT_TRUE(as::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind, sperm).ok());
        // S[1][2][1] and S[1][2][2] are zero in adults(), so this entry is the class's whole
        // store, and every surviving female is mated.
        EXPECT_EQ(ind[1 * 3 + 2], sperm[(1 * 3 + 2) * 3 + 0]);
    }
}

TEST(TickContext, Commit) {
    struct Case {
        const char* what;
        HookScalars pending;
        // An empty error means the commit is accepted.
        std::string error;  // empty: accepted
        std::vector<uint64_t> changed_ids;
    };
    // Current values: 60, 4.5, 0.4, 0.3, 2.
    const std::vector<Case> cases = {
        {"unchanged", {60, 4.5, 0.4, 0.3, 2}, "", {}},
        {"two changes", {70, 4.5, 0.5, 0.3, 2}, "", {0, 2}},
        {"sex ratio above 1", {70, 4.5, 1.5, 0.3, 2},
         "set_param value out of bounds: 'sex_ratio' requires a value in [0, 1], got 1.5 (tick 7)", {}},
        {"growth rate below 1", {60, 4.5, 0.4, 0.3, 0.5},
         "set_param value out of bounds: 'low_density_growth_rate' requires a value in [1, 1000000], "
         "got 0.5 (tick 7)",
         {}},
        {"NaN", {60, kNaN, 0.4, 0.3, 2},
         "set_param value out of bounds: 'eggs_per_female' requires a value in [0, 1000000], got NaN "
         "(tick 7)",
         {}},
        {"infinite", {std::numeric_limits<double>::infinity(), 4.5, 0.4, 0.3, 2},
         "set_param value out of bounds: 'carrying_capacity' requires a value in [0, 1000000000000], "
         "got inf (tick 7)",
         {}},
    };
    const Model m = small_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EcologyParams eco = m.eco;
        EcoCtx ctx(m.bp, eco, m.gen, 7);
        // Stamped by hand so that the journal's phase can be checked.
        ctx.phase = 2;
        auto st = ctx.commit(c.pending);
        if (!c.error.empty()) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message, c.error);
            EXPECT_TRUE(ctx.journal.empty());
            // A refused commit writes nothing, not even the values that passed, such as carrying
            // capacity 70 beside a sex ratio of 1.5.
            EXPECT_EQ(read_hook_scalars(eco), read_hook_scalars(m.eco));  // nothing written, passing ids included
            continue;
        }
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(read_hook_scalars(eco), c.pending);
        ASSERT_EQ(ctx.journal.size(), c.changed_ids.size());
        for (size_t i = 0; i < c.changed_ids.size(); ++i) {
            const EcoJournalRow& r = ctx.journal[i];
            EXPECT_EQ(r.param_id, c.changed_ids[i]);
            // Old values are read from the untouched model, since the context wrote only into the
            // copy.
            EXPECT_EQ(r.old_value, m.eco.eco_value(r.param_id, 0));
            EXPECT_EQ(r.new_value, c.pending[r.param_id]);
            EXPECT_EQ(r.tick, 7);
            EXPECT_EQ(r.phase, 2u);
        }
    }

    // -0.0 over 0.0 passes and is written, but is no change.
    EcologyParams eco = m.eco;
    // Carrying capacity 0 with -0.0 pending: the two are equal as values, so there is no journal
    // row, yet the negative sign is stored.
    eco.carrying_capacity = {0.0};
    EcoCtx ctx(m.bp, eco, m.gen, 0);
    ASSERT_TRUE(ctx.commit(HookScalars{-0.0, 4.5, 0.4, 0.3, 2}).ok());
    EXPECT_TRUE(ctx.journal.empty());
    EXPECT_TRUE(std::signbit(eco.carrying_capacity[0]));
    // A NaN already in the ecology counts as changed.
    eco.sex_ratio = {kNaN};
    // Sex ratio NaN with 0.4 pending: NaN equals nothing, so id 2 is journalled. Pending 0 over
    // the stored -0.0 is again no change.
    ASSERT_TRUE(ctx.commit(HookScalars{0, 4.5, 0.4, 0.3, 2}).ok());
    ASSERT_EQ(ctx.journal.size(), 1u);
    EXPECT_EQ(ctx.journal[0].param_id, 2u);
}

TEST(AgeStructured, CommitErrorEndsTheTickAfterFirst) {
    Model m = small_model();
    const HookProgram program;
    auto ind = adults().ind();
    auto sperm = adults().sperm();
    HookScalars sc = read_hook_scalars(m.eco);
    // A sperm displacement of 2 lies outside [0, 1]; the commit after "first" refuses it, and no
    // stage touches the state.
    sc[3] = 2.0;
    EcologyParams eco = m.eco;
    EcoCtx ctx(m.bp, eco, m.gen, 0);
    SessionRng rng = new_rng(1);
    auto st = as::run_tick(rng, m.bp, program, ind, sperm, 4, 0, sc, &ctx, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "set_param value out of bounds: 'sperm_displacement_rate' requires a value in [0, 1], "
              "got 2 (tick 4)");
    // Still phase 0: reproduction's phase is never stamped.
    EXPECT_EQ(ctx.phase, 0u);
    EXPECT_EQ(ind, adults().ind());  // no stage ran
    EXPECT_EQ(sperm, adults().sperm());
}

TEST(AgeStructured, OutOfRangeDimensionsFailCleanly) {
    enum Stage { Repro, Surv, Tick };
    struct Case {
        const char* what;
        Stage stage;
        void (*edit)(Model&, uint64_t& row);
        std::string error;  // empty: accepted
    };
    // Regulated modes 2 and 4 check new_adult_age, while mode 7 accepts it. Expected sizes: 2·3·4
    // = 24 counts and 3·4·4 = 48 stored values for four genotypes. A row needs 6 mating rates (sex
    // × age), the offspring tensor 27 entries (3³) and viability 18 (sex × age × genotype).
    const std::vector<Case> cases = {
        {"new_adult_age past n_ages", Surv,
         [](Model& m, uint64_t&) { m.bp.new_adult_age = 4, m.eco.growth_mode = {2}; },
         "new_adult_age must be between 0 and n_ages (3), got 4"},
        {"negative new_adult_age", Surv,
         [](Model& m, uint64_t&) { m.bp.new_adult_age = -1, m.eco.growth_mode = {4}; },
         "new_adult_age must be between 0 and n_ages (3), got -1"},
        {"unregulated mode ignores new_adult_age", Surv,
         [](Model& m, uint64_t&) { m.bp.new_adult_age = 4, m.eco.growth_mode = {7}; }, ""},
        {"n_ztypes larger than the arrays", Repro, [](Model& m, uint64_t&) { m.bp.n_ztypes = 4; },
         "state arrays hold 18 counts and 27 stored sperm values, expected 24 and 48"},
        {"negative n_ages", Tick, [](Model& m, uint64_t&) { m.bp.n_ages = -3; },
         "n_ages and n_ztypes must be nonnegative, got -3 and 3"},
        {"short mating rates", Repro, [](Model& m, uint64_t&) { m.eco.mating_rates.pop_back(); },
         "ecology column mating_rates has no block of 6 entries for deme row 0"},
        {"deme row past the table", Repro, [](Model&, uint64_t& row) { row = 1; },
         "ecology column mating_rates has no block of 6 entries for deme row 1"},
        {"negative adult age", Repro, [](Model& m, uint64_t&) { m.bp.adult_ages = {-1, 1, 2}; },
         "adult age -1 is out of range"},
        {"short offspring tensor", Repro, [](Model& m, uint64_t&) { m.gen.offspring_tensor.mutate().pop_back(); },
         "genetics tensor offspring_tensor holds 26 values, expected 27"},
        {"short viability", Surv, [](Model& m, uint64_t&) { m.gen.viability_fitness.pop_back(); },
         "genetics tensor viability_fitness holds 17 values, expected 18"},
        {"NaN rate in a stochastic run", Repro,
         [](Model& m, uint64_t&) { m.set_form(Form::Discrete), m.eco.mating_rates[1] = kNaN; },
         "stochastic reproduction: mating_rates of sex 0, age 1 is not finite (NaN)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model m = small_model();
        uint64_t row = 0;
        c.edit(m, row);
        auto ind = adults().ind();
        auto sperm = adults().sperm();
        SessionRng rng = new_rng(1);
        Status st;
        if (c.stage == Repro) {
            st = as::reproduction(rng, m.bp, m.eco, m.gen, row, ind, sperm);
        } else if (c.stage == Surv) {
            st = as::survival(rng, m.bp, m.eco, m.gen.viability_fitness, row, ind, sperm);
        } else {
            const HookProgram program;
            HookScalars sc = read_hook_scalars(m.eco);
            // Only the tick case builds a context; its error, if any, is copied into st.
            EcoCtx ctx(m.bp, m.eco, m.gen, 0);
            auto r = as::run_tick(rng, m.bp, program, ind, sperm, 0, 0, sc, &ctx, nullptr);
            if (!r.ok()) st = r.error();
        }
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().message;
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        // Every refusal leaves the counts and the store as adults() gave them.
        EXPECT_EQ(ind, adults().ind());
        EXPECT_EQ(sperm, adults().sperm());
    }
}

TEST(AgeStructured, DiscreteDrawOrder) {
    // One genotype, adults of age 1: every draw of reproduction, then of
    // survival, replayed by hand on a second stream from the same seed.
    Model m = one_genotype();
    m.set_form(Form::Discrete);
    const Blueprint& bp = m.bp;
    EcologyParams& e = m.eco;
    e.mating_rates = {0.0, 0.5, 0.0, 1.0};
    e.sperm_displacement_rate = {0.5};
    e.reproduction_rates = {0.0, 0.7};
    e.fertility = {0.0, 1.0};
    e.eggs_per_female = {3.0};
    e.sex_ratio = {0.4};
    e.growth_mode = {0};
    e.survival_rates = {0.6, 1.0, 0.5, 1.0};
    GeneticsTensors& g = m.gen;
    g.zygote_viability_fitness = {0.9, 0.8};
    std::vector<double> ind = {0.0, 10.0, 0.0, 5.0};
    std::vector<double> sperm = {0.0, 4.0};
    SessionRng rng = new_rng(11);
    ASSERT_TRUE(as::reproduction(rng, bp, e, g, 0, ind, sperm).ok());

    SessionRng h = new_rng(11);
    // Mating replayed: the 6 virgins mate at rate 0.5, then the 4 stored remate at delta × rate =
    // 0.25.
    const double fresh = binomial(h, 6, 0.5);
    const double displaced = binomial(h, 4, 0.25);
    const double stored = (4.0 - displaced) + (fresh + displaced);  // a one-way split draws nothing
    EXPECT_EQ(sperm[1], stored);
    // The binomial of reproducing females (rate 0.7) sits inside the Poisson's argument, so it is
    // drawn first; each reproducing female lays 3 eggs on average.
    const double eggs = poisson(h, 3.0 * binomial(h, round_count(stored), 0.7));
    // A draw over a zero count is skipped, as each conditional shows; the sons are the eggs left
    // after the daughters.
    const double daughters = eggs > 0 ? binomial(h, round_count(eggs), 0.4) : 0.0;
    const double d_alive = daughters > 0 ? binomial(h, round_count(daughters), 0.9) : 0.0;
    // Zygote viability is 0.9 for daughters and 0.8 for sons, in the one-genotype sex × genotype
    // layout.
    const double s_alive = eggs - daughters > 0 ? binomial(h, round_count(eggs - daughters), 0.8) : 0.0;
    EXPECT_EQ(ind, (std::vector<double>{d_alive, 10.0, s_alive, 5.0}));
    // Nonzero survivors of both sexes show no conditional draw was skipped, so the stream check
    // covers the full order.
    EXPECT_GT(d_alive * s_alive, 0.0);  // every draw above was taken
    EXPECT_EQ(rng, h);

    // Survival: the age-0 re-draw of the unchanged total (mode 0), then by
    // age the mated classes, the virgins and the males. Cells [3, 7] give
    // probabilities [0.3, 0.7].
    ind = {3.0, 10.0, 7.0, 5.0};
    ASSERT_TRUE(as::survival(rng, bp, e, g.viability_fitness, 0, ind, sperm).ok());
    double split[2];
    const double probs[2] = {0.3, 0.7};
    // Mode 0 redraws age 0's unchanged total of 10 over the classes by their shares, 3/10 and
    // 7/10.
    multinomial(h, 10, probs, split);
    // Age-0 survival is 0.6 for females and 0.5 for males, from survival_rates {0.6, 1.0, 0.5,
    // 1.0}.
    const double young_f = split[0] > 0 ? binomial(h, round_count(split[0]), 0.6) : 0.0;
    const double young_m = split[1] > 0 ? binomial(h, round_count(split[1]), 0.5) : 0.0;
    // Age 1 survives with probability 1: kept without draws.
    EXPECT_EQ(ind, (std::vector<double>{young_f, 10.0, young_m, 5.0}));
    // Age 1's store keeps the value from reproduction: survival 1 draws nothing for it.
    EXPECT_EQ(sperm[1], stored);
    EXPECT_EQ(rng, h);
}

TEST(AgeStructured, RegulationThinsAgeZeroStoredSperm) {
    // One genotype, age 0 holding 10 females (4 of them mated) and 10 males;
    // growth mode 1 with capacity 10 halves the class.
    Model m = one_genotype();
    EcologyParams& e = m.eco;
    // The age-0 total is 20, so capacity 10 gives the factor 10/20 = 0.5.
    e.growth_mode = {1};
    e.carrying_capacity = {10.0};
    e.survival_rates = {0.8, 1.0, 0.8, 1.0};
    const std::vector<double> start_ind = {10.0, 0.0, 10.0, 0.0};
    const std::vector<double> start_sperm = {4.0, 0.0};

    // Deterministic: the stored sperm takes the regulation's factor, then its
    // females' survival.
    std::vector<double> ind = start_ind, sperm = start_sperm;
    SessionRng rng = new_rng(3);
    ASSERT_TRUE(as::survival(rng, m.bp, e, m.gen.viability_fitness, 0, ind, sperm).ok());
    // Worked: 10 × 0.5 × 0.8 = 4 per sex, and the store of 4 falls to 4 × 0.5 × 0.8 = 1.6.
    EXPECT_EQ(ind, (std::vector<double>{(10.0 * 0.5) * 0.8, 0.0, 0.8 * (10.0 * 0.5), 0.0}));
    EXPECT_EQ(sperm, (std::vector<double>{(4.0 * 0.5) * 0.8, 0.0}));

    // Integer draws: the class is re-drawn, then a female cell that came out
    // smaller is thinned as a hook's decrease thins one (her stored sperm,
    // then her 6 virgins, by the share she kept); survival 1 draws nothing.
    m.set_form(Form::Discrete);
    e.survival_rates = {1.0, 1.0, 1.0, 1.0};
    for (uint64_t seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE(seed);
        ind = start_ind, sperm = start_sperm;
        rng = new_rng(seed);
        ASSERT_TRUE(as::survival(rng, m.bp, e, m.gen.viability_fitness, 0, ind, sperm).ok());
        SessionRng h = new_rng(seed);
        double split[2];
        const double probs[2] = {0.5, 0.5};
        // The 10 kept are split between the sexes with equal shares.
        multinomial(h, 10, probs, split);
        double females = split[0], stored = 4.0;
        // A female cell that came out at the full 10 is left as it was. A smaller one keeps each
        // of the 4 stored and the 6 virgin females with probability split[0]/10, drawing the
        // stored first.
        if (split[0] < 10.0) {
            stored = binomial(h, 4, split[0] / 10.0);
            females = binomial(h, 6, split[0] / 10.0) + stored;
        }
        EXPECT_EQ(ind, (std::vector<double>{females, 0.0, split[1], 0.0}));
        EXPECT_EQ(sperm, (std::vector<double>{stored, 0.0}));
        EXPECT_EQ(rng, h);
    }
}

TEST(AgeStructured, OverflowingEggMeansFailTheStage) {
    // Finite fecundities whose product overflows: an error, not a sampler
    // fault.
    for (Form form : {Form::Discrete, Form::Continuous}) {
        for (bool fixed : {false, true}) {
            Model m = one_genotype();
            m.set_form(form);
            m.bp.fixed_egg_count = fixed;
            m.eco.mating_rates = {0.0, 0.5, 0.0, 1.0};
            m.eco.reproduction_rates = {0.0, 1.0};
            m.eco.fertility = {0.0, 1.0};
            // Each fecundity is finite, but their product 1e300 × 1e300 overflows to inf.
            m.gen.fecundity_fitness = {1e300, 1e300};
            std::vector<double> ind = {0.0, 4.0, 0.0, 3.0};
            std::vector<double> sperm = {0.0, 2.0};
            SessionRng rng = new_rng(0);
            Status st = as::reproduction(rng, m.bp, m.eco, m.gen, 0, ind, sperm);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message,
                      "stochastic reproduction: the expected egg count of age 1, female genotype 0, male "
                      "genotype 0 is not finite (inf)");
            // The mating step drew and stored before the eggs: all of it is undone.
            EXPECT_EQ(ind, (std::vector<double>{0.0, 4.0, 0.0, 3.0}));
            EXPECT_EQ(sperm, (std::vector<double>{0.0, 2.0}));
            // Equal to a fresh stream of the same seed: the mating draws are undone along with the
            // store.
            EXPECT_EQ(rng, new_rng(0));
        }
    }
}

TEST(AgeStructured, FixedEggCount) {
    // A mean of 2.5 eggs lays 3 in discrete form and 2.5 in continuous form.
    for (Form form : {Form::Discrete, Form::Continuous}) {
        Model m = one_genotype();
        m.set_form(form);
        m.bp.fixed_egg_count = true;
        const Blueprint& bp = m.bp;
        EcologyParams& e = m.eco;
        e.mating_rates = {0.0, 0.0, 0.0, 1.0};  // no new mating: the store stays 1
        e.reproduction_rates = {0.0, 1.0};
        e.fertility = {0.0, 1.0};
        e.eggs_per_female = {2.5};
        // With sex ratio 1 and zygote viability 1, all eggs become daughters and all of them
        // survive, so ind[0] is the egg count itself.
        e.sex_ratio = {1.0};
        const GeneticsTensors& g = m.gen;
        std::vector<double> ind = {0.0, 1.0, 0.0, 1.0};
        std::vector<double> sperm = {0.0, 1.0};
        SessionRng rng = new_rng(0);
        ASSERT_TRUE(as::reproduction(rng, bp, e, g, 0, ind, sperm).ok());
        // In discrete form the half rounds away from zero.
        EXPECT_EQ(ind[0], form == Form::Discrete ? 3.0 : 2.5);
    }
}

TEST(AgeStructured, RoundHalfAwayIsStdRoundBitForBit) {
    // The inlined rounding every integer draw takes stands for std::round:
    // the same bits for every double, signed zeros, halves, the edge of
    // exact truncation at 2^52 and values past 2^63 included.
    std::vector<double> xs = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, 0.49999999999999994, -0.49999999999999994,
                              4503599627370495.5, -4503599627370495.5, 4503599627370496.0, 9007199254740993.0,
                              9223372036854775807.0, 9223372036854775808.0, -9223372036854775808.0, 1e300, -1e300,
                              std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), kNaN};
    // One stream feeds two kinds of input per step: raw bit patterns (NaNs, subnormals,
    // infinities) and integers shifted down and divided into quarter steps.
    SessionRng rng = new_rng(5);
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns, and random amounts of the sizes counts take.
        const uint64_t bits = rng.next_u64();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        xs.push_back(x);
        // A right shift of 0 to 63 bits spreads magnitudes over every size; dividing by 4 adds
        // fractions of .25, .5 and .75, so exact halves are common.
        xs.push_back(static_cast<double>(bits >> (bits % 64)) / 4.0);
    }
    for (double x : xs) {
        const double want = std::round(x), got = thinning::round_half_away(x);
        uint64_t a, b;
        std::memcpy(&a, &want, sizeof a);
        std::memcpy(&b, &got, sizeof b);
        // A NaN is checked only as NaN, with its payload left free. Every other result has to
        // match in every bit, so round(-0.4) must give -0.0, not 0.0.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << x;
        } else {
            // ASSERT stops at the first mismatch instead of reporting up to 400,000 of them.
            ASSERT_EQ(a, b) << x;
        }
    }
}
