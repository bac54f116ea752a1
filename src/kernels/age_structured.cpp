#include "kernels/age_structured.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/per_thread.hpp"
#include "base/text.hpp"
#include "kernels/density_regulation.hpp"
#include "kernels/equilibrium.hpp"
#include "kernels/finite.hpp"
#include "kernels/rollback.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/state.hpp"
#include "kernels/thinning.hpp"

namespace morva::age_structured {

using namespace stage;

Result<StateLayout> checked_layout(const Blueprint& bp, size_t ind_len, size_t sperm_len) {
    if (bp.n_ages < 0 || bp.n_ztypes < 0)
        return Error::runtime(format("n_ages and n_ztypes must be nonnegative, got {} and {}",
                                     {std::to_string(bp.n_ages), std::to_string(bp.n_ztypes)}));
    auto lay = StateLayout::make(bp.ages(), bp.ztypes());
    if (!lay || lay->counts_len != ind_len || lay->sperm_len != sperm_len)
        return Error::runtime(format(
            "state arrays hold {} counts and {} stored sperm values, expected {} and {}",
            {u(ind_len), u(sperm_len), u(bp.counts_len()), u(bp.sperm_len())}));
    return *lay;
}

namespace {

// Working vectors of the stages, kept per thread so that a long run does not
// allocate each tick; every use sizes what it needs, and zero-fills what it
// adds to or may read before writing.
struct Scratch {
    std::vector<double> pool, matrix, acc, daughters, sons, tmp, norm, cells, out, totals;
    // The eggs of every adult age and mating pair.
    std::vector<double> eggs;
    // Male fecundity times female fecundity times eggs per female, per pair.
    std::vector<double> pair_fec;
    // The eggs that were laid, in (age, female, male) order, and the offset
    // of their pair's offspring row.
    std::vector<double> laid;
    std::vector<size_t> laid_row;
    // What a stage's Rollback keeps (its store).
    std::vector<double> rollback_store;
};

Scratch& scratch() { return per_thread<Scratch>(); }

// What one age lays: each pair's eggs are (x * reproduction_rate) *
// (pair_fec * fertility) from its stored sperm x, where pair_fec = male
// fecundity of gm times (fecundity of gf times eggs per female), the rates
// clamped; a pair without stored sperm, or whose eggs are negligible, lays
// none (NaN eggs are laid).
struct Laying {
    const double* pair_fec;
    double reproduction_rate, fertility;
    double* eggs;
};

// One stored-sperm row of the deterministic mating step: each value thinned
// to x - f * x when `thin`, then given shares[i] * total when `add`; every
// value written goes into `written`, every value it replaces into `saved`
// (what a failure later in the stage goes back to), and the eggs the row
// lays into `lay.eggs` and `laid`: one pass over the row for all of it.
template <bool Thin, bool Add, bool Stream>
[[gnu::always_inline]] inline void refresh_row_as(double* x, const double* shares, size_t Z, double f,
                                                  double total, const Laying& lay, FiniteRunningSum& written,
                                                  FiniteRunningSum& laid, double* saved) {
    size_t i = 0;
    const double* pf = lay.pair_fec;
    double* out = lay.eggs;
#if defined(__SSE2__)
    const __m128d vf = _mm_set1_pd(f), vt = _mm_set1_pd(total);
    const __m128d vr = _mm_set1_pd(lay.reproduction_rate), vphi = _mm_set1_pd(lay.fertility);
    const __m128d zero = _mm_setzero_pd(), small = _mm_set1_pd(kSmall);
    auto two = [&]<int L>(size_t at) __attribute__((always_inline)) {
        __m128d v = _mm_loadu_pd(x + at);
        if constexpr (Stream) _mm_stream_pd(saved + at, v);
        else _mm_storeu_pd(saved + at, v);
        if constexpr (Thin) v = _mm_sub_pd(v, _mm_mul_pd(vf, v));
        if constexpr (Add) v = _mm_add_pd(v, _mm_mul_pd(_mm_loadu_pd(shares + at), vt));
        if constexpr (Thin || Add) _mm_storeu_pd(x + at, v);
        written.add<L>(v);
        const __m128d eggs = _mm_mul_pd(_mm_mul_pd(v, vr), _mm_mul_pd(_mm_loadu_pd(pf + at), vphi));
        // x > 0 and not (eggs <= kSmall); NaN eggs are laid.
        const __m128d e = _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(v, zero), _mm_cmpnle_pd(eggs, small)), eggs);
        _mm_storeu_pd(out + at, e);
        laid.add<L>(e);
    };
    for (; i + 4 <= Z; i += 4) {
        two.template operator()<0>(i);
        two.template operator()<1>(i + 2);
    }
    for (; i + 2 <= Z; i += 2) two.template operator()<0>(i);
#endif
    for (; i < Z; ++i) {
        double v = x[i];
        saved[i] = v;
        if constexpr (Thin) v = v - f * v;
        if constexpr (Add) v = v + shares[i] * total;
        x[i] = v;
        written.add(v);
        const double eggs = (v * lay.reproduction_rate) * (pf[i] * lay.fertility);
        const double e = v > 0.0 && !(eggs <= kSmall) ? eggs : 0.0;
        out[i] = e;
        laid.add(e);
    }
}

// Inlined, so that the sums stay in registers across the rows instead of
// going through memory at every call. With `stream`, the rows as they were
// bypass the cache (a failure alone reads them back): worth it only where
// the rows are many more than the cache holds, and costly where they are few.
[[gnu::always_inline]] inline void refresh_row(double* x, const double* shares, size_t Z, bool thin, double f,
                                               bool add, double total, const Laying& lay, FiniteRunningSum& written,
                                               FiniteRunningSum& laid, double* saved, bool stream) {
    if (stream && (reinterpret_cast<uintptr_t>(saved) & 15) == 0) {
        if (thin && add) refresh_row_as<true, true, true>(x, shares, Z, f, total, lay, written, laid, saved);
        else if (thin) refresh_row_as<true, false, true>(x, shares, Z, f, total, lay, written, laid, saved);
        else if (add) refresh_row_as<false, true, true>(x, shares, Z, f, total, lay, written, laid, saved);
        else refresh_row_as<false, false, true>(x, shares, Z, f, total, lay, written, laid, saved);
    } else {
        if (thin && add) refresh_row_as<true, true, false>(x, shares, Z, f, total, lay, written, laid, saved);
        else if (thin) refresh_row_as<true, false, false>(x, shares, Z, f, total, lay, written, laid, saved);
        else if (add) refresh_row_as<false, true, false>(x, shares, Z, f, total, lay, written, laid, saved);
        else refresh_row_as<false, false, false>(x, shares, Z, f, total, lay, written, laid, saved);
    }
}

// From how many adult stored-sperm values the rows as they were are kept
// with stores that bypass the cache (measured: some 6% faster per tick on
// 1 MB of rows, no gain on 200 KB, slower on a few KB).
constexpr size_t kStreamedValues = size_t{1} << 15;

// The deterministic mating step of every adult age (from `female_start`) in
// place: each female class's stored sperm thinned by the displaced share and
// given the partner shares (`matrix`, a row per female genotype) of what her
// virgins and the displaced sperm bring; every row as it was goes to `saved`
// (from female_start's first row on), and the eggs of each age and mating
// pair, laid from what is written, to `eggs` (in (age, female, male) order
// from female_start).
// Returns whether every value written is finite, and in `laid_sum` the eggs
// summed in some order, which is not finite when an egg count is not (or the
// sum overflows). A function of its own, so that the loops get registers of
// their own instead of the stage's; `totals` holds Z row sums.
[[gnu::noinline]] bool mate_all(double* sperm, const double* females_of, const double* mating,
                                const double* matrix, double* totals, double* saved, size_t female_start,
                                size_t A, size_t Z, double delta, const double* pair_fec, const double* repro,
                                const double* fert, double* eggs, double& laid_sum) {
    FiniteRunningSum written, laid;
    const bool stream = (A - female_start) * Z * Z >= kStreamedValues;
    for (size_t a = female_start; a < A; ++a) {
        const double m = clamp01(mating[a]);
        const double dm = delta * m;
        // Each row's total before any row of the age changes (a row is only
        // changed at its own turn).
        double* rows = sperm + a * Z * Z;
        const double* females = females_of + a * Z;
        row_sums(rows, Z, Z, totals);
        const double r = clamp01(repro[a]), phi = clamp01(fert[a]);
        for (size_t gf = 0; gf < Z; ++gf) {
            const double T = totals[gf];
            double V = females[gf] - T;
            if (!(V >= 0.0)) V = 0.0;
            const double fresh = V * m;
            const double R = dm * T;
            const bool thin = T > kSmall && R > kSmall;
            const double q = thin ? R / T : 0.0;
            const double total = fresh + R;
            const Laying lay{.pair_fec = pair_fec + gf * Z,
                             .reproduction_rate = r,
                             .fertility = phi,
                             .eggs = eggs + ((a - female_start) * Z + gf) * Z};
            refresh_row(rows + gf * Z, matrix + gf * Z, Z, thin, q < 1.0 ? q : 1.0, !(total <= kSmall), total,
                        lay, written, laid, saved + (a - female_start) * Z * Z + gf * Z, stream);
        }
    }
#if defined(__SSE2__)
    // The streamed stores are ordered before what follows.
    if (stream) _mm_sfence();
#endif
    laid_sum = laid.sum();
    if (written.finite()) return true;
    const size_t start = female_start * Z * Z, end = A * Z * Z;
    return all_finite(std::span<const double>(sperm + start, end - start));
}

