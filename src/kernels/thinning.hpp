// Thinning a count to a kept share, as expected values or as draws from the
// deme's stream: the part of a count kept, and a mated female thinned
// together with her stored sperm. Survival and the hook edits thin alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.hpp"
#include "kernels/rng.hpp"
#include "kernels/samplers.hpp"

namespace morva::thinning {

struct Mode {
    bool stochastic = false;
    bool continuous = false;
};

// std::round (half away from zero, the sign of zero kept) without the
// library call, the same value for every double. Integer draws round every
// amount they take, and the checks of what fits them round alike: this is
// the one rounding of the kernels. Below 2^52 the truncation is exact and so
// is the fraction a - t; from 2^52 up every double is whole.
inline double round_half_away(double x) {
#if defined(__SSE2__)
    // A whole value, which is what integer draws mostly hold, reads back from
    // its truncation (which is -2^63 out of range or for NaN) unchanged.
    const int64_t n = _mm_cvttsd_si64(_mm_set_sd(x));
    if (static_cast<double>(n) == x) return x;
#endif
    const double a = std::fabs(x);
    if (!(a < 4503599627370496.0)) return x;  // whole already, or NaN
    const double t = static_cast<double>(static_cast<int64_t>(a));
    return std::copysign(a - t >= 0.5 ? t + 1.0 : t, x);
}

// A thinning fraction: at most 1, and 0 for anything not above 0 (NaN too).
inline double keep_fraction(double f) {
    if (!(f > 0.0)) return 0.0;
    return f < 1.0 ? f : 1.0;
}

// The part of n kept by a thinning of probability p. A continuous draw
// cannot be made from a non-finite n or p: it gives NaN, which the callers
// turn into their error (no other continuous result is NaN).
inline double convert_count(SessionRng& rng, Mode mode, double n, double p) {
    if (n <= 0.0) return 0.0;
    if (!mode.stochastic) return n * p;
    if (mode.continuous) {
        if (!std::isfinite(n) || !std::isfinite(p)) return std::nan("");
        return continuous_binomial(rng, n, p);
    }
    return binomial(rng, round_count(n), p);
}

// A continuous draw that met a non-finite amount, and its error.
inline bool failed_draw(Mode mode, double v) { return mode.continuous && std::isnan(v); }
inline Error continuous_not_finite() {
    return Error::runtime("continuous_binomial(): n and p must be finite");
}

// The stochastic decrease of a female cell of `count` members (already
// rounded in integer draws) that keeps a share f (in [0, 1]) of her: each
// entry of her stored-sperm row thinned in order, then her virgins, her count
// less her stored sperm as mating and survival take them (in integer draws,
// less each entry rounded: see rounded_virgins); returns her new count. Fails
// only on a continuous draw from a non-finite amount.
Result<double> thin_female(SessionRng& rng, Mode mode, double f, double count,
                           std::span<double> row);

}  // namespace morva::thinning
