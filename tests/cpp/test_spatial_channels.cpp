/*
 * Tests per-deme editing of a SpatialSession through spatial:: helpers. Every deme points by
 * deme_variant_ids into tensor_bank, a vector of shared GeneticsTensors entries. A genetics write
 * forks the deme's entry or reuses the first equal one. Refused writes must leave ecology, bank
 * and ids unchanged. The file also covers offspring stamps, optional ecology columns, apply_deme,
 * whole-column migration rates and check_variant_refresh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "sessions/spatial.hpp"
#include "sessions/spatial_channels.hpp"

using namespace morva;

namespace {

// Two ages and two z-types. Expected sizes in the tests follow from them: viability_fitness is 2 *
// kAges * kZ = 8, the count named in its error message.
constexpr uint64_t kAges = 2, kZ = 2;

template <class R>
std::string message(const R& r) {
    // Turns a success into an empty message, so a single EXPECT_EQ can check either a pass or the
    // exact error text.
    return r.ok() ? "" : r.error().message;
}

std::vector<double> filled(size_t n, double v) { return std::vector<double>(n, v); }

Blueprint blueprint() {
    Blueprint b;
    b.n_ages = kAges;
    b.n_ztypes = kZ;
    b.n_gtypes = 2;
    return b;
}

// Four demes on one shared variant; deme d's carrying capacity is 100 + d.
struct Landscape {
    SpatialSession s;
    // These references are declared after s, so they bind to the already-constructed session
    // members. Tests can then reach them through the fixture.
    EcologyParams& eco = s.ecology;
    std::vector<GeneticsTensors>& bank = s.tensor_bank;
    std::vector<uint64_t>& ids = s.deme_variant_ids;

    // Scalar columns get one entry per deme. Survival and mating rates hold n * 2 * kAges values
    // because they cover both sexes; the other per-age columns hold n * kAges. Migration and
    // equilibrium columns are left empty.
    Landscape() {
        s.blueprint = blueprint();
        ids = {0, 0, 0, 0};
        const uint64_t n = ids.size();
        for (uint64_t d = 0; d < n; ++d) {
            eco.carrying_capacity.push_back(100.0 + static_cast<double>(d));
            eco.eggs_per_female.push_back(10);
            eco.sex_ratio.push_back(0.5);
            eco.sperm_displacement_rate.push_back(0);
            eco.low_density_growth_rate.push_back(2);
            eco.growth_mode.push_back(0);
            eco.external_expected_eggs.push_back(-1);
            eco.equilibrium_declared.push_back(false);
            eco.custom_slots.push_back({});
        }
        eco.survival_rates = eco.mating_rates = filled(n * 2 * kAges, 0.5);
        eco.reproduction_rates = eco.fertility = eco.competition_weights = filled(n * kAges, 1);
        eco.n_demes = n;
        GeneticsTensors g;
        // Every genetics tensor is filled with 1.0 at the length this blueprint expects. The
        // result is one bank entry that all four demes (ids all 0) share.
        for (std::string_view name : GENETICS_TENSOR_FIELDS)
            g.tensor_mut(name).value()->assign(GeneticsTensors::expected_len(s.blueprint, name).value(), 1.0);
        bank.push_back(std::move(g));
    }

    Status write(uint64_t deme, std::string_view name, std::vector<double> values) {
        return spatial::tensor_write_deme(s, deme, name, std::move(values));
    }
};

// Ties every ecology column by reference so a tuple == compares them all in one expression.
// n_demes is not among them.
auto columns(const EcologyParams& e) {
    return std::tie(e.carrying_capacity, e.eggs_per_female, e.sex_ratio, e.sperm_displacement_rate,
                    e.low_density_growth_rate, e.growth_mode, e.external_expected_eggs, e.survival_rates,
                    e.mating_rates, e.reproduction_rates, e.fertility, e.competition_weights,
                    e.equilibrium_distribution, e.equilibrium_declared, e.migration_rate, e.custom_slots);
}

TEST(SpatialBank, EditsShareTheFirstEqualEntry) {
    Landscape s;
    const std::vector<double> w = filled(2 * kAges * kZ, 0.5), old = s.bank[0].viability_fitness;
    // Deme 2 gets new values, so it forks onto appended entry 1 and entry 0 stays as it was.
    ASSERT_TRUE(s.write(2, "viability_fitness", w).ok());
    EXPECT_EQ(s.bank.size(), 2u);
    EXPECT_EQ(s.ids, (std::vector<uint64_t>{0, 0, 1, 0}));
    EXPECT_EQ(s.bank[0].viability_fitness, old);  // the other demes' entry is untouched
    // Deme 3 writes the same values, so it reuses entry 1 instead of appending.
    ASSERT_TRUE(s.write(3, "viability_fitness", w).ok());
    EXPECT_EQ(s.bank.size(), 2u);
    EXPECT_EQ(s.ids, (std::vector<uint64_t>{0, 0, 1, 1}));
    // Writing the old values back returns deme 2 to entry 0, the first equal entry.
    ASSERT_TRUE(s.write(2, "viability_fitness", old).ok());
    EXPECT_EQ(s.ids, (std::vector<uint64_t>{0, 0, 0, 1}));
    EXPECT_EQ(s.bank.size(), 2u);  // entry 1 stays, deme 3 uses it

    // An ecology-only edit of a deme on an unedited fork points it back at
    // the fork's source.
    EXPECT_EQ(spatial::fork_variant(s.s, 1).value(), 2u);
    EXPECT_EQ(s.ids[1], 2u);
    ASSERT_TRUE(s.write(1, "fertility", filled(kAges, 3)).ok());
    EXPECT_EQ(s.ids[1], 0u);
    EXPECT_EQ(s.bank.size(), 3u);
    // Fertility is laid out deme by deme, kAges values each. Deme 1's two ages are at indices 2
    // and 3. The fork added entry 2, and the bank does not shrink.
    EXPECT_EQ(s.eco.fertility, (std::vector<double>{1, 1, 3, 3, 1, 1, 1, 1}));
}

TEST(SpatialBank, OffspringStampsFollowTheValues) {
    Landscape s;
    const uint64_t shared = s.bank[0].offspring_tensor.stamp();
    // A write of another tensor copies the entry; its offspring tensor is
    // unchanged and keeps the stamp, so the kernels' column lists still hold.
    ASSERT_TRUE(s.write(0, "meiosis_map", filled(2 * kZ * 2, 0.5)).ok());
    EXPECT_EQ(s.bank[1].offspring_tensor.stamp(), shared);
    // Deme 1 now has new offspring values on entry 2, so that entry needs a stamp of its own.
    ASSERT_TRUE(s.write(1, "offspring_tensor", filled(kZ * kZ * kZ, 0.25)).ok());
    ASSERT_EQ(s.bank.size(), 3u);
    EXPECT_NE(s.bank[2].offspring_tensor.stamp(), shared);
    EXPECT_EQ(s.bank[0].offspring_tensor.stamp(), shared);
    // The bank may move its entries when it grows; the stamps move with them.
    const uint64_t fresh = s.bank[2].offspring_tensor.stamp();
    // Deme 3 is still on entry 0, so each fork appends a copy carrying the shared stamp. Twenty
    // appends let the bank regrow.
    for (int i = 0; i < 20; ++i) spatial::fork_variant(s.s, 3).value();
    EXPECT_EQ(s.bank[2].offspring_tensor.stamp(), fresh);
    EXPECT_EQ(s.bank.back().offspring_tensor.stamp(), shared);
}

TEST(SpatialBank, NanEntryEqualsNothing) {
    Landscape s;
    s.bank[0].meiosis_map[0] = std::numeric_limits<double>::quiet_NaN();
    // With a NaN in entry 0, no copy ever compares equal to another. Each ecology-only write
    // therefore appends, leaving three entries with deme 0 on the last.
    ASSERT_TRUE(s.write(0, "fertility", filled(kAges, 1)).ok());
    ASSERT_TRUE(s.write(0, "fertility", filled(kAges, 1)).ok());
    EXPECT_EQ(s.bank.size(), 3u);
    EXPECT_EQ(s.ids[0], 2u);
}

TEST(SpatialBank, RejectedEditsChangeNothing) {
    Landscape s;
    // Deme 1 is put on its own entry first, so every refusal below runs against a forked bank.
    ASSERT_TRUE(s.write(1, "viability_fitness", filled(2 * kAges * kZ, 0.5)).ok());
    struct Case {
        uint64_t deme;
        const char* name;
        std::vector<double> values;
        const char* error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {4, "fertility", filled(kAges, 1), "deme out of range"},
        {1, "viability_fitness", filled(3, 1), "genetics viability_fitness: expected 8 elements, got 3"},
        {1, "offspring_tensor", {nan}, "offspring_tensor requires finite nonnegative values"},
        {0, "fertility", filled(kAges + 1, 1), "Params.fertility: expected 2 elements, got 3"},
        {0, "sex_ratio", {0.5}, "unknown params field \"sex_ratio\""},
        {0, "migration_rate", filled(3, 0.1), "Params.migration_rate: expected 4 elements, got 3"},
    };
    // Each case snapshots eco, bank and ids before the write. It then checks both the exact
    // message and that all three are unchanged.
    for (const Case& c : cases) {
        const EcologyParams eco = s.eco;
        const std::vector<GeneticsTensors> bank = s.bank;
        const std::vector<uint64_t> ids = s.ids;
        EXPECT_EQ(message(s.write(c.deme, c.name, c.values)), c.error) << c.name;
        EXPECT_TRUE(columns(s.eco) == columns(eco)) << c.name;
        EXPECT_TRUE(s.bank == bank) << c.name;
        EXPECT_EQ(s.ids, ids) << c.name;
    }
    // A deme past the ecology's columns is refused even when it has an id.
    s.ids.push_back(0);
    EXPECT_EQ(message(s.write(4, "fertility", filled(kAges, 1))), "deme out of range");
    EXPECT_EQ(message(spatial::fork_variant(s.s, 5)), "deme 5 out of range for 5 variant ids");
}

TEST(SpatialEcology, OptionalColumnsThroughOneDeme) {
    Landscape s;
    // An undeclared migration column takes an empty write as no change, and a
    // block declares it zero-filled for every other deme.
    ASSERT_TRUE(s.write(1, "migration_rate", {}).ok());
    EXPECT_TRUE(s.eco.migration_rate.empty());
    // One block of 2 * kAges values for deme 1 declares the column. Length is n_demes * 2 * kAges
    // = 16, deme 1 sits at indices 4 to 7, and every other deme is zero.
    ASSERT_TRUE(s.write(1, "migration_rate", {0.1, 0.2, 0.3, 0.4}).ok());
    EXPECT_EQ(s.eco.migration_rate,
              (std::vector<double>{0, 0, 0, 0, 0.1, 0.2, 0.3, 0.4, 0, 0, 0, 0, 0, 0, 0, 0}));

    ASSERT_TRUE(s.write(0, "equilibrium_distribution", filled(4, 2)).ok());
    ASSERT_TRUE(s.write(2, "equilibrium_distribution", filled(4, 3)).ok());
    EXPECT_EQ(s.eco.equilibrium_declared, (std::vector<bool>{true, false, true, false}));
    // Deme 2 still declares the column, so clearing deme 0 keeps all 16 values.
    ASSERT_TRUE(s.write(0, "equilibrium_distribution", {}).ok());
    EXPECT_EQ(s.eco.equilibrium_distribution.size(), 16u);
    ASSERT_TRUE(s.write(2, "equilibrium_distribution", {}).ok());
    EXPECT_TRUE(s.eco.equilibrium_distribution.empty());  // no deme declares it any more
    EXPECT_TRUE(s.eco.validate(kAges).ok());
    // Ecology-only writes on demes still on entry 0 added no bank entry.
    EXPECT_EQ(s.bank.size(), 1u);
}

TEST(SpatialEcology, ApplyDemeIsAllOrNothingAndPerDeme) {
    Landscape s;
    // Two name-value pairs are applied to deme 2 only. deme_scalar reads the int64 growth_mode
    // back as a double.
    ASSERT_TRUE(spatial::apply_deme(s.s, 2, {{"sex_ratio", 0.25}, {"growth_mode", 3}}).ok());
    EXPECT_EQ(s.eco.sex_ratio, (std::vector<double>{0.5, 0.5, 0.25, 0.5}));
    EXPECT_EQ(s.eco.growth_mode, (std::vector<int64_t>{0, 0, 3, 0}));
    EXPECT_EQ(spatial::deme_scalar(s.s, 2, "growth_mode").value(), 3.0);
    EXPECT_EQ(spatial::deme_scalar(s.s, 3, "carrying_capacity").value(), 103.0);

    const EcologyParams before = s.eco;
    // The valid sex_ratio in the same call is not written either. The columns comparison below
    // checks this.
    EXPECT_EQ(message(spatial::apply_deme(s.s, 1, {{"sex_ratio", 0.25}, {"carrying_capacity", -1}})),
              "'carrying_capacity' requires a value in [0, 1000000000000], got -1");
    EXPECT_EQ(message(spatial::apply_deme(s.s, 4, {})), "deme out of range");
    // Deme 3 still has ecology columns but no variant id, and apply_deme refuses it.
    s.ids.pop_back();  // three variant ids over four ecology demes
    EXPECT_EQ(message(spatial::apply_deme(s.s, 3, {})), "deme out of range");
    EXPECT_TRUE(columns(s.eco) == columns(before));
    EXPECT_EQ(message(spatial::deme_scalar(s.s, 4, "sex_ratio")), "deme out of range");
    EXPECT_EQ(message(spatial::check_ecology_deme(s.s, 4)), "deme 4 out of range for 4 ecology columns");
}

TEST(SpatialEcology, MigrationColumnReplacedWhole) {
    Landscape s;
    // The column must hold 4 * 2 * kAges = 16 values. A wrong length is refused and the column
    // stays empty.
    EXPECT_EQ(message(spatial::set_migration_rate(s.s, filled(17, 0))),
              "migration_rate must hold (n_demes, 2, n_ages) = 16 values, got 17");
    EXPECT_TRUE(s.eco.migration_rate.empty());
    std::vector<double> rates = filled(16, 0.1);
    rates[3] = std::numeric_limits<double>::quiet_NaN();  // stored as given
    ASSERT_TRUE(spatial::set_migration_rate(s.s, rates).ok());
    EXPECT_EQ(s.eco.migration_rate.size(), 16u);
    EXPECT_TRUE(std::isnan(s.eco.migration_rate[3]));
}

TEST(SpatialBank, VariantRefreshChecksIndexThenNames) {
    Landscape l;
    // After one fork the bank holds two entries, so ids 0 and 1 are valid.
    spatial::fork_variant(l.s, 0).value();
    // The index is checked before the names, so even an empty name list fails for id 2.
    EXPECT_EQ(message(spatial::check_variant_refresh(l.s, 2, {})),
              "variant_id 2 out of range for a bank of 2 entries");
    EXPECT_TRUE(spatial::check_variant_refresh(l.s, 1, {"offspring_tensor", "meiosis_map"}).ok());
    // fertility is an ecology field. It fails with a Key error that lists the eight genetics
    // tensor names.
    const Status s = spatial::check_variant_refresh(l.s, 0, {"meiosis_map", "fertility"});
    EXPECT_EQ(s.error().kind, ErrKind::Key);
    EXPECT_EQ(message(s),
              "\"fertility\" is not a genetics tensor (expected one of [\"viability_fitness\", "
              "\"fecundity_fitness\", \"sexual_selection_fitness\", \"zygote_viability_fitness\", "
              "\"offspring_tensor\", \"meiosis_map\", \"female_ztype_compatibility\", "
              "\"male_ztype_compatibility\"])");
}

}  // namespace
