/*
 * Tests the model layer's checks and tables: scalar and tensor value validation, the blueprint's
 * shape checks, the genetics tensor record with its stamps, and the per-deme ecology columns with
 * their scalar, tensor, snapshot, restore and staged-refresh channels. Each test starts from a
 * small fixture (small_blueprint, sized_genetics or table) and edits one thing. Results are
 * compared by their exact message through message(), which turns success into "" so passing and
 * failing cases share one comparison. Most rejection cases then check the record is unchanged,
 * through operator== for genetics or EXPECT_SAME_TABLE for ecology tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "checkpoint_ecology.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "model/validation.hpp"

using namespace morva;

namespace {

// A quiet NaN and positive infinity serve as the non-finite inputs that every bounded check below
// must refuse.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Works for both Status and Result, since only ok() and error() are used.
template <class R>
std::string message(const R& r) {
    // Success maps to the empty string, matching the "" that the case tables use for a value that
    // passes.
    return r.ok() ? "" : r.error().message;
}

// ---- scalar, tensor and state checks -------------------------------------------

struct ScalarCase {
    // Field name as the validator sees it; it selects which bound or rule applies.
    const char* name;
    double value;
    // Exact text expected from the validator, so changes to number formatting in messages show up
    // here.
    const char* error;  // "" when the value passes
};

// Parameterised over ScalarCase so each bound and message is its own reported case.
class ScalarValues : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarValues, BoundsAndMessages) {
    const ScalarCase& c = GetParam();
    Status s = validate_scalar_value(c.name, c.value);
    EXPECT_EQ(message(s), c.error);
    // The kind is checked only on failure, since a passing Status carries no error; every bound
    // failure here must be a Value error.
    if (!s.ok()) {
        EXPECT_EQ(s.error().kind, ErrKind::Value);
    }
}

// Both ends of each range are inclusive: 0 and 1 pass for sex_ratio, and nextafter(1.0, 2.0), the
// next double above 1, fails. Messages print the shortest exact decimal (1.0000000000000002),
// fixed notation rather than exponents (-0.0000001), integers without a point, and NaN and inf by
// name. -0.0 counts as 0. For growth_mode the cases accept 0, 4 and -0.0 and refuse 4.5, 5, -1 and
// NaN. For external_expected_eggs they accept -1 and 0 and refuse -0.5, -2 and both infinities.
INSTANTIATE_TEST_SUITE_P(
    Model, ScalarValues,
    ::testing::Values(
        ScalarCase{"sex_ratio", 1.0, ""}, ScalarCase{"sex_ratio", 0.0, ""},
        ScalarCase{"sex_ratio", std::nextafter(1.0, 2.0),
                   "'sex_ratio' requires a value in [0, 1], got 1.0000000000000002"},
        ScalarCase{"low_density_growth_rate", 0.5,
                   "'low_density_growth_rate' requires a value in [1, 1000000], got 0.5"},
        ScalarCase{"low_density_growth_rate", 1.0, ""},
        ScalarCase{"carrying_capacity", 1e12, ""},
        ScalarCase{"carrying_capacity", kNaN,
                   "'carrying_capacity' requires a value in [0, 1000000000000], got NaN"},
        ScalarCase{"carrying_capacity", kInf,
                   "'carrying_capacity' requires a value in [0, 1000000000000], got inf"},
        ScalarCase{"eggs_per_female", -0.0, ""},
        ScalarCase{"eggs_per_female", 1e6 + 1, "'eggs_per_female' requires a value in [0, 1000000], got 1000001"},
        ScalarCase{"sperm_displacement_rate", -1e-7,
                   "'sperm_displacement_rate' requires a value in [0, 1], got -0.0000001"},
        ScalarCase{"growth_mode", 0.0, ""}, ScalarCase{"growth_mode", 4.0, ""},
        ScalarCase{"growth_mode", -0.0, ""},
        ScalarCase{"growth_mode", 4.5, "Invalid value for growth_mode: 4.5"},
        ScalarCase{"growth_mode", 5.0, "Invalid value for growth_mode: 5"},
        ScalarCase{"growth_mode", -1.0, "Invalid value for growth_mode: -1"},
        ScalarCase{"growth_mode", kNaN, "Invalid value for growth_mode: NaN"},
        ScalarCase{"external_expected_eggs", -1.0, ""}, ScalarCase{"external_expected_eggs", 0.0, ""},
        ScalarCase{"external_expected_eggs", -0.5, "Invalid value for external_expected_eggs: -0.5"},
        ScalarCase{"external_expected_eggs", -2.0, "Invalid value for external_expected_eggs: -2"},
        ScalarCase{"external_expected_eggs", kInf, "Invalid value for external_expected_eggs: inf"},
        ScalarCase{"external_expected_eggs", -kInf, "Invalid value for external_expected_eggs: -inf"}));

// The bad value sits between good ones, so the check must scan the whole vector and not only its
// first element.
TEST(Validation, TensorValuesFailOnFirstNonFiniteOrNegative) {
    EXPECT_TRUE(validate_tensor_values("fertility", {}).ok());
    // -0.0 passes, so the check is a signed comparison below zero and not a sign-bit test; an
    // empty tensor also passes.
    const std::vector<double> ok{0.0, -0.0, 1e300};
    EXPECT_TRUE(validate_tensor_values("fertility", ok).ok());
    for (double bad : {kNaN, kInf, -kInf, -1e-300}) {
        const std::vector<double> v{1.0, bad, 2.0};
        // Every bad value gives the same message, built from the caller's name exactly as passed,
        // spaces included.
        EXPECT_EQ(message(validate_tensor_values("my name", v)), "my name requires finite nonnegative values");
    }
}

// The tick is checked first: NaN counts with tick -1 still report the tick. A negative value in
// either vector then gives the one counts message.
TEST(Validation, StateChecksTickFirstThenCountsThenSperm) {
    const std::vector<double> good{0.0, -0.0, 3.0}, nan{kNaN}, neg{-1.0};
    EXPECT_TRUE(validate_state_values(good, good, 0).ok());
    // Two empty vectors with tick 0 pass, so an empty state is valid.
    EXPECT_TRUE(validate_state_values({}, {}, 0).ok());
    EXPECT_EQ(message(validate_state_values(nan, good, -1)), "tick must be nonnegative");
    EXPECT_EQ(message(validate_state_values(good, neg, 0)), "state counts must be finite and nonnegative");
    EXPECT_EQ(message(validate_state_values(nan, good, 5)), "state counts must be finite and nonnegative");
}

// The hook scalars are a prefix of the ecology scalar list, and growth_mode sits at index 5 with
// no hook id, while low_density_growth_rate has id 4.
TEST(Validation, NameTables) {
    EXPECT_EQ(ECOLOGY_SCALAR_FIELDS[5], "growth_mode");
    for (size_t i = 0; i < HOOK_SCALAR_FIELDS.size(); ++i)
        EXPECT_EQ(HOOK_SCALAR_FIELDS[i], ECOLOGY_SCALAR_FIELDS[i]);
    EXPECT_TRUE(is_ecology_tensor("migration_rate"));
    // Tensor-name lookup is exact: case, trailing spaces, prefixes, scalar names and genetics
    // names are all refused.
    for (const char* no : {"Migration_rate", "migration_rate ", "migration", "sex_ratio", "offspring_tensor"})
        EXPECT_FALSE(is_ecology_tensor(no)) << no;
    EXPECT_EQ(hook_scalar_id("low_density_growth_rate"), 4u);
    EXPECT_FALSE(hook_scalar_id("growth_mode").has_value());
}

// ---- blueprint -------------------------------------------------------------------

// Three ages (adults from 1), three genotypes, two gamete types, one deme.
Blueprint small_blueprint() {
    // Sizes follow A = 3 and Z = 3: 18 counts are 2 sexes · 3 ages · 3 genotypes, and 27
    // stored-sperm entries are 3 ages · 3 · 3. The adult ages run from new_adult_age to n_ages -
    // 1, and both sex-chromosome masks hold one flag per genotype.
    Blueprint b;
    b.adult_ages = {1, 2};
    b.n_sexes = 2;
    b.n_ages = 3;
    b.n_ztypes = 3;
    b.n_gtypes = 2;
    b.n_glabs = 2;
    b.new_adult_age = 1;
    b.ztype_names = {"AA", "Aa", "aa"};
    b.gtype_names = {"A", "a"};
    b.female_only_by_sex_chrom.assign(3, false);
    b.male_only_by_sex_chrom.assign(3, false);
    b.initial_individual_count.assign(18, 1.0);
    b.initial_sperm_storage.assign(27, 0.0);
    b.n_demes = 1;
    return b;
}

struct BlueprintCase {
    const char* label;
    // Mutates a fresh copy of the small blueprint. Some edits use the comma operator to set
    // several fields in one statement.
    std::function<void(Blueprint&)> edit;
    const char* error;
};

// The table is ordered, and each case's message is the first check it trips, so moving a check
// inside validate changes which message a case reports.
TEST(Blueprint, ValidateChecksInOrderWithExactMessages) {
    // 2^62 ages times two sexes times Z = 2 gives 2^64 counts, which wraps to 0 in uint64_t unless
    // the product is saturated.
    const uint64_t big = uint64_t{1} << 62;
    // The adult_ages cases show that the expected list is derived as [new_adult_age, n_ages). A
    // first adult age at or past n_ages expects an empty list, and a negative first age is
    // accepted when the list matches it. A dimension of -1 is printed as unsigned,
    // 18446744073709551615.
    const std::vector<BlueprintCase> cases = {
        {"valid", [](Blueprint&) {}, ""},
        {"adult ages", [](Blueprint& b) { b.adult_ages = {2}; },
         "Blueprint.adult_ages: expected [1, 2], got [2]"},
        {"no adults", [](Blueprint& b) { b.new_adult_age = 3; },
         "Blueprint.adult_ages: expected [], got [1, 2]"},
        {"no adults, none listed", [](Blueprint& b) { b.new_adult_age = 7, b.adult_ages.clear(); }, ""},
        {"negative first adult", [](Blueprint& b) { b.new_adult_age = -1, b.adult_ages = {-1, 0, 1, 2}; }, ""},
        {"names", [](Blueprint& b) { b.ztype_names.pop_back(); },
         "Blueprint.ztype_names: expected 3 elements, got 2"},
        {"negative dimension prints unsigned",
         [](Blueprint& b) { b.n_ztypes = -1; },
         "Blueprint.ztype_names: expected 18446744073709551615 elements, got 3"},
        {"gamete names", [](Blueprint& b) { b.gtype_names.push_back("x"); },
         "Blueprint.gtype_names: expected 2 elements, got 3"},
        {"male mask", [](Blueprint& b) { b.male_only_by_sex_chrom.clear(); },
         "Blueprint.male_only_by_sex_chrom: expected 3 elements, got 0"},
        {"counts", [](Blueprint& b) { b.initial_individual_count.push_back(0); },
         "Blueprint.initial_individual_count: expected 18 elements, got 19"},
        {"empty sperm passes", [](Blueprint& b) { b.initial_sperm_storage.clear(); }, ""},
        {"sperm", [](Blueprint& b) { b.initial_sperm_storage.resize(9); },
         "Blueprint.initial_sperm_storage: expected 27 elements, got 9"},
        // 2·A·Z = 2^64 would wrap to 0 and let an empty count list through.
        {"count size overflow",
         [&](Blueprint& b) {
             // new_adult_age equals n_ages so no adult ages are expected. Names and masks are
             // resized to the new Z = 2 so every earlier check passes and the count length is the
             // first mismatch, reported as the saturated maximum rather than a wrapped 0.
             b.n_ages = static_cast<int64_t>(big), b.n_ztypes = 2, b.new_adult_age = b.n_ages;
             b.adult_ages.clear(), b.ztype_names.resize(2);
             b.female_only_by_sex_chrom.resize(2), b.male_only_by_sex_chrom.resize(2);
             b.initial_individual_count.clear(), b.initial_sperm_storage.clear();
         },
         "Blueprint.initial_individual_count: expected 18446744073709551615 elements, got 0"},
        {"one deme, weights ignored", [](Blueprint& b) { b.migration_weights = {1.0, 2.0}; }, ""},
        {"one deme with an edge but no row pointer", [](Blueprint& b) { b.migration_dest_idx = {0}; },
         "Blueprint.migration_indptr: expected 2 elements, got 0"},
        {"one deme, explicit graph",
         [](Blueprint& b) { b.migration_indptr = {0, 1}, b.migration_dest_idx = {0}, b.migration_weights = {1}; },
         ""},
        {"no demes", [](Blueprint& b) { b.n_demes = 0, b.migration_indptr = {0}; }, ""},
        {"no demes, no row pointer", [](Blueprint& b) { b.n_demes = 0; },
         "Blueprint.migration_indptr: expected 1 elements, got 0"},
        {"deme count -1", [](Blueprint& b) { b.n_demes = static_cast<uint64_t>(-1); },
         "Blueprint.migration_indptr must start at 0"},
        {"row pointer length", [](Blueprint& b) { b.n_demes = 2, b.migration_indptr = {0, 1}; },
         "Blueprint.migration_indptr: expected 3 elements, got 2"},
        {"row pointer start", [](Blueprint& b) { b.n_demes = 2, b.migration_indptr = {1, 1, 1}; },
         "Blueprint.migration_indptr must start at 0"},
        {"row pointer order", [](Blueprint& b) { b.n_demes = 2, b.migration_indptr = {0, 2, 1}; },
         "Blueprint.migration_indptr must be non-decreasing (2 > 1)"},
        {"edge lists",
         [](Blueprint& b) {
             // The row pointer ends at 1 while the edge arrays hold 2 and 1 entries, so all three
             // lengths appear in the message.
             b.n_demes = 2, b.migration_indptr = {0, 1, 1}, b.migration_dest_idx = {1, 0};
             b.migration_weights = {1};
         },
         "Blueprint.migration CSR: indptr ends at 1 but dest_idx has 2 and weights 1 entries"},
        {"destination -1",
         [](Blueprint& b) {
             // Destinations are signed, and a negative one is refused with the deme count named.
             b.n_demes = 2, b.migration_indptr = {0, 1, 2}, b.migration_dest_idx = {1, -1};
             b.migration_weights = {1, 1};
         },
         "Blueprint.migration_dest_idx: destination -1 out of range for 2 demes"},
        {"destination past the end",
         [](Blueprint& b) {
             // A destination equal to the deme count is one past the last deme and is refused.
             b.n_demes = 2, b.migration_indptr = {0, 1, 1}, b.migration_dest_idx = {2}, b.migration_weights = {1};
         },
         "Blueprint.migration_dest_idx: destination 2 out of range for 2 demes"},
    };
    // Every case starts from a fresh blueprint, so no edit leaks into later cases.
    for (const BlueprintCase& c : cases) {
        Blueprint b = small_blueprint();
        c.edit(b);
        EXPECT_EQ(message(b.validate()), c.error) << c.label;
    }
}

// The expected adult range spans every int64 value but one, about 2^64 elements. validate must
// compare it against the list arithmetically, and the message prints the first three values, an
// ellipsis and the last.
TEST(Blueprint, HugeAdultAgeRangeIsComparedWithoutBuildingIt) {
    Blueprint b = small_blueprint();
    b.n_ages = std::numeric_limits<int64_t>::max();
    b.new_adult_age = std::numeric_limits<int64_t>::min();
    b.adult_ages = {std::numeric_limits<int64_t>::min()};
    EXPECT_EQ(message(b.validate()),
              "Blueprint.adult_ages: expected [-9223372036854775808, -9223372036854775807, "
              "-9223372036854775806, ..., 9223372036854775806], got [-9223372036854775808]");
}

// ---- genetics ----------------------------------------------------------------------

GeneticsTensors sized_genetics(const Blueprint& b) {
    // Sets every genetics tensor to its expected length, filled with 1.0, so the result validates.
    // The later tests break exactly one field of it.
    GeneticsTensors g;
    for (std::string_view name : GENETICS_TENSOR_FIELDS)
        g.tensor_mut(name).value()->assign(GeneticsTensors::expected_len(b, name).value(), 1.0);
    return g;
}

// With A = 3, Z = 4 and five gamete types, offspring_tensor takes Z³ = 64 and
// sexual_selection_fitness Z² = 16; the other lengths are pinned as numbers.
TEST(Genetics, ExpectedLengthsFollowTheBlueprint) {
    Blueprint b = small_blueprint();
    b.n_ages = 3, b.n_ztypes = 4, b.n_gtypes = 5;
    const std::vector<std::pair<const char*, uint64_t>> want = {
        {"viability_fitness", 24}, {"fecundity_fitness", 8}, {"sexual_selection_fitness", 16},
        {"zygote_viability_fitness", 8}, {"offspring_tensor", 64}, {"meiosis_map", 40},
        {"female_ztype_compatibility", 4}, {"male_ztype_compatibility", 4}};
    for (const auto& [name, n] : want) EXPECT_EQ(GeneticsTensors::expected_len(b, name).value(), n) << name;
    // Unknown names are Key errors, with the name quoted exactly as given; case and trailing
    // spaces count.
    for (const char* bad : {"Meiosis_map", "meiosis_map ", "meiosis", "fertility"}) {
        Result<uint64_t> r = GeneticsTensors::expected_len(b, bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrKind::Key);
        EXPECT_EQ(r.error().message, "unknown genetics tensor \"" + std::string(bad) + "\"");
    }
}

// Sizes saturate to the uint64 maximum on overflow, so an oversized blueprint can never match a
// real tensor length.
TEST(Genetics, SizeOverflowIsAMismatchNotAWrappedCount) {
    Blueprint b = small_blueprint();
    b.n_ztypes = int64_t{1} << 22;  // Z³ = 2^66
    EXPECT_EQ(GeneticsTensors::expected_len(b, "offspring_tensor").value(), std::numeric_limits<uint64_t>::max());
    // With Z = 2^32 the wrapped length would be 0 and an empty write would pass; the saturated
    // length makes it a mismatch.
    b.n_ztypes = int64_t{1} << 32;  // Z² = 2^64 would wrap to 0
    GeneticsTensors g;
    Status s = g.tensor_write(b, "sexual_selection_fitness", {});
    EXPECT_EQ(message(s), "genetics sexual_selection_fitness: expected 18446744073709551615 elements, got 0");
}

// Both meiosis_map and fecundity_fitness are wrong, but only fecundity_fitness is reported, so it
// comes first in the declared field order.
TEST(Genetics, ValidateReportsFirstWrongTensorInDeclaredOrder) {
    const Blueprint b = small_blueprint();
    GeneticsTensors g = sized_genetics(b);
    EXPECT_TRUE(g.validate(b).ok());
    g.meiosis_map.pop_back();
    g.fecundity_fitness.push_back(1.0);
    EXPECT_EQ(message(g.validate(b)), "genetics fecundity_fitness: expected 6 elements, got 7");
}

// The order is values, then name, then length: an unknown name carrying a NaN reports the value
// error, not the Key error.
TEST(Genetics, TensorWriteChecksValuesThenNameThenLength) {
    const Blueprint b = small_blueprint();
    GeneticsTensors g = sized_genetics(b);
    const GeneticsTensors before = g;
    EXPECT_EQ(message(g.tensor_write(b, "no_such", {1.0, kNaN})), "no_such requires finite nonnegative values");
    Status unknown = g.tensor_write(b, "no_such", {1.0});
    EXPECT_EQ(unknown.error().kind, ErrKind::Key);
    EXPECT_EQ(message(unknown), "unknown genetics tensor \"no_such\"");
    EXPECT_EQ(message(g.tensor_write(b, "fecundity_fitness", {})),
              "genetics fecundity_fitness: expected 6 elements, got 0");
    // None of the three rejected writes changed the record, compared field by field against the
    // copy taken before them.
    EXPECT_TRUE(g == before);  // every rejected write left the record alone

    // Six elements is 2 · Z for Z = 3. The stored -0.0 keeps its sign bit, so the write copies
    // values without normalising zeros.
    ASSERT_TRUE(g.tensor_write(b, "fecundity_fitness", {-0.0, 1, 2, 3, 4, 5}).ok());
    EXPECT_TRUE(std::signbit(g.fecundity_fitness[0]));
    EXPECT_EQ(g.field_slice("fecundity_fitness").value()[5], 5.0);

    // With no genotypes the compatibility length is 0, so an empty write is a valid full write.
    Blueprint none = b;
    none.n_ztypes = 0;
    EXPECT_TRUE(g.tensor_write(none, "male_ztype_compatibility", {}).ok());
}

// A stamp identifies a tensor's values: a clone shares it, and each write path (mutate,
// tensor_write, tensor_mut, assignment) gives a fresh one. The sort, adjacent_find and zero count
// together show that every stamp collected is distinct and none is 0.
TEST(Genetics, OffspringTensorStampFollowsItsValues) {
    const Blueprint b = small_blueprint();
    GeneticsTensors g = sized_genetics(b);
    const uint64_t first = g.offspring_tensor.stamp();
    // Copies hold the same values and so the same stamp; a write to either
    // side gives that side a stamp never seen before.
    GeneticsTensors copy = g.clone();
    EXPECT_EQ(copy.offspring_tensor.stamp(), first);
    copy.offspring_tensor.mutate()[0] = 0.5;
    EXPECT_NE(copy.offspring_tensor.stamp(), first);
    EXPECT_EQ(g.offspring_tensor.stamp(), first);
    const std::vector<double> values(27, 0.25);
    std::vector<uint64_t> seen = {first, copy.offspring_tensor.stamp()};
    ASSERT_TRUE(g.tensor_write(b, "offspring_tensor", values).ok());
    seen.push_back(g.offspring_tensor.stamp());
    // Taking mutable access through tensor_mut is enough to change the stamp, even with no value
    // written.
    ASSERT_TRUE(g.tensor_mut("offspring_tensor").ok());
    seen.push_back(g.offspring_tensor.stamp());
    g.offspring_tensor = values;
    seen.push_back(g.offspring_tensor.stamp());
    // Moving hands the stamp on with the values; the emptied source takes a
    // new one.
    GeneticsTensors moved = std::move(g);
    EXPECT_EQ(moved.offspring_tensor.stamp(), seen.back());
    // The moved-from record's tensor takes a new stamp, distinct from the one the move handed on.
    seen.push_back(g.offspring_tensor.stamp());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0u), 0);
}

// Comparison follows IEEE rules element by element: 0.0 equals -0.0, a length difference is
// unequal, and a NaN makes a record unequal even to its own clone.
TEST(Genetics, EqualityIsIeee) {
    const Blueprint b = small_blueprint();
    GeneticsTensors x = sized_genetics(b), y = x.clone();
    y.offspring_tensor.mutate()[0] = -0.0, x.offspring_tensor.mutate()[0] = 0.0;
    EXPECT_TRUE(x == y);
    y.offspring_tensor.mutate().push_back(0.0);
    EXPECT_FALSE(x == y);
    x.meiosis_map[1] = kNaN;
    EXPECT_FALSE(x == x.clone());
}

// ---- ecology columns ----------------------------------------------------------------

constexpr uint64_t kAges = 3;

// D demes of three ages; deme d's values carry d so blocks can be told apart.
EcologyParams table(uint64_t demes = 1) {
    EcologyParams e;
    for (uint64_t d = 0; d < demes; ++d) {
        const double x = static_cast<double>(d);
        e.carrying_capacity.push_back(1000 + x);
        e.eggs_per_female.push_back(50);
        e.sex_ratio.push_back(0.5);
        e.sperm_displacement_rate.push_back(0.1);
        e.low_density_growth_rate.push_back(2);
        e.growth_mode.push_back(1);
        e.external_expected_eggs.push_back(-1);
        // The comma operator pushes to both columns on each of the six passes.
        for (int i = 0; i < 6; ++i) e.survival_rates.push_back(0.8 + x), e.mating_rates.push_back(1);
        for (int i = 0; i < 3; ++i)
            e.reproduction_rates.push_back(1), e.fertility.push_back(1 + x), e.competition_weights.push_back(1);
        // No equilibrium block is declared, so equilibrium_distribution stays empty, which
        // validate requires for a column with no set flag.
        e.equilibrium_declared.push_back(false);
        e.custom_slots.push_back({{"deme", CustomSlot{static_cast<int64_t>(d)}}});
    }
    e.n_demes = demes;
    return e;
}

// Whole-table equality through the fixture's contents, used wherever a rejected call must leave
// the table exactly as it was.
#define EXPECT_SAME_TABLE(a, b) EXPECT_TRUE(test_fixture::contents(a) == test_fixture::contents(b))

// Shorthand for a block of n equal values, used for expected tensors.
std::vector<double> filled(size_t n, double v) { return std::vector<double>(n, v); }

// Cases run on a two-deme table. The declared flags must give one per deme and match whether the
// equilibrium column is filled (12 = 2 demes · 6). Scalar columns must hold one entry per deme.
// low_density_growth_rate must be finite and at least 1. validate does not apply write bounds,
// since sex_ratio 3 passes. Tensor columns are checked against 2 · per-deme length.
TEST(Ecology, ValidateChecksStructureInOrder) {
    const std::vector<std::pair<std::function<void(EcologyParams&)>, const char*>> cases = {
        {[](EcologyParams&) {}, ""},
        {[](EcologyParams& e) { e.equilibrium_declared.push_back(false); },
         "equilibrium declaration presence does not match its columns"},
        {[](EcologyParams& e) { e.equilibrium_declared[1] = true; },
         "equilibrium declaration presence does not match its columns"},
        {[](EcologyParams& e) { e.equilibrium_distribution = filled(12, 1), e.equilibrium_declared[1] = true; }, ""},
        {[](EcologyParams& e) { e.custom_slots.pop_back(); }, "custom-slot column must have one entry per deme"},
        {[](EcologyParams& e) { e.growth_mode.push_back(0); }, "Params.growth_mode: expected 2 column entries, got 3"},
        {[](EcologyParams& e) { e.low_density_growth_rate[1] = 0.99; },
         "low_density_growth_rate must be finite and at least 1.0"},
        {[](EcologyParams& e) { e.low_density_growth_rate[0] = kNaN; },
         "low_density_growth_rate must be finite and at least 1.0"},
        {[](EcologyParams& e) { e.low_density_growth_rate[0] = 1.0, e.sex_ratio[0] = 3; }, ""},
        {[](EcologyParams& e) { e.survival_rates.push_back(0); }, "Params.survival_rates: expected 12 elements, got 13"},
        {[](EcologyParams& e) { e.fertility.clear(); }, "Params.fertility: expected 6 elements, got 0"},
        {[](EcologyParams& e) { e.migration_rate = filled(6, 0); }, "Params.migration_rate: expected 12 elements, got 6"},
    };
    // Each case gets a fresh two-deme table, so edits do not accumulate.
    for (const auto& [edit, error] : cases) {
        EcologyParams e = table(2);
        edit(e);
        EXPECT_EQ(message(e.validate(kAges)), error);
    }
    // 2·A overflows: a mismatch, never a wrapped extent of 0.
    EXPECT_EQ(EcologyParams::per_deme_len(uint64_t{1} << 63, "survival_rates").value(),
              std::numeric_limits<uint64_t>::max());
    // With 2^63 ages, 2 · A overflows and saturates, so the six survival rates a one-deme table
    // holds are reported against the maximum.
    EXPECT_EQ(message(table().validate(uint64_t{1} << 63)),
              "Params.survival_rates: expected 18446744073709551615 elements, got 6");
}

TEST(Ecology, ExtentsAndColumnLengths) {
    // migration_rate takes 2 · A per deme and competition_weights A, for A = 3.
    EXPECT_EQ(EcologyParams::per_deme_len(3, "migration_rate").value(), 6u);
    EXPECT_EQ(EcologyParams::per_deme_len(3, "competition_weights").value(), 3u);
    // Scalars, genetics tensors and custom_slots are not per-deme tensors, and each is reported as
    // an unknown params field.
    for (const char* bad : {"sex_ratio", "viability_fitness", "custom_slots"})
        EXPECT_EQ(message(EcologyParams::per_deme_len(3, bad)),
                  std::string("unknown params field \"") + bad + "\"");
    EXPECT_TRUE(EcologyParams::expect_column_len("sex_ratio", 4, 4).ok());
    EXPECT_EQ(message(EcologyParams::expect_column_len("sex_ratio", 4, 5)),
              "ecology column sex_ratio: expected 4 entries, got 5");
}

TEST(Ecology, ScalarRefRoutesNamesAfterTheDeme) {
    EcologyParams e = table(2);
    struct Case {
        const char* name;
        uint64_t deme;
        ErrKind kind;
        const char* error;
    };
    // The deme is checked before the name: an unknown name at deme 2 of two reports the range.
    // Ecology and genetics tensor names are Value errors pointing at tensor_write, while
    // custom_slots and a miscased name are Key errors.
    for (const Case& c : std::vector<Case>{
             {"no_such", 2, ErrKind::Value, "deme 2 out of range for 2 ecology columns"},
             {"survival_rates", 0, ErrKind::Value, "\"survival_rates\" is a tensor field; use tensor_write"},
             {"viability_fitness", 0, ErrKind::Value, "\"viability_fitness\" is a tensor field; use tensor_write"},
             {"custom_slots", 0, ErrKind::Key, "unknown params field \"custom_slots\""},
             {"Sex_ratio", 0, ErrKind::Key, "unknown params field \"Sex_ratio\""}}) {
        Result<ScalarRef> r = e.scalar_ref(c.name, c.deme);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.error);
    }
    // The growth_mode reference converts doubles to int64: NaN becomes 0, 1e300 saturates to
    // INT64_MAX, and -3.9 truncates toward zero to -3.
    ScalarRef mode = e.scalar_ref("growth_mode", 1).value();
    EXPECT_TRUE(mode.is_integer());
    mode.set(kNaN);
    EXPECT_EQ(e.growth_mode[1], 0);
    mode.set(1e300);
    EXPECT_EQ(e.growth_mode[1], std::numeric_limits<int64_t>::max());
    mode.set(-3.9);
    EXPECT_EQ(mode.get(), -3.0);
    // A reference writes only its own deme; deme 0 keeps 0.5.
    e.scalar_ref("sex_ratio", 1).value().set(0.25);
    EXPECT_EQ(e.sex_ratio[1], 0.25);
    EXPECT_EQ(e.sex_ratio[0], 0.5);
}

TEST(Ecology, HookScalarsByParameterId) {
    EcologyParams e = table(2);
    e.low_density_growth_rate[1] = 7;
    // carrying_capacity is id 0, and deme 1 holds 1000 + 1. Deme 2 lies past the two-deme column
    // and reads as 0.0.
    EXPECT_EQ(e.eco_value(0, 1), 1001.0);
    EXPECT_EQ(e.eco_value(7, 1), 7.0);
    EXPECT_EQ(e.eco_value(0, 2), 0.0);
    // sex_ratio is id 2; a write to deme 5 is dropped silently rather than failing.
    e.set_eco_value(2, 1, 0.75);
    e.set_eco_value(2, 5, 0.9);  // past the column: ignored
    EXPECT_EQ(e.sex_ratio, (std::vector<double>{0.5, 0.75}));
}

// Deme 1's values are recognisable by the +1 that table adds.
TEST(Ecology, SingleDemeCutsOneDemeOut) {
    EcologyParams e = table(3);
    e.equilibrium_distribution = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
    // Deme 1's block in the equilibrium column holds 1s, but its flag is false, so the cut leaves
    // it empty.
    e.equilibrium_declared = {true, false, true};
    const EcologyParams d1 = e.single_deme(1);
    EXPECT_EQ(d1.n_demes, 1u);
    EXPECT_EQ(d1.carrying_capacity, std::vector<double>{1001});
    EXPECT_EQ(d1.fertility, filled(3, 2));
    EXPECT_EQ(d1.survival_rates, filled(6, 1.8));
    EXPECT_TRUE(d1.equilibrium_distribution.empty());  // undeclared, though the column holds a block
    EXPECT_EQ(d1.equilibrium_declared, std::vector<bool>{false});
    // An undeclared migration column stays empty in the cut, and the result validates as a
    // one-deme table.
    EXPECT_TRUE(d1.migration_rate.empty());
    EXPECT_EQ(std::get<int64_t>(d1.custom_slots.at(0).at("deme")), 1);
    EXPECT_EQ(e.single_deme(2).equilibrium_distribution, filled(6, 2));
    EXPECT_TRUE(d1.validate(kAges).ok());
}

// replace_deme writes a one-deme table back as deme d's block of every column and keeps the
// declared flags consistent with the equilibrium column.
TEST(Ecology, ReplaceDemeWritesBackAndKeepsDeclarationsConsistent) {
    EcologyParams e = table(3);
    EcologyParams one = e.single_deme(1);
    one.sex_ratio[0] = 0.2;
    one.fertility = filled(3, 9);
    one.equilibrium_distribution = filled(6, 4);
    one.equilibrium_declared = {true};
    one.custom_slots[0] = {{"x", CustomSlot{true}}};
    e.replace_deme(1, one);
    EXPECT_EQ(e.sex_ratio, (std::vector<double>{0.5, 0.2, 0.5}));
    // Only deme 1's block of three changes; demes 0 and 2 keep their 1 and 3 values.
    EXPECT_EQ(e.fertility, (std::vector<double>{1, 1, 1, 9, 9, 9, 3, 3, 3}));
    // Declaring one deme creates a zero-filled column holding only its block.
    std::vector<double> eq = filled(18, 0);
    // The new column spans 18 = 3 demes · 6; deme 1's block is elements 6 to 11.
    std::fill(eq.begin() + 6, eq.begin() + 12, 4.0);
    EXPECT_EQ(e.equilibrium_distribution, eq);
    EXPECT_EQ(e.equilibrium_declared, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(std::get<bool>(e.custom_slots[1].at("x")));
    // Custom slots are replaced per deme; deme 0's map gains nothing.
    EXPECT_EQ(e.custom_slots[0].count("x"), 0u);
    EXPECT_TRUE(e.validate(kAges).ok());

    // An empty migration_rate changes nothing; a block declares the column.
    EcologyParams before = e;
    // A deme cut and written straight back, with its empty migration_rate, leaves the table
    // unchanged.
    e.replace_deme(1, e.single_deme(1));
    EXPECT_SAME_TABLE(e, before);
    one = e.single_deme(2);
    one.migration_rate = filled(6, 0.5);
    e.replace_deme(2, one);
    EXPECT_EQ(e.migration_rate.size(), 18u);
    // Deme 2's block starts at 2 · 6 = 12. Element 11, deme 1's last, is the zero fill of the
    // newly created column.
    EXPECT_EQ(e.migration_rate[12], 0.5);
    EXPECT_EQ(e.migration_rate[11], 0.0);

    // Clearing the last set flag empties the column.
    one = e.single_deme(1);
    one.equilibrium_declared = {false};
    e.replace_deme(1, one);
    // With no flag set any more, the equilibrium column is emptied so validate still passes.
    EXPECT_TRUE(e.equilibrium_distribution.empty());
    EXPECT_TRUE(e.validate(kAges).ok());
}

// On a one-deme table, get_scalar reads the single deme's value. Tensor names, genetics names,
// custom_slots and unknown names share one scalar-channel message, and get_tensor refuses genetics
// tensors with a pointer to the genetics bank.
TEST(Ecology, NameRoutingOfTheReadChannels) {
    EcologyParams e = table();
    e.growth_mode[0] = 2;
    EXPECT_EQ(e.get_scalar("growth_mode").value(), 2.0);
    EXPECT_EQ(e.get_scalar("carrying_capacity").value(), 1000.0);
    for (const char* name : {"survival_rates", "viability_fitness", "custom_slots", "x"})
        EXPECT_EQ(message(e.get_scalar(name)),
                  std::string("unknown or non-scalar params field \"") + name + "\"");
    EXPECT_EQ(e.get_tensor("fertility").value().size(), 3u);
    EXPECT_TRUE(e.get_tensor("equilibrium_distribution").value().empty());
    EXPECT_EQ(message(e.get_tensor("offspring_tensor")),
              "\"offspring_tensor\" is a genetics tensor; read it from the session genetics bank");
    for (const char* name : {"sex_ratio", "custom_slots"})
        EXPECT_EQ(message(e.get_tensor(name)), std::string("unknown or non-tensor params field \"") + name + "\"");
    // A table of no demes has nothing to read, whatever the name.
    EXPECT_EQ(message(table(0).get_scalar("sex_ratio")), "params column is empty (n_demes == 0)");
}

TEST(Ecology, TensorWriteRules) {
    EcologyParams e = table();
    const EcologyParams before = e;
    struct Case {
        const char* name;
        std::vector<double> values;
        ErrKind kind;
        const char* error;
    };
    // Values are checked before the name: a negative value under a scalar name reports the values
    // message, while a good one reports the name as unknown. A genetics tensor is a Key error, and
    // lengths are checked against one deme of three ages.
    for (const Case& c : std::vector<Case>{
             {"carrying_capacity", {-1.0}, ErrKind::Value, "carrying_capacity requires finite nonnegative values"},
             {"carrying_capacity", {1.0}, ErrKind::Key, "unknown params field \"carrying_capacity\""},
             {"offspring_tensor", {1.0}, ErrKind::Key,
              "\"offspring_tensor\" is a genetics tensor; route it to the session genetics bank"},
             {"survival_rates", filled(7, 1), ErrKind::Value, "Params.survival_rates: expected 6 elements, got 7"},
             {"fertility", {}, ErrKind::Value, "Params.fertility: expected 3 elements, got 0"},
             {"equilibrium_distribution", filled(3, 1), ErrKind::Value,
              "Params.equilibrium_distribution: expected 6 elements, got 3"}}) {
        Status s = e.tensor_write(kAges, c.name, c.values);
        EXPECT_EQ(s.error().kind, c.kind) << c.name;
        EXPECT_EQ(message(s), c.error);
    }
    // Every rejected write left the table unchanged.
    EXPECT_SAME_TABLE(e, before);

    ASSERT_TRUE(e.tensor_write(kAges, "fertility", {0.0, -0.0, 2.0}).ok());
    // -0.0 compares equal to 0, so this does not show whether the sign bit is kept.
    EXPECT_EQ(e.fertility, (std::vector<double>{0, 0, 2}));
    // A full equilibrium column sets the deme's flag, and writing an empty one clears both the
    // column and the flag.
    ASSERT_TRUE(e.tensor_write(kAges, "equilibrium_distribution", filled(6, 3)).ok());
    EXPECT_EQ(e.equilibrium_declared, std::vector<bool>{true});
    ASSERT_TRUE(e.tensor_write(kAges, "equilibrium_distribution", {}).ok());
    EXPECT_TRUE(e.equilibrium_distribution.empty());
    EXPECT_EQ(e.equilibrium_declared, std::vector<bool>{false});

    // migration_rate: empty accepted only while the column is empty.
    ASSERT_TRUE(e.tensor_write(kAges, "migration_rate", {}).ok());
    ASSERT_TRUE(e.tensor_write(kAges, "migration_rate", filled(6, 0.1)).ok());
    EXPECT_EQ(message(e.tensor_write(kAges, "migration_rate", {})),
              "Params.migration_rate: expected 6 elements, got 0");
    EXPECT_EQ(e.migration_rate, filled(6, 0.1));

    // On two demes a 12-element column declares every deme.
    EcologyParams wide = table(2);
    ASSERT_TRUE(wide.tensor_write(kAges, "equilibrium_distribution", filled(12, 1)).ok());
    EXPECT_EQ(wide.equilibrium_declared, (std::vector<bool>{true, true}));
}

TEST(Ecology, ApplyIsAllOrNothing) {
    EcologyParams e = table();
    const EcologyParams before = e;
    struct Case {
        ScalarWrites writes;
        ErrKind kind;
        const char* error;
    };
    // Each case puts one bad write after valid ones. apply must check the whole batch before
    // writing, since the valid carrying_capacity 5 and sex_ratio 0.25 never land.
    for (const Case& c : std::vector<Case>{
             {{{"carrying_capacity", 5.0}, {"no_such", 1.0}}, ErrKind::Key, "unknown params field \"no_such\""},
             {{{"sex_ratio", 0.25}, {"carrying_capacity", -1.0}}, ErrKind::Value,
              "'carrying_capacity' requires a value in [0, 1000000000000], got -1"},
             {{{"survival_rates", 1.0}}, ErrKind::Value, "\"survival_rates\" is a tensor field; use tensor_write"},
             {{{"meiosis_map", 1.0}}, ErrKind::Value, "\"meiosis_map\" is a tensor field; use tensor_write"},
             {{{"custom_slots", 1.0}}, ErrKind::Key, "unknown params field \"custom_slots\""},
             {{{"growth_mode", 2.5}}, ErrKind::Value, "Invalid value for growth_mode: 2.5"},
             {{{"external_expected_eggs", -2.0}}, ErrKind::Value, "Invalid value for external_expected_eggs: -2"}}) {
        Status s = e.apply(c.writes);
        EXPECT_EQ(s.error().kind, c.kind);
        EXPECT_EQ(message(s), c.error);
    }
    EXPECT_SAME_TABLE(e, before);

    ASSERT_TRUE(e.apply({}).ok());
    EXPECT_SAME_TABLE(e, before);
    // Valid writes include the integer column, set from 2.0, and the -1 sentinel for
    // external_expected_eggs.
    ASSERT_TRUE(e.apply({{"growth_mode", 2.0}, {"sex_ratio", 0.25}, {"external_expected_eggs", -1.0}}).ok());
    EXPECT_EQ(e.growth_mode[0], 2);
    EXPECT_EQ(e.sex_ratio[0], 0.25);

    // The low-density rule looks at the value the call leaves behind.
    e.low_density_growth_rate[0] = 0.5;
    EXPECT_EQ(message(e.apply({{"sex_ratio", 0.3}})), "low_density_growth_rate must be finite and at least 1.0");
    EXPECT_EQ(e.sex_ratio[0], 0.25);
    ASSERT_TRUE(e.apply({{"sex_ratio", 0.3}, {"low_density_growth_rate", 1.0}}).ok());
    EXPECT_EQ(e.sex_ratio[0], 0.3);
}

TEST(Ecology, SnapshotWordsRoundTrip) {
    EcologyParams e = table();
    e.equilibrium_distribution = filled(6, 2), e.equilibrium_declared = {true};
    e.growth_mode[0] = 3;
    const EcologyParams original = e;
    EcologySnapshotWords w = e.ecology_snapshot_words().value();
    // Scalars come in ECOLOGY_SCALAR_FIELDS order, with growth_mode's integer 3 stored as a double
    // at index 5.
    EXPECT_EQ(w.scalars, (std::vector<double>{1000, 50, 0.5, 0.1, 2, 3, -1}));
    // Seven tensor words; index 5 is the declared equilibrium block and index 6 is the empty,
    // undeclared migration column.
    ASSERT_EQ(w.tensors.size(), 7u);
    EXPECT_EQ(w.tensors[5], filled(6, 2));
    EXPECT_TRUE(w.tensors[6].empty());

    ASSERT_TRUE(e.apply({{"sex_ratio", 0.9}, {"growth_mode", 0}}).ok());
    ASSERT_TRUE(e.tensor_write(kAges, "equilibrium_distribution", {}).ok());
    // Restoring brings back the scalars and the equilibrium column with its flag, undoing both the
    // apply and the clearing write.
    ASSERT_TRUE(e.ecology_restore_words(kAges, w.scalars, w.tensors).ok());
    EXPECT_SAME_TABLE(e, original);

    // Leading words only: five scalars restore the five hook scalars.
    ASSERT_TRUE(e.apply({{"sex_ratio", 0.9}, {"growth_mode", 0}}).ok());
    // Only the leading five words are given, so only the hook scalars are restored; growth_mode,
    // the sixth, stays at the 0 just applied.
    ASSERT_TRUE(e.ecology_restore_words(kAges, std::span(w.scalars).first(5), {}).ok());
    EXPECT_EQ(e.sex_ratio[0], 0.5);
    EXPECT_EQ(e.growth_mode[0], 0);

    // A table of no demes has no snapshot.
    EXPECT_FALSE(table(0).ecology_snapshot_words().ok());
}

TEST(Ecology, RestoreWordsInstallTheMigrationColumnWhole) {
    EcologyParams e = table();
    const EcologySnapshotWords undeclared = e.ecology_snapshot_words().value();
    ASSERT_TRUE(e.tensor_write(kAges, "migration_rate", filled(6, 0.2)).ok());
    // What a checkpoint captured can be put back: the column empties again.
    ASSERT_TRUE(e.ecology_restore_words(kAges, undeclared.scalars, undeclared.tensors).ok());
    EXPECT_TRUE(e.migration_rate.empty());
    // The Python channel still refuses it.
    ASSERT_TRUE(e.tensor_write(kAges, "migration_rate", filled(6, 0.2)).ok());
    EXPECT_FALSE(e.tensor_write(kAges, "migration_rate", {}).ok());
    // restore_tensor follows the restore rules, not tensor_write's, and empties the column.
    ASSERT_TRUE(e.restore_tensor(kAges, "migration_rate", {}).ok());
    EXPECT_TRUE(e.migration_rate.empty());
}

TEST(Ecology, RestoreWordsRejectWholeCallOnAnyBadWord) {
    // Construction does not check write bounds, and neither does a restore:
    // a table restores from its own words, the values construction took
    // included.
    EcologyParams e = table();
    // These values break write bounds (sex_ratio above 1, a capacity above 1e12, an infinite rate,
    // a negative survival) yet restore back unchanged.
    e.sex_ratio[0] = 3.0;
    e.carrying_capacity[0] = 1e300;
    e.mating_rates[1] = std::numeric_limits<double>::infinity();
    e.survival_rates[0] = -1.0;
    e.growth_mode[0] = 7;
    const EcologySnapshotWords w = e.ecology_snapshot_words().value();
    const EcologyParams built = e;
    ASSERT_TRUE(e.apply({{"sex_ratio", 0.5}, {"carrying_capacity", 7}, {"growth_mode", 1}}).ok());
    ASSERT_TRUE(e.tensor_write(kAges, "mating_rates", filled(6, 1)).ok());
    ASSERT_TRUE(e.ecology_restore_words(kAges, w.scalars, w.tensors).ok());
    EXPECT_SAME_TABLE(e, built);

    // What construction refuses, a restore refuses, whole.
    e.carrying_capacity[0] = 7;
    const EcologyParams before = e;
    std::vector<std::vector<double>> tensors = w.tensors;
    // One extra mating_rates element makes the whole restore fail, with no scalar applied.
    tensors[1].push_back(1);
    EXPECT_EQ(message(e.ecology_restore_words(kAges, w.scalars, tensors)),
              "Params.mating_rates: expected 6 elements, got 7");
    EXPECT_SAME_TABLE(e, before);
    // Structural rules are still enforced on restore: a growth rate below 1, a non-integer, NaN or
    // out-of-range growth_mode each fail the whole call and leave the table as it was.
    for (auto [id, word, text] : {std::tuple{4, 0.5, "low_density_growth_rate must be finite and at least 1.0"},
                                  std::tuple{5, 2.5, "Invalid value for growth_mode: 2.5"},
                                  std::tuple{5, std::nan(""), "Invalid value for growth_mode: NaN"},
                                  std::tuple{5, 1e19, "Invalid value for growth_mode: 10000000000000000000"}}) {
        std::vector<double> scalars = w.scalars;
        scalars[static_cast<size_t>(id)] = word;
        EXPECT_EQ(message(e.ecology_restore_words(kAges, scalars, w.tensors)), text);
        EXPECT_SAME_TABLE(e, before);
    }
    // The integer column's extremes come back as they were.
    e.growth_mode[0] = INT64_MAX;
    const EcologySnapshotWords extreme = e.ecology_snapshot_words().value();
    e.growth_mode[0] = 0;
    ASSERT_TRUE(e.ecology_restore_words(kAges, extreme.scalars, extreme.tensors).ok());
    EXPECT_EQ(e.growth_mode[0], INT64_MAX);
}

// ---- refresh: checking and writing the staged fields -----------------------------

StagedFields stage_scalars(std::vector<std::pair<std::string, double>> s) {
    // A staged set holding scalar writes only; tensors, genetics and custom slots stay empty.
    StagedFields f;
    f.scalars = std::move(s);
    return f;
}

// commit_fields checks every staged scalar, tensor, genetics tensor and custom slot before writing
// anything. After each of the three rejections, both the table and the genetics record are
// unchanged.
TEST(Ecology, RefreshChecksEverythingBeforeWriting) {
    const Blueprint bp = small_blueprint();
    EcologyParams e = table();
    GeneticsTensors g = sized_genetics(bp);
    const EcologyParams before = e;
    const GeneticsTensors genes_before = g;

    StagedFields f = stage_scalars({{"carrying_capacity", 10.0}, {"sex_ratio", 1.5}});
    f.tensors.emplace_back("fertility", filled(3, 5));
    f.genetics.emplace_back("fecundity_fitness", filled(6, 2));
    f.custom_slots = CustomSlotMap{};
    EXPECT_EQ(message(e.commit_fields(bp, 0, f, &g)), "'sex_ratio' requires a value in [0, 1], got 1.5");

    f.scalars[1].second = 0.5;
    f.genetics[0].second[3] = kNaN;
    EXPECT_EQ(message(e.commit_fields(bp, 0, f, &g)), "fecundity_fitness requires finite nonnegative values");
    f.genetics[0].second[3] = 2;
    f.tensors[0].second.push_back(1);
    EXPECT_EQ(message(e.commit_fields(bp, 0, f, &g)), "Params.fertility: expected 3 elements, got 4");
    EXPECT_SAME_TABLE(e, before);
    EXPECT_TRUE(g == genes_before);

    f.tensors[0].second.pop_back();
    // Without a genetics record, staged genetics tensors are refused even though all their values
    // are valid.
    EXPECT_EQ(message(e.commit_fields(bp, 0, f, nullptr)),
              "\"fecundity_fitness\" is a genetics tensor; this channel carries ecology only");
    ASSERT_TRUE(e.commit_fields(bp, 0, f, &g).ok());
    EXPECT_EQ(e.carrying_capacity[0], 10.0);
    EXPECT_EQ(e.fertility, filled(3, 5));
    EXPECT_EQ(g.fecundity_fitness, filled(6, 2));
    // The staged empty custom-slot map replaces deme 0's map, dropping its "deme" entry.
    EXPECT_TRUE(e.custom_slots[0].empty());
}

TEST(Ecology, RefreshScalarsAndRepeats) {
    const Blueprint bp = small_blueprint();
    EcologyParams e = table(2);
    // Repeated names apply in order, so the later sex_ratio 0.2 wins, and only deme 1 changes.
    ASSERT_TRUE(e.commit_fields(bp, 1, stage_scalars({{"growth_mode", 3.0}, {"sex_ratio", 0.1}, {"sex_ratio", 0.2}}),
                                nullptr).ok());
    EXPECT_EQ(e.growth_mode, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(e.sex_ratio, (std::vector<double>{0.5, 0.2}));
    EXPECT_EQ(message(e.commit_fields(bp, 1, stage_scalars({{"growth_mode", 3.5}}), nullptr)),
              "Invalid value for growth_mode: 3.5");
    // The deme range is checked before names, as in scalar_ref.
    EXPECT_EQ(message(e.commit_fields(bp, 2, stage_scalars({{"no_such", 1}}), nullptr)),
              "deme 2 out of range for 2 ecology columns");
    // An empty staged set is a valid no-op.
    EXPECT_TRUE(e.commit_fields(bp, 0, {}, nullptr).ok());
}

TEST(Ecology, RefreshOfOneDemeNeedsADeclaredColumn) {
    const Blueprint bp = small_blueprint();
    // In a multi-deme table, a one-deme block needs a column that already exists. The message
    // gives the full 3 · 6 = 18 length expected.
    const char* undeclared =
        "Params.migration_rate: column holds 0 elements, expected 18; cannot write one deme of an undeclared "
        "column — declare migration_rate at build time to enable per-deme writes";
    EcologyParams e = table(3);
    const EcologyParams before = e;
    StagedFields f = stage_scalars({{"carrying_capacity", 5.0}});
    f.tensors.emplace_back("migration_rate", filled(6, 0.1));
    EXPECT_EQ(message(e.commit_fields(bp, 0, f, nullptr)), undeclared);
    EXPECT_SAME_TABLE(e, before);
    // An empty block for an undeclared column is a no-op, so the scalar write in the same call
    // goes through.
    f.tensors[0].second.clear();  // an empty rate is accepted and changes nothing
    ASSERT_TRUE(e.commit_fields(bp, 0, f, nullptr).ok());
    EXPECT_EQ(e.carrying_capacity[0], 5.0);
    EXPECT_TRUE(e.migration_rate.empty());

    // A one-deme table takes the block as its whole column.
    EcologyParams one = table();
    StagedFields eq;
    eq.tensors.emplace_back("equilibrium_distribution", filled(6, 2));
    ASSERT_TRUE(one.commit_fields(bp, 0, eq, nullptr).ok());
    EXPECT_EQ(one.equilibrium_distribution, filled(6, 2));
    EXPECT_EQ(one.equilibrium_declared, std::vector<bool>{true});
    eq.tensors[0].second.clear();
    ASSERT_TRUE(one.commit_fields(bp, 0, eq, nullptr).ok());
    EXPECT_TRUE(one.equilibrium_distribution.empty());
    EXPECT_EQ(one.equilibrium_declared, std::vector<bool>{false});
}

// Staged tensor writes are checked in order against the column as the earlier writes in the same
// call leave it, and the whole call fails if any of them cannot apply.
TEST(Ecology, RefreshChecksEachBlockAgainstTheColumnEarlierWritesLeave) {
    const Blueprint bp = small_blueprint();
    EcologyParams e = table(2);
    e.equilibrium_distribution = filled(12, 1);
    // Only deme 0 is declared, so clearing its block would empty the whole column.
    e.equilibrium_declared = {true, false};
    // Clearing the only declared deme undeclares the column; a block later in
    // the same call then has nowhere to go.
    StagedFields f;
    f.tensors.emplace_back("equilibrium_distribution", std::vector<double>{});
    f.tensors.emplace_back("equilibrium_distribution", filled(6, 4));
    const EcologyParams before = e;
    EXPECT_EQ(message(e.commit_fields(bp, 0, f, nullptr)),
              "Params.equilibrium_distribution: column holds 0 elements, expected 12; cannot write one deme of an "
              "undeclared column — declare equilibrium_distribution at build time to enable per-deme writes");
    EXPECT_SAME_TABLE(e, before);

    // Clearing one of two declared demes keeps the column and the other block.
    e.equilibrium_declared = {true, true};
    StagedFields clear;
    clear.tensors.emplace_back("equilibrium_distribution", std::vector<double>{});
    // Deme 1's flag clears but deme 0 keeps the 12-element column. Clearing deme 0 next leaves no
    // flag set and empties it, and the table still validates.
    ASSERT_TRUE(e.commit_fields(bp, 1, clear, nullptr).ok());
    EXPECT_EQ(e.equilibrium_declared, (std::vector<bool>{true, false}));
    EXPECT_EQ(e.equilibrium_distribution.size(), 12u);
    ASSERT_TRUE(e.commit_fields(bp, 0, clear, nullptr).ok());
    EXPECT_TRUE(e.equilibrium_distribution.empty());
    EXPECT_TRUE(e.validate(kAges).ok());
}

}  // namespace
