/*
 * Tests the samplers of kernels/samplers.hpp on the session stream: count rounding, guards that
 * settle an outcome without drawing, faults on non-finite input, which algorithm runs as seen from
 * the words it consumes, exact draw order replayed on a copy of the stream, and distribution fits.
 * The helpers count words by stepping a saved copy until it matches, build streams whose next
 * output is a chosen word, catch InternalFault messages, and run moment checks and pooled Pearson
 * tests. Most tests start a replay copy from the same seed and require both the values and the
 * final stream state to match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "kernels/rng.hpp"
#include "kernels/samplers.hpp"

using namespace morva;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Stream words consumed between `before` and `after`, or -1 if none of the
// first `limit` steps leads there.
int words_used(SessionRng before, const SessionRng& after, int limit = 100000) {
    // k counts next_u64 calls from `before` to `after`, so 0 means nothing was drawn; a stream
    // that went anywhere else runs out the limit and gives -1.
    for (int k = 0; k <= limit; ++k) {
        if (before == after) return k;
        before.next_u64();
    }
    return -1;
}

// A well-mixed stream whose next output is `x`: three words taken from
// `source`, and s3 solved from rotl(s0 + s3, 23) + s0 = x.
SessionRng with_first_output(uint64_t x, SessionRng& source) {
    // A xoshiro256++ output is rotl(s0 + s3, 23) + s0, so s3 = rotr(x - s0, 23) - s0 makes the
    // first output x; the other three words come from `source`, so each call gives a different
    // state after that output.
    const uint64_t s0 = source.next_u64(), s1 = source.next_u64(), s2 = source.next_u64();
    return SessionRng::from_words({s0, s1, s2, std::rotr(x - s0, 23) - s0});
}

// Returns the message of an InternalFault that f throws, or a fixed marker when f returns
// normally; any other exception passes through.
std::string fault_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InternalFault& e) {
        return e.message;
    }
    return "<no fault>";
}

// Mean and variance against exact values, within five standard errors; the
// excess kurtosis sets the standard error of the variance.
template <class Draw>
void expect_moments(SessionRng& rng, int n, Draw draw, double mean, double var, double kurtosis,
                    const std::string& label) {
    // Welford's running update: m is the mean of the first i draws and s the sum of squared
    // deviations from it, which avoids subtracting two large sums.
    double m = 0.0, s = 0.0;
    for (int i = 1; i <= n; ++i) {
        const double x = draw(rng);
        const double d = x - m;
        m += d / i;
        s += d * (x - m);
    }
    // Bessel's correction. For an exponential (excess kurtosis 6) with n = 200000, the variance's
    // standard error is sqrt(8/200000) ≈ 0.0063, giving a tolerance of about 0.032.
    const double v = s / (n - 1);
    EXPECT_NEAR(m, mean, 5.0 * std::sqrt(var / n)) << label;
    EXPECT_NEAR(v, var, 5.0 * var * std::sqrt((2.0 + kurtosis) / n)) << label;
}

// Upper 1e-4 quantile of chi-square (Wilson and Hilferty).
double chi_square_critical(int df) {
    // Wilson–Hilferty treats (chi-square/df)^(1/3) as normal with mean 1 − h and variance h; 3.719
    // is the standard normal's upper 1e-4 point. For df 10, h ≈ 0.0222, t ≈ 1.532 and the critical
    // value is about 36.
    const double h = 2.0 / (9.0 * df);
    const double t = 1.0 - h + 3.719 * std::sqrt(h);
    return df * t * t * t;
}

// Pearson's test of counts against probabilities of the same bins, adjacent
// bins pooled until each expects at least five.
void expect_fits(const std::vector<double>& counts, const std::vector<double>& probs,
                 const std::string& label) {
    double total = 0.0;
    for (double c : counts) total += c;
    std::vector<std::pair<double, double>> bins;
    double o = 0.0, e = 0.0;
    // Observed and expected counts build up over adjacent bins until the expectation reaches five,
    // and only then is a pooled bin emitted.
    for (size_t i = 0; i < probs.size(); ++i) {
        o += counts[i];
        e += probs[i] * total;
        if (e >= 5.0) {
            bins.push_back({o, e});
            o = e = 0.0;
        }
    }
    // Nothing emitted means even the whole sample expected fewer than five.
    ASSERT_FALSE(bins.empty()) << label;
    // A leftover run that never reached five joins the last pooled bin, so every draw and all
    // probability mass are still counted.
    bins.back().first += o;
    bins.back().second += e;
    double stat = 0.0;
    for (const auto& [ob, ex] : bins) stat += (ob - ex) * (ob - ex) / ex;
    // One degree of freedom goes to the fixed total, so at least two pooled bins are needed.
    const int df = static_cast<int>(bins.size()) - 1;
    ASSERT_GE(df, 1) << label;
    EXPECT_LT(stat, chi_square_critical(df)) << label << " (df " << df << ")";
}

// Integer draws tallied over 0..probs.size()-1; the last bin takes the rest.
template <class Draw>
void expect_discrete_fit(SessionRng& rng, int n, Draw draw, const std::vector<double>& probs,
                         const std::string& label) {
    std::vector<double> counts(probs.size(), 0.0);
    for (int i = 0; i < n; ++i) {
        const double k = draw(rng);
        // Negative or fractional results fail before binning.
        ASSERT_TRUE(k >= 0.0 && k == std::floor(k)) << label << ": " << k;
        // Any value at or past the last index lands in the last bin, which poisson_pmf makes the
        // upper tail; binomial_pmf covers 0..n exactly, so nothing valid falls past it.
        counts[k < probs.size() - 1 ? static_cast<size_t>(k) : probs.size() - 1] += 1.0;
    }
    expect_fits(counts, probs, label);
}

// Real draws binned by `edges`, with a bin below the first and above the last.
template <class Draw, class Cdf>
void expect_continuous_fit(SessionRng& rng, int n, Draw draw, const std::vector<double>& edges, Cdf cdf,
                           const std::string& label) {
    std::vector<double> counts(edges.size() + 1, 0.0), probs;
    for (int i = 0; i < n; ++i) {
        const double x = draw(rng);
        // upper_bound returns the number of edges at or below x, so a value equal to an edge goes
        // into the bin above it and index edges.size() is the bin past the last edge.
        counts[static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin())] += 1.0;
    }
    // Each bin's probability is the CDF difference between its edges; the first is cdf(first edge)
    // and the last is one minus cdf(last edge).
    double prev = 0.0;
    for (double edge : edges) {
        probs.push_back(cdf(edge) - prev);
        prev = cdf(edge);
    }
    probs.push_back(1.0 - prev);
    expect_fits(counts, probs, label);
}

std::vector<double> binomial_pmf(int64_t n, double p) {
    std::vector<double> pmf;
    const double nd = static_cast<double>(n);
    for (int64_t k = 0; k <= n; ++k) {
        const double kd = static_cast<double>(k);
        // Log space through lgamma keeps large n such as 60000 from overflowing the coefficient;
        // log1p keeps the (1 − p) term accurate for small p.
        pmf.push_back(std::exp(std::lgamma(nd + 1) - std::lgamma(kd + 1) - std::lgamma(nd - kd + 1) +
                               kd * std::log(p) + (nd - kd) * std::log1p(-p)));
    }
    return pmf;
}

// Poisson probabilities of 0..kmax-1, then the upper tail.
std::vector<double> poisson_pmf(double lambda) {
    // kmax reaches about twelve standard deviations past the mean, e.g. 43 for lambda 3 and 1399
    // for lambda 1000.
    const int kmax = static_cast<int>(lambda + 12.0 * std::sqrt(lambda) + 20.0);
    std::vector<double> pmf;
    double sum = 0.0;
    for (int k = 0; k < kmax; ++k) {
        pmf.push_back(std::exp(k * std::log(lambda) - lambda - std::lgamma(k + 1.0)));
        sum += pmf.back();
    }
    // The remainder becomes the tail bin, clamped at zero when rounding carries the sum past one.
    pmf.push_back(1.0 - sum > 0.0 ? 1.0 - sum : 0.0);
    return pmf;
}

// Excess kurtosis of Beta(a, b); scaling by n leaves it unchanged, so it also serves the
// Beta-shaped continuous samplers below.
double beta_excess_kurtosis(double a, double b) {
    return 6.0 * ((a - b) * (a - b) * (a + b + 1.0) - a * b * (a + b + 2.0)) /
           (a * b * (a + b + 2.0) * (a + b + 3.0));
}

}  // namespace

// The cases show halves rounding away from zero, NaN giving 0 and saturation at the int64 limits;
// 0.49999999999999994 and 2^52 + 1 are values where adding one half and truncating would round up.
TEST(Samplers, RoundCount) {
    const struct {
        double x;
        int64_t expected;
    } cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {0.5, 1},
        {-0.5, -1},
        {0.49999999999999994, 0},
        {-0.49999999999999994, 0},
        {1.4999999999999998, 1},
        {4503599627370497.0, 4503599627370497},  // 2^52 + 1: no room for a fraction
        {-0.0, 0},
        {kNaN, 0},
        {1e300, kI64Max},
        {kInf, kI64Max},
        {-1e300, kI64Min},
        {-kInf, kI64Min},
        {9223372036854775807.0, kI64Max},  // rounds to 2^63
    };
    for (const auto& c : cases) EXPECT_EQ(round_count(c.x), c.expected) << c.x;
}

// Every guard settles its outcome without touching the stream.
TEST(Samplers, GuardsConsumeNoWords) {
    const struct {
        const char* label;
        std::function<double(SessionRng&)> draw;
        double expected;
    } cases[] = {
        {"binomial n=0", [](SessionRng& r) { return binomial(r, 0, 0.5); }, 0.0},
        {"binomial n<0", [](SessionRng& r) { return binomial(r, -3, 0.5); }, 0.0},
        {"binomial p=0", [](SessionRng& r) { return binomial(r, 10, 0.0); }, 0.0},
        {"binomial p<0", [](SessionRng& r) { return binomial(r, 10, -0.5); }, 0.0},
        {"binomial p=1", [](SessionRng& r) { return binomial(r, 10, 1.0); }, 10.0},
        {"binomial p>1", [](SessionRng& r) { return binomial(r, 10, 1.5); }, 10.0},
        {"binomial n=0 p=NaN", [](SessionRng& r) { return binomial(r, 0, kNaN); }, 0.0},
        {"binomial huge n p=1", [](SessionRng& r) { return binomial(r, kI64Max, 1.0); }, 9223372036854775807.0},
        {"poisson 1e-11", [](SessionRng& r) { return poisson(r, 1e-11); }, 0.0},
        {"poisson 1e-10", [](SessionRng& r) { return poisson(r, 1e-10); }, 0.0},
        {"poisson -inf", [](SessionRng& r) { return poisson(r, -kInf); }, 0.0},
        {"poisson 1.844e19", [](SessionRng& r) { return poisson(r, 1.844e19); }, 1.844e19},
        {"poisson 2e19", [](SessionRng& r) { return poisson(r, 2e19); }, 2e19},
        {"poisson +inf", [](SessionRng& r) { return poisson(r, kInf); }, kInf},
        {"gamma 5e-11", [](SessionRng& r) { return gamma(r, 5e-11); }, 0.0},
        {"gamma 1e-10", [](SessionRng& r) { return gamma(r, 1e-10); }, 0.0},
        {"gamma -inf", [](SessionRng& r) { return gamma(r, -kInf); }, 0.0},
        {"gamma 2^104", [](SessionRng& r) { return gamma(r, 0x1p104); }, 0x1p104},
        {"gamma 3e31", [](SessionRng& r) { return gamma(r, 3e31); }, 3e31},
        {"gamma +inf", [](SessionRng& r) { return gamma(r, kInf); }, kInf},
        {"cbinomial p=1e-10", [](SessionRng& r) { return continuous_binomial(r, 100.0, 1e-10); }, 0.0},
        {"cbinomial p<0", [](SessionRng& r) { return continuous_binomial(r, 100.0, -0.5); }, 0.0},
        {"cbinomial p=0.9999999999", [](SessionRng& r) { return continuous_binomial(r, 100.0, 0.9999999999); },
         100.0},
        {"cbinomial p=0.99999999995", [](SessionRng& r) { return continuous_binomial(r, 37.5, 0.99999999995); },
         37.5},
        {"cbinomial n=1.0000000001", [](SessionRng& r) { return continuous_binomial(r, 1.0000000001, 0.3); },
         1.0000000001 * 0.3},
        {"cbinomial n=0.25", [](SessionRng& r) { return continuous_binomial(r, 0.25, 0.5); }, 0.125},
        {"cpoisson 1e-10", [](SessionRng& r) { return continuous_poisson(r, 1e-10); }, 0.0},
        {"cpoisson negative", [](SessionRng& r) { return continuous_poisson(r, -4.0); }, 0.0},
    };
    // Every case starts from the same seed and compares the stream with its copy afterwards, so a
    // guard that drew even one word fails; n ≤ 0 returns 0 even with a NaN p, so n is checked
    // before p.
    for (const auto& c : cases) {
        SessionRng rng = new_rng(11);
        const SessionRng before = rng;
        EXPECT_EQ(c.draw(rng), c.expected) << c.label;
        EXPECT_EQ(rng, before) << c.label;
    }
}

// Just past each guard the sampler does draw.
TEST(Samplers, JustPastTheGuardsDraws) {
    const struct {
        const char* label;
        std::function<double(SessionRng&)> draw;
    } cases[] = {
        {"binomial p tiny", [](SessionRng& r) { return binomial(r, 10, 1e-300); }},
        {"binomial p below 1", [](SessionRng& r) { return binomial(r, 10, 0.9999999999999999); }},
        {"poisson", [](SessionRng& r) { return poisson(r, 1.0000001e-10); }},
        {"poisson below 1.844e19", [](SessionRng& r) { return poisson(r, 1.8439999999999998e19); }},
        {"gamma", [](SessionRng& r) { return gamma(r, 1.0000001e-10); }},
        {"gamma below 2^104", [](SessionRng& r) { return gamma(r, 0x1.fffffffffffffp103); }},
        {"cbinomial p", [](SessionRng& r) { return continuous_binomial(r, 100.0, 1.0000001e-10); }},
        {"cbinomial p below 0.9999999999",
         [](SessionRng& r) { return continuous_binomial(r, 100.0, 0.99999999989); }},
        {"cbinomial n", [](SessionRng& r) { return continuous_binomial(r, 1.0000000002, 0.3); }},
        {"cpoisson", [](SessionRng& r) { return continuous_poisson(r, 1.0000001e-10); }},
    };
    // Values an ulp or a hair past each threshold must move the stream, which fixes which side of
    // the cut-off the guards above fall on.
    for (const auto& c : cases) {
        SessionRng rng = new_rng(12);
        const SessionRng before = rng;
        const double x = c.draw(rng);
        EXPECT_GE(x, 0.0) << c.label;
        EXPECT_NE(rng, before) << c.label;
    }
}

TEST(Samplers, NonFiniteParametersFault) {
    const std::string binom = "clamped binomial parameters must be valid";
    const std::string cbinom = "continuous_binomial(): n and p must be finite";
    const std::string cpois = "continuous_poisson(): lambda must be finite";
    const std::string cmulti = "continuous_multinomial(): n and probs must be finite";
    // Shared output for the multinomial cases; its contents are never checked.
    double out[4];
    const struct {
        const char* label;
        std::function<void(SessionRng&)> call;
        std::string message;
    } cases[] = {
        {"binomial", [](SessionRng& r) { binomial(r, 5, kNaN); }, binom},
        {"poisson", [](SessionRng& r) { poisson(r, kNaN); }, "positive lambda must be valid"},
        {"gamma", [](SessionRng& r) { gamma(r, kNaN); }, "positive gamma shape must be valid"},
        {"cbinomial NaN n", [](SessionRng& r) { continuous_binomial(r, kNaN, 0.5); }, cbinom},
        {"cbinomial NaN p", [](SessionRng& r) { continuous_binomial(r, 5.0, kNaN); }, cbinom},
        {"cbinomial inf n", [](SessionRng& r) { continuous_binomial(r, kInf, 0.5); }, cbinom},
        {"cbinomial -inf p", [](SessionRng& r) { continuous_binomial(r, 5.0, -kInf); }, cbinom},
        {"cpoisson NaN", [](SessionRng& r) { continuous_poisson(r, kNaN); }, cpois},
        {"cpoisson inf", [](SessionRng& r) { continuous_poisson(r, kInf); }, cpois},
        {"cpoisson -inf", [](SessionRng& r) { continuous_poisson(r, -kInf); }, cpois},
        // -inf raises the mass to +inf, so the next quotient is inf / inf.
        {"multinomial NaN quotient",
         [&](SessionRng& r) {
             const double probs[] = {-kInf, kInf, 0.1};
             multinomial(r, 5, probs, out);
         },
         binom},
        {"cmultinomial inf n",
         [&](SessionRng& r) {
             const double probs[] = {0.5, 0.5};
             continuous_multinomial(r, probs, out, kInf);
         },
         cmulti},
        {"cmultinomial NaN prob",
         [&](SessionRng& r) {
             const double probs[] = {0.5, kNaN};
             continuous_multinomial(r, probs, out, 1.0);
         },
         cmulti},
        {"cmultinomial inf prob",
         [&](SessionRng& r) {
             const double probs[] = {kInf, 0.5};
             continuous_multinomial(r, probs, out, 50.0);
         },
         cmulti},
    };
    // Each call must throw InternalFault with exactly the listed text; the multinomial case
    // expects the binomial's message for its NaN quotient.
    for (const auto& c : cases) {
        SessionRng rng = new_rng(13);
        const SessionRng before = rng;
        EXPECT_EQ(fault_of([&] { c.call(rng); }), c.message) << c.label;
        EXPECT_EQ(rng, before) << c.label;  // nothing was drawn before the check
    }
}

// Which algorithm runs is visible in the words it takes: inversion and the
// multiplication method take one uniform per step, the rejection methods a
// pair (BTPE) or a normal first (PD).
TEST(Samplers, AlgorithmThresholds) {
    // The switch sits at n·min(p, 1 − p) = 10: 9.8 and 9.75 use inversion, exactly 10 uses BTPE,
    // and p above one half is judged on 1 − p.
    const struct {
        int64_t n;
        double p;
        bool inversion;
    } binomial_cases[] = {
        {20, 0.49, true},   // n q = 9.8
        {20, 0.5, false},   // n q = 10
        {20, 0.51, true},   // mirrored: q = 0.49
        {39, 0.25, true},   // 9.75
        {40, 0.25, false},  // 10
        {40, 0.75, false},  // mirrored, q = 0.25 exactly
        {1000000000000, 3e-12, true},
    };
    for (const auto& c : binomial_cases) {
        SessionRng rng = new_rng(21);
        for (int i = 0; i < 200; ++i) {
            const SessionRng before = rng;
            binomial(rng, c.n, c.p);
            const int used = words_used(before, rng);
            // Inversion takes exactly one word per call; BTPE takes words in pairs, and each
            // rejection adds another pair, so the count is even and at least two.
            if (c.inversion) {
                ASSERT_EQ(used, 1) << c.n << " " << c.p;
            } else {
                ASSERT_TRUE(used >= 2 && used % 2 == 0) << c.n << " " << c.p << ": " << used;
            }
        }
    }

    // Multiplication: k + 1 uniforms for a result of k.
    SessionRng rng = new_rng(22);
    // Below 12 the multiplication method draws uniforms until their product ends the walk, so a
    // result of k costs k + 1 words.
    for (int i = 0; i < 200; ++i) {
        const SessionRng before = rng;
        const double k = poisson(rng, 11.999);
        ASSERT_EQ(words_used(before, rng), static_cast<int>(k) + 1);
    }
    // PD from 12 on: mostly one normal variate.
    const SessionRng start = rng;
    double sum = 0.0;
    for (int i = 0; i < 200; ++i) sum += poisson(rng, 12.0);
    // Fewer than two words per draw on average over 200 draws; the sum, against an expected 2400,
    // shows the draws are real results and not a cheap constant.
    EXPECT_LT(words_used(start, rng), 400);
    EXPECT_GT(sum, 200 * 11.0);
}

// Above p = 1/2 the draw is n minus a draw with 1 − p taking the same words, so the two streams
// end equal and the values match exactly.
TEST(Samplers, BinomialMirrorsAboveOneHalf) {
    for (const auto& [n, p] : {std::pair<int64_t, double>{20, 0.51}, {200, 0.9}, {1000, 0.7}}) {
        SessionRng a = new_rng(31), b = a;
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(binomial(a, n, p), static_cast<double>(n) - binomial(b, n, 1.0 - p)) << n << " " << p;
        }
        EXPECT_EQ(a, b);
    }
}

TEST(Samplers, BinomialDistribution) {
    const struct {
        int64_t n;
        double p;
    } cases[] = {
        {5, 0.3},      // inversion, short walk
        {20, 0.49},    // inversion just below n q = 10
        {20, 0.5},     // BTPE at n q = 10
        {21, 0.51},    // mirrored inversion
        {200, 0.9},    // mirrored BTPE
        {1000, 0.3},   // BTPE squeeze and Stirling steps
        {60000, 0.02}, // BTPE, wide
    };
    SessionRng rng = new_rng(41);
    for (const auto& c : cases) {
        const std::string label = "binomial(" + std::to_string(c.n) + ", " + std::to_string(c.p) + ")";
        auto draw = [&](SessionRng& r) { return binomial(r, c.n, c.p); };
        const double nd = static_cast<double>(c.n), q = 1.0 - c.p;
        // Binomial excess kurtosis is (1 − 6pq)/(npq).
        expect_moments(rng, 50000, draw, nd * c.p, nd * c.p * q, (1.0 - 6.0 * c.p * q) / (nd * c.p * q), label);
        // Moments and the fit share one stream, so they test different samples.
        expect_discrete_fit(rng, 100000, draw, binomial_pmf(c.n, c.p), label);
    }
    // Huge n, both algorithms.
    for (const auto& [n, p] : {std::pair<int64_t, double>{1000000000000, 3e-12}, {4000000000000, 0.25}}) {
        // No pmf is tabulated for n this large, so only moments are checked; 1e12 with 3e-12 (n p
        // = 3) inverts and 4e12 with 0.25 takes BTPE.
        const double nd = static_cast<double>(n);
        expect_moments(rng, 50000, [&](SessionRng& r) { return binomial(r, n, p); }, nd * p, nd * p * (1 - p), 0.0,
                       "binomial huge n");
    }
}

TEST(Samplers, BinomialExtremeArgumentsStayInRange) {
    SessionRng rng = new_rng(42);
    for (const double p : {1e-300, 1e-18, 0.3, 0.5, 0.75, 1.0 - 1e-16}) {
        for (int i = 0; i < 100; ++i) {
            const double x = binomial(rng, kI64Max, p);
            // The upper bound 9223372036854775807.0 is 2^63 as a double, so every result must be a
            // whole double in [0, 2^63].
            ASSERT_TRUE(x >= 0.0 && x <= 9223372036854775807.0 && x == std::floor(x)) << p << ": " << x;
        }
    }
}

TEST(Samplers, PoissonDistribution) {
    SessionRng rng = new_rng(51);
    for (const double lambda : {0.5, 3.0, 11.999, 12.0, 30.0, 1000.0}) {
        const std::string label = "poisson(" + std::to_string(lambda) + ")";
        auto draw = [&](SessionRng& r) { return poisson(r, lambda); };
        // Poisson excess kurtosis is 1/lambda; 11.999 and 12.0 straddle the switch from
        // multiplication to PD.
        expect_moments(rng, 50000, draw, lambda, lambda, 1.0 / lambda, label);
        expect_discrete_fit(rng, 100000, draw, poisson_pmf(lambda), label);
    }
    for (const double lambda : {1e6, 1e15}) {
        expect_moments(rng, 20000, [&](SessionRng& r) { return poisson(r, lambda); }, lambda, lambda, 0.0,
                       "poisson large");
    }
    // Near the guard the draws exceed the int64 range and stay whole.
    const double lambda = 1.8e19;
    for (int i = 0; i < 100; ++i) {
        const double k = poisson(rng, lambda);
        ASSERT_EQ(k, std::floor(k));
        // Past 2^63 ≈ 9.2e18 no int64 holds the draw; ten standard deviations of sqrt(1.8e19) is
        // about 4.2e10.
        ASSERT_LT(std::fabs(k - lambda), 10.0 * std::sqrt(lambda));
    }
}

TEST(Samplers, GammaDrawOrder) {
    // Below shape 1: U first, then the draw for shape + 1.
    for (const double shape : {0.5, 0.999, 1.0000001e-10}) {
        SessionRng rng = new_rng(61), replay = rng;
        // Below shape 1 the sampler takes an open-interval uniform first, then gamma(shape + 1),
        // and returns g·u^(1/shape); replaying that order on a copy must give the same double and
        // the same stream.
        const double u = replay.open_unit_f64();
        const double g = gamma(replay, shape + 1.0);
        EXPECT_EQ(gamma(rng, shape), g * std::pow(u, 1.0 / shape)) << shape;
        EXPECT_EQ(rng, replay) << shape;
    }
    // Shape 1 is one exponential variate.
    {
        SessionRng rng = new_rng(62), replay = rng;
        // Shape 1 is exactly one standard exponential draw.
        EXPECT_EQ(gamma(rng, 1.0), standard_exponential(replay));
        EXPECT_EQ(rng, replay);
    }
    // From 1e8: one normal variate, product first, never negative.
    for (const double shape : {1e8, 1e9, 0x1.fffffffffffffp103}) {
        SessionRng rng = new_rng(63), replay = rng;
        const double z = standard_normal(replay);
        // From 1e8 the result is z·sqrt(shape) + shape, multiplied before the addition as here,
        // since the comparison is exact, and clamped at zero.
        const double expected = z * std::sqrt(shape) + shape;
        EXPECT_EQ(gamma(rng, shape), expected > 0.0 ? expected : 0.0) << shape;
        EXPECT_EQ(rng, replay) << shape;
    }
    SessionRng rng = new_rng(64);
    for (int i = 0; i < 1000; ++i) ASSERT_GE(gamma(rng, 1e9), 0.0);
}

TEST(Samplers, GammaDistribution) {
    SessionRng rng = new_rng(65);
    // Mean and variance both equal shape, excess kurtosis 6/shape; 99999999 and 1e8 sit on either
    // side of the normal approximation's start.
    for (const double shape : {0.3, 0.999, 1.0, 1.001, 3.0, 50.0, 99999999.0, 1e8}) {
        expect_moments(rng, 100000, [&](SessionRng& r) { return gamma(r, shape); }, shape, shape, 6.0 / shape,
                       "gamma(" + std::to_string(shape) + ")");
    }
}

TEST(Samplers, ZigguratVariates) {
    SessionRng rng = new_rng(71);
    std::vector<double> edges;
    // Bins of width 1/16 over [−4, 4] plus one below and one above; the sparse outer bins are
    // pooled by expect_fits.
    for (double x = -4.0; x <= 4.0; x += 0.0625) edges.push_back(x);
    const auto phi = [](double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); };
    expect_continuous_fit(rng, 1000000, standard_normal, edges, phi, "normal");
    expect_moments(rng, 200000, standard_normal, 0.0, 1.0, 0.0, "normal");

    edges.clear();
    // Exponential bins of width 1/32 up to 10, with the CDF 1 − e^−x taken through expm1.
    for (double x = 0.03125; x <= 10.0; x += 0.03125) edges.push_back(x);
    expect_continuous_fit(rng, 1000000, standard_exponential, edges, [](double x) { return -std::expm1(-x); },
                          "exponential");
    expect_moments(rng, 200000, standard_exponential, 1.0, 1.0, 6.0, "exponential");
}

// The base layer with its abscissa past the edge r of the ziggurat hands the
// draw to the tail algorithm; force that first word and check the tail's
// conditional distribution.
TEST(Samplers, ZigguratTails) {
    SessionRng source = new_rng(72);
    const auto tail_word = [&](bool negative) {
        // Layer 0 (low byte), sign in bit 8, top 53 bits in [0.95, 1).
        const uint64_t top = (uint64_t{1} << 53) - 1 - (source.next_u64() >> 11) / 20;
        return (top << 11) | (negative ? 0x100u : 0u);
    };
    // Tail draws lie beyond r, so the excess |x| − r is compared with the tail's conditional law.
    const double r_normal = 3.6541528853610088, r_exp = 7.69711747013104972;
    std::vector<double> edges;
    for (double t = 0.025; t < 1.5; t += 0.025) edges.push_back(t);

    // erfc(r/√2) is P(|Z| > r); the factor two cancels in the ratio, so the conditional CDF of the
    // excess t is 1 − erfc((r + t)/√2)/erfc(r/√2).
    const double tail_mass = std::erfc(r_normal / std::numbers::sqrt2);
    for (const bool negative : {false, true}) {
        expect_continuous_fit(
            source, 20000,
            [&](SessionRng& s) {
                // A fresh stream per draw: the first output is the forced tail word and the rest
                // of its state comes from `source`, so tail draws differ.
                SessionRng rng = with_first_output(tail_word(negative), s);
                const double x = standard_normal(rng);
                // The sign must follow bit 8 of the forced word.
                EXPECT_EQ(x < 0.0, negative);
                return std::fabs(x) - r_normal;
            },
            edges, [&](double t) { return 1.0 - std::erfc((r_normal + t) / std::numbers::sqrt2) / tail_mass; },
            "normal tail");
    }
    expect_continuous_fit(
        source, 20000,
        [&](SessionRng& s) {
            SessionRng rng = with_first_output(tail_word(false), s);
            // The exponential is memoryless, so the excess over r is again a standard exponential.
            return standard_exponential(rng) - r_exp;
        },
        edges, [](double t) { return -std::expm1(-t); }, "exponential tail");
}

TEST(Samplers, UniformIntegers) {
    SessionRng rng = new_rng(81);
    std::vector<double> counts(10, 0.0);
    for (int i = 0; i < 100000; ++i) {
        // The range is half-open: lo included, hi excluded.
        const int64_t x = uniform_i64(rng, -3, 7);
        ASSERT_TRUE(x >= -3 && x < 7) << x;
        counts[static_cast<size_t>(x + 3)] += 1.0;
    }
    expect_fits(counts, std::vector<double>(10, 0.1), "uniform_i64(-3, 7)");

    const struct {
        int64_t lo, hi;
    } ranges[] = {{5, 6}, {kI64Min, kI64Max}, {kI64Min, kI64Min + 3}, {kI64Max - 2, kI64Max},
                  {-(int64_t{1} << 53), int64_t{1} << 53}};
    for (const auto& r : ranges) {
        for (int i = 0; i < 200; ++i) {
            const int64_t x = uniform_i64(rng, r.lo, r.hi);
            ASSERT_TRUE(x >= r.lo && x < r.hi) << r.lo << " " << r.hi << ": " << x;
        }
    }
    // A single value still takes one word.
    const SessionRng before = rng;
    EXPECT_EQ(uniform_i64(rng, 5, 6), 5);
    EXPECT_EQ(words_used(before, rng), 1);
    // An empty range faults rather than returning lo.
    EXPECT_EQ(fault_of([&] { uniform_i64(rng, 3, 3); }), "uniform integer range must not be empty");
}

TEST(Samplers, MultinomialDrawOrder) {
    // Conditional binomials in category order; zero and negative
    // probabilities draw nothing but still count against the mass.
    {
        const double probs[] = {0.5, 0.0, -0.1, 0.25, 0.25};
        std::vector<double> out(7, 7.0);
        SessionRng rng = new_rng(91), replay = rng;
        multinomial(rng, 1000, probs, out);
        const double b0 = binomial(replay, 1000, 0.5);
        // The remaining mass after categories 0–2 is 1 − 0.5 − 0 + 0.1 = 0.6, since the negative
        // share adds to it, so category 3 draws with 0.25/0.6 from what is left.
        const double b3 = binomial(replay, 1000 - static_cast<int64_t>(b0), 0.25 / 0.6);
        // The last listed category takes n − b0 − b3 without a draw, and entries past the
        // probabilities are zeroed.
        EXPECT_EQ(out, (std::vector<double>{b0, 0, 0, b3, 1000 - b0 - b3, 0, 0}));
        EXPECT_EQ(rng, replay);
    }
    // Probabilities are not normalised: the last category takes the rest.
    {
        const double probs[] = {0.2, 0.3};
        double out[2];
        SessionRng rng = new_rng(92), replay = rng;
        multinomial(rng, 10, probs, out);
        const double b0 = binomial(replay, 10, 0.2);
        EXPECT_EQ(out[0], b0);
        // 0.2 and 0.3 sum to 0.5, yet the last category still gets the whole remainder 10 − b0.
        EXPECT_EQ(out[1], 10 - b0);
        EXPECT_EQ(rng, replay);
    }
    // Outcomes settled without a draw; all of `out` is zeroed.
    const struct {
        int64_t n;
        std::vector<double> probs;
        std::vector<double> expected;
    } settled[] = {
        {5, {0, 0, 1}, {0, 0, 5, 0}},
        {7, {1.0, 0.5, 0.5}, {7, 0, 0, 0}},  // nothing left after the first
        {0, {0.2, 0.8}, {0, 0, 0, 0}},
        {-4, {0.2, 0.8}, {0, 0, 0, 0}},
        {9, {0.3}, {9, 0, 0, 0}},
        {9, {}, {0, 0, 0, 0}},
    };
    for (const auto& c : settled) {
        std::vector<double> out(4, 7.0);
        SessionRng rng = new_rng(93);
        const SessionRng before = rng;
        multinomial(rng, c.n, c.probs, out);
        EXPECT_EQ(out, c.expected) << c.n;
        EXPECT_EQ(rng, before) << c.n;
    }
    double short_out[1];
    const double probs[] = {0.5, 0.5};
    SessionRng rng = new_rng(94);
    // An output shorter than the probabilities faults before any draw.
    EXPECT_EQ(fault_of([&] { multinomial(rng, 3, probs, short_out); }),
              "multinomial output is shorter than its probabilities");
}

TEST(Samplers, MultinomialDistribution) {
    const std::vector<double> probs = {0.2, 0.3, 0.5};
    SessionRng rng = new_rng(95);
    double out[3];
    for (size_t i = 0; i < probs.size(); ++i) {
        const double p = probs[i];
        expect_moments(
            rng, 30000,
            [&](SessionRng& r) {
                // Each marginal is Binomial(100, p), and the categories must sum to exactly 100.
                multinomial(r, 100, probs, out);
                EXPECT_EQ(out[0] + out[1] + out[2], 100.0);
                return out[i];
            },
            100 * p, 100 * p * (1 - p), (1 - 6 * p * (1 - p)) / (100 * p * (1 - p)), "multinomial");
    }
}

TEST(Samplers, ContinuousMultinomial) {
    // At most 1.0000000001 individuals: the expectation, no draw. Elements past
    // the probabilities are never touched.
    for (const double n : {0.0, 0.5, 1.0, 1.0000000001}) {
        const double probs[] = {0.25, 0.75};
        std::vector<double> out(4, 7.0);
        SessionRng rng = new_rng(101);
        const SessionRng before = rng;
        continuous_multinomial(rng, probs, out, n);
        // Unlike multinomial, entries past the probabilities keep their 7.0.
        EXPECT_EQ(out, (std::vector<double>{0.25 * n, 0.75 * n, 7.0, 7.0})) << n;
        EXPECT_EQ(rng, before);
    }
    // Every shape negligible: the expectation again, no draw.
    {
        const double probs[] = {1e-12, 2e-12};
        double out[2];
        SessionRng rng = new_rng(102);
        const SessionRng before = rng;
        continuous_multinomial(rng, probs, out, 5.0);
        EXPECT_EQ(out[0], 1e-12 * 5.0);
        EXPECT_EQ(out[1], 2e-12 * 5.0);
        EXPECT_EQ(rng, before);
    }
    // Gamma variates of probs[i] * (n - 1) in order, tiny shapes skipped,
    // scaled to n.
    {
        const double probs[] = {0.25, 1e-14, 0.75};
        std::vector<double> out(5, 7.0);
        SessionRng rng = new_rng(103), replay = rng;
        continuous_multinomial(rng, probs, out, 50.0);
        const double g0 = gamma(replay, 0.25 * 49.0);
        const double g2 = gamma(replay, 0.75 * 49.0);
        // The drawn gammas are rescaled to sum to n; the skipped tiny shape contributes zero.
        const double scale = 50.0 / (g0 + 0.0 + g2);
        EXPECT_EQ(out, (std::vector<double>{g0 * scale, 0.0, g2 * scale, 7.0, 7.0}));
        EXPECT_EQ(rng, replay);
    }
    // Large n: the split sums to n; the first min(|probs|, |out|) are used.
    SessionRng rng = new_rng(104);
    for (int i = 0; i < 100; ++i) {
        const double probs[] = {0.1, 0.2, 0.3, 0.4, 0.9};
        double out[4];
        continuous_multinomial(rng, probs, out, 1e6);
        // Probabilities outnumber outputs here, so only the first four are used and 0.9 plays no
        // part.
        EXPECT_NEAR(out[0] + out[1] + out[2] + out[3], 1e6, 1.0);
    }
    // Moments of a Dirichlet scaled to n with concentration n - 1.
    const std::vector<double> probs = {0.2, 0.3, 0.5};
    double out[3];
    for (size_t i = 0; i < probs.size(); ++i) {
        // With concentration 49, out[i]/50 is Beta(49p, 49(1 − p)), whose variance p(1 − p)/50
        // scales by 2500 to 50p(1 − p).
        const double a = probs[i] * 49.0, b = 49.0 - a;
        expect_moments(
            rng, 30000,
            [&](SessionRng& r) {
                continuous_multinomial(r, probs, out, 50.0);
                return out[i];
            },
            50.0 * probs[i], 50.0 * probs[i] * (1.0 - probs[i]), beta_excess_kurtosis(a, b),
            "continuous_multinomial");
    }
}

TEST(Samplers, ContinuousBinomialAndPoisson) {
    // Two gammas, the success shape first.
    {
        SessionRng rng = new_rng(111), replay = rng;
        const double x = gamma(replay, 0.3 * 99.0);
        const double y = gamma(replay, (1.0 - 0.3) * 99.0);
        // The shape must be exactly the double 29.7, so the kurtosis below uses the shape the
        // sampler draws with.
        EXPECT_EQ(0.3 * 99.0, 29.7);
        // The draw is Beta(29.7, 69.3) scaled by n; its variance n²pq/n = npq = 21 matches the
        // binomial's.
        EXPECT_EQ(continuous_binomial(rng, 100.0, 0.3), (x / (x + y)) * 100.0);
        EXPECT_EQ(rng, replay);
    }
    {
        SessionRng rng = new_rng(112), replay = rng;
        // continuous_poisson is one gamma of shape lambda; its excess kurtosis 6/4 is the 1.5
        // below.
        EXPECT_EQ(continuous_poisson(rng, 7.5), gamma(replay, 7.5));
        EXPECT_EQ(rng, replay);
    }
    // Beta(p m, q m) scaled by n has the binomial's mean and variance.
    SessionRng rng = new_rng(113);
    expect_moments(rng, 50000, [](SessionRng& r) { return continuous_binomial(r, 100.0, 0.3); }, 30.0, 21.0,
                   beta_excess_kurtosis(29.7, 69.3), "continuous_binomial");
    expect_moments(rng, 50000, [](SessionRng& r) { return continuous_poisson(r, 4.0); }, 4.0, 4.0, 1.5,
                   "continuous_poisson");
}

TEST(Samplers, ListedMultinomialsDrawAsOverTheFullVector) {
    // Sparse probability vectors over five categories: the listed forms must
    // give the full vector's draws, bit for bit, and leave the stream where
    // it does. Zero categories are unlisted; the last may be either.
    const struct {
        std::vector<double> probs;
    } cases[] = {
        {{0.0, 0.25, 0.0, 0.75, 0.0}},
        {{0.5, 0.0, 0.0, 0.0, 0.5}},
        {{0.0, 0.0, 0.0, 0.0, 1.0}},
        {{0.1, 0.2, -0.1, 0.3, 0.5}},  // a negative share draws nothing but adds mass
        {{0.0, 1e-300, 0.0, 0.0, 0.0}},
        {{0.0, 0.0, 0.0, 0.0, 0.0}},
        {{0.2, 0.0, 0.3, 0.0, 0.1}},  // not normalised: the last takes the rest
    };
    const double ns[] = {0.0, 0.4, 1.0000000001, 3.0, 57.0, 1e6};
    uint64_t seed = 300;
    for (const auto& c : cases) {
        std::vector<double> listed_probs;
        std::vector<uint32_t> cols;
        // The listed forms receive only nonzero probabilities with their column indices.
        for (uint32_t i = 0; i < c.probs.size(); ++i) {
            if (c.probs[i] != 0.0) {
                listed_probs.push_back(c.probs[i]);
                cols.push_back(i);
            }
        }
        for (const double n : ns) {
            // Nonzero starting values show that the listed forms add into the vector instead of
            // overwriting it.
            const std::vector<double> start = {1.0, 2.0, 0.0, 4.0, 5.0};
            // Integer form.
            {
                SessionRng rng = new_rng(++seed), replay = rng;
                std::vector<double> out(5), want = start, got = start;
                // round_count turns 0.4 into 0 and 1.0000000001 into 1, so both settle without a
                // draw.
                multinomial(replay, round_count(n), c.probs, out);
                for (size_t i = 0; i < 5; ++i) want[i] += out[i];
                multinomial_listed(rng, round_count(n), listed_probs, cols, 5, got.data());
                EXPECT_EQ(got, want) << n;
                EXPECT_EQ(rng, replay) << n;
            }
            // Real-valued form (negative shares are not its input).
            if (std::any_of(c.probs.begin(), c.probs.end(), [](double p) { return p < 0.0; })) continue;
            {
                SessionRng rng = new_rng(++seed), replay = rng;
                std::vector<double> out(5, 0.0), want = start, got = start, scratch(5);
                continuous_multinomial(replay, c.probs, out, n);
                for (size_t i = 0; i < 5; ++i) want[i] += out[i];
                continuous_multinomial_listed(rng, listed_probs, cols, n, got.data(), scratch);
                // Comparing bit patterns also tells 0.0 from −0.0, which == does not.
                for (size_t i = 0; i < 5; ++i)
                    EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << n;
                EXPECT_EQ(rng, replay) << n;
            }
        }
    }
    // One category: it takes everything.
    {
        double acc[1] = {2.0};
        const double p[] = {1.0};
        const uint32_t col[] = {0};
        SessionRng rng = new_rng(1), before = rng;
        multinomial_listed(rng, 6, p, col, 1, acc);
        // The single category gets all 6 added to its 2, with no draw.
        EXPECT_EQ(acc[0], 8.0);
        EXPECT_EQ(rng, before);
    }
    double acc[2] = {0.0, 0.0}, scratch[2];
    const double bad[] = {0.5, kNaN};
    const uint32_t cols[] = {0, 1};
    SessionRng rng = new_rng(2);
    // A NaN probability faults with the same message as the full form.
    EXPECT_EQ(fault_of([&] { continuous_multinomial_listed(rng, bad, cols, 10.0, acc, scratch); }),
              "continuous_multinomial(): n and probs must be finite");
}
