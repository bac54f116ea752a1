#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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

}  // namespace
