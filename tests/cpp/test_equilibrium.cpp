/*
 * Tests equilibrium_metrics, which gathers one deme's block of each ecology column and hands it to
 * equilibrium_metrics_core. The tests rebuild the same inputs by hand with deme_inputs and require
 * identical metrics. They also pin two worked values and show that a deme index past the end falls
 * back to the last deme. Wrong sizes, deme counts or ages are refused as Value errors whose
 * messages name the column with its expected and actual sizes. The core itself throws
 * InternalFault on inputs that check_equilibrium_inputs rejects.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernels/equilibrium.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"

using namespace morva;

namespace {

// Three ages, with new adults at age 1; every size in this file follows from that.
Blueprint three_ages() {
    Blueprint bp;
    bp.n_ages = 3;
    bp.new_adult_age = 1;
    return bp;
}

// Two demes that differ in every value the calibration reads; deme 1 alone
// declares an equilibrium distribution.
EcologyParams two_demes() {
    // survival_rates and equilibrium_distribution hold 2 * n_ages = 6 values per deme, and the
    // other age columns hold 3. Deme 0's block of 9s is never read, because its flag is false.
    EcologyParams e;
    e.n_demes = 2;
    e.carrying_capacity = {100.0, 300.0};
    e.eggs_per_female = {10.0, 4.0};
    e.sex_ratio = {0.5, 0.25};
    e.external_expected_eggs = {-1.0, -1.0};
    e.survival_rates = {0.8, 0.5, 0.5, 0.8, 0.5, 0.5, /* deme 1 */ 0.6, 0.5, 0.5, 0.9, 0.5, 0.5};
    e.reproduction_rates = {0, 1, 1, 0, 1, 0.5};
    e.fertility = {0, 1, 1, 0, 1, 1};
    e.competition_weights = {1, 1, 1, 2, 1, 1};
    e.equilibrium_distribution = {9, 9, 9, 9, 9, 9, /* deme 1 */ 0, 40, 20, 0, 60, 30};
    e.equilibrium_declared = {false, true};
    return e;
}

// blk cuts deme d's slice out of a column; for example d = 1 with len 6 yields elements 6 to 11.
// The lengths are fixed for three ages, and the declared distribution is attached only when asked.
EquilibriumInputs deme_inputs(const EcologyParams& e, size_t d, bool declared) {
    auto blk = [&](const std::vector<double>& c, size_t len) {
        return std::span<const double>(c).subspan(d * len, len);
    };
    EquilibriumInputs in;
    in.survival_rates = blk(e.survival_rates, 6);
    in.reproduction_rates = blk(e.reproduction_rates, 3);
    in.fertility = blk(e.fertility, 3);
    in.competition_weights = blk(e.competition_weights, 3);
    if (declared) in.declared_distribution = blk(e.equilibrium_distribution, 6);
    in.new_adult_age = 1;
    in.n_ages = 3;
    in.carrying_capacity = e.carrying_capacity[d];
    in.eggs_per_female = e.eggs_per_female[d];
    in.sex_ratio = e.sex_ratio[d];
    in.external_expected_eggs = e.external_expected_eggs[d];
    return in;
}

// Exact equality holds because both sides run the same core on the same values.
void expect_same(const EquilibriumMetrics& a, const EquilibriumMetrics& b) {
    EXPECT_EQ(a.expected_competition_strength, b.expected_competition_strength);
    EXPECT_EQ(a.expected_survival_rate, b.expected_survival_rate);
}

}  // namespace

TEST(EquilibriumGather, ReadsTheDemesRowAndItsFlag) {
    const Blueprint bp = three_ages();
    const EcologyParams e = two_demes();
    auto m0 = equilibrium_metrics(bp, e, 0);
    ASSERT_TRUE(m0.ok()) << m0.error().message;
    // Deme 0 is undeclared whatever its block of the column holds.
    expect_same(*m0, equilibrium_metrics_core(deme_inputs(e, 0, false)));
    // K 100 split evenly; eggs (50 + 50 * 0.5) * 10.
    EXPECT_EQ(m0->expected_competition_strength, 750.0);

    auto m1 = equilibrium_metrics(bp, e, 1);
    ASSERT_TRUE(m1.ok());
    expect_same(*m1, equilibrium_metrics_core(deme_inputs(e, 1, true)));
    // Declared: eggs (40 + 20 * 0.5) * 4, K1 = 40 + 60.
    EXPECT_EQ(m1->expected_competition_strength, 400.0);
    // 0.25 and 0.75 are deme 1's sex ratio and its complement. They multiply 0.6 and 0.9, the
    // age-0 survivals of its two blocks.
    EXPECT_EQ(m1->expected_survival_rate, 100.0 / (200.0 * ((0.75 * 0.9) + (0.6 * 0.25))));

    // Past the end reads the last deme.
    for (uint64_t d : {uint64_t{2}, uint64_t{1000}, ~uint64_t{0}}) {
        auto m = equilibrium_metrics(bp, e, d);
        ASSERT_TRUE(m.ok());
        expect_same(*m, *m1);
    }
}

