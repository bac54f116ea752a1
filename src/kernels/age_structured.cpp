#include "kernels/age_structured.hpp"
#include "base/per_thread.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "kernels/density_regulation.hpp"
#include "kernels/equilibrium.hpp"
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
// allocate each tick; every use resizes and zero-fills what it needs.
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
    // What a stage goes back to when it fails after writing: the state, or
    // (deterministic reproduction) the adult stored-sperm rows as the mating
    // step found them, or (stochastic survival) age 0's stored sperm before
    // its draws.
    std::vector<double> backup;
};

Scratch& scratch() { return per_thread<Scratch>(); }

// What the loops below write is checked while written, on a running sum: a
// sum that takes a value that is not finite stays not finite, so a finite sum
// means every value was; one addition per two values, two registers side by
// side. A sum of finite values that overflowed is told apart by a scan (see
// mate_all).
struct FiniteSum {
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
    bool finite() const { return std::isfinite(sum()); }
};

// What one age lays: each pair's eggs are (x * r) * (pair_fec * phi) from
// its stored sperm x, where pair_fec = male fecundity of gm times (fecundity
// of gf times eggs per female); a pair without stored sperm, or whose eggs
// are negligible, lays none (NaN eggs are laid).
struct Laying {
    const double* pair_fec;
    double r, phi;
    double* eggs;
};

// One stored-sperm row of the deterministic mating step: each value thinned
// to x - f * x when `thin`, then given shares[i] * total when `add`; every
// value written goes into `written`, every value it replaces into `saved`
// (what a failure later in the stage goes back to), and the eggs the row
// lays into `lay.eggs` and `laid`: one pass over the row for all of it.
template <bool Thin, bool Add, bool Stream>
[[gnu::always_inline]] inline void refresh_row_as(double* x, const double* shares, size_t Z, double f,
                                                  double total, const Laying& lay, FiniteSum& written,
                                                  FiniteSum& laid, double* saved) {
    size_t i = 0;
    const double* pf = lay.pair_fec;
    double* out = lay.eggs;
#if defined(__SSE2__)
    const __m128d vf = _mm_set1_pd(f), vt = _mm_set1_pd(total);
    const __m128d vr = _mm_set1_pd(lay.r), vphi = _mm_set1_pd(lay.phi);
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
        const double eggs = (v * lay.r) * (pf[i] * lay.phi);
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
                                               bool add, double total, const Laying& lay, FiniteSum& written,
                                               FiniteSum& laid, double* saved, bool stream) {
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
// virgins and the displaced sperm bring; every row as it was goes to the same
// place in `saved`, and the eggs of each age and mating pair, laid from what
// is written, to `eggs` (in (age, female, male) order from female_start).
// Returns whether every value written is finite, and in `laid_sum` the eggs
// summed in some order, which is not finite when an egg count is not (or the
// sum overflows). A function of its own, so that the loops get registers of
// their own instead of the stage's; `totals` holds Z row sums.
[[gnu::noinline]] bool mate_all(double* sperm, const double* females_of, const double* mating,
                                const double* matrix, double* totals, double* saved, size_t female_start,
                                size_t A, size_t Z, double delta, const double* pair_fec, const double* repro,
                                const double* fert, double* eggs, double& laid_sum) {
    FiniteSum written, laid;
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
            const Laying lay{pair_fec + gf * Z, r, phi, eggs + ((a - female_start) * Z + gf) * Z};
            refresh_row(rows + gf * Z, matrix + gf * Z, Z, thin, q < 1.0 ? q : 1.0, !(total <= kSmall), total,
                        lay, written, laid, saved + a * Z * Z + gf * Z, stream);
        }
    }
#if defined(__SSE2__)
    // The streamed stores are ordered before what follows.
    if (stream) _mm_sfence();
#endif
    laid_sum = laid.sum();
    if (written.finite()) return true;
    const size_t start = female_start * Z * Z, end = A * Z * Z;
    return finite_pass(std::span<const double>(sperm + start, end - start));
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

// `body()`, kept out of line so that the deterministic form's loops in the
// same stage keep their registers.
template <class Body>
[[gnu::noinline]] Status out_of_line(Body&& body) {
    return body();
}

// A drawn stage's body run on a copy of the state and the stream it goes
// back to if the body fails; out of line, so that the deterministic form's
// loops in the same stage keep their registers.
// `backup` keeps its capacity between ticks.
template <class Body>
[[gnu::noinline]] Status drawn_stage(std::span<double> ind, std::span<double> sperm, SessionRng& rng,
                                     std::vector<double>& backup, Body&& body) {
    const SessionRng stream = rng;
    backup.assign(ind.begin(), ind.end());
    backup.insert(backup.end(), sperm.begin(), sperm.end());
    Status st = body();
    if (!st) {
        const auto split = backup.begin() + static_cast<ptrdiff_t>(ind.size());
        std::copy(backup.begin(), split, ind.begin());
        std::copy(split, backup.end(), sperm.begin());
        rng = stream;
    }
    return st;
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
        double* F = ind + a * Z;
        double* M = ind + (A + a) * Z;
        double* stored = sperm + a * Z * Z;
#if defined(__SSE2__)
        // A class's two sexes side by side, (female, male) in one register:
        // one product makes both factors, one both counts.
        const __m128d rate = _mm_set_pd(rates[A + a], rates[a]);
        for (size_t g = 0; g < Z; ++g) {
            const __m128d p = _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(vf + g), vm + g), rate);
            const __m128d c = _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(F + g), M + g), p);
            _mm_storel_pd(F + g, c);
            _mm_storeh_pd(M + g, c);
            const double pF = _mm_cvtsd_f64(p);
