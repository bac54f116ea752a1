#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/blueprint.hpp"
#include "model/genetics.hpp"
#include "model/validation.hpp"

using namespace morva;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

template <class R>
std::string message(const R& r) {
    return r.ok() ? "" : r.error().message;
}

// ---- scalar, tensor and state checks -------------------------------------------

struct ScalarCase {
    const char* name;
    double value;
    const char* error;  // "" when the value passes
};

class ScalarValues : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarValues, BoundsAndMessages) {
    const ScalarCase& c = GetParam();
    Status s = validate_scalar_value(c.name, c.value);
    EXPECT_EQ(message(s), c.error);
    if (!s.ok()) {
        EXPECT_EQ(s.error().kind, ErrKind::Value);
    }
}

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

TEST(Validation, TensorValuesFailOnFirstNonFiniteOrNegative) {
    EXPECT_TRUE(validate_tensor_values("fertility", {}).ok());
    const std::vector<double> ok{0.0, -0.0, 1e300};
    EXPECT_TRUE(validate_tensor_values("fertility", ok).ok());
    for (double bad : {kNaN, kInf, -kInf, -1e-300}) {
        const std::vector<double> v{1.0, bad, 2.0};
        EXPECT_EQ(message(validate_tensor_values("my name", v)), "my name requires finite nonnegative values");
    }
}

TEST(Validation, StateChecksTickFirstThenCountsThenSperm) {
    const std::vector<double> good{0.0, -0.0, 3.0}, nan{kNaN}, neg{-1.0};
    EXPECT_TRUE(validate_state_values(good, good, 0).ok());
    EXPECT_TRUE(validate_state_values({}, {}, 0).ok());
    EXPECT_EQ(message(validate_state_values(nan, good, -1)), "tick must be nonnegative");
    EXPECT_EQ(message(validate_state_values(good, neg, 0)), "state counts must be finite and nonnegative");
    EXPECT_EQ(message(validate_state_values(nan, good, 5)), "state counts must be finite and nonnegative");
}

TEST(Validation, NameTables) {
    EXPECT_EQ(ECOLOGY_SCALAR_FIELDS[5], "growth_mode");
    for (size_t i = 0; i < HOOK_SCALAR_FIELDS.size(); ++i)
        EXPECT_EQ(HOOK_SCALAR_FIELDS[i], ECOLOGY_SCALAR_FIELDS[i]);
    EXPECT_TRUE(is_ecology_tensor("migration_rate"));
    for (const char* no : {"Migration_rate", "migration_rate ", "migration", "sex_ratio", "offspring_tensor"})
        EXPECT_FALSE(is_ecology_tensor(no)) << no;
    EXPECT_EQ(hook_scalar_id("low_density_growth_rate"), 4u);
    EXPECT_FALSE(hook_scalar_id("growth_mode").has_value());
}

// ---- blueprint -------------------------------------------------------------------

// Three ages (adults from 1), three genotypes, two gamete types, one deme.
Blueprint small_blueprint() {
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
    std::function<void(Blueprint&)> edit;
    const char* error;
};

TEST(Blueprint, ValidateChecksInOrderWithExactMessages) {
    const uint64_t big = uint64_t{1} << 62;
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
             b.n_demes = 2, b.migration_indptr = {0, 1, 1}, b.migration_dest_idx = {1, 0};
             b.migration_weights = {1};
         },
         "Blueprint.migration CSR: indptr ends at 1 but dest_idx has 2 and weights 1 entries"},
        {"destination -1",
         [](Blueprint& b) {
             b.n_demes = 2, b.migration_indptr = {0, 1, 2}, b.migration_dest_idx = {1, -1};
             b.migration_weights = {1, 1};
         },
         "Blueprint.migration_dest_idx: destination -1 out of range for 2 demes"},
        {"destination past the end",
         [](Blueprint& b) {
             b.n_demes = 2, b.migration_indptr = {0, 1, 1}, b.migration_dest_idx = {2}, b.migration_weights = {1};
         },
         "Blueprint.migration_dest_idx: destination 2 out of range for 2 demes"},
    };
    for (const BlueprintCase& c : cases) {
        Blueprint b = small_blueprint();
        c.edit(b);
        EXPECT_EQ(message(b.validate()), c.error) << c.label;
    }
}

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
    GeneticsTensors g;
    for (std::string_view name : GENETICS_TENSOR_FIELDS)
        g.tensor_mut(name).value()->assign(GeneticsTensors::expected_len(b, name).value(), 1.0);
    return g;
}