// The share of genotype k's zygotes born female: the sex ratio, or with sex
// chromosomes what the genotype and its compatibilities say.
inline double newborn_share(const Blueprint& bp, const GeneticsTensors& gen, double sigma, size_t k) {
    if (!bp.has_sex_chromosomes) return sigma;
    if (bp.female_only_by_sex_chrom[k]) return 1.0;
    if (bp.male_only_by_sex_chrom[k]) return 0.0;
    const double fa = gen.female_ztype_compatibility[k];
    const double mb = gen.male_ztype_compatibility[k];
    return (mb + fa) <= kSmall ? 0.5 : clamp01(fa / (mb + fa));
}

// mating_shares kept out of the stage body, whose loops it slows when inlined.
[[gnu::noinline]] void mating_matrix(std::span<const double> selection, std::span<const double> pool, size_t Z,
                                     std::vector<double>& matrix) {
    mating_shares(selection, pool, Z, matrix);
}

// Whether every value is at most 1 in size (false for NaN), in one pass
// without branches.
[[gnu::always_inline]] inline bool within_one(std::span<const double> v) {
    size_t i = 0;
    bool ok = true;
#if defined(__SSE2__)
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    __m128d over = _mm_setzero_pd(), over2 = _mm_setzero_pd();
    auto two = [&](size_t at) { return _mm_cmpnle_pd(_mm_and_pd(_mm_loadu_pd(v.data() + at), magnitude), one); };
    for (; i + 4 <= v.size(); i += 4) {
        over = _mm_or_pd(over, two(i));
        over2 = _mm_or_pd(over2, two(i + 2));
    }
    for (; i + 2 <= v.size(); i += 2) over = _mm_or_pd(over, two(i));
    ok = _mm_movemask_pd(_mm_or_pd(over, over2)) == 0;
#endif
    for (; i < v.size(); ++i) ok &= std::fabs(v[i]) <= 1.0;
    return ok;
}

// out[i] = x[i] * p for a whole row; out may be x.
void scale_row(const double* x, size_t Z, double p, double* out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d vp = _mm_set1_pd(p);
    for (; i + 4 <= Z; i += 4) {
        _mm_storeu_pd(out + i, _mm_mul_pd(_mm_loadu_pd(x + i), vp));
        _mm_storeu_pd(out + i + 2, _mm_mul_pd(_mm_loadu_pd(x + i + 2), vp));
    }
    for (; i + 2 <= Z; i += 2) _mm_storeu_pd(out + i, _mm_mul_pd(_mm_loadu_pd(x + i), vp));
#endif
    for (; i < Z; ++i) out[i] = x[i] * p;
}

// x[i] = (x[i] * k) * p for a whole row (age 0, which takes the regulation's
// factor first). Kept apart from scale_row, so that the loop every other age
// runs stays as short as it is.
void scale_row_twice(double* x, size_t Z, double k, double p) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d vk = _mm_set1_pd(k), vp = _mm_set1_pd(p);
    for (; i + 2 <= Z; i += 2) _mm_storeu_pd(x + i, _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(x + i), vk), vp));
#endif
    for (; i < Z; ++i) x[i] = (x[i] * k) * p;
}

// Deterministic survival of ages first .. last - 1 in place: each count times
// its factor (viability_fitness times the survival rate of its sex and age),
// each female class's stored sperm with her, age 0's stored sperm first times
// `young` (the regulation's factor). A function of its own, so that the
// loops get registers of their own instead of the stage's.
[[gnu::noinline]] void survive_ages(const double* rates, const double* viability, double* ind, double* sperm,
                                    size_t A, size_t Z, size_t first, size_t last, double young) {
    for (size_t a = first; a < last; ++a) {
        const double* vf = viability + a * Z;
        const double* vm = viability + (A + a) * Z;
        double* females = ind + a * Z;
        double* males = ind + (A + a) * Z;
        double* stored = sperm + a * Z * Z;
#if defined(__SSE2__)
        // A class's two sexes side by side, (female, male) in one register:
        // one product makes both factors, one both counts.
        const __m128d rate = _mm_set_pd(rates[A + a], rates[a]);
#else
        const double rate_f = rates[a];
        const double rate_m = rates[A + a];
#endif
        for (size_t g = 0; g < Z; ++g) {
#if defined(__SSE2__)
            const __m128d p = _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(vf + g), vm + g), rate);
            const __m128d c = _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(females + g), males + g), p);
            _mm_storel_pd(females + g, c);
            _mm_storeh_pd(males + g, c);
            const double pF = _mm_cvtsd_f64(p);
#else
            const double pF = vf[g] * rate_f;
            females[g] = females[g] * pF;
            males[g] = males[g] * (vm[g] * rate_m);
#endif
            if (a == 0) scale_row_twice(stored + g * Z, Z, young, pF);
            else scale_row(stored + g * Z, Z, pF, stored + g * Z);
        }
    }
}

// Zygote sums over the offspring tensor's nonzero entries per column (its
// packed column lists, see OffspringRows): skipping a zero entry is exact, as
// a sum starts at +0.0 and so never holds -0.0, and adding a signed zero to
// anything else changes nothing; for the same reason a pair that lays no eggs
// may add its entry times 0.0, as the entries listed are finite.
// Not inlined (nor is add_zygotes_by_row): inside the large stage body the
// compiler allocates the registers of these loops worse (measured some 5%
// slower per tick).
[[gnu::noinline]] void add_zygotes_by_column(const OffspringRows& rows, const double* eggs,
                                             size_t n_ages, size_t Z, double* acc) {
    const size_t pairs = Z * Z;
    const uint32_t* col_pair = rows.col_row.data();
    const double* col_val = rows.col_val.data();
    const size_t* start = rows.col_start.data();
    for (size_t a = 0; a < n_ages; ++a) {
        const double* eggs_a = eggs + a * pairs;
        size_t k = 0;
#if defined(__SSE2__)
        // Two columns share a register, their entries and pairs loaded
        // together; four registers side by side, since each sum is a chain
        // of dependent additions. A padding entry adds 0.0 times finite eggs.
        const uint32_t* gs = rows.two_start.data();
        const uint64_t* two_pair = rows.two_row.data();
        const double* two_val = rows.two_val.data();
        auto term = [&](uint32_t j) {
            const uint64_t p = two_pair[j];
            const __m128d e = _mm_loadh_pd(_mm_load_sd(eggs_a + static_cast<uint32_t>(p)),
                                           eggs_a + (p >> 32));
            return _mm_mul_pd(_mm_loadu_pd(two_val + 2 * size_t{j}), e);
        };
        const size_t groups = Z / 2;
        size_t g = 0;
        for (; g + 4 <= groups; g += 4) {
            __m128d s0 = _mm_loadu_pd(acc + 2 * g), s1 = _mm_loadu_pd(acc + 2 * g + 2);
            __m128d s2 = _mm_loadu_pd(acc + 2 * g + 4), s3 = _mm_loadu_pd(acc + 2 * g + 6);
            uint32_t i0 = gs[g], i1 = gs[g + 1], i2 = gs[g + 2], i3 = gs[g + 3];
            const uint32_t e0 = gs[g + 1], e1 = gs[g + 2], e2 = gs[g + 3], e3 = gs[g + 4];
            const uint32_t common = std::min(std::min(e0 - i0, e1 - i1), std::min(e2 - i2, e3 - i3));
            for (uint32_t j = 0; j < common; ++j, ++i0, ++i1, ++i2, ++i3) {
                s0 = _mm_add_pd(s0, term(i0));
                s1 = _mm_add_pd(s1, term(i1));
                s2 = _mm_add_pd(s2, term(i2));
                s3 = _mm_add_pd(s3, term(i3));
            }
            for (; i0 < e0; ++i0) s0 = _mm_add_pd(s0, term(i0));
            for (; i1 < e1; ++i1) s1 = _mm_add_pd(s1, term(i1));
            for (; i2 < e2; ++i2) s2 = _mm_add_pd(s2, term(i2));
            for (; i3 < e3; ++i3) s3 = _mm_add_pd(s3, term(i3));
            _mm_storeu_pd(acc + 2 * g, s0);
            _mm_storeu_pd(acc + 2 * g + 2, s1);
            _mm_storeu_pd(acc + 2 * g + 4, s2);
            _mm_storeu_pd(acc + 2 * g + 6, s3);
        }
        for (; g < groups; ++g) {
            __m128d s0 = _mm_loadu_pd(acc + 2 * g);
            for (uint32_t j = gs[g]; j < gs[g + 1]; ++j) s0 = _mm_add_pd(s0, term(j));
            _mm_storeu_pd(acc + 2 * g, s0);
        }
        k = 2 * groups;
#endif
        for (; k < Z; ++k) {
            double s = acc[k];
            for (size_t i = start[k]; i < start[k + 1]; ++i) s += col_val[i] * eggs_a[col_pair[i]];
            acc[k] = s;
        }
    }
}