#else
        const double rate_f = rates[a];
        const double rate_m = rates[A + a];
        for (size_t g = 0; g < Z; ++g) {
            const double pF = vf[g] * rate_f;
            F[g] = F[g] * pF;
            M[g] = (vm[g] * rate_m) * M[g];
#endif
            if (a == 0) scale_row_twice(stored + g * Z, Z, young, pF);
            else scale_row(stored + g * Z, Z, pF, stored + g * Z);
        }
    }
}

// std::round without the library call: the same value for every double
// (half away from zero, the sign of zero kept). Below 2^52 the truncation is
// exact and so is the fraction a - t; from 2^52 up every double is whole.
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

// rounded_virgins, bit for bit, with the rounding inlined: integer draws
// take it for every female class, a pass of library calls over the stored
// sperm otherwise.
inline double virgins_rounded(double females, std::span<const double> stored) {
    double rounded = 0.0;
    for (double x : stored) rounded += round_half_away(x);
    const double v = round_half_away(females) - rounded;
    return v > 0.0 ? v : 0.0;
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

// How the errors name a stored-sperm cell and the virgins of a female class.
std::string stored_cell(size_t a, size_t gf, size_t gm) {
    return format("the stored sperm of age {}, female genotype {}, male genotype {}", {u(a), u(gf), u(gm)});
}
std::string mated_cell(size_t a, size_t g) {
    return format("the sperm newly stored by females of age {}, genotype {}", {u(a), u(g)});
}
std::string eggs_cell(std::string_view what, size_t a, size_t gf, size_t gm) {
    return format("{} of age {}, female genotype {}, male genotype {}", {what, u(a), u(gf), u(gm)});
}
std::string virgins_cell(size_t a, size_t g) {
    return format("the virgins of age {}, genotype {}", {u(a), u(g)});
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
            return non_finite_count(stage, format("mating_rates of sex 1, age {}", {std::to_string(a)}), rate);
    }
    const size_t z = first_non_finite(pool);
    return non_finite_count(stage, format("the mating pool of male genotype {}", {u(z)}), pool[z]);
}

// Stored sperm written by the deterministic mating step is not finite.
[[gnu::cold, gnu::noinline]] Error stored_not_finite(std::string_view stage, const StateLayout& lay,
                                                     size_t female_start, std::span<const double> mating,
                                                     double displacement,
                                                     std::span<const double> sperm) {
    const size_t Z = lay.n_ztypes;
    const size_t start = lay.sperm_row(female_start, 0);
    const size_t i = start + first_non_finite(sperm.subspan(start));
    const size_t a = i / (Z * Z), gf = i / Z % Z, gm = i % Z;
    if (!std::isfinite(mating[a]))
        return non_finite_count(stage, format("mating_rates of sex 0, age {}", {u(a)}), mating[a]);
    if (!std::isfinite(displacement))
        return non_finite_count(stage, "sperm_displacement_rate", displacement);
    return non_finite_count(stage, stored_cell(a, gf, gm), sperm[i]);
}

// Deterministic zygotes are not finite: eggs that are not finite (from a
// parameter, or a product past the largest double), or sums that overflowed.
[[gnu::cold, gnu::noinline]] Error zygotes_not_finite(std::string_view stage, size_t Z, size_t female_start,
                                                      std::span<const double> eggs,
                                                      std::span<const double> fec,
                                                      std::span<const double> repro,
                                                      std::span<const double> fert,
                                                      std::span<const double> acc) {
    const size_t e = first_non_finite(eggs);
    if (e < eggs.size()) {
        const size_t a = female_start + e / (Z * Z), gf = e / Z % Z, gm = e % Z;
        if (!std::isfinite(fec[gf]))
            return non_finite_count(stage, format("fecundity_fitness of sex 0, genotype {}", {u(gf)}), fec[gf]);
        if (!std::isfinite(fec[Z + gm]))
            return non_finite_count(stage, format("fecundity_fitness of sex 1, genotype {}", {u(gm)}),
                                    fec[Z + gm]);
        if (!std::isfinite(repro[a]))
            return non_finite_count(stage, format("reproduction_rates of age {}", {u(a)}), repro[a]);
        if (!std::isfinite(fert[a]))
            return non_finite_count(stage, format("fertility of age {}", {u(a)}), fert[a]);
        return non_finite_count(
            stage, format("the egg count of age {}, female genotype {}, male genotype {}", {u(a), u(gf), u(gm)}),
            eggs[e]);
    }
    const size_t k = first_non_finite(acc);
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
    if (const size_t i = first_non_finite(mating); i < mating.size())
        return non_finite_count(stage, format("mating_rates of sex {}, age {}", {u(i / A), u(i % A)}), mating[i]);
    if (const size_t a = first_non_finite(repro); a < A)
        return non_finite_count(stage, format("reproduction_rates of age {}", {u(a)}), repro[a]);
    if (const size_t a = first_non_finite(fert); a < A)
        return non_finite_count(stage, format("fertility of age {}", {u(a)}), fert[a]);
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
                    return non_finite_count(stage, format("{} of genotype {}", {name, u(k)}), (*v)[k]);
    }
    const size_t i = first_non_finite(ind);
    if (i < ind.size()) return non_finite_count(stage, count_cell(i / (A * Z), i / Z % A, i % Z), ind[i]);
    const size_t j = first_non_finite(sperm);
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
    if (!std::isfinite(rate))
        return non_finite_count(stage, format("survival_rates of sex {}, age {}", {u(sex), u(a)}), rate);
    const double v = viability[lay.count_index(sex, a, z)];
    if (!std::isfinite(v))
        return non_finite_count(stage, format("viability_fitness of sex {}, age {}, genotype {}", {u(sex), u(a), u(z)}),
                                v);
    return std::nullopt;
}

