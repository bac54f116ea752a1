#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kernels/density_regulation.hpp"

using namespace morva;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    int64_t mode;
    double strength, target, r, s;
    double expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "mode " << c.mode << " N=" << c.strength << " K=" << c.target << " r=" << c.r
        << " s=" << c.s;
}

class Scaling : public ::testing::TestWithParam<Case> {};

TEST_P(Scaling, Factor) {
    const Case& c = GetParam();
    auto f = regulation_scaling(c.mode, c.strength, c.target, c.r, c.s);
    ASSERT_TRUE(f.ok()) << f.error().message;
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(*f)) << *f;
    } else {
        EXPECT_EQ(*f, c.expected);
        // A zero factor is +0: a -0 would flip the sign of scaled counts.
        EXPECT_EQ(std::signbit(*f), std::signbit(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Scaling,
    ::testing::Values(
        // mode 0 ignores everything, NaN included
        Case{0, 500.0, 100.0, 2.0, 0.3, 1.0}, Case{0, kNaN, kNaN, kNaN, kNaN, 1.0},
        // mode 1: min(K / N, 1) for N > 0, else 1; a NaN quotient gives 1
        Case{1, 200.0, 100.0, 2.0, 0.3, 0.5}, Case{1, 50.0, 100.0, 2.0, 0.3, 1.0},
        Case{1, 100.0, 100.0, 2.0, 0.3, 1.0}, Case{1, 0.0, 100.0, 2.0, 0.3, 1.0},
        Case{1, -5.0, 100.0, 2.0, 0.3, 1.0}, Case{1, kNaN, 100.0, 2.0, 0.3, 1.0},
        Case{1, 10.0, kNaN, 2.0, 0.3, 1.0}, Case{1, kInf, kInf, 2.0, 0.3, 1.0},
        Case{1, kInf, 100.0, 2.0, 0.3, 0.0}, Case{1, 10.0, 0.0, 2.0, 0.3, 0.0},
        Case{1, 10.0, -20.0, 2.0, 0.3, -2.0},
        // mode 2: linear decline, floored at 0 (a NaN inside the floor too)
        Case{2, 300.0, 100.0, 2.0, 0.3, 0.0}, Case{2, 50.0, 100.0, 2.0, 0.3, 0.3 * 1.5},
        Case{2, 100.0, 100.0, 2.0, 0.3, 0.3}, Case{2, 0.0, 100.0, 2.0, 0.3, 0.3 * 2.0},
        Case{2, 200.0, 100.0, 2.0, 0.3, 0.0}, Case{2, kNaN, 100.0, 2.0, 0.3, 0.0},
        Case{2, 50.0, 100.0, kNaN, 0.3, 0.0}, Case{2, kInf, 100.0, 1.0, 0.3, 0.0},
        // mode 3: hyperbolic; r = 1 gives s at any ratio
        Case{3, 1e6, 100.0, 1.0, 0.3, 0.3}, Case{3, 100.0, 100.0, 4.0, 0.3, 0.3},
        Case{3, 0.0, 100.0, 4.0, 0.3, 0.3 * 4.0}, Case{3, 300.0, 100.0, 2.0, 0.5, 0.5 * 0.5},
        // mode 4: exponential; r = 1 gives s at any ratio
        Case{4, 1e6, 100.0, 1.0, 0.3, 0.3}, Case{4, 50.0, 100.0, 4.0, 0.3, 0.3 * 2.0},
        Case{4, 0.0, 100.0, 4.0, 0.3, 0.3 * 4.0}, Case{4, 100.0, 100.0, 4.0, 0.3, 0.3},
        Case{4, kNaN, 100.0, 4.0, 0.3, kNaN},
        // modes 2 to 4 with no positive target: every juvenile dies, no error
        Case{2, 50.0, 0.0, 2.0, 0.3, 0.0}, Case{3, 50.0, -0.0, 2.0, 0.3, 0.0},
        Case{4, 50.0, -1.0, 2.0, 0.3, 0.0}, Case{2, 50.0, kNaN, 2.0, 0.3, 0.0},
        Case{3, 50.0, kNaN, 2.0, 0.3, 0.0}, Case{4, 50.0, kNaN, 2.0, 0.3, 0.0},
        Case{4, 0.0, -kInf, 2.0, 0.3, 0.0}));

TEST(Scaling, UnknownModesFailWithTheModeInTheMessage) {
    for (int64_t mode : {int64_t{5}, int64_t{-1}, int64_t{7},
                         std::numeric_limits<int64_t>::min()}) {
        auto f = regulation_scaling(mode, 1.0, 1.0, 2.0, 0.5);
        ASSERT_FALSE(f.ok()) << mode;
        EXPECT_EQ(f.error().kind, ErrKind::Value);
        EXPECT_EQ(f.error().message, "unrecognized growth mode " + std::to_string(mode) +
                                         " (built-ins are 0-4; ids >= 5 are reserved and have "
                                         "no registry)");
    }
}

}  // namespace