// Zygote sums row by row: every pair that laid eggs adds its whole offspring
// row times its eggs, in (age, female, male) order. Any values, non-finite
// ones included. A strip of columns is summed in registers over all pairs
// before the next strip.
#if defined(__SSE2__)
// Columns k .. k + 2R (and column k + 2R when Odd) of the row by row sums in
// one pass over the pairs that laid eggs, R registers and a scalar side by
// side.
template <int R, bool Odd>
void add_strip(const double* laid, const size_t* laid_row, size_t m, const double* offspring,
               size_t k, double* acc) {
    __m128d s[R > 0 ? R : 1];
    for (int r = 0; r < R; ++r) s[r] = _mm_loadu_pd(acc + k + 2 * r);
    double odd = Odd ? acc[k + 2 * R] : 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double* row = offspring + laid_row[i] + k;
        const __m128d e = _mm_set1_pd(laid[i]);
        for (int r = 0; r < R; ++r) s[r] = _mm_add_pd(s[r], _mm_mul_pd(_mm_loadu_pd(row + 2 * r), e));
        if constexpr (Odd) odd += row[2 * R] * laid[i];
    }
    for (int r = 0; r < R; ++r) _mm_storeu_pd(acc + k + 2 * r, s[r]);
    if constexpr (Odd) acc[k + 2 * R] = odd;
}
#endif

[[gnu::noinline]] void add_zygotes_by_row(Scratch& w, const double* eggs, const double* offspring,
                                          size_t Z, double* acc) {
    const size_t pairs = Z * Z;
    const size_t n = w.eggs.size();
    // Without branches: every egg count is written, and the next one
    // overwrites it unless it was laid.
    w.laid.resize(n);
    w.laid_row.resize(n);
    double* laid = w.laid.data();
    size_t* laid_row = w.laid_row.data();
    size_t m = 0;
    for (size_t t = 0, pair = 0; t < n; ++t, pair = pair + 1 == pairs ? 0 : pair + 1) {
        laid[m] = eggs[t];
        laid_row[m] = pair * Z;
        m += eggs[t] != 0.0;
    }
    size_t k = 0;
#if defined(__SSE2__)
    for (; k + 8 <= Z; k += 8) add_strip<4, false>(laid, laid_row, m, offspring, k, acc);
    switch (Z - k) {
        case 1: add_strip<0, true>(laid, laid_row, m, offspring, k, acc); break;
        case 2: add_strip<1, false>(laid, laid_row, m, offspring, k, acc); break;
        case 3: add_strip<1, true>(laid, laid_row, m, offspring, k, acc); break;
        case 4: add_strip<2, false>(laid, laid_row, m, offspring, k, acc); break;
        case 5: add_strip<2, true>(laid, laid_row, m, offspring, k, acc); break;
        case 6: add_strip<3, false>(laid, laid_row, m, offspring, k, acc); break;
        case 7: add_strip<3, true>(laid, laid_row, m, offspring, k, acc); break;
        default: break;
    }
    k = Z;
#endif
    for (; k < Z; ++k) {
        double s = acc[k];
        for (size_t i = 0; i < m; ++i) s += offspring[laid_row[i] + k] * laid[i];
        acc[k] = s;
    }
}

std::string_view reproduction_stage(Form form) { return stage::reproduction_stage(form == Form::Deterministic); }
std::string_view survival_stage(Form form) { return stage::survival_stage(form == Form::Deterministic); }

// The stage fails at the first value of its own that is not finite; where
// that value comes from a parameter that is not finite, the parameter is
// named instead. These run only once a stage has found such a value.

// Male pool entry z is not finite: a male mating rate of an adult age, or the
// sum of finite products.
[[gnu::cold, gnu::noinline]] Error pool_not_finite(Form form, const Blueprint& bp,
                                                   std::span<const double> mating, size_t A,
                                                   std::span<const double> pool) {
    const std::string_view stage = reproduction_stage(form);
    for (int64_t a : bp.adult_ages) {
        if (a < 0 || static_cast<uint64_t>(a) >= A) continue;
        const double rate = mating[A + static_cast<size_t>(a)];
        if (!std::isfinite(rate))
            return non_finite_count(stage, of_sex_age("mating_rates", kMale, static_cast<size_t>(a)), rate);
    }
    const size_t z = first_not_finite(pool);
    return non_finite_count(stage, mating_pool_cell(z), pool[z]);
}

// Stored sperm written by the deterministic mating step is not finite: the
// first such value, `value` at index `i` (found before the stage put the
// stored sperm back).
[[gnu::cold, gnu::noinline]] Error stored_not_finite(std::string_view stage, const StateLayout& lay,
                                                     std::span<const double> mating, double displacement, size_t i,
                                                     double value) {
    const size_t Z = lay.n_ztypes;
    const size_t a = i / (Z * Z), gf = i / Z % Z, gm = i % Z;
    if (!std::isfinite(mating[a])) return non_finite_count(stage, of_sex_age("mating_rates", kFemale, a), mating[a]);
    if (!std::isfinite(displacement))
        return non_finite_count(stage, "sperm_displacement_rate", displacement);
    return non_finite_count(stage, stored_cell(a, gf, gm), value);
}

// Deterministic zygotes are not finite: eggs that are not finite (from a
// parameter, or a product past the largest double), or sums that overflowed.
[[gnu::cold, gnu::noinline]] Error zygotes_not_finite(std::string_view stage, size_t Z, size_t female_start,
                                                      std::span<const double> eggs,
                                                      std::span<const double> fec,
                                                      std::span<const double> repro,
                                                      std::span<const double> fert,
                                                      std::span<const double> acc) {
    const size_t e = first_not_finite(eggs);
    if (e < eggs.size()) {
        const size_t a = female_start + e / (Z * Z), gf = e / Z % Z, gm = e % Z;
        if (!std::isfinite(fec[gf]))
            return non_finite_count(stage, of_sex_genotype("fecundity_fitness", kFemale, gf), fec[gf]);
        if (!std::isfinite(fec[Z + gm]))
            return non_finite_count(stage, of_sex_genotype("fecundity_fitness", kMale, gm), fec[Z + gm]);
        if (!std::isfinite(repro[a])) return non_finite_count(stage, of_age("reproduction_rates", a), repro[a]);
        if (!std::isfinite(fert[a])) return non_finite_count(stage, of_age("fertility", a), fert[a]);
        return non_finite_count(stage, eggs_cell("the egg count", a, gf, gm), eggs[e]);
    }
    const size_t k = first_not_finite(acc);
    return non_finite_count(stage, zygote_count(k), acc[k]);
}

// A deterministic newborn count of age 0 (`daughters`, `sons`: the counts
// about to be written) is not finite.
[[gnu::cold, gnu::noinline]] Error newborns_not_finite(std::string_view stage, size_t Z, double sex_ratio,
                                                       bool sex_chrom, std::span<const double> zv,
                                                       std::span<const double> daughters,
                                                       std::span<const double> sons) {
    for (size_t sex : {kFemale, kMale}) {
        for (size_t k = 0; k < Z; ++k) {
            const double c = sex == kFemale ? daughters[k] : sons[k];
            if (std::isfinite(c)) continue;
            if (!sex_chrom && !std::isfinite(sex_ratio)) return non_finite_count(stage, "sex_ratio", sex_ratio);
            if (!std::isfinite(zv[sex * Z + k]))
                return non_finite_count(
                    stage, of_sex_genotype("zygote_viability_fitness", sex, k),
                    zv[sex * Z + k]);
            return non_finite_count(stage, count_cell(sex, 0, k), c);
        }
    }
    MORVA_FAULT("newborns_not_finite called on finite newborns");
}

// An input of stochastic reproduction is not finite: the first of its
// parameters, then of the counts and stored sperm, in the order written.
[[gnu::cold, gnu::noinline]] Error reproduction_inputs_not_finite(
    std::string_view stage, const StateLayout& lay, std::span<const double> mating,
    std::span<const double> repro, std::span<const double> fert, double displacement, double eggs_per_female,
    double sex_ratio, const GeneticsTensors& gen, bool sex_chrom, std::span<const double> ind,
    std::span<const double> sperm) {
    const size_t A = lay.n_ages, Z = lay.n_ztypes;
    auto bad = [](double v) { return !std::isfinite(v); };
    if (const size_t i = first_not_finite(mating); i < mating.size())
        return non_finite_count(stage, of_sex_age("mating_rates", i / A, i % A), mating[i]);
    if (const size_t a = first_not_finite(repro); a < A)
        return non_finite_count(stage, of_age("reproduction_rates", a), repro[a]);
    if (const size_t a = first_not_finite(fert); a < A) return non_finite_count(stage, of_age("fertility", a), fert[a]);
    if (bad(displacement)) return non_finite_count(stage, "sperm_displacement_rate", displacement);
    if (bad(eggs_per_female)) return non_finite_count(stage, "eggs_per_female", eggs_per_female);
    if (bad(sex_ratio)) return non_finite_count(stage, "sex_ratio", sex_ratio);
    auto by_sex = [&](std::string_view name, const std::vector<double>& v) -> std::optional<Error> {
        for (size_t i = 0; i < v.size(); ++i)
            if (bad(v[i]))
                return non_finite_count(stage, of_sex_genotype(name, i / Z, i % Z), v[i]);
        return std::nullopt;
    };
    if (auto err = by_sex("fecundity_fitness", gen.fecundity_fitness)) return *std::move(err);
    const std::vector<double>& sel = gen.sexual_selection_fitness;
    for (size_t i = 0; i < sel.size(); ++i)
        if (bad(sel[i]))
            return non_finite_count(stage,
                                    of_pair("sexual_selection_fitness", i / Z, i % Z),
                                    sel[i]);
    const StampedValues& off = gen.offspring_tensor;
    for (size_t i = 0; i < off.size(); ++i)
        if (bad(off[i]))
            return non_finite_count(stage, offspring_cell(i / (Z * Z), i / Z % Z, i % Z), off[i]);
    if (auto err = by_sex("zygote_viability_fitness", gen.zygote_viability_fitness)) return *std::move(err);
    if (sex_chrom) {
        for (auto [name, v] : {std::pair{"female_ztype_compatibility", &gen.female_ztype_compatibility},
                               std::pair{"male_ztype_compatibility", &gen.male_ztype_compatibility}})
            for (size_t k = 0; k < v->size(); ++k)
                if (bad((*v)[k]))
                    return non_finite_count(stage, of_genotype(name, k), (*v)[k]);
    }
    const size_t i = first_not_finite(ind);
    if (i < ind.size()) return non_finite_count(stage, count_cell(i / (A * Z), i / Z % A, i % Z), ind[i]);
    const size_t j = first_not_finite(sperm);
    if (j < sperm.size()) return non_finite_count(stage, stored_cell(j / (Z * Z), j / Z % Z, j % Z), sperm[j]);
    MORVA_FAULT("reproduction_inputs_not_finite called on finite inputs");
}

