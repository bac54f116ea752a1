// The deterministic move's loops, written once over the width of their
// lanes. Each width is compiled in a file of its own (migration_lanes_*.cpp),
// for the processors that have it, so the three compile side by side.
//
// What keeps that dispatch safe: only the entries (run_range_256 and
// run_range_512) carry a target attribute, and the width files take no -m
// flag. The wider instructions then sit only inside the entries, which
// dispatch calls only where the processor has them: the loops are inlined
// into the entry, and any inline function a width file still compiles as a
// copy of its own (this header's, the standard library's) is baseline code,
// whichever copy the linker keeps. A target attribute on anything else, or
// an -m flag on a width file, puts wider instructions where the baseline
// build may run them.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "kernels/migration_move.hpp"

namespace morva::spatial::move_impl {

// Eight lanes of doubles: each operation acts lane by lane, as the scalar
// one would, so every width gives the same bits. A width's traits (X512,
// X256, X128) hold eight lanes in the processor's own registers and give
// what the move's loops need beyond + - * and comparisons.
//
// Whatever takes or returns lanes inside the move's loops is inlined into
// them (lambdas too): a function of its own would be compiled for the
// baseline processor, which passes lanes otherwise than the wider entries.
// So no lanes cross a call, and the compiler's note on how they would is
// moot: off for this header's code. The compiler gives the note once more
// with no place in the source, at the end of a file that instantiates the
// loops; such a file turns it off itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The loops themselves (MORVA_LOOP_INLINE) take lanes only by reference or
// pointer, so they may also stand alone: compiled for the baseline they
// give the same bits, only slower. The sanitizer build leaves them to the
// compiler, since instrumenting every group size's copy of them took many
// minutes per file, and so does a test that builds every width's loops for
// the baseline (MORVA_LOOPS_STANDALONE), for the same reason; everywhere
// else they are inlined into each entry.
#if defined(__SANITIZE_ADDRESS__) || defined(MORVA_LOOPS_STANDALONE)
#define MORVA_LOOP_INLINE
#else
#define MORVA_LOOP_INLINE __attribute__((always_inline))
#endif


// Eight lanes in one register: processors with 512-bit vectors.
struct X512 {
    using Lanes = double __attribute__((vector_size(64)));
    using LanesAt = double __attribute__((vector_size(64), aligned(8), may_alias));

    [[gnu::always_inline]] static Lanes load(const double* p) { return *reinterpret_cast<const LanesAt*>(p); }
    [[gnu::always_inline]] static void store(double* p, const Lanes& v) { *reinterpret_cast<LanesAt*>(p) = v; }
    [[gnu::always_inline]] static Lanes splat(double x) { return Lanes{} + x; }
    template <class Verdicts>
    [[gnu::always_inline]] static Lanes select(const Verdicts& m, const Lanes& a, const Lanes& b) {
        return m ? a : b;
    }
    [[gnu::always_inline]] static double lane(const Lanes& v, size_t l) { return v[l]; }