TEST(Genetics, ExpectedLengthsFollowTheBlueprint) {
    Blueprint b = small_blueprint();
    b.n_ages = 3, b.n_ztypes = 4, b.n_gtypes = 5;
    const std::vector<std::pair<const char*, uint64_t>> want = {
        {"viability_fitness", 24}, {"fecundity_fitness", 8}, {"sexual_selection_fitness", 16},
        {"zygote_viability_fitness", 8}, {"offspring_tensor", 64}, {"meiosis_map", 40},
        {"female_ztype_compatibility", 4}, {"male_ztype_compatibility", 4}};
    for (const auto& [name, n] : want) EXPECT_EQ(GeneticsTensors::expected_len(b, name).value(), n) << name;
    for (const char* bad : {"Meiosis_map", "meiosis_map ", "meiosis", "fertility"}) {
        Result<uint64_t> r = GeneticsTensors::expected_len(b, bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrKind::Key);
        EXPECT_EQ(r.error().message, "unknown genetics tensor \"" + std::string(bad) + "\"");
    }
}

TEST(Genetics, SizeOverflowIsAMismatchNotAWrappedCount) {
    Blueprint b = small_blueprint();
    b.n_ztypes = int64_t{1} << 22;  // Z³ = 2^66
    EXPECT_EQ(GeneticsTensors::expected_len(b, "offspring_tensor").value(), std::numeric_limits<uint64_t>::max());
    b.n_ztypes = int64_t{1} << 32;  // Z² = 2^64 would wrap to 0
    GeneticsTensors g;
    Status s = g.tensor_write(b, "sexual_selection_fitness", {});
    EXPECT_EQ(message(s), "genetics sexual_selection_fitness: expected 18446744073709551615 elements, got 0");
}

TEST(Genetics, ValidateReportsFirstWrongTensorInDeclaredOrder) {
    const Blueprint b = small_blueprint();
    GeneticsTensors g = sized_genetics(b);
    EXPECT_TRUE(g.validate(b).ok());
    g.meiosis_map.pop_back();
    g.fecundity_fitness.push_back(1.0);
    EXPECT_EQ(message(g.validate(b)), "genetics fecundity_fitness: expected 6 elements, got 7");
}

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
    EXPECT_TRUE(g == before);  // every rejected write left the record alone

    ASSERT_TRUE(g.tensor_write(b, "fecundity_fitness", {-0.0, 1, 2, 3, 4, 5}).ok());
    EXPECT_TRUE(std::signbit(g.fecundity_fitness[0]));
    EXPECT_EQ(g.field_slice("fecundity_fitness").value()[5], 5.0);

    Blueprint none = b;
    none.n_ztypes = 0;
    EXPECT_TRUE(g.tensor_write(none, "male_ztype_compatibility", {}).ok());
}

TEST(Genetics, EqualityIsIeee) {
    const Blueprint b = small_blueprint();
    GeneticsTensors x = sized_genetics(b), y = x.clone();
    y.offspring_tensor[0] = -0.0, x.offspring_tensor[0] = 0.0;
    EXPECT_TRUE(x == y);
    y.offspring_tensor.push_back(0.0);
    EXPECT_FALSE(x == y);
    x.meiosis_map[1] = kNaN;
    EXPECT_FALSE(x == x.clone());
}

}  // namespace