// The survival rate or the viability of cell (sex, a, z), if one is not
// finite, named.
std::optional<Error> survival_input_not_finite(std::string_view stage, const StateLayout& lay,
                                               std::span<const double> rates,
                                               std::span<const double> viability, size_t sex, size_t a,
                                               size_t z) {
    const double rate = rates[sex * lay.n_ages + a];
    if (!std::isfinite(rate)) return non_finite_count(stage, of_sex_age("survival_rates", sex, a), rate);
    const double v = viability[lay.count_index(sex, a, z)];
    if (!std::isfinite(v)) return non_finite_count(stage, of_sex_age_genotype("viability_fitness", sex, a, z), v);
    return std::nullopt;
}

// A count or stored-sperm value written by deterministic survival is not
// finite: the first one is found, the state put back, and named by the
// survival input of its cell that is not finite, or as the value itself.
[[gnu::cold, gnu::noinline]] Error survivors_not_finite(std::string_view stage, const StateLayout& lay,
                                                        std::span<const double> rates,
                                                        std::span<const double> viability, Rollback& rollback,
                                                        std::span<const double> ind,
                                                        std::span<const double> sperm) {
    const size_t A = lay.n_ages, Z = lay.n_ztypes;
    const size_t i = first_not_finite(ind);
    const bool stored = i == ind.size();
    const size_t j = stored ? first_not_finite(sperm) : 0;
    const double value = stored ? sperm[j] : ind[i];
    rollback.put_back();
    const size_t sex = stored ? kFemale : i / (A * Z);
    const size_t a = stored ? j / (Z * Z) : i / Z % A;
    const size_t z = stored ? j / Z % Z : i % Z;
    if (auto err = survival_input_not_finite(stage, lay, rates, viability, sex, a, z)) return *std::move(err);
    return non_finite_count(stage, stored ? stored_cell(a, z, j % Z) : count_cell(sex, a, z), value);
}

// A survival input of a cell is not finite: of the first cell (in count
// order) that has one, its rate, its viability, the product of the two, or
// (stochastic forms) its count. A deterministic count times a probability
// that is not finite is not finite either: that count is named.
[[gnu::cold, gnu::noinline]] Error survival_inputs_not_finite(Form form, const StateLayout& lay,
                                                              std::span<const double> rates,
                                                              std::span<const double> viability,
                                                              std::span<const double> ind) {
    const std::string_view stage = survival_stage(form);
    const size_t A = lay.n_ages, Z = lay.n_ztypes;
    for (size_t sex = 0; sex < 2; ++sex) {
        for (size_t a = 0; a < A; ++a) {
            for (size_t z = 0; z < Z; ++z) {
                const size_t i = lay.count_index(sex, a, z);
                if (auto err = survival_input_not_finite(stage, lay, rates, viability, sex, a, z))
                    return *std::move(err);
                const double p = viability[i] * rates[sex * A + a];
                if (!std::isfinite(p)) {
                    if (form == Form::Deterministic)
                        return non_finite_count(stage, count_cell(sex, a, z), ind[i] * p);
                    return non_finite_count(
                        stage, survival_probability(sex, a, z),
                        p);
                }
                if (form != Form::Deterministic && !std::isfinite(ind[i]))
                    return non_finite_count(stage, count_cell(sex, a, z), ind[i]);
            }
        }
    }
    MORVA_FAULT("survival_inputs_not_finite called on finite inputs");
}

// With integer draws, the amounts survival draws from for female class
// (a, g) fit a draw: her stored entries, her virgins, and past age 0 (whose
// males are drawn as one class) the males of her genotype.
Status class_fits_draws(std::string_view stage, const StateLayout& lay, size_t a, size_t g, double F,
                        double T, std::span<const double> stored, std::span<const double> ind) {
    // Every entry is at most the total (none is below 0): a fitting total is enough.
    if (!fits_draw_count(T))
        for (size_t gm = 0; gm < stored.size(); ++gm)
            if (!fits_draw_count(round_half_away(stored[gm])))
                return count_too_large(stage, stored_cell(a, g, gm), stored[gm]);
    // Age 0's virgins are drawn only where regulation thins a cell storing sperm.
    if (!fits_draw_count(F) && (a > 0 || T != 0.0)) {
        const double virgins = rounded_virgins(F, stored);
        if (!fits_draw_count(virgins)) return count_too_large(stage, virgins_cell(a, g), virgins);
    }
    if (a > 0) {
        const double M = ind[lay.count_index(kMale, a, g)];
        if (!fits_draw_count(round_half_away(M))) return count_too_large(stage, count_cell(kMale, a, g), M);
    }
    return {};
}

// Whether a female class of the stochastic survival stores more sperm than
// she has members beyond rounding (see sperm_tolerance and
// fits_integer_draws).
inline bool sperm_exceeds(Form form, double F, double T, std::span<const double> stored) {
    if (!(F - T < -sperm_tolerance(F, T))) return false;
    return form != Form::Discrete || !fits_integer_draws(F, T, stored);
}

// Room for what a stage's input checks make, which they make in place:
// neither copied (as a returned Result would be) nor zero-filled first (as
// an optional's storage is), which costs a small tick some 5%.
template <class T>
union Made {
    static_assert(std::is_trivially_destructible_v<T>);
    Made() {}
    T in;
};

// ---------------------------------------------------------------------------
// Reproduction: its input checks, its male pool and mating matrix, then its
// expected form or its drawn form.

// What reproduction reads, checked.
struct Reproduction {
    const Blueprint* bp;
    const GeneticsTensors* gen;
    StateLayout lay;
    size_t A, Z;
    Form form;
    std::string_view stage;
    std::span<const double> mating, repro, fert;
    double displacement, eggs_per_female, sex_ratio;
    // The female loops start at the first adult age.
    size_t female_start;
    bool sex_chrom;

    double delta() const { return clamp01(displacement); }
    double sigma() const { return clamp01(sex_ratio); }
    // NaN or below 0 lays no eggs.
    double eggs() const { return eggs_per_female >= 0.0 ? eggs_per_female : 0.0; }
};

// The sizes of the arrays, the deme's blocks and the genetics tensors, the
// first adult age, and in the drawn forms that every value that could reach
// a draw is finite: a sampler refuses one that is not with an internal
// fault, a broken invariant, where the modeller is owed the stage's error
// naming the value. Made in `in`.
Status reproduction_inputs(const Blueprint& bp, const EcologyParams& eco, const GeneticsTensors& gen, uint64_t d,
                           std::span<const double> ind, std::span<const double> sperm, Made<Reproduction>& in) {
    MORVA_TRY_ASSIGN(lay, checked_layout(bp, ind.size(), sperm.size()));
    const size_t A = lay.n_ages;
    const size_t Z = lay.n_ztypes;
    const Form form = form_of(bp);

    MORVA_TRY_ASSIGN(mating, block(eco.mating_rates, "mating_rates", d, 2 * uint64_t{A}));
    MORVA_TRY_ASSIGN(repro, block(eco.reproduction_rates, "reproduction_rates", d, A));
    MORVA_TRY_ASSIGN(fert, block(eco.fertility, "fertility", d, A));
    MORVA_TRY_ASSIGN(displacement, cell(eco.sperm_displacement_rate, "sperm_displacement_rate", d));
    MORVA_TRY_ASSIGN(eggs_per_female, cell(eco.eggs_per_female, "eggs_per_female", d));
    MORVA_TRY_ASSIGN(sex_ratio, cell(eco.sex_ratio, "sex_ratio", d));
    const bool sex_chrom = bp.has_sex_chromosomes;
    MORVA_TRY(check_breeding_tensors(bp, gen, Z));
    const int64_t first_adult = bp.adult_ages.empty() ? static_cast<int64_t>(A) : bp.adult_ages[0];
    if (first_adult < 0)
        return Error::runtime(format("adult age {} is out of range", {std::to_string(first_adult)}));
    ::new (&in.in) Reproduction{.bp = &bp,
                                .gen = &gen,
                                .lay = lay,
                                .A = A,
                                .Z = Z,
                                .form = form,
                                .stage = reproduction_stage(form),
                                .mating = mating,
                                .repro = repro,
                                .fert = fert,
                                .displacement = displacement,
                                .eggs_per_female = eggs_per_female,
                                .sex_ratio = sex_ratio,
                                .female_start = std::min(static_cast<size_t>(first_adult), A),
                                .sex_chrom = sex_chrom};

    if (form != Form::Deterministic) {
        const bool finite =
            all_finite(ind) && all_finite(sperm) && all_finite(mating) && all_finite(repro) &&
            all_finite(fert) && std::isfinite(displacement) && std::isfinite(eggs_per_female) &&
            std::isfinite(sex_ratio) &&
            reproduction_genetics_finite(gen, offspring_rows(gen.offspring_tensor, Z), sex_chrom);
        if (!finite)
            return reproduction_inputs_not_finite(in.in.stage, lay, mating, repro, fert, displacement, eggs_per_female,
                                                  sex_ratio, gen, sex_chrom, ind, sperm);
    }
    return {};
}

