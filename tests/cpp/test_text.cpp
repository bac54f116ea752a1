#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/numeric.hpp"
#include "base/text.hpp"

using namespace morva;

TEST(Text, FloatsPrintShortestWithoutExponent) {
    EXPECT_EQ(fmt_f64(1e12), "1000000000000");
    EXPECT_EQ(fmt_f64(0.0), "0");
    EXPECT_EQ(fmt_f64(-0.0), "-0");
    EXPECT_EQ(fmt_f64(0.5), "0.5");
    // nextafter(1.0, 2.0) is 1 + 2^-52, which needs seventeen significant digits to round-trip.
    EXPECT_EQ(fmt_f64(std::nextafter(1.0, 2.0)), "1.0000000000000002");
    // Small magnitudes are written with leading zeros rather than in exponent form.
    EXPECT_EQ(fmt_f64(1e-7), "0.0000001");
    EXPECT_EQ(fmt_f64(std::nan("")), "NaN");
    EXPECT_EQ(fmt_f64(INFINITY), "inf");
    EXPECT_EQ(fmt_f64(-INFINITY), "-inf");
}

// Shortest round-trip digits placed without an exponent; fixed notation alone
// would print the exact binary value of large doubles.
TEST(Text, FloatsAboveTwoToTheFiftyThreeKeepShortestDigits) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9007199254740994"},
        {18014398509481988.0, "18014398509481988"},
        {1e16, "10000000000000000"},
        {1e22, "10000000000000000000000"},
        {1e23, "100000000000000000000000"},
        {-1e23, "-100000000000000000000000"},
        {1e300, "1" + std::string(300, '0')},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
        {-1e-7, "-0.0000001"},
        {-2.5e-5, "-0.000025"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_f64(c.value), c.text) << c.text.substr(0, 30);
}

TEST(Text, QuotedEscapes) {
    EXPECT_EQ(debug_quoted("sex_ratio"), "\"sex_ratio\"");
    EXPECT_EQ(debug_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(debug_quoted(std::string("\x01", 1)), "\"\\u{1}\"");
}

// The C1 controls U+0080..U+009F are control characters too; the letters
// around them in UTF-8 (U+00A0 and up, other two-byte leads) print as they are.
class QuotedUnicode : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(QuotedUnicode, EscapesEveryControlCharacter) {
    EXPECT_EQ(debug_quoted(GetParam().first), GetParam().second);
}

// Each pair holds the UTF-8 input and its expected quoted text; U+00A0, é and ą stay literal,
// while U+0080, U+0085, U+009F and DEL are escaped.
INSTANTIATE_TEST_SUITE_P(
    Text, QuotedUnicode,
    ::testing::Values(std::pair{"a\u0085b", "\"a\\u{85}b\""},
                      std::pair{"\u0080", "\"\\u{80}\""},
                      std::pair{"\u009f", "\"\\u{9f}\""},
                      std::pair{"\u00a0\u00e9", "\"\u00a0\u00e9\""},
                      std::pair{"\u0105", "\"\u0105\""},
                      std::pair{"\x7f", "\"\\u{7f}\""}));

TEST(Numeric, CheckedProductsAndSaturatingCasts) {
    EXPECT_EQ(checked_mul({2, 3, 4}).value(), 24u);
    // 2^32 · 2^32 = 2^64 is one past the largest uint64_t, so the product is rejected.
    EXPECT_FALSE(checked_mul({1ull << 32, 1ull << 32}).has_value());
    EXPECT_EQ(saturating_i64(std::nan("")), 0);
    EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<int64_t>::min());
    // -2.7 truncates toward zero to -2, and -3.0 saturates to 0 in the unsigned cast.
    EXPECT_EQ(saturating_i64(-2.7), -2);
    EXPECT_EQ(saturating_u64(-3.0), 0u);
}
