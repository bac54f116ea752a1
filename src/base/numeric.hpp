// Overflow-checked size arithmetic and defined float-to-integer conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>

namespace morva {

// Product of sizes, or nullopt when it does not fit in 64 bits.
inline std::optional<uint64_t> checked_mul(std::span<const uint64_t> factors) {
    uint64_t acc = 1;
    for (uint64_t f : factors) {
        if (__builtin_mul_overflow(acc, f, &acc)) return std::nullopt;
    }
    return acc;
}

inline std::optional<uint64_t> checked_mul(std::initializer_list<uint64_t> factors) {
    return checked_mul(std::span<const uint64_t>(factors.begin(), factors.size()));
}

// Product of sizes that saturates at 2^64 - 1 instead of wrapping: no list
// can hold that many elements, so an overflowing expectation never matches a
// real length and reads as a size mismatch.
inline uint64_t saturating_size(std::initializer_list<uint64_t> factors) {
    return checked_mul(factors).value_or(std::numeric_limits<uint64_t>::max());
}

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Truncate toward zero, saturating at the ends of the int64 range; NaN gives 0.
inline int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Truncate toward zero, saturating at 0 and 2^64 - 1; NaN gives 0.
inline uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// A float that is finite and has no fractional part.
inline bool is_integral(double v) { return std::isfinite(v) && std::trunc(v) == v; }

}  // namespace morva