// Steps 1 and 2: the male pool (the male mating rate used unclamped) and the
// mating matrix, one row of partner shares per female genotype, both in
// scratch. False when the pool is empty: nobody mates.
Result<bool> mating_partners(const Reproduction& in, Scratch& w, std::span<const double> ind) {
    const size_t A = in.A, Z = in.Z;
    w.pool.assign(Z, 0.0);
    for (int64_t a : in.bp->adult_ages) {
        if (a < 0 || static_cast<uint64_t>(a) >= A) continue;
        const size_t age = static_cast<size_t>(a);
        const double rate = in.mating[A + age];
        for (size_t z = 0; z < Z; ++z) w.pool[z] += ind[in.lay.count_index(kMale, age, z)] * rate;
    }
    // The mating matrix would read a pool entry that is not finite as no
    // partners at all.
    if (!all_finite(w.pool)) return pool_not_finite(in.form, *in.bp, in.mating, A, w.pool);
    if (sum(w.pool) == 0.0) return false;
    mating_matrix(in.gen->sexual_selection_fitness, w.pool, Z, w.matrix);
    return true;
}

// The eggs of the ages whose reproduction rate or fertility is 0 set to 0;
// returns the eggs' sum, which tells whether every count is finite now.
[[gnu::cold, gnu::noinline]] double without_barren_ages(const Reproduction& in, std::vector<double>& eggs) {
    const size_t per_age = in.Z * in.Z;
    double total = 0.0;
    for (size_t a = in.female_start; a < in.A; ++a) {
        const auto row = eggs.begin() + static_cast<ptrdiff_t>((a - in.female_start) * per_age);
        if (clamp01(in.repro[a]) == 0.0 || clamp01(in.fert[a]) == 0.0)
            std::fill(row, row + static_cast<ptrdiff_t>(per_age), 0.0);
        for (auto x = row; x != row + static_cast<ptrdiff_t>(per_age); ++x) total += *x;
    }
    return total;
}

// Steps 3 to 7 in expected values. The mating step rewrites the adult stored
// sperm and keeps each row as it was in the same pass; age 0 is written
// last, once nothing can fail.
[[gnu::noinline]] Status expected_reproduction(const Reproduction& in, Scratch& w, std::span<double> ind,
                                               std::span<double> sperm) {
    const size_t A = in.A, Z = in.Z, pairs = Z * Z;
    const StateLayout& lay = in.lay;
    const std::vector<double>& fec = in.gen->fecundity_fitness;
    const std::vector<double>& zv = in.gen->zygote_viability_fitness;
    w.pair_fec.resize(pairs);
    const double e = in.eggs();
    for (size_t gf = 0; gf < Z; ++gf) {
        double* row = w.pair_fec.data() + gf * Z;
        scale_row(fec.data() + Z, Z, fec[gf] * e, row);
        // A male fecundity of 0 lays no eggs, also where the female's eggs
        // overflow (0 times inf would be NaN).
        if (!std::isfinite(fec[gf] * e))
            for (size_t gm = 0; gm < Z; ++gm)
                if (fec[Z + gm] == 0.0) row[gm] = 0.0;
    }
    w.eggs.resize((A - in.female_start) * pairs);
    w.totals.resize(Z);
    w.acc.assign(Z, 0.0);
    w.daughters.assign(Z, 0.0);
    w.sons.assign(Z, 0.0);
    const OffspringRows& rows = offspring_rows(in.gen->offspring_tensor, Z);

    // Step 3: mating and sperm storage, and the eggs of every adult age and
    // mating pair laid in the same pass (step 4's first half).
    const size_t adult_from = lay.sperm_row(in.female_start, 0);
    const std::span<double> adult = sperm.subspan(adult_from);
    Rollback rollback(w.rollback_store);
    double* const saved = rollback.in_pass(adult);
    double laid_sum = 0.0;
    const bool written_finite = mate_all(sperm.data(), ind.data() + lay.count_index(kFemale, 0, 0), in.mating.data(),
                                         w.matrix.data(), w.totals.data(), saved, in.female_start, A, Z, in.delta(),
                                         w.pair_fec.data(), in.repro.data(), in.fert.data(), w.eggs.data(), laid_sum);
    // Eggs are laid only from stored sperm above 0, which a NaN is not.
    if (!written_finite) {
        const size_t i = adult_from + first_not_finite(adult);
        const double value = sperm[i];
        rollback.put_back();
        return stored_not_finite(in.stage, lay, in.mating, in.displacement, i, value);
    }

    // A factor of 0 lays no eggs, also where the other factors overflow: an
    // age whose reproduction rate or fertility is 0 laid 0 times inf, NaN.
    if (!std::isfinite(laid_sum)) laid_sum = without_barren_ages(in, w.eggs);

    // Step 4: the zygote sums from the eggs laid above; each offspring
    // column still receives its terms in (age, female, male) order, so the
    // sums are those of the row by row form.
    if (std::isfinite(laid_sum) && rows.packed)
        add_zygotes_by_column(rows, w.eggs.data(), A - in.female_start, Z, w.acc.data());
    else
        add_zygotes_by_row(w, w.eggs.data(), in.gen->offspring_tensor.data(), Z, w.acc.data());
    // The sex split would give a zygote count that is not finite nobody.
    if (!all_finite(w.acc))
        return zygotes_not_finite(in.stage, Z, in.female_start, w.eggs, fec, in.repro, in.fert, w.acc);

    // Steps 5 to 7 as in the drawn form, which cannot fail here but on a
    // newborn count that is not finite.
    if (!(sum(w.acc) <= kSmall)) {
        const double sigma = in.sigma();
        for (size_t k = 0; k < Z; ++k) {
            const double z = w.acc[k];
            if (!(z > kSmall)) continue;
            const double born = newborn_share(*in.bp, *in.gen, sigma, k) * z;
            w.daughters[k] = born;
            w.sons[k] = z - born;
        }
    }
    for (size_t k = 0; k < Z; ++k) {
        w.daughters[k] = zv[k] * w.daughters[k];
        w.sons[k] = zv[Z + k] * w.sons[k];
    }
    if (!all_finite(w.daughters) || !all_finite(w.sons))
        return newborns_not_finite(in.stage, Z, in.sex_ratio, in.sex_chrom, zv, w.daughters, w.sons);
    for (size_t k = 0; k < Z; ++k) {
        ind[lay.count_index(kFemale, 0, k)] = w.daughters[k];
        ind[lay.count_index(kMale, 0, k)] = w.sons[k];
    }
    std::fill_n(sperm.begin() + static_cast<ptrdiff_t>(lay.sperm_row(0, 0)), Z * Z, 0.0);
    rollback.commit();
    return {};
}

// Step 3 in draws: each adult female class's stored sperm thinned by the
// displaced share, then given her partners' shares of what her virgins and
// the displaced sperm bring.
Status drawn_mating(SessionRng& rng, const Reproduction& in, Scratch& w, std::span<const double> ind,
                    std::span<double> sperm, Rollback& rollback) {
    const size_t A = in.A, Z = in.Z;
    const StateLayout& lay = in.lay;
    const std::string_view stage = in.stage;
    const bool discrete = in.form == Form::Discrete;
    const double delta = in.delta();
    for (size_t a = in.female_start; a < A; ++a) {
        const double m = clamp01(in.mating[a]);
        const double dm = delta * m;
        const double dm1 = dm < 1.0 ? dm : 1.0;
        row_sums(sperm.data() + lay.sperm_row(a, 0), Z, Z, w.totals.data());
        for (size_t gf = 0; gf < Z; ++gf) {
            std::span<double> stored = sperm.subspan(lay.sperm_row(a, gf), Z);
            const double T = w.totals[gf];
            // Finite stored values can still sum past the largest double;
            // the virgins and the draws below would take it as a parameter.
            if (!std::isfinite(T)) return non_finite_count(stage, stored_row(a, gf), T);
            double V = ind[lay.count_index(kFemale, a, gf)] - T;
            if (!(V >= 0.0)) V = 0.0;

            double total = 0.0;
            if (discrete) {
                const double virgins = rounded_virgins(ind[lay.count_index(kFemale, a, gf)], stored);
                if (!fits_draw_count(virgins)) return count_too_large(stage, virgins_cell(a, gf), virgins);
                const double fresh = binomial(rng, round_count(virgins), m);
                if (dm > kSmall && T > kSmall) {
                    double R = 0.0;
                    for (size_t gm = 0; gm < Z; ++gm) {
                        double& x = stored[gm];
                        if (!(x > kSmall)) continue;
                        if (!fits_draw_count(x)) return count_too_large(stage, stored_cell(a, gf, gm), x);
                        const double k = binomial(rng, round_count(x), dm);
                        const double left = x - k;
                        x = left > 0.0 ? left : 0.0;
                        R += k;
                    }
                    total = fresh + R;
                } else {
                    total = fresh;
                }
            } else {
                if (m <= kSmall) continue;
                const double fresh = continuous_binomial(rng, V, m);
                if (dm > kSmall && T > kSmall) {
                    for (double& x : stored) x = x - dm1 * x;
                    total = fresh + T * dm1;
                } else {
                    total = fresh;
                }
            }

            if (!std::isfinite(total)) return non_finite_count(stage, mated_cell(a, gf), total);
            if (total <= kSmall) continue;
            if (discrete && !fits_draw_count(total)) return count_too_large(stage, mated_cell(a, gf), total);
            add_split(rng, in.form, std::span<const double>(w.matrix.data() + gf * Z, Z), total, stored, w.tmp);
            // Real-valued draws added to what was kept can overflow a
            // stored value (integer ones stay below the saturated count).
            if (const size_t gm = discrete ? Z : first_not_finite(stored); gm < Z) {
                const double value = stored[gm];
                rollback.put_back();
                return non_finite_count(stage, stored_cell(a, gf, gm), value);
            }
        }
    }
    return {};
}