// A count or stored-sperm value written by deterministic survival is not
// finite: the survival probability of its cell, or the count before.
[[gnu::cold, gnu::noinline]] Error survivors_not_finite(std::string_view stage, const StateLayout& lay,
                                                        std::span<const double> rates,
                                                        std::span<const double> viability,
                                                        std::span<const double> ind,
                                                        std::span<const double> sperm) {
    const size_t A = lay.n_ages, Z = lay.n_ztypes;
    auto named = [&](size_t sex, size_t a, size_t z, std::string what, double value) {
        if (auto err = survival_input_not_finite(stage, lay, rates, viability, sex, a, z)) return *std::move(err);
        return non_finite_count(stage, what, value);
    };
    const size_t i = first_non_finite(ind);
    if (i < ind.size()) {
        const size_t sex = i / (A * Z), a = i / Z % A, z = i % Z;
        return named(sex, a, z, count_cell(sex, a, z), ind[i]);
    }
    const size_t j = first_non_finite(sperm);
    const size_t a = j / (Z * Z), gf = j / Z % Z, gm = j % Z;
    return named(kFemale, a, gf, stored_cell(a, gf, gm), sperm[j]);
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
            if (!fits_draw_count(std::round(stored[gm])))
                return count_too_large(stage, stored_cell(a, g, gm), stored[gm]);
    // Age 0's virgins are drawn only where regulation thins a cell storing sperm.
    if (!fits_draw_count(F) && (a > 0 || T != 0.0)) {
        const double virgins = rounded_virgins(F, stored);
        if (!fits_draw_count(virgins)) return count_too_large(stage, virgins_cell(a, g), virgins);
    }
    if (a > 0) {
        const double M = ind[lay.count_index(kMale, a, g)];
        if (!fits_draw_count(std::round(M))) return count_too_large(stage, count_cell(kMale, a, g), M);
    }
    return {};
}

// The n_virgins error of a female class of the stochastic survival, with a
// note that says it in a modeller's words.
[[gnu::cold, gnu::noinline]] Error more_sperm_than_females(size_t a, size_t g, double F, double T) {
    return Error::runtime(format(
                              "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage (age={}, "
                              "g={}, n_f_raw={}, total_sperm={})",
                              {u(a), u(g), fmt_f64(F), fmt_f64(T)}))
        .with_note(format("females of age {}, genotype {} store more sperm ({}) than their count ({})",
                          {u(a), u(g), fmt_f64(T), fmt_f64(F)}));
}

// Whether a female class of the stochastic survival stores more sperm than
// she has members beyond rounding (see sperm_tolerance and
// fits_integer_draws).
inline bool sperm_exceeds(Form form, double F, double T, std::span<const double> stored) {
    if (!(F - T < -sperm_tolerance(F, T))) return false;
    return form != Form::Discrete || !fits_integer_draws(F, T, stored);
}

}  // namespace

