// Whether values are finite, asked one way in every kernel: a pass without a
// branch per value for the common case that all are, the index of the first
// that is not for the rare one that names it, and a running sum for loops
// that check what they write in the same pass.
//
// All rest on one fact: x - x is +0.0 (no bit set) for a finite x and NaN
// (some bit set) for an infinite or NaN x; and a sum that takes a value that
// is not finite stays not finite.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morva {

// Nonzero exactly when `x` is not finite; or-ed over a loop that writes
// values, it checks them all without a branch.
[[gnu::always_inline]] inline uint64_t not_finite_bits(double x) { return std::bit_cast<uint64_t>(x - x); }

// Whether any of `n` values from `v` is not finite, in one pass without
// branches so that it vectorises.
inline bool any_not_finite(const double* v, size_t n) {
    uint64_t bad = 0;
    for (size_t i = 0; i < n; ++i) bad |= not_finite_bits(v[i]);
    return bad != 0;
}

inline bool all_finite(std::span<const double> v) { return !any_not_finite(v.data(), v.size()); }

// Index of the first value of `v` that is not finite, or v.size() when all
// are: for naming the value once a pass found one.
inline size_t first_not_finite(std::span<const double> v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) return i;
    return v.size();
}

// What a hot loop writes, checked while written: every value goes into a
// running sum, which is finite only if every value was. One addition per two
// values, two registers side by side. A sum of finite values can overflow
// too: a sum that is not finite calls for a pass (all_finite) to tell.
struct FiniteRunningSum {
#if defined(__SSE2__)
    __m128d lane0 = _mm_setzero_pd(), lane1 = _mm_setzero_pd();
    template <int L>
    [[gnu::always_inline]] void add(__m128d v) {
        if constexpr (L == 0) lane0 = _mm_add_pd(lane0, v);
        else lane1 = _mm_add_pd(lane1, v);
    }
#endif
    double scalar = 0.0;
    [[gnu::always_inline]] void add(double x) { scalar += x; }

    double sum() const {
        double all = scalar;
#if defined(__SSE2__)
        const __m128d both = _mm_add_pd(lane0, lane1);
        all += _mm_cvtsd_f64(both) + _mm_cvtsd_f64(_mm_unpackhi_pd(both, both));
#endif
        return all;
    }
    // True means every value added was finite; false, that one was not or
    // that the sum overflowed.
    bool finite() const { return std::isfinite(sum()); }
};

}  // namespace morva