// Step 4 in draws: eggs from the stored sperm, turned into zygotes summed in
// w.acc.
Status drawn_zygotes(SessionRng& rng, const Reproduction& in, const OffspringRows& rows, Scratch& w,
                     std::span<const double> sperm) {
    const size_t A = in.A, Z = in.Z;
    const std::string_view stage = in.stage;
    const bool discrete = in.form == Form::Discrete;
    const std::vector<double>& fec = in.gen->fecundity_fitness;
    const double e = in.eggs();
    for (size_t a = in.female_start; a < A; ++a) {
        const double r = clamp01(in.repro[a]);
        const double phi = clamp01(in.fert[a]);
        for (size_t gf = 0; gf < Z; ++gf) {
            for (size_t gm = 0; gm < Z; ++gm) {
                const double x = sperm[in.lay.sperm_index(a, gf, gm)];
                if (!(x > 0.0)) continue;
                double base = (fec[Z + gm] * (fec[gf] * e)) * phi;
                // A factor of 0 lays no eggs, also where the others overflow
                // (0 times inf would be a NaN mean).
                if (std::isnan(base) && (fec[Z + gm] == 0.0 || phi == 0.0)) base = 0.0;
                const double xr = discrete ? round_half_away(x) : x;
                if (xr <= 0.0) continue;
                double mated;
                if (r >= kNearOne) {
                    mated = xr;
                } else if (discrete) {
                    if (!fits_draw_count(x)) return count_too_large(stage, stored_cell(a, gf, gm), x);
                    mated = binomial(rng, round_count(x), r);
                } else {
                    mated = continuous_binomial(rng, x, r);
                }
                double mean = base * mated;
                if (std::isnan(mean) && (base == 0.0 || mated == 0.0)) mean = 0.0;
                // Finite factors can still overflow; the samplers take
                // finite means only.
                if (!std::isfinite(mean))
                    return non_finite_count(stage, eggs_cell("the expected egg count", a, gf, gm), mean);
                double eggs;
                if (!in.bp->fixed_egg_count)
                    eggs = discrete ? poisson(rng, mean) : continuous_poisson(rng, mean);
                else
                    eggs = discrete ? round_half_away(mean) : mean;
                if (eggs <= kSmall) continue;
                if (discrete && !fits_draw_count(eggs))
                    return count_too_large(stage, eggs_cell("the eggs", a, gf, gm), eggs);
                MORVA_TRY(add_zygotes(rng, in.form, in.gen->offspring_tensor.data(), rows, gf * Z + gm, eggs, w.acc,
                                      w.tmp));
            }
        }
    }
    // Finite zygotes of many pairs can sum past the largest double.
    if (const size_t k = first_not_finite(w.acc); k < Z) return non_finite_count(stage, zygote_count(k), w.acc[k]);
    return {};
}

// Steps 5 to 7 in draws: the zygotes split by sex, then zygote viability,
// daughters before sons, into w.daughters and w.sons.
Status drawn_newborns(SessionRng& rng, const Reproduction& in, Scratch& w) {
    const size_t Z = in.Z;
    const bool discrete = in.form == Form::Discrete;
    const std::vector<double>& zv = in.gen->zygote_viability_fitness;
    if (!(sum(w.acc) <= kSmall)) {
        const double sigma = in.sigma();
        for (size_t k = 0; k < Z; ++k) {
            const double z = w.acc[k];
            if (!(z > kSmall)) continue;
            const double p = newborn_share(*in.bp, *in.gen, sigma, k);
            double born;
            if (discrete) {
                if (!fits_draw_count(z)) return count_too_large(in.stage, zygotes_cell(k), z);
                born = binomial(rng, round_count(z), p);
            } else {
                born = continuous_binomial(rng, z, p);
            }
            w.daughters[k] = born;
            w.sons[k] = z - born;
        }
    }
    for (size_t k = 0; k < Z; ++k) {
        for (size_t sex : {kFemale, kMale}) {
            double& c = sex == kFemale ? w.daughters[k] : w.sons[k];
            const double v = zv[sex * Z + k];
            if (discrete) {
                // At most the zygotes, which fit.
                const int64_t n = round_count(c);
                c = n > 0 ? binomial(rng, n, v) : 0.0;
            } else {
                c = c > 0.0 ? continuous_binomial(rng, c, v) : 0.0;
            }
        }
    }
    return {};
}

// Steps 3 to 7 in draws, made as they go: a failure (an amount near the
// largest double or, for integer draws, 2^63; or memory running out) puts
// the adult stored sperm and the stream back. Age 0 is written last, once
// nothing can fail.
[[gnu::noinline]] Status drawn_reproduction(SessionRng& rng, const Reproduction& in, Scratch& w,
                                            std::span<double> ind, std::span<double> sperm) {
    const size_t Z = in.Z;
    w.totals.resize(Z);
    w.tmp.assign(Z, 0.0);
    w.acc.assign(Z, 0.0);
    w.daughters.assign(Z, 0.0);
    w.sons.assign(Z, 0.0);
    const OffspringRows& rows = offspring_rows(in.gen->offspring_tensor, Z);

    Rollback rollback(w.rollback_store);
    rollback.keep(rng);
    rollback.keep(sperm.subspan(in.lay.sperm_row(in.female_start, 0)));
    MORVA_TRY(drawn_mating(rng, in, w, ind, sperm, rollback));
    MORVA_TRY(drawn_zygotes(rng, in, rows, w, sperm));
    MORVA_TRY(drawn_newborns(rng, in, w));
    // The new age class replaces age 0, together with the sperm its females
    // stored (newborns have not mated).
    for (size_t k = 0; k < Z; ++k) {
        ind[in.lay.count_index(kFemale, 0, k)] = w.daughters[k];
        ind[in.lay.count_index(kMale, 0, k)] = w.sons[k];
    }
    std::fill_n(sperm.begin() + static_cast<ptrdiff_t>(in.lay.sperm_row(0, 0)), Z * Z, 0.0);
    rollback.commit();
    return {};
}

// ---------------------------------------------------------------------------
// Survival: its input checks, the regulation factor, then its expected form
// or its drawn form.

// What survival reads, checked.
struct Survival {
    const Blueprint* bp;
    const EcologyParams* eco;
    uint64_t d;
    StateLayout lay;
    size_t A, Z;
    Form form;
    std::string_view stage;
    std::span<const double> rates, viability;
    int64_t growth_mode;
    // Every survival probability at most 1 in size: the survivors of finite
    // counts are finite.
    bool bounded;
};

// The sizes and the deme's blocks; then the survival probability of each
// cell, its viability times its class's rate: both at most 1 in size, every
// probability is finite and at most 1; otherwise each is taken, and one that
// is not finite fails here, before regulation derives anything from it (a
// deterministic count times it is not finite either), as does a drawn count
// that is not. Made in `in`.
Status survival_inputs(const Blueprint& bp, const EcologyParams& eco, std::span<const double> viability, uint64_t d,
                       std::span<const double> ind, std::span<const double> sperm, Made<Survival>& in) {
    MORVA_TRY_ASSIGN(lay, checked_layout(bp, ind.size(), sperm.size()));
    const size_t A = lay.n_ages;
    const size_t Z = lay.n_ztypes;
    const Form form = form_of(bp);
    MORVA_TRY_ASSIGN(rates, block(eco.survival_rates, "survival_rates", d, 2 * uint64_t{A}));
    MORVA_TRY_ASSIGN(growth_mode, cell(eco.growth_mode, "growth_mode", d));
    MORVA_TRY(expect_len("viability_fitness", viability, {2, A, Z}));

    bool bounded = within_one(viability) && within_one(rates);
    if (!bounded) {
        bounded = true;
        bool finite = true;
        for (size_t sex = 0; sex < 2; ++sex) {
            for (size_t a = 0; a < A; ++a) {
                const double rate = rates[sex * A + a];
                for (size_t g = 0; g < Z; ++g) {
                    const double p = viability[lay.count_index(sex, a, g)] * rate;
                    bounded &= std::fabs(p) <= 1.0;
                    finite &= std::isfinite(p);
                }
            }
        }
        if (!finite) return survival_inputs_not_finite(form, lay, rates, viability, ind);
    }
    if (form != Form::Deterministic && !all_finite(ind))
        return survival_inputs_not_finite(form, lay, rates, viability, ind);
    ::new (&in.in) Survival{.bp = &bp,
                            .eco = &eco,
                            .d = d,
                            .lay = lay,
                            .A = A,
                            .Z = Z,
                            .form = form,
                            .stage = survival_stage(form),
                            .rates = rates,
                            .viability = viability,
                            .growth_mode = growth_mode,
                            .bounded = bounded};
    return {};
}