TEST(EquilibriumGather, SexChromosomesFixTheRatioAtOneHalf) {
    Blueprint bp = three_ages();
    bp.has_sex_chromosomes = true;
    const EcologyParams e = two_demes();
    EquilibriumInputs in = deme_inputs(e, 1, true);
    // Deme 1's column says 0.25, but with sex chromosomes the gather must pass 0.5 instead.
    in.sex_ratio = 0.5;
    auto m = equilibrium_metrics(bp, e, 1);
    ASSERT_TRUE(m.ok());
    expect_same(*m, equilibrium_metrics_core(in));
}

TEST(EquilibriumGather, RefusesWhatItWouldReadPast) {
    const Blueprint bp = three_ages();
    auto fails = [&](const Blueprint& b, const EcologyParams& e, const std::string& msg,
                     uint64_t deme = 0) {
        auto m = equilibrium_metrics(b, e, deme);
        ASSERT_FALSE(m.ok()) << msg;
        EXPECT_EQ(m.error().kind, ErrKind::Value);
        EXPECT_EQ(m.error().message, msg);
    };
    EcologyParams e = two_demes();
    e.fertility.pop_back();
    // Two demes of three ages need 6 fertility values; one short is refused.
    fails(bp, e, "Params.fertility: expected 6 elements, got 5");
    e = two_demes();
    e.sex_ratio = {0.5};
    // Per-deme scalars need one entry for each deme.
    fails(bp, e, "Params.sex_ratio: expected 2 column entries, got 1");
    e = two_demes();
    e.equilibrium_distribution.clear();  // deme 1 declared, column empty
    // Only a declared deme reads the distribution, and it needs 2 demes * 6 = 12 values.
    EXPECT_TRUE(equilibrium_metrics(bp, e, 0).ok());  // deme 0 does not read it
    fails(bp, e, "Params.equilibrium_distribution: expected 12 elements, got 0", 1);
    e = two_demes();
    e.equilibrium_declared = {false};
    // One flag for two demes is a size mismatch.
    fails(bp, e, "equilibrium declaration presence does not match its columns");

    EcologyParams none;
    // A default EcologyParams has no demes at all.
    fails(bp, none, "the ecology table has no demes");

    Blueprint b = bp;
    b.n_ages = 1;
    fails(b, two_demes(), "n_ages must be at least 2, got 1");
    b = bp;
    b.new_adult_age = 4;
    fails(b, two_demes(), "new_adult_age must be between 0 and n_ages (3), got 4");
    // A huge n_ages cannot wrap the expected sizes into a match.
    b = bp;
    // Here survival_rates needs 2 sexes * 2^62 ages * 2 demes = 2^64 values, which would wrap to
    // 0. Instead the expected size saturates at the largest uint64, so it can never match 12.
    b.n_ages = int64_t{1} << 62;
    b.new_adult_age = 0;
    fails(b, two_demes(), "Params.survival_rates: expected 18446744073709551615 elements, got 12");
}

TEST(EquilibriumCore, InputsOutsideItsLimitsAreAFaultNotARead) {
    const EcologyParams e = two_demes();
    EquilibriumInputs in = deme_inputs(e, 0, false);
    // Four ages would need blocks of 8 survival values, but the spans still hold 6.
    in.n_ages = 4;  // blocks shorter than the ages
    EXPECT_FALSE(check_equilibrium_inputs(in).ok());
    // The core does not report bad inputs as an error; it throws, so callers must check them
    // first.
    EXPECT_THROW(equilibrium_metrics_core(in), InternalFault);
    in = deme_inputs(e, 0, false);
    in.new_adult_age = 4;
    EXPECT_EQ(check_equilibrium_inputs(in).error().message,
              "new_adult_age must be between 0 and n_ages (3), got 4");
    EXPECT_THROW(equilibrium_metrics_core(in), InternalFault);
    in = deme_inputs(e, 0, false);
    // first(5) is one value short of the 2 * 3 the distribution needs.
    in.declared_distribution = std::span<const double>(e.equilibrium_distribution).first(5);
    EXPECT_EQ(check_equilibrium_inputs(in).error().message,
              "declared_distribution: expected 6 elements, got 5");
    EXPECT_THROW(equilibrium_metrics_core(in), InternalFault);
}
