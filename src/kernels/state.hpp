// Flat layouts of the live state arrays, shared by every kernel, hook
// operation, checkpoint and Python exchange:
//   counts  [sex][age][ztype]                     2·A·Z   (sex·A + age)·Z + z
//   sperm   [age][female ztype][stored ztype]     A·Z·Z   (age·Z + gf)·Z + gm
// The spatial session stacks one block of each per deme, in deme order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/numeric.hpp"

namespace morva {

inline constexpr size_t kFemale = 0;
inline constexpr size_t kMale = 1;

// How far the stored sperm of a female cell may exceed her count before the
// state counts as broken: 1e-10 of the larger of 1 and the two amounts, so
// that counts near 1e6 or 1e12 that differ only in their last places are told
// apart from a break as counts near 1 are. Every stage and move that checks
// or mends the store uses this one bound, so none leaves what another refuses.
inline constexpr double kSpermTolerance = 1e-10;  // of the larger of 1 and the amounts
inline double sperm_tolerance(double females, double stored) {
    double m = 1.0;
    if (females > m) m = females;
    if (stored > m) m = stored;
    return kSpermTolerance * m;
}

// Most float64 elements one array can hold; a longer length is a size
// mismatch, never a shorter allocation.
inline constexpr uint64_t kMaxF64Elements = static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double);

// Element count of `factors` multiplied, or nullopt when it exceeds what one
// float64 array can hold (64-bit overflow included).
inline std::optional<size_t> f64_array_len(std::initializer_list<uint64_t> factors) {
    auto n = checked_mul(factors);
    if (!n || *n > kMaxF64Elements) return std::nullopt;
    return static_cast<size_t>(*n);
}

// Index arithmetic of one deme's arrays. Built only through `make`, which
// checks both lengths, so no index below them can overflow.
struct StateLayout {
    size_t n_ages = 0;
    size_t n_ztypes = 0;
    size_t counts_len = 0;  // 2·A·Z
    size_t sperm_len = 0;   // A·Z·Z

    static std::optional<StateLayout> make(uint64_t n_ages, uint64_t n_ztypes) {
        auto counts = f64_array_len({2, n_ages, n_ztypes});
        auto sperm = f64_array_len({n_ages, n_ztypes, n_ztypes});
        if (!counts || !sperm) return std::nullopt;
        return StateLayout{static_cast<size_t>(n_ages), static_cast<size_t>(n_ztypes), *counts,
                           *sperm};
    }

    size_t count_index(size_t sex, size_t age, size_t z) const {
        return (sex * n_ages + age) * n_ztypes + z;
    }
    // First of the n_ztypes stored-sperm entries of female cell (age, gf).
    size_t sperm_row(size_t age, size_t gf) const { return (age * n_ztypes + gf) * n_ztypes; }
    size_t sperm_index(size_t age, size_t gf, size_t gm) const { return sperm_row(age, gf) + gm; }

    // Lengths of the stacked arrays of `n_demes` demes, nullopt on overflow.
    std::optional<size_t> stacked_counts_len(uint64_t n_demes) const {
        return f64_array_len({n_demes, counts_len});
    }
    std::optional<size_t> stacked_sperm_len(uint64_t n_demes) const {
        return f64_array_len({n_demes, sperm_len});
    }
    // Start of deme d's block; in range once the stacked length was checked.
    size_t counts_offset(size_t deme) const { return deme * counts_len; }
    size_t sperm_offset(size_t deme) const { return deme * sperm_len; }
};

}  // namespace morva