// The size of age class `age`, females first.
double class_total(const StateLayout& lay, std::span<const double> ind, size_t age) {
    const size_t Z = lay.n_ztypes;
    return sum(ind.subspan(lay.count_index(kFemale, age, 0), Z)) +
           sum(ind.subspan(lay.count_index(kMale, age, 0), Z));
}

// Step 1: the factor that regulation scales age 0 by; modes outside 0 to 4
// are not regulated. Modes 2 to 4 are calibrated, from growth_rate.
struct Regulation {
    double factor = 1.0;
    bool calibrated = false;
    double growth_rate = 0.0;
};

Status regulation(const Survival& in, std::span<const double> ind, Regulation& reg) {
    const Blueprint& bp = *in.bp;
    const EcologyParams& eco = *in.eco;
    const size_t A = in.A;
    reg.calibrated = in.growth_mode >= 2 && in.growth_mode <= 4;
    if (in.growth_mode == 1 && A > 0) {
        MORVA_TRY_ASSIGN(capacity, cell(eco.carrying_capacity, "carrying_capacity", in.d));
        auto scaled = regulation_scaling(1, class_total(in.lay, ind, 0), capacity, 0.0, 1.0);
        if (scaled.ok()) reg.factor = *scaled;
    } else if (reg.calibrated) {
        if (bp.new_adult_age < 0 || static_cast<uint64_t>(bp.new_adult_age) > A)
            return Error::runtime(format("new_adult_age must be between 0 and n_ages ({}), got {}",
                                         {u(A), std::to_string(bp.new_adult_age)}));
        MORVA_TRY_ASSIGN(weights, block(eco.competition_weights, "competition_weights", in.d, A));
        MORVA_TRY_ASSIGN(rate, cell(eco.low_density_growth_rate, "low_density_growth_rate", in.d));
        reg.growth_rate = rate;
        const size_t juveniles = static_cast<size_t>(bp.new_adult_age);
        double strength = 0.0;
        for (size_t j = 0; j < juveniles; ++j) strength += class_total(in.lay, ind, j) * weights[j];
        // A weight, not the strength it made, is what the modeller set.
        if (std::isnan(strength))
            for (size_t j = 0; j < juveniles; ++j)
                if (!std::isfinite(weights[j]))
                    return non_finite_count(in.stage, of_age("competition_weights", j), weights[j]);
        // Without an age class there is no age 0 to read.
        const double age_zero = A > 0 ? class_total(in.lay, ind, 0) : 0.0;
        MORVA_TRY_ASSIGN(factor, calibrated_factor(in.stage, bp, eco, in.d, in.growth_mode, strength,
                                                   reg.growth_rate, age_zero));
        reg.factor = factor;
    }
    return {};
}

// The regulated size of age 0, the factor times its total, is not finite: a
// calibration input that is not finite, when the factor came from one; else
// the total, when it is what overflowed (the factor times it is NaN or inf;
// with a factor of 1 the regulated size is the total itself); else the size.
[[gnu::cold, gnu::noinline]] Error regulated_size_not_finite(const Survival& in, const Regulation& reg,
                                                             double target, double total) {
    if (reg.calibrated && !std::isfinite(reg.factor))
        if (auto e = calibration_input_not_finite(in.stage, *in.bp, *in.eco, in.d, reg.growth_rate, true))
            return *std::move(e);
    if (std::isinf(total) && reg.factor != 1.0) return non_finite_count(in.stage, kAgeZeroTotal, total);
    return non_finite_count(in.stage, kRegulatedAgeZero, target);
}

// Step 2 in expected values: age 0 scaled by `young` (to the regulated size
// `target`), or emptied with its stored sperm when that is not above 0.
void scale_age_zero(double target, double young, std::span<double> females, std::span<double> males,
                    std::span<double> stored) {
    if (females.empty()) return;
    if (!(target > 0.0)) {
        std::fill(females.begin(), females.end(), 0.0);
        std::fill(males.begin(), males.end(), 0.0);
        std::fill(stored.begin(), stored.end(), 0.0);
        return;
    }
    for (double& c : females) c = c * young;
    for (double& c : males) c = c * young;
}

// Steps 2 to 4 in expected values: age 0 scaled to the factor times its
// size (its stored sperm with it, in the survival pass), then every class
// times its survival probability. The state's counts are finite, and a finite value
// times finite factors of at most 1 in size stays finite: only a factor
// above 1 can write a value that is not, and only then is what it scales
// kept to go back to: the whole state for a survival probability above 1,
// age 0 (checked before any other age changes) for a regulation factor
// above 1.
Status expected_survival(const Survival& in, const Regulation& reg, Scratch& w, std::span<double> ind,
                         std::span<double> sperm) {
    const size_t A = in.A, Z = in.Z;
    const StateLayout& lay = in.lay;
    double target = 0.0, N0 = 0.0;
    if (A > 0 && Z > 0) {
        N0 = class_total(lay, ind, 0);
        if (N0 > 0.0 || std::isnan(N0)) {
            target = reg.factor * N0;
            // Read as "not above 0", a NaN size would empty the class.
            if (!std::isfinite(target)) return regulated_size_not_finite(in, reg, target, N0);
        }
    }
    const double young_factor = target > 0.0 ? target / N0 : 1.0;
    const bool keep_all = !in.bounded;
    const bool keep_young = !keep_all && !(std::fabs(young_factor) <= 1.0) && A > 0;
    const std::span<double> young_f = ind.subspan(lay.count_index(kFemale, 0, 0), A > 0 ? Z : 0);
    const std::span<double> young_m = ind.subspan(lay.count_index(kMale, 0, 0), A > 0 ? Z : 0);
    const std::span<double> young_sperm = sperm.subspan(0, A > 0 ? Z * Z : 0);
    if (!keep_all && !keep_young) {
        // Nothing can fail: nothing is kept.
        scale_age_zero(target, young_factor, young_f, young_m, young_sperm);
        survive_ages(in.rates.data(), in.viability.data(), ind.data(), sperm.data(), A, Z, 0, A, young_factor);
        return {};
    }
    Rollback rollback(w.rollback_store);
    if (keep_all) {
        rollback.reserve(ind.size() + sperm.size());
        rollback.keep(ind);
        rollback.keep(sperm);
    } else {
        rollback.reserve(2 * Z + Z * Z);
        rollback.keep(young_f);
        rollback.keep(young_m);
        rollback.keep(young_sperm);
    }
    scale_age_zero(target, young_factor, young_f, young_m, young_sperm);
    // Age 0 is checked before any other age changes.
    const size_t first = keep_young ? 1 : 0;
    if (keep_young) {
        survive_ages(in.rates.data(), in.viability.data(), ind.data(), sperm.data(), A, Z, 0, 1, young_factor);
        if (!all_finite(young_f) || !all_finite(young_m) || !all_finite(young_sperm))
            return survivors_not_finite(in.stage, lay, in.rates, in.viability, rollback, ind, sperm);
    }
    survive_ages(in.rates.data(), in.viability.data(), ind.data(), sperm.data(), A, Z, first, A, young_factor);
    if (keep_all && (!all_finite(ind) || !all_finite(sperm)))
        return survivors_not_finite(in.stage, lay, in.rates, in.viability, rollback, ind, sperm);
    rollback.commit();
    return {};
}

// The drawn forms check everything before the first draw: the stored totals
// of every class (kept in w.totals for the draws), that no class stores more
// sperm than she has members beyond rounding, and with integer draws that
// every count drawn fits one.
Status drawn_survival_checks(const Survival& in, Scratch& w, std::span<const double> ind,
                             std::span<const double> sperm) {
    const size_t A = in.A, Z = in.Z;
    const StateLayout& lay = in.lay;
    const bool discrete = in.form == Form::Discrete;
    w.totals.resize(A * Z);
    row_sums(sperm.data(), A * Z, Z, w.totals.data());
    for (size_t a = 0; a < A; ++a) {
        for (size_t g = 0; g < Z; ++g) {
            const std::span<const double> stored = sperm.subspan(lay.sperm_row(a, g), Z);
            const double T = w.totals[a * Z + g];
            // A finite total has finite entries; one past the largest double
            // may be only the sum that overflowed, which the draws take.
            if (const size_t gm = std::isfinite(T) ? Z : first_not_finite(stored); gm < Z)
                return non_finite_count(in.stage, stored_cell(a, g, gm), stored[gm]);
            const double F = ind[lay.count_index(kFemale, a, g)];
            if (sperm_exceeds(in.form, F, T, stored)) return more_sperm_than_females(a, g, F, T);
            if (discrete && !(fits_draw_count(T) && fits_draw_count(F) &&
                              (a == 0 || fits_draw_count(ind[lay.count_index(kMale, a, g)]))))
                MORVA_TRY(class_fits_draws(in.stage, lay, a, g, F, T, stored, ind));
        }
    }
    return {};
}

