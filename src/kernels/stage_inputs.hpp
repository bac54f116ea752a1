// Input checks and small helpers shared by the lifecycle stages of the tick
// kernels: which sampling form a blueprint asks for, and checked access to a
// deme's ecology blocks and to the genetics tensors, so that a short column
// or a deme row past the table is an error value, never an out-of-bounds read.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "kernels/finite.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_names.hpp"
#include "kernels/state.hpp"
#include "kernels/thinning.hpp"
#include "model/blueprint.hpp"
#include "model/genetics.hpp"

namespace morva::stage {

// An amount at or below kSmall is negligible; a probability at or above
// kNearOne counts as 1 in the stochastic forms.
inline constexpr double kSmall = 1e-10;
inline constexpr double kNearOne = 0.9999999999;

// Clamp to [0, 1]; NaN passes through, so the deterministic forms let it
// propagate.
inline double clamp01(double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return x;
}

// Clamp to [0, 1], NaN giving 0: the discrete stages read a NaN rate or
// share as none.
inline double clamp01_nan_as_zero(double x) {
    if (x >= 1.0) return 1.0;
    if (x > 0.0) return x;
    return 0.0;
}

// Sums of `n_rows` consecutive rows of `len` values: sums[i] is row i summed
// left to right from 0.0. Two rows share a register, and four registers run
// side by side, since each sum is a chain of dependent additions.
inline void row_sums(const double* rows, size_t n_rows, size_t len, double* sums) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n_rows; i += 8) {
        const double* r = rows + i * len;
        __m128d t[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        size_t k = 0;
        for (; k + 2 <= len; k += 2) {
            for (int j = 0; j < 4; ++j) {
                const __m128d a = _mm_loadu_pd(r + (2 * j) * len + k);
                const __m128d b = _mm_loadu_pd(r + (2 * j + 1) * len + k);
                t[j] = _mm_add_pd(_mm_add_pd(t[j], _mm_unpacklo_pd(a, b)), _mm_unpackhi_pd(a, b));
            }
        }
        for (; k < len; ++k)
            for (int j = 0; j < 4; ++j)
                t[j] = _mm_add_pd(t[j], _mm_set_pd(r[(2 * j + 1) * len + k], r[(2 * j) * len + k]));
        for (int j = 0; j < 4; ++j) _mm_storeu_pd(sums + i + 2 * j, t[j]);
    }
#endif
    for (; i < n_rows; ++i) {
        double s = 0.0;
        for (size_t k = 0; k < len; ++k) s += rows[i * len + k];
        sums[i] = s;
    }
}

// Partner shares of each female genotype: row gf of `matrix` (Z x Z) is the
// male pool weighted by gf's sexual-selection fitness, normalised to sum 1.
// A row whose total is not finite or negligible mates with nobody: it stays
// zero.
inline void mating_shares(std::span<const double> selection, std::span<const double> pool,
                          size_t Z, std::vector<double>& matrix) {
    matrix.resize(Z * Z);
    for (size_t gf = 0; gf < Z; ++gf)
        for (size_t gm = 0; gm < Z; ++gm) matrix[gf * Z + gm] = selection[gf * Z + gm] * pool[gm];
    // Eight rows at a time: their totals, then each row normalised.
    for (size_t first = 0; first < Z; first += 8) {
        const size_t n = std::min<size_t>(8, Z - first);
        double totals[8];
        row_sums(matrix.data() + first * Z, n, Z, totals);
        for (size_t i = 0; i < n; ++i) {
            double* row = matrix.data() + (first + i) * Z;
            const double s = totals[i];
            if (!std::isfinite(s) || s <= kSmall) {
                std::fill(row, row + Z, 0.0);
                continue;
            }
            size_t gm = 0;
#if defined(__SSE2__)
            // Two quotients per instruction, each rounded as on its own.
            const __m128d vs = _mm_set1_pd(s);
            for (; gm + 2 <= Z; gm += 2) _mm_storeu_pd(row + gm, _mm_div_pd(_mm_loadu_pd(row + gm), vs));
#endif
            for (; gm < Z; ++gm) row[gm] = row[gm] / s;
        }
    }
}

enum class Form { Deterministic, Discrete, Continuous };

inline Form form_of(const Blueprint& bp) {
    if (!bp.stochastic) return Form::Deterministic;
    return bp.continuous_sampling ? Form::Continuous : Form::Discrete;
}