    // Eight rows of eight doubles, row l at p + l * stride, as the eight
    // columns: col[k][l] = p[l * stride + k]. The stored entries of eight
    // classes come in rows; their sums and moves take them as lanes.
    [[gnu::always_inline]] static void transpose8(const double* p, size_t stride, Lanes col[8]) {
        Lanes r[8], t[8], h[8];
        for (size_t l = 0; l < 8; ++l) r[l] = load(p + l * stride);
        for (size_t q = 0; q < 8; q += 2) {
            t[q] = __builtin_shufflevector(r[q], r[q + 1], 0, 8, 2, 10, 4, 12, 6, 14);
            t[q + 1] = __builtin_shufflevector(r[q], r[q + 1], 1, 9, 3, 11, 5, 13, 7, 15);
        }
        // h[4g + k]: columns k and k + 4 of rows 4g to 4g + 3.
        for (size_t g = 0; g < 8; g += 4) {
            h[g] = __builtin_shufflevector(t[g], t[g + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            h[g + 1] = __builtin_shufflevector(t[g + 1], t[g + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            h[g + 2] = __builtin_shufflevector(t[g], t[g + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            h[g + 3] = __builtin_shufflevector(t[g + 1], t[g + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        for (size_t k = 0; k < 4; ++k) {
            col[k] = __builtin_shufflevector(h[k], h[4 + k], 0, 1, 2, 3, 8, 9, 10, 11);
            col[k + 4] = __builtin_shufflevector(h[k], h[4 + k], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }

    // The same for eight rows of four.
    [[gnu::always_inline]] static void transpose8x4(const double* p, size_t stride, Lanes col[4]) {
        using Half = double __attribute__((vector_size(32)));
        using HalfAt = double __attribute__((vector_size(32), aligned(8), may_alias));
        auto half = [](const double* q)
                        __attribute__((always_inline)) { return Half(*reinterpret_cast<const HalfAt*>(q)); };
        Lanes r[4];  // rows 2q and 2q + 1
        for (size_t q = 0; q < 4; ++q)
            r[q] = __builtin_shufflevector(half(p + 2 * q * stride), half(p + (2 * q + 1) * stride), 0, 1, 2, 3, 4,
                                           5, 6, 7);
        // Columns 0 and 1, then 2 and 3, of rows 0 to 3 and of rows 4 to 7.
        const Lanes a = __builtin_shufflevector(r[0], r[1], 0, 4, 8, 12, 1, 5, 9, 13);
        const Lanes b = __builtin_shufflevector(r[0], r[1], 2, 6, 10, 14, 3, 7, 11, 15);
        const Lanes c = __builtin_shufflevector(r[2], r[3], 0, 4, 8, 12, 1, 5, 9, 13);
        const Lanes d = __builtin_shufflevector(r[2], r[3], 2, 6, 10, 14, 3, 7, 11, 15);
        col[0] = __builtin_shufflevector(a, c, 0, 1, 2, 3, 8, 9, 10, 11);
        col[1] = __builtin_shufflevector(a, c, 4, 5, 6, 7, 12, 13, 14, 15);
        col[2] = __builtin_shufflevector(b, d, 0, 1, 2, 3, 8, 9, 10, 11);
        col[3] = __builtin_shufflevector(b, d, 4, 5, 6, 7, 12, 13, 14, 15);
    }

    // Column zm of eight rows `stride` apart, one by one.
    [[gnu::always_inline]] static Lanes column(const double* p, size_t stride) {
        Lanes v;
        for (size_t l = 0; l < 8; ++l) v[l] = p[l * stride];
        return v;
    }

    // Whether a lane is below 0 (NaN is not).
    [[gnu::always_inline]] static bool any_below_zero(const Lanes& v) {
        // The lanes' verdicts or-ed in halves, in vector registers.
        using Verdicts = int64_t __attribute__((vector_size(64)));
        using Half = int64_t __attribute__((vector_size(32)));
        using Quarter = int64_t __attribute__((vector_size(16)));
        const Verdicts m = v < Lanes{};
        const Half h = __builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7);
        const Quarter q = __builtin_shufflevector(h, h, 0, 1) | __builtin_shufflevector(h, h, 2, 3);
        return (q[0] | q[1]) != 0;
    }
};

// Eight lanes as 8 / W vectors of W doubles, for processors whose widest
// vectors are narrower: a vector type wider than the processor's lives in
// memory, and each operation on it goes through memory, which made the move
// five to nine times slower than in registers.
template <class V>
struct Pieces {
    static constexpr size_t W = sizeof(V) / sizeof(double), K = 8 / W;
    struct Verdicts {
        decltype(V{} < V{}) p[K];
    };
    V p[K];

    // Operands by reference, as everywhere lanes are passed: the compiler
    // notes lanes passed by value, though none is once inlined.
    [[gnu::always_inline]] friend Pieces operator+(const Pieces& a, const Pieces& b) {
        Pieces r = a;
        return r += b;
    }
    [[gnu::always_inline]] friend Pieces operator-(const Pieces& a, const Pieces& b) {
        Pieces r = a;
        return r -= b;
    }
    [[gnu::always_inline]] friend Pieces operator*(const Pieces& a, const Pieces& b) {
        Pieces r;
        for (size_t k = 0; k < K; ++k) r.p[k] = a.p[k] * b.p[k];
        return r;
    }
    [[gnu::always_inline]] friend Pieces operator*(double s, const Pieces& a) {
        Pieces r;
        for (size_t k = 0; k < K; ++k) r.p[k] = s * a.p[k];
        return r;
    }
    [[gnu::always_inline]] friend Pieces operator-(const Pieces& a) {
        Pieces r;
        for (size_t k = 0; k < K; ++k) r.p[k] = -a.p[k];
        return r;
    }
    [[gnu::always_inline]] Pieces& operator+=(const Pieces& b) {
        for (size_t k = 0; k < K; ++k) p[k] += b.p[k];
        return *this;
    }
    [[gnu::always_inline]] Pieces& operator-=(const Pieces& b) {
        for (size_t k = 0; k < K; ++k) p[k] -= b.p[k];
        return *this;
    }
    [[gnu::always_inline]] friend Verdicts operator<(const Pieces& a, const Pieces& b) {
        Verdicts m;
        for (size_t k = 0; k < K; ++k) m.p[k] = a.p[k] < b.p[k];
        return m;
    }
    [[gnu::always_inline]] friend Verdicts operator>(const Pieces& a, const Pieces& b) { return b < a; }
};

template <class V>
struct XPieces {
    using Lanes = Pieces<V>;
    static constexpr size_t W = Lanes::W, K = Lanes::K;

    [[gnu::always_inline]] static V piece_at(const double* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[gnu::always_inline]] static Lanes load(const double* p) {
        Lanes v;
        for (size_t k = 0; k < K; ++k) v.p[k] = piece_at(p + k * W);
        return v;
    }
    [[gnu::always_inline]] static void store(double* p, const Lanes& v) {
        for (size_t k = 0; k < K; ++k) std::memcpy(p + k * W, &v.p[k], sizeof(V));
    }
    [[gnu::always_inline]] static Lanes splat(double x) {
        Lanes v;
        for (size_t k = 0; k < K; ++k) v.p[k] = V{} + x;
        return v;
    }
    [[gnu::always_inline]] static Lanes select(const typename Lanes::Verdicts& m, const Lanes& a, const Lanes& b) {
        Lanes v;
        for (size_t k = 0; k < K; ++k) v.p[k] = m.p[k] ? a.p[k] : b.p[k];
        return v;
    }
    [[gnu::always_inline]] static double lane(const Lanes& v, size_t l) { return v.p[l / W][l % W]; }

    // Rows r[0..W) of W doubles as their W columns.
    [[gnu::always_inline]] static void transpose_block(const V* r, V* c) {
        if constexpr (W == 4) {
            const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
            const V t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
            const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
            const V t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
            c[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
            c[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            c[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
            c[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        } else {
            static_assert(W == 2);
            c[0] = __builtin_shufflevector(r[0], r[1], 0, 2);
            c[1] = __builtin_shufflevector(r[0], r[1], 1, 3);
        }
    }
    // Eight rows of C doubles as the C columns, block by block: rows
    // [bW, bW + W) of a column are its piece b.
    template <size_t C>
    [[gnu::always_inline]] static void transpose(const double* p, size_t stride, Lanes* col) {
        for (size_t b = 0; b < K; ++b)
            for (size_t c0 = 0; c0 < C; c0 += W) {
                V r[W], c[W];
                for (size_t q = 0; q < W; ++q) r[q] = piece_at(p + (b * W + q) * stride + c0);
                transpose_block(r, c);
                for (size_t q = 0; q < W; ++q) col[c0 + q].p[b] = c[q];
            }
    }
    [[gnu::always_inline]] static void transpose8(const double* p, size_t stride, Lanes col[8]) {
        transpose<8>(p, stride, col);
    }
    [[gnu::always_inline]] static void transpose8x4(const double* p, size_t stride, Lanes col[4]) {
        transpose<4>(p, stride, col);
    }
    [[gnu::always_inline]] static Lanes column(const double* p, size_t stride) {
        Lanes v;
        for (size_t l = 0; l < 8; ++l) v.p[l / W][l % W] = p[l * stride];
        return v;
    }
    [[gnu::always_inline]] static bool any_below_zero(const Lanes& v) {
        auto m = v.p[0] < V{};
        for (size_t k = 1; k < K; ++k) m |= v.p[k] < V{};
        int64_t any = 0;
        for (size_t l = 0; l < W; ++l) any |= m[l];
        return any != 0;
    }
};

// Processors with 256-bit vectors (AVX2), and the baseline's 128-bit ones.
using X256 = XPieces<double __attribute__((vector_size(32)))>;
using X128 = XPieces<double __attribute__((vector_size(16)))>;

// ---- the move's loops at the width of T's lanes, by role ------------------------
//
// LaneRules   the scalar rules the move applies (virgins_from and its
//             tolerance), lane by lane, and a class's stored entries as lanes.
// MendLanes   a destination's block mended once its last source is in.
// The adders write destination runs: a run of classes of one destination's
// block, taken as 0.0 when `first` (the destination's first source). The
// struct says what reaches the run:
//   AlongEdges  a source's moved units along its edges [k0, k1) of `edge`,
//               into one run of another deme;
//   AtSource    the source's own run: along its edges to itself, then what
//               each unit keeps (add_kept);
//   SideBySide  G runs of other demes that take one edge each, every row of
//               moved units read once for all of them, and with them the
//               source's own run (WithOwn::Yes);
// and the function how much of it:
//   add_blocks<B>(..., i)  lanes [i, i + 8·B): B blocks of eight side by side,
//                          as each lane's sum is a chain of dependent adds;
//   add_run(..., n)        lanes [0, n): blocks of 32 or 16, then of 8, then
//                          the few lanes left as one block (add_tail_block).
// SourcePass  a range of destinations, source by source and run by run.

// Whether the weights a pass adds along are one value, bit for bit
// (one_weight): each row's share is then made once for all of them.
enum class Weights : bool { Mixed, One };
// Whether a SideBySide pass adds to the source's own run as well.
enum class WithOwn : bool { No, Yes };

template <class T>
struct LaneRules {
    using Lanes = typename T::Lanes;

    // f(zm, column zm) for each of the Z columns of eight rows of Z doubles, in
    // column order.
    template <class F>
    [[gnu::always_inline]] static void for_each_column(const double* rows, size_t Z, F&& f) {
        size_t zm = 0;
        for (; zm + 8 <= Z; zm += 8) {
            Lanes col[8];
            T::transpose8(rows + zm, Z, col);
            for (size_t k = 0; k < 8; ++k) f(zm + k, col[k]);
        }
        for (; zm + 4 <= Z; zm += 4) {
            Lanes col[4];
            T::transpose8x4(rows + zm, Z, col);
            for (size_t k = 0; k < 4; ++k) f(zm + k, col[k]);
        }
        for (; zm < Z; ++zm) f(zm, T::column(rows + zm, Z));
    }

    // Whether one of `n` values is below 0, without a branch per value.
    MORVA_LOOP_INLINE static bool any_below_zero(const double* v, size_t n) {
        // The least of each lane, from 0.0; then the few left one by one.
        Lanes least{};
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const Lanes x = T::load(v + i);
            least = T::select(x < least, x, least);
        }
        bool below = T::any_below_zero(least);
        for (; i < n; ++i) below |= v[i] < 0.0;
        return below;
    }

    // sperm_tolerance(count, stored), lane by lane.
    [[gnu::always_inline]] static Lanes sperm_tolerance_lanes(const Lanes& count, const Lanes& stored) {
        Lanes m = T::splat(1.0);
        m = T::select(count > m, count, m);
        m = T::select(stored > m, stored, m);
        return kSpermTolerance * m;
    }

    // virgins_from, lane by lane. Mated classes whose virgins come out a hair
    // below 0 are common, not rare: the lanes take the rule in the same pass.
    // Rounding is 0 < short_by <= the larger of the two bounds (short_by below
    // kVirginsRounding is short_by <= the double below it), asked one comparison
    // at a time: the compiler makes and-ed comparisons of lanes one lane at a
    // time.
    [[gnu::always_inline]] static Lanes virgins_from_lanes(const Lanes& count, const Lanes& stored) {
        constexpr double kBelowRounding = std::bit_cast<double>(std::bit_cast<uint64_t>(kVirginsRounding) - 1);
        const Lanes v = count - stored, short_by = -v;
        const Lanes tol = sperm_tolerance_lanes(count, stored), below = T::splat(kBelowRounding);
        const Lanes bound = T::select(tol > below, tol, below);
        const Lanes beyond = T::select(short_by > bound, T::splat(-1.0), short_by);
        return T::select(beyond > Lanes{}, Lanes{}, v);
    }
};

template <class T>
struct MendLanes {
    using Lanes = typename T::Lanes;
    using Rules = LaneRules<T>;

    // Deme t's block as the move wrote it (`to_ind`, `to_sperm`); `ind` and
    // `sperm` hold the deme's units as they were before the move.
    MORVA_LOOP_INLINE static void mend_rounding(const Dims& dims, size_t t, std::span<const double> ind,
                                                std::span<const double> sperm, double* to_ind, double* to_sperm,
                                                bool integer_draws = false) {
        const size_t Z = dims.n_ztypes, females = dims.n_ages * Z;
        const double* cnt = ind.data() + t * dims.counts_len;
        const double* spm = sperm.data() + t * dims.sperm_len;
        // mend_female's own first look, eight classes side by side (each sum in
        // entry order, as mend_female makes it): a lane above 0 may need
        // mending, and mend_female looks again. Nearly always none does, so the
        // run is looked at whole first, lane by lane only when one may. The
        // verdict comes back through `key`, as lanes never cross a call.
        auto look = [&](size_t ci, Lanes& key) MORVA_LOOP_INLINE {
            const Lanes count = T::load(to_ind + ci);
            // The least entry of each lane, from 0.0 (NaN and -0.0 never below it).
            Lanes stored{}, least{};
            Rules::for_each_column(to_sperm + ci * Z, Z, [&](size_t, const Lanes& v) __attribute__((always_inline)) {
                stored += v;
                least = T::select(v < least, v, least);
            });
            // Below 0 when the count or an entry is; never NaN.
            const Lanes bad = T::select(count < least, count, least);
            // Above 0 when the store exceeds the count beyond the bound (a
            // difference above 0 exactly when the first amount is the larger).
            const Lanes excess = (stored - count) - Rules::sperm_tolerance_lanes(count, stored);
            const Lanes short_of = -bad;
            key = T::select(excess > short_of, excess, short_of);
        };
        const size_t whole = females / 8 * 8;
        Lanes most{};
        for (size_t ci = 0; ci < whole; ci += 8) {
            Lanes key;
            look(ci, key);
            most = T::select(key > most, key, most);
        }
        if (T::any_below_zero(-most)) [[unlikely]]
            for (size_t ci = 0; ci < whole; ci += 8) {
                Lanes key;
                look(ci, key);
                for (size_t l = 0; l < 8; ++l)
                    if (T::lane(key, l) > 0.0)
                        mend_female(to_ind[ci + l], to_sperm + (ci + l) * Z, cnt[ci + l], spm + (ci + l) * Z, Z,
                                    integer_draws);
            }
        size_t ci = whole;
        for (; ci < females; ++ci) mend_female(to_ind[ci], to_sperm + ci * Z, cnt[ci], spm + ci * Z, Z, integer_draws);
        // A male class below 0 is as rare.
        if (Rules::any_below_zero(to_ind + females, females)) [[unlikely]]
            for (ci = females; ci < 2 * females; ++ci) mend_male(to_ind[ci], cnt[ci]);
    }
};

// The few lanes [i, n) left after the blocks of eight, added as one block
// of eight: each of the M runs to[g] (taken as 0.0 when first[g]) and each
// row of `from` (and of `unit`, when given) copied into eight lanes, the
// lanes past n as 0.0; `block(to, first, from, unit, rows)` adds them at
// stride 8 from lane 0, and lanes [i, n) are copied back. Each lane adds
// its own terms in its own order, so it comes out as the scalar sum would;
// the lanes past n are dropped. Rows go kTailRows at a time, each run
// carried through them in its eight lanes.
inline constexpr size_t kTailRows = 16;
template <size_t M, class Block>
MORVA_LOOP_INLINE inline void add_tail_block(double* const* to, const bool* first, const double* from,
                                             const double* unit, size_t rows, size_t stride, size_t i, size_t n,
                                             Block&& block) {
    alignas(64) double runs[M][8], from_rows[kTailRows * 8], unit_rows[kTailRows * 8];
    double* run_at[M];
    bool run_first[M];
    const size_t m = n - i;
    for (size_t g = 0; g < M; ++g) {
        run_at[g] = runs[g];
        run_first[g] = first[g];
        for (size_t l = 0; l < 8; ++l) runs[g][l] = l < m && !first[g] ? to[g][i + l] : 0.0;
    }
    for (size_t j0 = 0; j0 < rows; j0 += kTailRows) {
        const size_t r = std::min(kTailRows, rows - j0);
        for (size_t j = 0; j < r; ++j)
            for (size_t l = 0; l < 8; ++l) {
                from_rows[j * 8 + l] = l < m ? from[(j0 + j) * stride + i + l] : 0.0;
                if (unit) unit_rows[j * 8 + l] = l < m ? unit[(j0 + j) * stride + i + l] : 0.0;
            }
        block(run_at, run_first, from_rows, unit ? unit_rows : nullptr, r);
        std::fill_n(run_first, M, false);
    }
    for (size_t g = 0; g < M; ++g) std::copy_n(runs[g], m, to[g] + i);
}

template <class T>
struct AlongEdges {
    using Lanes = typename T::Lanes;

    // Lanes [i, i + 8·B) of `to`: to[i] (0.0 when `first`) plus, for each of
    // `rows` rows of `from` (`stride` apart), w[edge[k]] · from[i] for k in
    // [k0, k1). Each lane adds its terms in that order, held in a register
    // through them.
    template <size_t B>
    MORVA_LOOP_INLINE static void add_blocks(double* to, bool first, const double* from, size_t rows,
                                             size_t stride, const double* w, const size_t* edge, size_t k0,
                                             size_t k1, size_t i) {
        Lanes acc[B];
        for (size_t b = 0; b < B; ++b) acc[b] = first ? Lanes{} : Lanes(T::load(to + i + 8 * b));
        for (size_t j = 0; j < rows; ++j) {
            const double* f = from + j * stride + i;
            for (size_t k = k0; k < k1; ++k) {
                const double wk = w[edge[k]];
                for (size_t b = 0; b < B; ++b) acc[b] += wk * T::load(f + 8 * b);
            }
        }
        for (size_t b = 0; b < B; ++b) T::store(to + i + 8 * b, acc[b]);
    }

    MORVA_LOOP_INLINE static void add_run(double* to, bool first, const double* from, size_t rows, size_t stride,
                                          const double* w, const size_t* edge, size_t k0, size_t k1, size_t n,
                                          Ahead& ahead) {
        size_t i = 0;
        for (; i + 32 <= n; i += 32, ahead.step()) add_blocks<4>(to, first, from, rows, stride, w, edge, k0, k1, i);
        for (; i + 16 <= n; i += 16, ahead.step()) add_blocks<2>(to, first, from, rows, stride, w, edge, k0, k1, i);
        for (; i + 8 <= n; i += 8) add_blocks<1>(to, first, from, rows, stride, w, edge, k0, k1, i);
        if (i < n)
            add_tail_block<1>(&to, &first, from, nullptr, rows, stride, i, n,
                              [&](double* const* t, const bool* f, const double* fr, const double*, size_t r)
                                  MORVA_LOOP_INLINE {
                                  add_blocks<1>(t[0], f[0], fr, r, 8, w, edge, k0, k1, 0);
                              });
    }
};

template <class T>
struct AtSource {
    using Lanes = typename T::Lanes;

    // Terms of a row's total that add_kept takes as one product.
    static constexpr size_t kExactRowTerms = 5;

    // One row of units `unit` in a row of one weight whose share is `share`:
    // acc[b] plus the share once per edge to the source itself (`self` of
    // them), then what the unit keeps, unit less the share summed from 0.0
    // over the row's `row` edges.
    template <size_t B>
    MORVA_LOOP_INLINE static void add_kept(Lanes* acc, const Lanes* share, const double* unit, size_t self,
                                           size_t row) {
        Lanes total[B] = {};
        for (size_t k = 0; k < self; ++k)
            for (size_t b = 0; b < B; ++b) acc[b] += share[b];
        // The row's first terms, up to five, in one product: from 0.0, s, 2s
        // and 4s = fl(3s) + s come out exact, so the fifth sum is 5s rounded
        // once; the + 0.0 gives the sums' +0.0 where s is -0.0.
        const size_t head = std::min<size_t>(row, kExactRowTerms);
        if (head > 0)
            for (size_t b = 0; b < B; ++b) total[b] = static_cast<double>(head) * share[b] + Lanes{};
    #pragma GCC unroll 8
        for (size_t e = head; e < row; ++e)
            for (size_t b = 0; b < B; ++b) total[b] += share[b];
        for (size_t b = 0; b < B; ++b) acc[b] += T::load(unit + 8 * b) - total[b];
    }

    // Lanes [i, i + 8·B) of `to`: to[i] (0.0 when `first`) plus, for each of
    // `rows` rows of moved units `from` and of units `unit` (`stride` apart):
    // w[edge[k]] · from[i] for each edge k in [k0, k1) (the source's edges to
    // itself), then what the unit keeps, unit[i] less the sum from 0.0 of
    // w[e] · from[i] over its row's edges [r0, r1) in order. Weights::One:
    // the row's weights are one, its edges to the source among them.
    template <size_t B, Weights W>
    MORVA_LOOP_INLINE static void add_blocks(double* to, bool first, const double* from, const double* unit,
                                             size_t rows, size_t stride, const double* w, const size_t* edge,
                                             size_t k0, size_t k1, size_t r0, size_t r1, size_t i) {
        Lanes acc[B];
        for (size_t b = 0; b < B; ++b) acc[b] = first ? Lanes{} : Lanes(T::load(to + i + 8 * b));
        for (size_t j = 0; j < rows; ++j) {
            Lanes f[B];
            for (size_t b = 0; b < B; ++b) f[b] = T::load(from + j * stride + i + 8 * b);
            if constexpr (W == Weights::One) {
                Lanes share[B];
                for (size_t b = 0; b < B; ++b) share[b] = w[r0] * f[b];
                add_kept<B>(acc, share, unit + j * stride + i, k1 - k0, r1 - r0);
            } else {
                Lanes total[B] = {};
                for (size_t k = k0; k < k1; ++k) {
                    const double wk = w[edge[k]];
                    for (size_t b = 0; b < B; ++b) acc[b] += wk * f[b];
                }
                for (size_t e = r0; e < r1; ++e)
                    for (size_t b = 0; b < B; ++b) total[b] += w[e] * f[b];
                for (size_t b = 0; b < B; ++b) acc[b] += T::load(unit + j * stride + i + 8 * b) - total[b];
            }
        }
        for (size_t b = 0; b < B; ++b) T::store(to + i + 8 * b, acc[b]);
    }

    template <Weights W>
    MORVA_LOOP_INLINE static void add_run_as(double* to, bool first, const double* from, const double* unit,
                                             size_t rows, size_t stride, const double* w, const size_t* edge,
                                             size_t k0, size_t k1, size_t r0, size_t r1, size_t n, Ahead& ahead) {
        size_t i = 0;
        for (; i + 32 <= n; i += 32, ahead.step())
            add_blocks<4, W>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, i);
        for (; i + 16 <= n; i += 16, ahead.step())
            add_blocks<2, W>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, i);
        for (; i + 8 <= n; i += 8)
            add_blocks<1, W>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, i);
        if (i < n)
            add_tail_block<1>(&to, &first, from, unit, rows, stride, i, n,
                              [&](double* const* t, const bool* f, const double* fr, const double* u, size_t r)
                                  MORVA_LOOP_INLINE {
                                  add_blocks<1, W>(t[0], f[0], fr, u, r, 8, w, edge, k0, k1, r0, r1, 0);
                              });
    }

    MORVA_LOOP_INLINE static void add_run(double* to, bool first, const double* from, const double* unit,
                                          size_t rows, size_t stride, const double* w, const size_t* edge,
                                          size_t k0, size_t k1, size_t r0, size_t r1, size_t n, Ahead& ahead) {
        // A row of one weight (its edges to the source are edges of the row).
        if (r1 > r0 && one_weight(w, r1 - r0, [r0](size_t e) { return r0 + e; }))
            add_run_as<Weights::One>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, n, ahead);
        else
            add_run_as<Weights::Mixed>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, n, ahead);
    }
};

// The source's own run when SideBySide adds to it with the others: its run
// `to` (taken as 0.0 when `first`), its units `unit` (as the rows of moved
// units), the row's edges [k0, k1) of `edge` to the source itself and the
// row's edges [r0, r1) (of one weight).
struct OwnRun {
    double* to;
    bool first;
    const double* unit;
    size_t k0, k1, r0, r1;
};

template <class T>
struct SideBySide {
    using Lanes = typename T::Lanes;

    // Lanes [i, i + 8·B) of each of G destination runs to[g]: to[g][i] (0.0
    // when first[g]) plus wt[g] · from[i] for each of `rows` rows of `from`
    // (`stride` apart) in order. The G sums are chains of their own, run side
    // by side. Weights::One: the G weights are one. WithOwn::Yes: the
    // source's row is of that one weight too, and its own run `own` takes in
    // the same pass what AtSource would add to it.
    template <size_t G, size_t B, Weights W, WithOwn Own = WithOwn::No>
    MORVA_LOOP_INLINE static void add_blocks(double* const* to, const bool* first, const double* wt,
                                             const double* from, size_t rows, size_t stride, const OwnRun* own,
                                             size_t i) {
        constexpr bool kOne = W == Weights::One, kOwn = Own == WithOwn::Yes;
        static_assert(kOne || !kOwn);
        // Held in registers through the loops, whatever the stores may touch.
        const OwnRun o = kOwn ? *own : OwnRun{};
        Lanes acc[G][B], kept[B];
        for (size_t g = 0; g < G; ++g)
            for (size_t b = 0; b < B; ++b) acc[g][b] = first[g] ? Lanes{} : Lanes(T::load(to[g] + i + 8 * b));
        if constexpr (kOwn)
            for (size_t b = 0; b < B; ++b) kept[b] = o.first ? Lanes{} : Lanes(T::load(o.to + i + 8 * b));
        for (size_t j = 0; j < rows; ++j) {
            Lanes f[B];
            for (size_t b = 0; b < B; ++b) f[b] = T::load(from + j * stride + i + 8 * b);
            if constexpr (kOne) {
                Lanes share[B];
                for (size_t b = 0; b < B; ++b) share[b] = wt[0] * f[b];
                for (size_t g = 0; g < G; ++g)
                    for (size_t b = 0; b < B; ++b) acc[g][b] += share[b];
                if constexpr (kOwn)
                    AtSource<T>::template add_kept<B>(kept, share, o.unit + j * stride + i, o.k1 - o.k0,
                                                      o.r1 - o.r0);
            } else {
                for (size_t g = 0; g < G; ++g)
                    for (size_t b = 0; b < B; ++b) acc[g][b] += wt[g] * f[b];
            }
        }
        for (size_t g = 0; g < G; ++g)
            for (size_t b = 0; b < B; ++b) T::store(to[g] + i + 8 * b, acc[g][b]);
        if constexpr (kOwn)
            for (size_t b = 0; b < B; ++b) T::store(o.to + i + 8 * b, kept[b]);
    }

    // With the source's own run `own` when WithOwn::Yes (its row of the G
    // weights' one weight).
    template <size_t G, WithOwn Own>
    MORVA_LOOP_INLINE static void add_run(double* const* to, const bool* first, const double* wt,
                                          const double* from, size_t rows, size_t stride, size_t n,
                                          const OwnRun* own, Ahead& ahead) {
        constexpr bool kOwn = Own == WithOwn::Yes;
        size_t i = 0;
        // The G weights are one (always so with the own run).
        const bool same = kOwn || one_weight(wt, G, [](size_t g) { return g; });
        if constexpr (kOwn) {
            // As many lines asked for as the passes this one stands for would.
            constexpr size_t kSteps = Ahead::kPerStep * (1 + (G + 3) / 4);
            for (; i + 16 <= n; i += 16, ahead.step(kSteps))
                add_blocks<G, 2, Weights::One, WithOwn::Yes>(to, first, wt, from, rows, stride, own, i);
            for (; i + 8 <= n; i += 8)
                add_blocks<G, 1, Weights::One, WithOwn::Yes>(to, first, wt, from, rows, stride, own, i);
        } else if (same) {
            for (; i + 16 <= n; i += 16, ahead.step())
                add_blocks<G, 2, Weights::One>(to, first, wt, from, rows, stride, nullptr, i);
            for (; i + 8 <= n; i += 8) add_blocks<G, 1, Weights::One>(to, first, wt, from, rows, stride, nullptr, i);
        } else {
            for (; i + 16 <= n; i += 16, ahead.step())
                add_blocks<G, 2, Weights::Mixed>(to, first, wt, from, rows, stride, nullptr, i);
            for (; i + 8 <= n; i += 8)
                add_blocks<G, 1, Weights::Mixed>(to, first, wt, from, rows, stride, nullptr, i);
        }
        if (i == n) return;
        // The own run, when there is one, after the G others.
        double* runs[G + 1];
        bool firsts[G + 1];
        std::copy_n(to, G, runs);
        std::copy_n(first, G, firsts);
        if constexpr (kOwn) {
            runs[G] = own->to;
            firsts[G] = own->first;
        }
        add_tail_block<G + kOwn>(runs, firsts, from, kOwn ? own->unit : nullptr, rows, stride, i, n,
                                 [&](double* const* t, const bool* f, const double* fr, const double* u, size_t r)
                                     MORVA_LOOP_INLINE {
                                         if constexpr (kOwn) {
                                             const OwnRun o{t[G], f[G], u, own->k0, own->k1, own->r0, own->r1};
                                             add_blocks<G, 1, Weights::One, WithOwn::Yes>(t, f, wt, fr, r, 8, &o,
                                                                                          0);
                                         } else if (same) {
                                             add_blocks<G, 1, Weights::One>(t, f, wt, fr, r, 8, nullptr, 0);
                                         } else {
                                             add_blocks<G, 1, Weights::Mixed>(t, f, wt, fr, r, 8, nullptr, 0);
                                         }
                                     });
    }
};

// Runs of N other demes at most that each take one edge from a source, for
// SideBySide: their blocks, whether the source is each one's first, and the
// edge's weight.
template <size_t N>
struct OneEdgeRuns {
    static constexpr size_t kMax = N;
    double* ind[N];
    double* sperm[N];
    bool first[N];
    double w[N];
    size_t size = 0;

    void push(double* to_ind, double* to_sperm, bool is_first, double weight) {
        ind[size] = to_ind;
        sperm[size] = to_sperm;
        first[size] = is_first;
        w[size++] = weight;
    }
};

// Destinations of other demes that a source's groups reach by one edge
// each, taken four at a time (add_to_groups), each edge of its own weight.
using EdgeChunk = OneEdgeRuns<4>;

// A source's whole row in one SideBySide pass (with_own): up to eight other
// demes by one edge each, its row of one weight, and its own run.
struct WholeRow : OneEdgeRuns<8> {
    double *own_ind = nullptr, *own_sperm = nullptr;
    bool own_first = false;
    size_t k0 = 0, k1 = 0;  // the own group's edges
};

template <class T>
struct SourcePass : PassInputs {
    using Lanes = typename T::Lanes;
    using Rules = LaneRules<T>;

    struct Scratch : RangeScratch {
        Ahead* ahead;  // the next run's lines, asked for through this one's adds
    };
    Scratch scratch_at(double* p) const { return {RangeScratchLayout(dims).at(p), nullptr}; }

    // The units of source d's classes [c0, c0 + n), and their moved units
    // (unit times its rate), into `sc`. Returns whether a moved unit is
    // below 0.
    MORVA_LOOP_INLINE bool moved_of(size_t d, size_t c0, size_t n, const Scratch& sc) const {
        const size_t A = dims.n_ages, Z = dims.n_ztypes, AZ = A * Z;
        const double* cnt = ind.data() + d * dims.counts_len + c0;
        const double* male = cnt + AZ;
        const double* spm = sperm.data() + d * dims.sperm_len + c0 * Z;
        const double* r = rate.data() + d * 2 * A;  // [sex][age]
        // A run holds whole ages.
        const size_t a0 = c0 / Z, a1 = (c0 + n) / Z;
        for (size_t a = a0; a < a1; ++a) {
            std::fill_n(sc.female_rate + (a - a0) * Z, Z, r[a]);
            std::fill_n(sc.male_rate + (a - a0) * Z, Z, r[A + a]);
        }
        // Each class's stored entries as lanes, summed from 0.0 in entry
        // order into its virgins.
        double* const units = sc.units;
        const MovedRows& mv = sc.moved;
        // The least moved unit of each lane, from 0.0.
        Lanes least{};
        size_t ci = 0;
        for (; ci + 8 <= n; ci += 8) {
            const Lanes rate_of = T::load(sc.female_rate + ci);
            Lanes stored{};
            auto entry = [&](size_t zm, const Lanes& v) MORVA_LOOP_INLINE {
                T::store(units + (1 + zm) * n + ci, v);
                stored += v;
                const Lanes m = v * rate_of;
                T::store(mv.by_unit + (1 + zm) * n + ci, m);
                least = T::select(m < least, m, least);
            };
            Rules::for_each_column(spm + ci * Z, Z, entry);
            const Lanes v = Rules::virgins_from_lanes(T::load(cnt + ci), stored);
            T::store(units + ci, v);
            const Lanes m = v * rate_of;
            T::store(mv.by_unit + ci, m);
            least = T::select(m < least, m, least);
        }
        const size_t whole = ci;
        bool negative = false;
        for (ci = whole; ci < n; ++ci) {
            double stored = 0.0;
            for (size_t zm = 0; zm < Z; ++zm) {
                const double v = spm[ci * Z + zm];
                units[(1 + zm) * n + ci] = v;
                stored += v;
                mv.by_unit[(1 + zm) * n + ci] = v * sc.female_rate[ci];
                negative |= mv.by_unit[(1 + zm) * n + ci] < 0.0;
            }
            units[ci] = virgins_from(cnt[ci], stored);
            mv.by_unit[ci] = units[ci] * sc.female_rate[ci];
            negative |= mv.by_unit[ci] < 0.0;
        }
        negative |= T::any_below_zero(least);
        // The stored entries' moved units again in the store's own layout:
        // the same products, which cost less to make twice than to transpose.
        for (size_t a = a0; a < a1; ++a) {
            const size_t i0 = (a - a0) * Z * Z;
            for (size_t i = i0; i < i0 + Z * Z; ++i) mv.stored[i] = spm[i] * r[a];
        }
        for (size_t ci = 0; ci < n; ++ci) mv.male[ci] = male[ci] * sc.male_rate[ci];
        return negative || Rules::any_below_zero(mv.male, n);
    }

    // Adds the units of one source's classes [c0, c0 + n) along incoming
    // edges [k0, k1) of `edge`, then, at the source itself (`own`), what each
    // unit keeps; onto destination runs taken as 0.0 when `first`.
    MORVA_LOOP_INLINE void add(const Scratch& sc, size_t d, bool own, bool first, size_t k0, size_t k1, size_t c0,
                               size_t n, double* to_ind, double* to_sperm) const {
        const size_t Z = dims.n_ztypes, AZ = dims.n_ages * Z;
        const double* w = graph.weights.data();
        const size_t* edge = incoming.edge.data();
        const MovedRows& mv = sc.moved;
        Ahead& ahead = *sc.ahead;
        if (!own) {
            using Along = AlongEdges<T>;
            Along::add_run(to_ind + c0, first, mv.by_unit, Z + 1, n, w, edge, k0, k1, n, ahead);
            Along::add_run(to_sperm + c0 * Z, first, mv.stored, 1, 0, w, edge, k0, k1, n * Z, ahead);
            Along::add_run(to_ind + AZ + c0, first, mv.male, 1, 0, w, edge, k0, k1, n, ahead);
            return;
        }
        // What each unit keeps after its whole row, made as it is added.
        using At = AtSource<T>;
        const auto r0 = static_cast<size_t>(graph.indptr[d]), r1 = static_cast<size_t>(graph.indptr[d + 1]);
        const double* male = ind.data() + d * dims.counts_len + AZ + c0;
        const double* spm = sperm.data() + d * dims.sperm_len + c0 * Z;
        At::add_run(to_ind + c0, first, mv.by_unit, sc.units, Z + 1, n, w, edge, k0, k1, r0, r1, n, ahead);
        At::add_run(to_sperm + c0 * Z, first, mv.stored, spm, 1, 0, w, edge, k0, k1, r0, r1, n * Z, ahead);
        At::add_run(to_ind + AZ + c0, first, mv.male, male, 1, 0, w, edge, k0, k1, r0, r1, n, ahead);
    }

    // The runs of classes [c0, c0 + n) of `to`'s destinations, added to side
    // by side; with the source's own run when `to` is its WholeRow.
    template <size_t G, WithOwn Own, class Runs>
    MORVA_LOOP_INLINE void add_side_by_side_as(const Scratch& sc, size_t d, const Runs& to, size_t c0,
                                               size_t n) const {
        const size_t Z = dims.n_ztypes, AZ = dims.n_ages * Z;
        double* ind_at[G];
        double* sperm_at[G];
        double* male_at[G];
        for (size_t g = 0; g < G; ++g) {
            ind_at[g] = to.ind[g] + c0;
            sperm_at[g] = to.sperm[g] + c0 * Z;
            male_at[g] = to.ind[g] + AZ + c0;
        }
        const MovedRows& mv = sc.moved;
        Ahead& ahead = *sc.ahead;
        // The own run of each of the moved rows; read only with the own run,
        // set so no build warns.
        struct {
            OwnRun by_unit, stored, male;
        } own{};
        if constexpr (Own == WithOwn::Yes) {
            const auto r0 = static_cast<size_t>(graph.indptr[d]), r1 = static_cast<size_t>(graph.indptr[d + 1]);
            own.by_unit = {to.own_ind + c0, to.own_first, sc.units, to.k0, to.k1, r0, r1};
            own.stored = {to.own_sperm + c0 * Z, to.own_first, sperm.data() + d * dims.sperm_len + c0 * Z, to.k0,
                          to.k1, r0, r1};
            own.male = {to.own_ind + AZ + c0, to.own_first, ind.data() + d * dims.counts_len + AZ + c0, to.k0,
                        to.k1, r0, r1};
        }
        using Sides = SideBySide<T>;
        Sides::template add_run<G, Own>(ind_at, to.first, to.w, mv.by_unit, Z + 1, n, n, &own.by_unit, ahead);
        Sides::template add_run<G, Own>(sperm_at, to.first, to.w, mv.stored, 1, 0, n * Z, &own.stored, ahead);
        Sides::template add_run<G, Own>(male_at, to.first, to.w, mv.male, 1, 0, n, &own.male, ahead);
    }
    // Adds to `to`'s runs: a WholeRow's with the source's own run, an
    // EdgeChunk's without; the loops made for each size.
    template <class Runs>
    MORVA_LOOP_INLINE void add_side_by_side(const Scratch& sc, size_t d, const Runs& to, size_t c0,
                                            size_t n) const {
        constexpr WithOwn kOwn = std::is_same_v<Runs, WholeRow> ? WithOwn::Yes : WithOwn::No;
        [&]<size_t... G>(std::index_sequence<G...>) MORVA_LOOP_INLINE {
            (void)((to.size == G + 1 && (add_side_by_side_as<G + 1, kOwn>(sc, d, to, c0, n), true)) || ...);
        }(std::make_index_sequence<Runs::kMax>{});
    }

    // Source d's groups [o0, o1) as its WholeRow, when they are that: its own
    // group and up to eight of one edge, its row of one weight. The same for
    // every run of the source's classes.
    MORVA_LOOP_INLINE bool with_own(size_t d, const IncomingEdges::Out* o0, const IncomingEdges::Out* o1,
                                    WholeRow& row) const {
        row.size = 0;
        bool own = false;
        const double* w = graph.weights.data();
        const auto r0 = static_cast<size_t>(graph.indptr[d]), r1 = static_cast<size_t>(graph.indptr[d + 1]);
        if (r1 == r0 || static_cast<size_t>(o1 - o0) > WholeRow::kMax + 1 ||
            !one_weight(w, r1 - r0, [r0](size_t e) { return r0 + e; }))
            return false;
        for (const auto* o = o0; o != o1; ++o) {
            const size_t t = o->dest;
            double* to_ind = out.ind.data() + t * dims.counts_len;
            double* to_sperm = out.sperm.data() + t * dims.sperm_len;
            if (t == d) {
                own = true;
                row.own_ind = to_ind;
                row.own_sperm = to_sperm;
                row.own_first = o->first;
                row.k0 = o->k0;
                row.k1 = o->k1;
                continue;
            }
            if (o->k1 != o->k0 + 1 || row.size == WholeRow::kMax) return false;
            row.push(to_ind, to_sperm, o->first, w[r0]);
        }
        return own && row.size > 0;
    }

    // Adds source d's units of classes [c0, c0 + n) to each of its groups
    // [o0, o1): all at once when with_own found them its `whole_row`, else
    // those of one edge from another deme four at a time.
    MORVA_LOOP_INLINE void add_to_groups(const Scratch& sc, size_t d, const IncomingEdges::Out* o0,
                                         const IncomingEdges::Out* o1, const WholeRow* whole_row, size_t c0,
                                         size_t n) const {
        if (whole_row) return add_side_by_side(sc, d, *whole_row, c0, n);
        EdgeChunk chunk;
        const double* w = graph.weights.data();
        const size_t* edge = incoming.edge.data();
        for (const auto* o = o0; o != o1; ++o) {
            const size_t t = o->dest;
            double* to_ind = out.ind.data() + t * dims.counts_len;
            double* to_sperm = out.sperm.data() + t * dims.sperm_len;
            if (t == d || o->k1 != o->k0 + 1) {
                add(sc, d, t == d, o->first, o->k0, o->k1, c0, n, to_ind, to_sperm);
                continue;
            }
            chunk.push(to_ind, to_sperm, o->first, w[edge[o->k0]]);
            if (chunk.size == EdgeChunk::kMax) {
                add_side_by_side(sc, d, chunk, c0, n);
                chunk.size = 0;
            }
        }
        add_side_by_side(sc, d, chunk, c0, n);
    }

    // Plans to ask for source d's run of classes, and for the destination
    // runs it is the first to write, while the source before it is at work:
    // the state is read once and in order, but its blocks are wider than
    // what the processor fetches ahead on its own.
    MORVA_LOOP_INLINE void plan_run(Ahead& ahead, size_t d, size_t c0, size_t n, size_t t0, size_t t1) const {
        const size_t Z = dims.n_ztypes, AZ = dims.n_ages * Z;
        ahead.add(ind.data() + d * dims.counts_len + c0, n);
        ahead.add(ind.data() + d * dims.counts_len + AZ + c0, n);
        ahead.add(sperm.data() + d * dims.sperm_len + c0 * Z, n * Z);
        // Only this range's: another thread writes the rest.
        for (size_t i = incoming.out_ptr[d]; i < incoming.out_ptr[d + 1]; ++i) {
            const IncomingEdges::Out& o = incoming.out_groups[i];
            const size_t t = o.dest;
            if (!o.first || t < t0 || t >= t1) continue;
            ahead.add(out.ind.data() + t * dims.counts_len + c0, n);
            ahead.add(out.ind.data() + t * dims.counts_len + AZ + c0, n);
            ahead.add(out.sperm.data() + t * dims.sperm_len + c0 * Z, n * Z);
        }
    }

    // Writes destinations [t0, t1) whole, with `scratch` of
    // range_scratch_len doubles. Judges the rates and row of each source in
    // [t0, t1) on the way (rates_and_row_sound): `sound` is whether all are.
    MORVA_LOOP_INLINE void run_range(size_t t0, size_t t1, double* scratch, unsigned char& sound) const {
        Scratch sc = scratch_at(scratch);
        const auto& groups = incoming.groups;
        // The sources of the range, all between its first destination's first
        // source and its last sources.
        size_t s0 = groups[incoming.group_ptr[t0]].source, s1 = s0;
        for (size_t t = t0; t < t1; ++t) {
            s0 = std::min(s0, groups[incoming.group_ptr[t]].source);
            s1 = std::max(s1, groups[incoming.group_ptr[t + 1] - 1].source);
        }
        const double* w = graph.weights.data();
        const size_t* edge = incoming.edge.data();
        const size_t AZ = dims.n_ages * dims.n_ztypes, run = run_classes(dims);
        const auto* out_groups = incoming.out_groups.data();
        // A few sources at a time go run by run: a run of classes of each,
        // then the next run. Neighbouring sources share destinations, whose
        // runs so take the adds of all of them while in the first-level
        // cache; source by source, a wide deme's whole blocks pass through
        // between them. More sources would touch more pages per run than the
        // first-level address cache holds. Each destination still takes its
        // sources in ascending order, run by run. A deme of one run goes
        // whole, source by source.
        constexpr size_t kBand = 4;
        const size_t band_size = AZ > run ? kBand : 1;
        struct Band {
            size_t d;
            const IncomingEdges::Out *o0, *o1;  // its groups into the range
            bool negative;                      // a moved unit below 0
            bool at_once;                       // all its groups in `row` (with_own)
            WholeRow row;
        } band[kBand];
        // Every deme of the range is a source of its own group in it.
        bool all_sound = true;
        for (size_t d = s0; d <= s1;) {
            size_t k = 0;
            for (; d <= s1 && k < band_size; ++d) {
                // Source d's groups into the range, in ascending destination order.
                const auto* o0 = std::lower_bound(out_groups + incoming.out_ptr[d],
                                                  out_groups + incoming.out_ptr[d + 1], t0,
                                                  [](const IncomingEdges::Out& o, size_t t) { return o.dest < t; });
                const auto* o1 = o0;
                while (o1 != out_groups + incoming.out_ptr[d + 1] && o1->dest < t1) ++o1;
                if (o0 == o1) continue;
                if (d >= t0 && d < t1) all_sound &= rates_and_row_sound(incoming, rate, d, dims.n_ages);
                Band& b = band[k++];
                b.d = d;
                b.o0 = o0;
                b.o1 = o1;
                b.negative = false;
                b.at_once = with_own(d, o0, o1, b.row);
            }
            for (size_t c0 = 0; c0 < AZ; c0 += run) {
                const size_t n = std::min(run, AZ - c0);
                for (size_t i = 0; i < k; ++i) {
                    // The next source's run, or the next run's first source.
                    Ahead ahead;
                    if (i + 1 < k)
                        plan_run(ahead, band[i + 1].d, c0, n, t0, t1);
                    else if (c0 + run < AZ)
                        plan_run(ahead, band[0].d, c0 + run, std::min(run, AZ - c0 - run), t0, t1);
                    else if (d <= s1)
                        plan_run(ahead, d, 0, std::min(run, AZ), t0, t1);
                    sc.ahead = &ahead;
                    band[i].negative |= moved_of(band[i].d, c0, n, sc);
                    add_to_groups(sc, band[i].d, band[i].o0, band[i].o1, band[i].at_once ? &band[i].row : nullptr,
                                  c0, n);
                    ahead.rest();
                }
            }
            for (const Band& b : std::span(band, k))
                for (const auto* o = b.o0; o != b.o1; ++o) {
                    const size_t t = o->dest;
                    if (o->first) flags[t] = 0;
                    if (b.negative && t != b.d)
                        for (size_t e = o->k0; e < o->k1; ++e) flags[t] |= w[edge[e]] > 0.0 ? 1 : 0;
                    // Complete once its last source is in: mended and checked.
                    if (!o->last) continue;
                    double* to_ind = out.ind.data() + t * dims.counts_len;
                    double* to_sperm = out.sperm.data() + t * dims.sperm_len;
                    if (flags[t] == 0) MendLanes<T>::mend_rounding(dims, t, ind, sperm, to_ind, to_sperm);
                    flags[t] = (any_not_finite(to_ind, dims.counts_len) | any_not_finite(to_sperm, dims.sperm_len))
                                   ? kNotFinite
                                   : 0;
                }
        }
        sound = all_sound;
    }
};

template <class T>
MORVA_LOOP_INLINE inline void run_range_as(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                           unsigned char& sound) {
    const SourcePass<T> pass{in};
    pass.run_range(t0, t1, scratch, sound);
}

// The loops over destinations [t0, t1) at each width; each is built for the
// processors with that width.
void run_range_512(const PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound);
void run_range_256(const PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound);
void run_range_128(const PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound);

#pragma GCC diagnostic pop

}  // namespace morva::spatial::move_impl