// Step 2 in draws: the age-0 class re-drawn to the factor times its size; a
// female cell storing sperm that came out smaller is thinned as a hook's
// decrease thins one, her stored sperm and her virgins by the share she kept, in
// genotype order. Age 0 is written last, once no class is found storing
// more than her count.
Status redraw_age_zero(SessionRng& rng, const Survival& in, const Regulation& reg, Scratch& w,
                       std::span<double> ind, std::span<double> sperm) {
    const size_t Z = in.Z;
    const StateLayout& lay = in.lay;
    const bool discrete = in.form == Form::Discrete;
    for (size_t z = 0; z < Z; ++z) {
        w.cells[z] = ind[lay.count_index(kFemale, 0, z)];
        w.cells[Z + z] = ind[lay.count_index(kMale, 0, z)];
    }
    if (discrete)
        for (double& c : w.cells) c = round_half_away(c);
    const std::span<const double> cells(w.cells);
    const std::span<double> young_sperm = sperm.subspan(lay.sperm_row(0, 0), Z * Z);
    const double N0 = sum(cells.subspan(Z, Z)) + sum(cells.subspan(0, Z));
    double target = 0.0;
    if (N0 > 0.0 || std::isnan(N0)) {
        target = reg.factor * N0;
        if (discrete) target = round_half_away(target);
        if (!std::isfinite(target)) return regulated_size_not_finite(in, reg, target, N0);
    }
    double C = 0.0;
    if (target > 0.0) {
        C = sum(cells);
        // Summed in another order than N0, so it can overflow on its own.
        if (!std::isfinite(C)) return non_finite_count(in.stage, kAgeZeroTotal, C);
        if (discrete && !fits_draw_count(target)) return count_too_large(in.stage, kRegulatedAgeZero, target);
    }
    if (!(target > 0.0)) {
        std::fill(young_sperm.begin(), young_sperm.end(), 0.0);
        std::fill_n(w.totals.begin(), Z, 0.0);
    } else {
        for (size_t i = 0; i < 2 * Z; ++i) w.norm[i] = cells[i] / C;
        if (discrete) multinomial(rng, round_count(target), w.norm, w.out);
        else continuous_multinomial(rng, w.norm, w.out, target);
        const thinning::Mode mode{.stochastic = true, .continuous = in.form == Form::Continuous};
        bool thinned = false;
        for (size_t z = 0; z < Z; ++z) {
            const std::span<double> row = young_sperm.subspan(z * Z, Z);
            const double x = cells[z];
            if (w.totals[z] == 0.0 || !(w.out[z] < x)) continue;
            thinned = true;
            // Finite amounts that fit the draws: the thinning does not fail.
            MORVA_TRY_ASSIGN(kept, thinning::thin_female(rng, mode, thinning::keep_fraction(w.out[z] / x), x, row));
            w.out[z] = kept;
        }
        if (thinned) row_sums(young_sperm.data(), Z, Z, w.totals.data());
    }
    for (size_t z = 0; z < Z; ++z) {
        const double T = w.totals[z];
        if (T != 0.0 && sperm_exceeds(in.form, w.out[z], T, young_sperm.subspan(z * Z, Z)))
            return more_sperm_than_females(0, z, w.out[z], T);
    }
    for (size_t z = 0; z < Z; ++z) {
        ind[lay.count_index(kFemale, 0, z)] = w.out[z];
        ind[lay.count_index(kMale, 0, z)] = w.out[Z + z];
    }
    return {};
}

// Steps 3 and 4 in draws: every class survives, each female's stored entries
// drawn before her virgins. Nothing here can fail: the counts fit their
// draws (drawn_survival_checks) and no draw fails for want of memory.
void draw_survivors(SessionRng& rng, const Survival& in, const Scratch& w, std::span<double> ind,
                    std::span<double> sperm) {
    const size_t A = in.A, Z = in.Z;
    const StateLayout& lay = in.lay;
    const bool discrete = in.form == Form::Discrete;
    for (size_t a = 0; a < A; ++a) {
        const double rate_f = in.rates[a];
        const double rate_m = in.rates[A + a];
        for (size_t g = 0; g < Z; ++g) {
            const double pF = in.viability[lay.count_index(kFemale, a, g)] * rate_f;
            const double pM = in.viability[lay.count_index(kMale, a, g)] * rate_m;
            double& F = ind[lay.count_index(kFemale, a, g)];
            double& M = ind[lay.count_index(kMale, a, g)];
            std::span<double> stored = sperm.subspan(lay.sperm_row(a, g), Z);
            const double p = clamp01(pF);
            const double T = w.totals[a * Z + g];
            double v = F - T;
            v = v > 0.0 ? v : 0.0;
            // The virgins as rounded_virgins takes them: her count rounded
            // less her stored entries rounded, summed here as they are
            // drawn (the virgins are drawn after them).
            double mated = 0.0, rounded = 0.0;
            for (double& s : stored) {
                const double x = discrete ? round_half_away(s) : s;
                rounded += x;
                double kept = 0.0;
                if (x > kSmall) kept = discrete ? binomial(rng, round_count(x), p) : continuous_binomial(rng, x, p);
                s = kept;
                mated += kept;
            }
            double vr = v;
            if (discrete) {
                const double left = round_half_away(F) - rounded;
                vr = left > 0.0 ? left : 0.0;
            }
            double virgins = 0.0;
            if (vr > kSmall) virgins = discrete ? binomial(rng, round_count(vr), p) : continuous_binomial(rng, v, p);
            F = mated + virgins;
            const double x = discrete ? round_half_away(M) : M;
            const double q = clamp01(pM);
            M = x > kSmall ? (discrete ? binomial(rng, round_count(x), q) : continuous_binomial(rng, x, q)) : 0.0;
        }
    }
}

// Steps 2 to 4 in draws. Age 0's stored sperm and the stream are kept:
// regulation thins the one and draws from the other before a class can be
// found storing more than her count.
[[gnu::noinline]] Status drawn_survival(SessionRng& rng, const Survival& in, const Regulation& reg, Scratch& w,
                                        std::span<double> ind, std::span<double> sperm) {
    const size_t A = in.A, Z = in.Z;
    MORVA_TRY(drawn_survival_checks(in, w, ind, sperm));
    w.cells.assign(2 * Z, 0.0);
    w.out.assign(2 * Z, 0.0);
    w.norm.assign(2 * Z, 0.0);
    Rollback rollback(w.rollback_store);
    rollback.keep(rng);
    if (A > 0 && Z > 0) {
        rollback.keep(sperm.subspan(in.lay.sperm_row(0, 0), Z * Z));
        MORVA_TRY(redraw_age_zero(rng, in, reg, w, ind, sperm));
    }
    draw_survivors(rng, in, w, ind, sperm);
    rollback.commit();
    return {};
}

}  // namespace

Status reproduction(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                    const GeneticsTensors& gen, uint64_t d, std::span<double> ind,
                    std::span<double> sperm) {
    Made<Reproduction> made;
    MORVA_TRY(reproduction_inputs(bp, eco, gen, d, ind, sperm, made));
    const Reproduction& in = made.in;
    // No age class: nobody mates, and nothing would take the newborns.
    if (in.A == 0) return {};
    Scratch& w = scratch();
    MORVA_TRY_ASSIGN(mates, mating_partners(in, w, ind));
    if (!mates) return {};
    if (in.form == Form::Deterministic) return expected_reproduction(in, w, ind, sperm);
    return drawn_reproduction(rng, in, w, ind, sperm);
}

Status survival(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                std::span<const double> viability, uint64_t d, std::span<double> ind,
                std::span<double> sperm) {
    Made<Survival> made;
    MORVA_TRY(survival_inputs(bp, eco, viability, d, ind, sperm, made));
    const Survival& in = made.in;
    Regulation reg;
    MORVA_TRY(regulation(in, ind, reg));
    Scratch& w = scratch();
    if (in.form == Form::Deterministic) return expected_survival(in, reg, w, ind, sperm);
    return drawn_survival(rng, in, reg, w, ind, sperm);
}

void aging(uint64_t n_ages, uint64_t n_ztypes, std::span<double> ind, std::span<double> sperm) {
    if (n_ztypes == 0 || n_ages == 0) return;
    auto lay = StateLayout::make(n_ages, n_ztypes);
    MORVA_CHECK(lay && ind.size() == lay->counts_len && sperm.size() == lay->sperm_len,
                "aging: state arrays do not match n_ages and n_ztypes");
    const size_t A = lay->n_ages;
    const size_t Z = lay->n_ztypes;
    const size_t block_len = Z * Z;
    // Each sex's ages, and the stored sperm's, lie one after another: each
    // moves up one age in a single (overlapping) move.
    for (size_t sex : {kFemale, kMale}) {
        double* first = ind.data() + lay->count_index(sex, 0, 0);
        std::copy_backward(first, first + (A - 1) * Z, first + A * Z);
        std::fill(first, first + Z, 0.0);
    }
    std::copy_backward(sperm.data(), sperm.data() + (A - 1) * block_len, sperm.data() + A * block_len);
    std::fill(sperm.data(), sperm.data() + block_len, 0.0);
}

}  // namespace morva::age_structured
