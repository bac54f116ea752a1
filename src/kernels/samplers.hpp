// Samplers over the session stream. Free functions: no state of their own
// but the binomial's memo, one per thread (made on a thread's first small
// binomial, and done without when it cannot be made), and no other
// allocation: no draw fails for want of memory. Early guards settle certain
// outcomes without touching the stream; a NaN parameter (and, for the
// continuous substitutes, an infinite one) is a broken invariant and raises
// an internal fault.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "base/numeric.hpp"
#include "kernels/rng.hpp"

namespace morva {

// Nearest integer, halves away from zero, saturating; NaN gives 0. Applied to
// every real count before it becomes the n of an integer draw. Adding the
// largest double below 1/2 and truncating rounds every float64 correctly,
// where adding 0.5 would round 0.49999999999999994 up.
inline int64_t round_count(double x) {
    return saturating_i64(x + std::copysign(0.49999999999999994, x));
}

// Uniform integer in [lo, hi); requires lo < hi. Unbiased (multiply and
// reject), one word per draw except for rare rejections.
int64_t uniform_i64(SessionRng& rng, int64_t lo, int64_t hi);

// Ziggurat variates.
double standard_normal(SessionRng& rng);
double standard_exponential(SessionRng& rng);

// Binomial(n, p) count as float64. n < 1 or p <= 0 gives 0, p >= 1 gives n,
// both without a draw.
double binomial(SessionRng& rng, int64_t n, double p);

// Poisson(lambda) count as float64. lambda <= 1e-10 gives 0; lambda >=
// 1.844e19 gives lambda itself; neither draws.
double poisson(SessionRng& rng, double lambda);

// Gamma(shape, scale 1).
double gamma(SessionRng& rng, double shape);

// Multinomial(n, probs) as conditional binomials in category order, written
// into out[0, probs.size()). All of `out` is zeroed first. The probabilities
// are not normalised: the last category takes whatever is left.
void multinomial(SessionRng& rng, int64_t n, std::span<const double> probs, std::span<double> out);

// multinomial() over k categories whose probabilities are zero except at
// the listed ones: probs[j] is that of category cols[j] (cols increasing, each
// below k). A zero category makes no draw and leaves the remaining mass as
// it is, so the draws are those over the full vector; they are added to
// acc[0, k) rather than written.
void multinomial_listed(SessionRng& rng, int64_t n, std::span<const double> probs,
                        std::span<const uint32_t> cols, size_t k, double* acc);

// Real-valued split of n over the first min(|probs|, |out|) categories: a
// Dirichlet draw scaled to n, or the expectation when n <= 1.0000000001.
// Elements of `out` past those categories are left alone.
void continuous_multinomial(SessionRng& rng, std::span<const double> probs, std::span<double> out,
                            double n);

// continuous_multinomial() over categories whose probabilities are zero
// except at the listed ones (as in multinomial_listed), the split added to
// acc; `draw` is scratch at least as long as `probs`.
void continuous_multinomial_listed(SessionRng& rng, std::span<const double> probs,
                                   std::span<const uint32_t> cols, double n, double* acc,
                                   std::span<double> draw);

// Real-valued substitutes for binomial and poisson built on gamma variates.
double continuous_binomial(SessionRng& rng, double n, double p);
double continuous_poisson(SessionRng& rng, double lambda);

}  // namespace morva