Status reproduction(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                    const GeneticsTensors& gen, uint64_t d, std::span<double> ind,
                    std::span<double> sperm) {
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
    MORVA_TRY(expect_len("sexual_selection_fitness", gen.sexual_selection_fitness, {Z, Z}));
    MORVA_TRY(expect_len("fecundity_fitness", gen.fecundity_fitness, {2, Z}));
    MORVA_TRY(expect_len("offspring_tensor", gen.offspring_tensor, {Z, Z, Z}));
    MORVA_TRY(expect_len("zygote_viability_fitness", gen.zygote_viability_fitness, {2, Z}));
    const bool sex_chrom = bp.has_sex_chromosomes;
    MORVA_TRY(check_sex_chromosomes(bp, gen, Z));
    // The female loops start at the first adult age.
    const int64_t first_adult = bp.adult_ages.empty() ? static_cast<int64_t>(A) : bp.adult_ages[0];
    if (first_adult < 0)
        return Error::runtime(format("adult age {} is out of range", {std::to_string(first_adult)}));
    const size_t female_start = std::min(static_cast<size_t>(first_adult), A);

    const std::string_view stage = reproduction_stage(form);

    // A sampler refuses non-finite parameters with an internal fault, which
    // would leave the state half changed: refuse them here, before any change.
    if (form != Form::Deterministic) {
        const bool finite =
            finite_pass(ind) && finite_pass(sperm) && finite_pass(mating) && finite_pass(repro) &&
            finite_pass(fert) && std::isfinite(displacement) && std::isfinite(eggs_per_female) &&
            std::isfinite(sex_ratio) &&
            reproduction_genetics_finite(gen, offspring_rows(gen.offspring_tensor, Z), sex_chrom);
        if (!finite)
            return reproduction_inputs_not_finite(stage, lay, mating, repro, fert, displacement, eggs_per_female,
                                                  sex_ratio, gen, sex_chrom, ind, sperm);
    }

    // No age class: nobody mates, and nothing would take the newborns.
    if (A == 0) return {};

    Scratch& w = scratch();

    // Step 1: male pool; the male mating rate is used unclamped.
    w.pool.assign(Z, 0.0);
    for (int64_t a : bp.adult_ages) {
        if (a < 0 || static_cast<uint64_t>(a) >= A) continue;
        const size_t age = static_cast<size_t>(a);
        const double rate = mating[A + age];
        for (size_t z = 0; z < Z; ++z) w.pool[z] += ind[lay.count_index(kMale, age, z)] * rate;
    }
    // The mating matrix would read a pool entry that is not finite as no
    // partners at all.
    if (!finite_pass(w.pool)) return pool_not_finite(form, bp, mating, A, w.pool);
    if (sum(w.pool) == 0.0) return {};

    // Step 2: mating matrix, one row of partner shares per female genotype.
    mating_matrix(gen.sexual_selection_fitness, w.pool, Z, w.matrix);

    const double delta = clamp01(displacement);
    double e = eggs_per_female;
    if (!(e >= 0.0)) e = 0.0;
    const std::vector<double>& fec = gen.fecundity_fitness;
    const double* const offspring = gen.offspring_tensor.data();
    const double sigma = clamp01(sex_ratio);
    const std::vector<double>& zv = gen.zygote_viability_fitness;

    if (form == Form::Deterministic) {
        // Step 3: mating and sperm storage. Each row is kept as it was, in
        // the same pass, so that a failure later in the stage puts the
        // stored sperm back.
        // The eggs of every adult age and mating pair are laid in the same
        // pass (step 4's first half).
        const size_t pairs = Z * Z;
        w.pair_fec.resize(pairs);
        for (size_t gf = 0; gf < Z; ++gf)
            scale_row(fec.data() + Z, Z, fec[gf] * e, w.pair_fec.data() + gf * Z);
        w.eggs.resize((A - female_start) * pairs);
        w.totals.resize(Z);
        w.backup.resize(sperm.size());
        double laid_sum = 0.0;
        const bool written_finite = mate_all(sperm.data(), ind.data() + lay.count_index(kFemale, 0, 0),
                                             mating.data(), w.matrix.data(), w.totals.data(), w.backup.data(),
                                             female_start, A, Z, delta, w.pair_fec.data(), repro.data(),
                                             fert.data(), w.eggs.data(), laid_sum);
        auto undo = [&](Error err) -> Error {
            const size_t from = lay.sperm_row(female_start, 0);
            std::copy(w.backup.begin() + static_cast<ptrdiff_t>(from), w.backup.end(),
                      sperm.begin() + static_cast<ptrdiff_t>(from));
            return err;
        };
        // Eggs are laid only from stored sperm above 0, which a NaN is not.
        if (!written_finite)
            return undo(stored_not_finite(stage, lay, female_start, mating, displacement, sperm));

        // Step 4: the zygote sums from the eggs laid above; each offspring
        // column still receives its terms in (age, female, male) order, so
        // the sums are those of the row by row form.
        w.acc.assign(Z, 0.0);
        const OffspringRows& rows = offspring_rows(gen.offspring_tensor, Z);
        if (std::isfinite(laid_sum) && rows.packed)
            add_zygotes_by_column(rows, w.eggs.data(), A - female_start, Z, w.acc.data());
        else
            add_zygotes_by_row(w, w.eggs.data(), offspring, Z, w.acc.data());
        // The sex split would give a zygote count that is not finite nobody.
        if (!finite_pass(w.acc))
            return undo(zygotes_not_finite(stage, Z, female_start, w.eggs, fec, repro, fert, w.acc));
        // Steps 5 to 7 as in the drawn forms below, which cannot fail here
        // but on a newborn count that is not finite, found before age 0 is
        // written.
        w.daughters.assign(Z, 0.0);
        w.sons.assign(Z, 0.0);
        if (!(sum(w.acc) <= kSmall)) {
            for (size_t k = 0; k < Z; ++k) {
                const double z = w.acc[k];
                if (!(z > kSmall)) continue;
                const double born = newborn_share(bp, gen, sigma, k) * z;
                w.daughters[k] = born;
                w.sons[k] = z - born;
            }
        }
        for (size_t k = 0; k < Z; ++k) {
            w.daughters[k] = zv[k] * w.daughters[k];
            w.sons[k] = zv[Z + k] * w.sons[k];
        }
        if (!finite_pass(w.daughters) || !finite_pass(w.sons))
            return undo(newborns_not_finite(stage, Z, sex_ratio, sex_chrom, zv, w.daughters, w.sons));
        for (size_t k = 0; k < Z; ++k) {
            ind[lay.count_index(kFemale, 0, k)] = w.daughters[k];
            ind[lay.count_index(kMale, 0, k)] = w.sons[k];
        }
        std::fill_n(sperm.begin() + static_cast<ptrdiff_t>(lay.sperm_row(0, 0)), Z * Z, 0.0);
        return {};
    }

    // The stochastic forms draw as they go: a failure, which only amounts
    // near the largest double or (integer draws) 2^63 can cause, puts the
    // state and the stream back.
    return drawn_stage(ind, sperm, rng, w.backup, [&]() -> Status {
        const bool discrete = form == Form::Discrete;
        // Step 3: mating and sperm storage.
        w.totals.resize(Z);
        w.tmp.assign(Z, 0.0);
        for (size_t a = female_start; a < A; ++a) {
            const double m = clamp01(mating[a]);
            const double dm = delta * m;
            const double dm1 = dm < 1.0 ? dm : 1.0;
            row_sums(sperm.data() + lay.sperm_row(a, 0), Z, Z, w.totals.data());
            for (size_t gf = 0; gf < Z; ++gf) {
                std::span<double> stored = sperm.subspan(lay.sperm_row(a, gf), Z);
                const double T = w.totals[gf];
                // Finite stored values can still sum past the largest double;
                // the virgins and the draws below would take it as a parameter.
                if (!std::isfinite(T))
                    return non_finite_count(stage, format("the stored sperm of age {}, female genotype {}",
                                                          {u(a), u(gf)}),
                                            T);
                double V = ind[lay.count_index(kFemale, a, gf)] - T;
                if (!(V >= 0.0)) V = 0.0;

                double total = 0.0;
                if (discrete) {
                    const double virgins = virgins_rounded(ind[lay.count_index(kFemale, a, gf)], stored);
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

                if (!std::isfinite(total))
                    return non_finite_count(stage, mated_cell(a, gf), total);
                if (total <= kSmall) continue;
                if (discrete && !fits_draw_count(total)) return count_too_large(stage, mated_cell(a, gf), total);
                add_split(rng, form, std::span<const double>(w.matrix.data() + gf * Z, Z), total, stored,
                          w.tmp);
                // Real-valued draws added to what was kept can overflow a
                // stored value (integer ones stay below the saturated count).
                if (const size_t gm = discrete ? Z : first_non_finite(stored); gm < Z)
                    return non_finite_count(stage, stored_cell(a, gf, gm), stored[gm]);
            }
        }

        // Step 4: eggs from the stored sperm, turned into zygotes.
        w.acc.assign(Z, 0.0);
        const OffspringRows& rows = offspring_rows(gen.offspring_tensor, Z);
        for (size_t a = female_start; a < A; ++a) {
            const double r = clamp01(repro[a]);
            const double phi = clamp01(fert[a]);
            for (size_t gf = 0; gf < Z; ++gf) {
                for (size_t gm = 0; gm < Z; ++gm) {
                    const double x = sperm[lay.sperm_index(a, gf, gm)];
                    if (!(x > 0.0)) continue;
                    const double base = (fec[Z + gm] * (fec[gf] * e)) * phi;
                    const double xr = discrete ? round_half_away(x) : x;
                    if (xr <= 0.0) continue;
                    double mean;
                    if (r >= kNearOne) {
                        mean = xr * base;
                    } else if (discrete) {
                        if (!fits_draw_count(x)) return count_too_large(stage, stored_cell(a, gf, gm), x);
                        mean = base * binomial(rng, round_count(x), r);
                    } else {
                        mean = base * continuous_binomial(rng, x, r);
                    }
                    // Finite factors can still overflow; the samplers take
                    // finite means only.
                    if (!std::isfinite(mean)) return non_finite_count(stage, eggs_cell("the expected egg count", a, gf, gm), mean);
                    double eggs;
                    if (!bp.fixed_egg_count)
                        eggs = discrete ? poisson(rng, mean) : continuous_poisson(rng, mean);
                    else
                        eggs = discrete ? round_half_away(mean) : mean;
                    if (eggs <= kSmall) continue;
                    if (discrete && !fits_draw_count(eggs))
                        return count_too_large(stage, eggs_cell("the eggs", a, gf, gm), eggs);
                    MORVA_TRY(add_zygotes(rng, form, offspring, rows, gf * Z + gm, eggs, w.acc, w.tmp));
                }
            }
        }
        // Finite zygotes of many pairs can sum past the largest double.
        if (const size_t k = first_non_finite(w.acc); k < Z)
            return non_finite_count(stage, zygote_count(k), w.acc[k]);
        // Step 5: sex split of the zygotes.
        w.daughters.assign(Z, 0.0);
        w.sons.assign(Z, 0.0);
        if (!(sum(w.acc) <= kSmall)) {
            for (size_t k = 0; k < Z; ++k) {
                const double z = w.acc[k];
                if (!(z > kSmall)) continue;
                const double p = newborn_share(bp, gen, sigma, k);
                double born;
                if (discrete) {
                    if (!fits_draw_count(z))
                        return count_too_large(stage, format("the zygotes of genotype {}", {u(k)}), z);
                    born = binomial(rng, round_count(z), p);
                } else {
                    born = continuous_binomial(rng, z, p);
                }
                w.daughters[k] = born;
                w.sons[k] = z - born;
            }
        }
        // Steps 6 and 7: the new age class replaces age 0, together with the
        // sperm its females stored (newborns have not mated), after zygote
        // viability, daughters before sons.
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
        for (size_t k = 0; k < Z; ++k) {
            ind[lay.count_index(kFemale, 0, k)] = w.daughters[k];
            ind[lay.count_index(kMale, 0, k)] = w.sons[k];
        }
        std::fill_n(sperm.begin() + static_cast<ptrdiff_t>(lay.sperm_row(0, 0)), Z * Z, 0.0);
        return {};
    });
}

Status survival(SessionRng& rng, const Blueprint& bp, const EcologyParams& eco,
                std::span<const double> viability, uint64_t d, std::span<double> ind,
                std::span<double> sperm) {
    MORVA_TRY_ASSIGN(lay, checked_layout(bp, ind.size(), sperm.size()));
    const size_t A = lay.n_ages;
    const size_t Z = lay.n_ztypes;
    const Form form = form_of(bp);
    const std::string_view stage = survival_stage(form);

    MORVA_TRY_ASSIGN(rates, block(eco.survival_rates, "survival_rates", d, 2 * uint64_t{A}));
    MORVA_TRY_ASSIGN(growth_mode, cell(eco.growth_mode, "growth_mode", d));
    MORVA_TRY(expect_len("viability_fitness", viability, {2, A, Z}));

    Scratch& w = scratch();

    // The survival probability of a cell is its viability times its class's
    // rate. Both at most 1 in size, every probability is finite and at most
    // 1; otherwise each is taken, and one that is not finite fails here,
    // before regulation derives anything from it (a deterministic count
    // times it is not finite either), as does a stochastic count that is not.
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
    if (form != Form::Deterministic && !finite_pass(ind))
        return survival_inputs_not_finite(form, lay, rates, viability, ind);

    auto class_total = [&](size_t age) __attribute__((always_inline)) {
        return sum(ind.subspan(lay.count_index(kFemale, age, 0), Z)) +
               sum(ind.subspan(lay.count_index(kMale, age, 0), Z));
    };

    // Step 1: regulation factor. Modes outside 0 to 4 are not regulated.
    double f = 1.0;
    const bool calibrated = growth_mode >= 2 && growth_mode <= 4;
    double growth_rate = 0.0;
    if (growth_mode == 1 && A > 0) {
        MORVA_TRY_ASSIGN(capacity, cell(eco.carrying_capacity, "carrying_capacity", d));
        auto scaled = regulation_scaling(1, class_total(0), capacity, 0.0, 1.0);
        if (scaled.ok()) f = *scaled;
    } else if (calibrated) {
        if (bp.new_adult_age < 0 || static_cast<uint64_t>(bp.new_adult_age) > A)
            return Error::runtime(format("new_adult_age must be between 0 and n_ages ({}), got {}",
                                         {u(A), std::to_string(bp.new_adult_age)}));
        MORVA_TRY_ASSIGN(weights, block(eco.competition_weights, "competition_weights", d, A));
        MORVA_TRY_ASSIGN(rate, cell(eco.low_density_growth_rate, "low_density_growth_rate", d));
        growth_rate = rate;
        const size_t juveniles = static_cast<size_t>(bp.new_adult_age);
        double strength = 0.0;
        for (size_t j = 0; j < juveniles; ++j) strength += class_total(j) * weights[j];
        // A weight, not the strength it made, is what the modeller set.
        if (std::isnan(strength))
            for (size_t j = 0; j < juveniles; ++j)
                if (!std::isfinite(weights[j]))
                    return non_finite_count(stage, format("competition_weights of age {}", {u(j)}), weights[j]);
        MORVA_TRY_ASSIGN(factor, calibrated_factor(stage, bp, eco, d, growth_mode, strength, growth_rate));
        f = factor;
    }
    // A regulated size that is not finite names the calibration input the
    // factor came from, when one is not finite.
    auto target_not_finite = [&](double target) -> Error {
        if (calibrated && !std::isfinite(f))
            if (auto e = calibration_input_not_finite(stage, bp, eco, d, growth_rate, true)) return *std::move(e);
        return non_finite_count(stage, "the regulated size of age 0", target);
    };

    if (form == Form::Deterministic) {
        // Step 2: the age-0 class scaled to f times its size (its stored
        // sperm with it, in the survival pass below).
        double target = 0.0, N0 = 0.0;
        if (A > 0 && Z > 0) {
            N0 = class_total(0);
            if (N0 > 0.0 || std::isnan(N0)) {
                target = f * N0;
                // Read as "not above 0", a NaN size would empty the class.
                if (!std::isfinite(target)) return target_not_finite(target);
            }
        }
        const double young_factor = target > 0.0 ? target / N0 : 1.0;
        // Steps 3 and 4: survival of every class. The state's counts are
        // finite, and a finite value times finite factors of at most 1 in
        // size stays finite: only a factor above 1 can write a value that is
        // not, and only then is what it scales copied first, to go back to:
        // the whole state for a survival probability above 1, age 0 (checked
        // before any other age changes) for a regulation factor above 1.
        const bool save_all = !bounded;
        const bool save_young = !save_all && !(std::fabs(young_factor) <= 1.0) && A > 0;
        const std::span<double> young_f = ind.subspan(lay.count_index(kFemale, 0, 0), A > 0 ? Z : 0);
        const std::span<double> young_m = ind.subspan(lay.count_index(kMale, 0, 0), A > 0 ? Z : 0);
        const std::span<double> young_sperm = sperm.subspan(0, A > 0 ? Z * Z : 0);
        if (save_all) {
            w.backup.assign(ind.begin(), ind.end());
            w.backup.insert(w.backup.end(), sperm.begin(), sperm.end());
        } else if (save_young) {
            w.backup.assign(young_f.begin(), young_f.end());
            w.backup.insert(w.backup.end(), young_m.begin(), young_m.end());
            w.backup.insert(w.backup.end(), young_sperm.begin(), young_sperm.end());
        }
        if (A > 0 && Z > 0) {
            double* F0 = ind.data() + lay.count_index(kFemale, 0, 0);
            double* M0 = ind.data() + lay.count_index(kMale, 0, 0);
            if (!(target > 0.0)) {
                std::fill_n(F0, Z, 0.0);
                std::fill_n(M0, Z, 0.0);
                std::fill_n(sperm.begin() + static_cast<ptrdiff_t>(lay.sperm_row(0, 0)), Z * Z, 0.0);
            } else {
                for (size_t z = 0; z < Z; ++z) F0[z] = F0[z] * young_factor;
                for (size_t z = 0; z < Z; ++z) M0[z] = M0[z] * young_factor;
            }
        }
        // Age 0 is checked before any other age changes.
        const size_t first = save_young ? 1 : 0;
        if (save_young) {
            survive_ages(rates.data(), viability.data(), ind.data(), sperm.data(), A, Z, 0, 1, young_factor);
            if (!finite_pass(young_f) || !finite_pass(young_m) || !finite_pass(young_sperm)) {
                Error err = survivors_not_finite(stage, lay, rates, viability, ind, sperm);
                auto from = w.backup.begin();
                for (std::span<double> part : {young_f, young_m, young_sperm}) {
                    std::copy_n(from, part.size(), part.begin());
                    from += static_cast<ptrdiff_t>(part.size());
                }
                return err;
            }
        }
        survive_ages(rates.data(), viability.data(), ind.data(), sperm.data(), A, Z, first, A, young_factor);
        if (save_all && (!finite_pass(ind) || !finite_pass(sperm))) {
            Error err = survivors_not_finite(stage, lay, rates, viability, ind, sperm);
            std::copy_n(w.backup.begin(), ind.size(), ind.begin());
            std::copy_n(w.backup.begin() + static_cast<ptrdiff_t>(ind.size()), sperm.size(), sperm.begin());
            return err;
        }
        return {};
    }

    return out_of_line([&]() -> Status {
        // The stochastic forms check everything before the first draw: the
        // stored totals of every class (reused by the draws below), that no
        // class stores more sperm than she has members beyond rounding, and with
        // integer draws that every count drawn fits one.
        const bool discrete = form == Form::Discrete;
        w.totals.resize(A * Z);
        row_sums(sperm.data(), A * Z, Z, w.totals.data());
        for (size_t a = 0; a < A; ++a) {
            for (size_t g = 0; g < Z; ++g) {
                const std::span<const double> stored = sperm.subspan(lay.sperm_row(a, g), Z);
                const double T = w.totals[a * Z + g];
                // A finite total has finite entries; one past the largest double
                // may be only the sum that overflowed, which the draws take.
                if (const size_t gm = std::isfinite(T) ? Z : first_non_finite(stored); gm < Z)
                    return non_finite_count(stage, stored_cell(a, g, gm), stored[gm]);
                const double F = ind[lay.count_index(kFemale, a, g)];
                if (sperm_exceeds(form, F, T, stored)) return more_sperm_than_females(a, g, F, T);
                if (discrete && !(fits_draw_count(T) && fits_draw_count(F) &&
                                  (a == 0 || fits_draw_count(ind[lay.count_index(kMale, a, g)]))))
                    MORVA_TRY(class_fits_draws(stage, lay, a, g, F, T, stored, ind));
            }
        }

        // Step 2: the age-0 class re-drawn to f times its size; its females'
        // stored sperm goes with them.
        if (A > 0 && Z > 0) {
            w.cells.assign(2 * Z, 0.0);
            w.out.assign(2 * Z, 0.0);
            for (size_t z = 0; z < Z; ++z) {
                w.cells[z] = ind[lay.count_index(kFemale, 0, z)];
                w.cells[Z + z] = ind[lay.count_index(kMale, 0, z)];
            }
            if (discrete)
                for (double& c : w.cells) c = std::round(c);
            const std::span<const double> cells(w.cells);
            const std::span<double> young_sperm = sperm.subspan(lay.sperm_row(0, 0), Z * Z);
            const double N0 = sum(cells.subspan(Z, Z)) + sum(cells.subspan(0, Z));
            double target = 0.0;
            if (N0 > 0.0 || std::isnan(N0)) {
                target = f * N0;
                if (discrete) target = std::round(target);
                if (!std::isfinite(target)) return target_not_finite(target);
            }
            double C = 0.0;
            if (target > 0.0) {
                C = sum(cells);
                // Summed in another order than N0, so it can overflow on its own.
                if (!std::isfinite(C)) return non_finite_count(stage, "the age-0 class total", C);
                if (discrete && !fits_draw_count(target))
                    return count_too_large(stage, "the regulated size of age 0", target);
            }
            // The stream, and age 0's stored sperm before it is first thinned,
            // are kept until age 0 is written, so that a class the draws
            // leave storing more than her count fails with nothing changed.
            const SessionRng stream = rng;
            bool thinned = false;
            auto put_back = [&](Error err) -> Error {
                if (thinned) std::copy(w.backup.begin(), w.backup.end(), young_sperm.begin());
                rng = stream;
                return err;
            };
            if (!(target > 0.0)) {
                std::fill(young_sperm.begin(), young_sperm.end(), 0.0);
                std::fill_n(w.totals.begin(), Z, 0.0);
            } else {
                w.norm.assign(2 * Z, 0.0);
                for (size_t i = 0; i < 2 * Z; ++i) w.norm[i] = cells[i] / C;
                if (discrete) multinomial(rng, round_count(target), w.norm, w.out);
                else continuous_multinomial(rng, w.norm, w.out, target);
                // A female cell storing sperm that came out smaller is thinned as
                // a hook's decrease thins one: her stored sperm and her virgins
                // by the share she kept, in genotype order.
                const thinning::Mode mode{true, form == Form::Continuous};
                for (size_t z = 0; z < Z; ++z) {
                    const std::span<double> row = young_sperm.subspan(z * Z, Z);
                    const double x = cells[z];
                    if (w.totals[z] == 0.0 || !(w.out[z] < x)) continue;
                    if (!thinned) w.backup.assign(young_sperm.begin(), young_sperm.end());
                    thinned = true;
                    // Finite amounts that fit the draws: the thinning does not
                    // fail, but if it did, rows before this one are thinned.
                    auto kept = thinning::thin_female(rng, mode, thinning::keep_fraction(w.out[z] / x), x, row);
                    if (!kept) return put_back(kept.error());
                    w.out[z] = *kept;
                }
                if (thinned) row_sums(young_sperm.data(), Z, Z, w.totals.data());
            }
            for (size_t z = 0; z < Z; ++z) {
                const double T = w.totals[z];
                if (T != 0.0 && sperm_exceeds(form, w.out[z], T, young_sperm.subspan(z * Z, Z)))
                    return put_back(more_sperm_than_females(0, z, w.out[z], T));
            }
            for (size_t z = 0; z < Z; ++z) {
                ind[lay.count_index(kFemale, 0, z)] = w.out[z];
                ind[lay.count_index(kMale, 0, z)] = w.out[Z + z];
            }
        }

        // Steps 3 and 4: survival of every class; nothing here can fail.
        for (size_t a = 0; a < A; ++a) {
            const double rate_f = rates[a];
            const double rate_m = rates[A + a];
            for (size_t g = 0; g < Z; ++g) {
                const double pF = viability[lay.count_index(kFemale, a, g)] * rate_f;
                const double pM = viability[lay.count_index(kMale, a, g)] * rate_m;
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
                    if (x > kSmall)
                        kept = discrete ? binomial(rng, round_count(x), p) : continuous_binomial(rng, x, p);
                    s = kept;
                    mated += kept;
                }
                double vr = v;
                if (discrete) {
                    const double left = round_half_away(F) - rounded;
                    vr = left > 0.0 ? left : 0.0;
                }
                double virgins = 0.0;
                if (vr > kSmall)
                    virgins = discrete ? binomial(rng, round_count(vr), p) : continuous_binomial(rng, v, p);
                F = mated + virgins;
                const double x = discrete ? round_half_away(M) : M;
                const double q = clamp01(pM);
                M = x > kSmall ? (discrete ? binomial(rng, round_count(x), q) : continuous_binomial(rng, x, q))
                               : 0.0;
            }
        }
        return {};
    });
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