// Adds `amount` spread over `shares` to `out` in the stage's form: the
// expectation shares × amount, a multinomial of the rounded amount (nothing
// when it rounds below 1, or when every share is 0: the multinomial would
// hand everything to its last category), or a continuous split. `draw`
// holds the draw and is at least as long as `shares`.
inline void add_split(SessionRng& rng, Form form, std::span<const double> shares, double amount,
                      std::span<double> out, std::span<double> draw) {
    const size_t n = shares.size();
    if (form == Form::Deterministic) {
        for (size_t i = 0; i < n; ++i) out[i] += shares[i] * amount;
        return;
    }
    if (form == Form::Discrete) {
        const int64_t count = round_count(amount);
        if (count < 1 || std::all_of(shares.begin(), shares.end(), [](double s) { return s == 0.0; }))
            return;
        multinomial(rng, count, shares, draw);
    } else {
        continuous_multinomial(rng, shares, draw, amount);
    }
    for (size_t i = 0; i < n; ++i) out[i] += draw[i];
}

// Plain left-to-right sum from 0.0.
inline double sum(std::span<const double> v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

// The genetics tensors reproduction reads in a stochastic form are finite
// (the compatibilities only with sex chromosomes); `rows` are those of the
// offspring tensor, whose finiteness they keep.
inline bool reproduction_genetics_finite(const GeneticsTensors& gen, const OffspringRows& rows,
                                         bool sex_chrom) {
    return all_finite(gen.sexual_selection_fitness) && all_finite(gen.fecundity_fitness) &&
           rows.finite && all_finite(gen.zygote_viability_fitness) &&
           (!sex_chrom || (all_finite(gen.female_ztype_compatibility) &&
                           all_finite(gen.male_ztype_compatibility)));
}

// Zygotes of `eggs` eggs of mating pair `pair` added to `acc`: its offspring
// row (`rows` hold the tensor's row totals, nonzero columns and shares)
// times the eggs; stochastic, the eggs that survive the row's total, split
// over the row scaled to sum 1. Only the nonzero columns are drawn: a zero
// category makes no draw and adds nothing. `draw` is scratch at least as
// long as the row.
inline Status add_zygotes(SessionRng& rng, Form form, const double* offspring,
                          const OffspringRows& rows, size_t pair, double eggs, std::span<double> acc,
                          std::span<double> draw) {
    const size_t len = acc.size();
    if (form == Form::Deterministic) {
        const double* row = offspring + pair * len;
        for (size_t k = 0; k < len; ++k) acc[k] += row[k] * eggs;
        return {};
    }
    const double q = rows.totals[pair];
    // Finite entries can sum past the largest double.
    if (!std::isfinite(q)) return offspring_row_not_finite(len, pair, q);
    if (q <= kSmall) return {};
    double n;
    if (q >= kNearOne) n = eggs;
    else if (form == Form::Discrete) n = binomial(rng, round_count(eggs), q);
    else n = continuous_binomial(rng, eggs, q);
    if (n <= kSmall) return {};
    const std::span<const uint32_t> cols = rows.row_cols(pair);
    const std::span<const double> shares = rows.row_shares(pair);
    if (form == Form::Discrete) {
        const int64_t count = round_count(n);
        // Every share 0 (a product can underflow): nothing, as in add_split.
        if (count < 1 || std::all_of(shares.begin(), shares.end(), [](double s) { return s == 0.0; }))
            return {};
        multinomial_listed(rng, count, shares, cols, len, acc.data());
    } else {
        continuous_multinomial_listed(rng, shares, cols, n, acc.data(), draw);
    }
    return {};
}

// The stage fails at `v` if it is not finite, naming it by `what`: a name,
// or a function that makes one (so that a fault path over many values
// formats only the name of the one it fails on).
template <class What>
Status finite_or_fail(std::string_view stage, What&& what, double v) {
    if (std::isfinite(v)) return {};
    if constexpr (std::is_invocable_v<What>) return non_finite_count(stage, what(), v);
    else return non_finite_count(stage, what, v);
}

// The stage fails at the first entry of `v` that is not finite, named by
// name(i).
template <class Name>
Status all_finite_or_fail(std::string_view stage, std::span<const double> v, Name&& name) {
    const size_t i = first_not_finite(v);
    if (i < v.size()) return non_finite_count(stage, name(i), v[i]);
    return {};
}

// Integer draws take every amount rounded half away from zero, and so do
// the checks that say whether an amount fits them.
using thinning::round_half_away;

// Whether stored sperm `row`, summing to `total` and above `females` by more
// than sperm_tolerance, is still rounding for integer draws, which take every
// amount rounded half away from zero. Reproduction draws from a class's
// virgins and each stored entry rounded, and each rounding can add up to half
// an individual: so an excess below one individual, or (for a class holding
// a fraction of a female) up to half an individual per entry and half for
// the virgins, is rounding; so is a row that fits once everything is rounded.
// States the integer draws themselves leave are whole, and keep to the count.
inline bool fits_integer_draws(double females, double total, std::span<const double> row) {
    const double excess = total - females;
    if (excess < 1.0) return true;
    if (females != round_half_away(females) && excess <= 0.5 * (static_cast<double>(row.size()) + 1.0))
        return true;
    double rounded = 0.0;
    for (double s : row) rounded += round_half_away(s);
    const double whole = round_half_away(females);
    return !(rounded - whole > sperm_tolerance(whole, rounded));
}

// The virgins of a female class as integer draws take them: her count less
// her stored entries, each rounded half away from zero (0 when below 0).
// Rounded one by one instead, the virgins and the entries of a class whose
// amounts have fractions (2 females storing 0.6 and 0.6) could together
// mate or keep more females than the class has. For whole amounts it is the
// count less the stored sum. Integer draws take it for every female class:
// the rounding is inlined.
inline double rounded_virgins(double females, std::span<const double> stored) {
    double rounded = 0.0;
    for (double x : stored) rounded += round_half_away(x);
    const double v = round_half_away(females) - rounded;
    return v > 0.0 ? v : 0.0;
}

// Whether an integer draw takes `x` as it is: round_count saturates from
// 2^63 - 1/2 up (and gives 0 for NaN), which would keep a run going with a
// count that levels off at the limit instead of failing.
inline bool fits_draw_count(double x) {
    return x < 9223372036854775808.0 && x > -9223372036854775808.0;
}

// Deme row `row`'s block of `len` entries of an ecology tensor column.
inline Result<std::span<const double>> block(const std::vector<double>& col, std::string_view name,
                                             uint64_t row, uint64_t len) {
    const auto rows = checked_add(row, 1);
    const auto end = rows ? checked_mul({*rows, len}) : std::nullopt;
    if (!end || *end > col.size())
        return Error::runtime(format("ecology column {} has no block of {} entries for deme row {}",
                                     {name, u(len), u(row)}));
    return std::span<const double>(col).subspan(static_cast<size_t>(*end - len),
                                                static_cast<size_t>(len));
}

template <class T>
Result<T> cell(const std::vector<T>& col, std::string_view name, uint64_t row) {
    if (row >= col.size())
        return Error::runtime(format("ecology column {} has no entry for deme row {}", {name, u(row)}));
    return col[row];
}

template <class V>
Status expect_len(std::string_view name, const V& v, std::initializer_list<uint64_t> dims) {
    auto n = f64_array_len(dims);
    if (n && v.size() == *n) return {};
    return Error::runtime(format("genetics tensor {} holds {} values, expected {}",
                                 {name, u(v.size()), u(saturating_size(dims))}));
}

// With sex chromosomes, the compatibilities and masks hold one entry per
// genotype.
inline Status check_sex_chromosomes(const Blueprint& bp, const GeneticsTensors& gen, size_t Z) {
    if (!bp.has_sex_chromosomes) return {};
    MORVA_TRY(expect_len("female_ztype_compatibility", gen.female_ztype_compatibility, {Z}));
    MORVA_TRY(expect_len("male_ztype_compatibility", gen.male_ztype_compatibility, {Z}));
    if (bp.female_only_by_sex_chrom.size() != Z || bp.male_only_by_sex_chrom.size() != Z)
        return Error::runtime(format("sex-chromosome masks must hold {} entries", {u(Z)}));
    return {};
}

// The tensors reproduction reads, each of its length for Z genotypes.
inline Status check_breeding_tensors(const Blueprint& bp, const GeneticsTensors& gen, size_t Z) {
    MORVA_TRY(expect_len("sexual_selection_fitness", gen.sexual_selection_fitness, {Z, Z}));
    MORVA_TRY(expect_len("fecundity_fitness", gen.fecundity_fitness, {2, Z}));
    MORVA_TRY(expect_len("offspring_tensor", gen.offspring_tensor, {Z, Z, Z}));
    MORVA_TRY(expect_len("zygote_viability_fitness", gen.zygote_viability_fitness, {2, Z}));
    return check_sex_chromosomes(bp, gen, Z);
}

}  // namespace morva::stage
