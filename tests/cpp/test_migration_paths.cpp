// Every way the deterministic move adds a source's units to a destination,
// forced whatever the sizes would choose, against the serial scatter on the
// same random small graphs.
//
// Every width's loops are built here for the baseline, so that every
// processor runs all three; they stand alone rather than inlined, as
// building the three widths inlined took many minutes.
#define MORVA_LOOPS_STANDALONE
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernels/migration.hpp"
#include "kernels/migration_lanes.hpp"
#include "kernels/rng.hpp"
#include "kernel_model.hpp"

// The compiler's note on passing lanes, which it gives with no place in the
// source (migration_lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

using namespace morva;
namespace sp = morva::spatial;
using sp::detail::DeterministicPath;
using sp::detail::LaneWidth;

namespace {

using kernel_test::same_bytes;
using Rows = std::vector<std::vector<std::pair<int64_t, double>>>;

// Draws for the landscapes: uniform in [lo, hi), and in [0, n).
struct Draws {
    std::mt19937_64& gen;
    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); }
    size_t pick(size_t n) { return static_cast<size_t>(gen() % n); }
};

// Sizes and a graph: row d holds deme d's (destination, weight) pairs.
struct Shape {
    size_t A, Z;
    Rows rows;
};

// Random sizes and graph: self-loops, repeated edges, zero weights, rows of
// one weight and empty rows.
Shape random_shape(std::mt19937_64& gen) {
    Draws r{gen};
    const size_t D = 1 + r.pick(9);
    Shape s;
    s.A = 1 + r.pick(3);
    // Now and then genotypes enough that a deme moves an age at a time,
    // or that a class's stored sperm is taken eight and four at a time,
    // with a few lanes left after the blocks of eight.
    s.Z = r.pick(8) == 0 ? 17 : r.pick(7) == 0 ? 12 : r.pick(9) == 0 ? 15 : 1 + r.pick(4);
    s.rows.resize(D);
    for (size_t d = 0; d < D; ++d) {
        auto& row = s.rows[d];
        // Up to nine edges: more destinations than are added to at once.
        const size_t k = r.pick(4) == 0 ? 0 : 1 + r.pick(r.pick(3) == 0 ? 9 : 5);
        const bool one_weight = r.pick(3) == 0;
        // Now and then a row of one weight to the next demes, each once,
        // as a ring's or a torus's.
        const bool neighbours = one_weight && r.pick(2) == 0;
        double sum = 0.0;
        for (size_t i = 0; i < k; ++i) {
            auto to = static_cast<int64_t>(neighbours ? (d + 1 + i) % D : r.pick(D));
            if (i == 0 && r.pick(3) == 0) to = static_cast<int64_t>(d);          // a self-loop
            if (!neighbours && i > 0 && r.pick(3) == 0) to = row.back().first;  // a repeated edge
            const double w = one_weight ? 1.0 : r.pick(5) == 0 ? 0.0 : r.uni(0.0, 1.0);
            row.push_back({to, w});
            sum += w;
        }
        // Rows that send everyone, or part of everyone.
        const double scale = sum > 0.0 ? (r.pick(2) ? 1.0 : 0.6) / sum : 0.0;
        for (auto& edge : row) edge.second *= scale;
    }
    return s;
}

// A landscape of a shape, with counts with exact zeros of both signs, units
// below zero by rounding and beyond it, and stored sperm a hair above a
// count.
struct Landscape {
    size_t D, A, Z;
    std::vector<double> ind, sperm, rate, weights;
    std::vector<int64_t> indptr, dest;

    explicit Landscape(std::mt19937_64& gen) : Landscape(gen, random_shape(gen)) {}

    Landscape(std::mt19937_64& gen, const Shape& s) : D(s.rows.size()), A(s.A), Z(s.Z) {
        indptr = {0};
        for (const auto& row : s.rows) {
            for (auto [to, w] : row) {
                dest.push_back(to);
                weights.push_back(w);
            }
            indptr.push_back(static_cast<int64_t>(dest.size()));
        }
        Draws r{gen};
        ind.resize(D * 2 * A * Z);
        sperm.resize(D * A * Z * Z);
        for (double& x : sperm) x = r.pick(3) == 0 ? 0.0 : std::floor(r.uni(0.0, 6.0)) * (r.pick(2) ? 1.0 : 0.37);
        for (size_t d = 0; d < D; ++d)
            for (size_t sex = 0; sex < 2; ++sex)
                for (size_t a = 0; a < A; ++a)
                    for (size_t z = 0; z < Z; ++z) {
                        double& n = ind[((d * 2 + sex) * A + a) * Z + z];
                        n = std::floor(r.uni(0.0, 40.0));
                        if (sex == 0)
                            for (size_t zm = 0; zm < Z; ++zm) n += sperm[((d * A + a) * Z + z) * Z + zm];
                        switch (r.pick(10)) {
                            case 0: n = -0.0; break;
                            case 1: n = -r.uni(0.0, 1e-12); break;  // below zero by rounding
                            case 2: n = -r.uni(0.0, 3.0); break;    // a negative unit
                            case 3: n = n - 1e-13; break;           // a hair below its stored sperm
                            default: break;
                        }
                    }
        for (double& x : sperm)
            if (r.pick(20) == 0) x = r.pick(2) ? -0.0 : -r.uni(0.0, 1e-12);
        rate.resize(D * 2 * A);
        const double rates[] = {0.0, 1.0, 0.25, 0.7};
        for (double& x : rate) x = rates[r.pick(4)];
    }

    sp::CsrGraph csr() const { return {indptr, dest, weights}; }
    Result<sp::Migrated> move(DeterministicPath path, sp::MigrationThreads threads,
                              LaneWidth width = LaneWidth::Widest) const {
        return sp::detail::migrate_csr_deterministic_by(ind, sperm, csr(), rate, D, A, Z, threads, path, width);
    }
    Result<sp::Migrated> move_with(sp::move_impl::RangeMove loops, DeterministicPath path,
                                   sp::MigrationThreads threads) const {
        return sp::move_impl::migrate_deterministic_with(loops, ind, sperm, csr(), rate, D, A, Z, threads, path);
    }
};

// A ring of D demes, each sending to both neighbours; a torus of w x h,
// each sending to its four. Rows of one weight, one edge to each other
// deme: the whole row goes in one pass.
Rows ring(size_t D) {
    Rows rows(D);
    for (size_t d = 0; d < D; ++d)
        rows[d] = {{static_cast<int64_t>((d + D - 1) % D), 0.5}, {static_cast<int64_t>((d + 1) % D), 0.5}};
    return rows;
}
Rows torus(size_t w, size_t h) {
    Rows rows(w * h);
    auto at = [&](size_t x, size_t y) { return static_cast<int64_t>(y % h * w + x % w); };
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            rows[y * w + x] = {{at(x + w - 1, y), 0.25}, {at(x + 1, y), 0.25}, {at(x, y + h - 1), 0.25},
                               {at(x, y + 1), 0.25}};
    return rows;
}

// What reaches destinations from other sources: over one edge, over
// several; and the own units of a deme with and without a self-loop.
struct Ways {
    bool one_edge = false, several_edges = false, own_alone = false, own_with_loop = false;
    // A row of one weight to several other demes; a row to more other demes
    // than are added to at once.
    bool row_of_one_weight = false, five_others = false;
    // A row of one weight whose other demes take one edge each: the source's
    // own run and theirs are added in one pass; with a self-loop; with five
    // others or more.
    bool at_once = false, at_once_with_loop = false, at_once_five = false;
    void see(const Landscape& l) {
        for (size_t d = 0; d < l.D; ++d) {
            const auto e0 = l.indptr[d], e1 = l.indptr[d + 1];
            std::vector<int64_t> others;
            for (auto e = e0; e < e1; ++e)
                if (l.dest[e] != static_cast<int64_t>(d)) others.push_back(l.dest[e]);
            std::sort(others.begin(), others.end());
            others.erase(std::unique(others.begin(), others.end()), others.end());
            five_others |= others.size() >= 5;
            row_of_one_weight |= others.size() >= 2 &&
                                 std::all_of(l.weights.begin() + e0, l.weights.begin() + e1,
                                             [&](double x) { return x == l.weights[e0] && x > 0.0; });
            std::vector<size_t> to(l.D, 0);
            for (auto e = l.indptr[d]; e < l.indptr[d + 1]; ++e) ++to[static_cast<size_t>(l.dest[e])];
            const bool one = e1 > e0 && std::all_of(l.weights.begin() + e0, l.weights.begin() + e1,
                                                    [&](double x) { return x == l.weights[e0]; });
            const bool single = std::all_of(others.begin(), others.end(),
                                            [&](int64_t t) { return to[static_cast<size_t>(t)] == 1; });
            if (one && single && !others.empty()) {
                at_once = true;
                at_once_with_loop |= to[d] > 0;
                at_once_five |= others.size() >= 5;
            }
            for (size_t t = 0; t < l.D; ++t) {
                if (t == d) (to[t] ? own_with_loop : own_alone) = true;
                else if (to[t] == 1) one_edge = true;
                else if (to[t] > 1) several_edges = true;
            }
        }
    }
};

// Each width's loops built here for the baseline, and the width's own
// entry, which dispatch takes where the processor has the width.
template <class X>
void loops_here(const sp::move_impl::PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound) {
    sp::move_impl::run_range_as<X>(in, t0, t1, scratch, sound);
}
template <class X>
constexpr LaneWidth kEntry = LaneWidth::Bits128;
template <>
constexpr LaneWidth kEntry<sp::move_impl::X256> = LaneWidth::Bits256;
template <>
constexpr LaneWidth kEntry<sp::move_impl::X512> = LaneWidth::Bits512;

template <class X>
class MigrationLanes : public ::testing::Test {};
struct WidthName {
    template <class X>
    static std::string GetName(int) {
        return kEntry<X> == LaneWidth::Bits512 ? "X512" : kEntry<X> == LaneWidth::Bits256 ? "X256" : "X128";
    }
};
using Widths = ::testing::Types<sp::move_impl::X128, sp::move_impl::X256, sp::move_impl::X512>;
TYPED_TEST_SUITE(MigrationLanes, Widths, WidthName);

TYPED_TEST(MigrationLanes, EveryPathAddsTheScattersBits) {
    using X = TypeParam;
    const bool entry_runs = sp::detail::lanes_supported(kEntry<X>);
    auto same_as_scatter = [&](const Landscape& l, const std::string& name) {
        auto ref = l.move(DeterministicPath::Scatter, sp::MigrationThreads::Caller);
        ASSERT_TRUE(ref.ok()) << ref.error().message;
        for (auto path : {DeterministicPath::BySize, DeterministicPath::BySource, DeterministicPath::ByDestination,
                          DeterministicPath::InRanges})
            for (auto threads : {sp::MigrationThreads::Caller, sp::MigrationThreads::Pool})
                for (bool entry : {false, true}) {
                    if (entry && !entry_runs) continue;
                    auto got = entry ? l.move(path, threads, kEntry<X>) : l.move_with(loops_here<X>, path, threads);
                    ASSERT_TRUE(got.ok()) << got.error().message;
                    EXPECT_TRUE(same_bytes(got->ind, ref->ind) && same_bytes(got->sperm, ref->sperm))
                        << name << " path " << static_cast<int>(path) << " threads " << static_cast<int>(threads)
                        << (entry ? " through the entry" : " built here");
                }
    };
    std::mt19937_64 gen(2024);
    // Rings and tori whose runs of classes fill the blocks of eight exactly
    // (Z = 4) or leave lanes over (Z = 9), and whose stored sperm takes two
    // blocks of eight columns (Z = 16); each deme of several runs.
    for (size_t Z : {4, 9, 16}) {
        const size_t A = Z == 4 ? 20 : Z == 9 ? 4 : 3;
        same_as_scatter(Landscape(gen, {A, Z, ring(5)}), "ring, Z = " + std::to_string(Z));
        same_as_scatter(Landscape(gen, {A, Z, torus(4, 3)}), "torus, Z = " + std::to_string(Z));
    }
    Ways ways;
    for (int round = 0; round < 300; ++round) {
        const Landscape l(gen);
        ways.see(l);
        same_as_scatter(l, "round " + std::to_string(round));
    }
    // The random graphs took every way a unit reaches a destination.
    EXPECT_TRUE(ways.one_edge && ways.several_edges && ways.own_alone && ways.own_with_loop);
    EXPECT_TRUE(ways.row_of_one_weight && ways.five_others);
    EXPECT_TRUE(ways.at_once && ways.at_once_with_loop && ways.at_once_five);
}

// What a unit keeps takes its row's share summed from 0.0, term by term; the
// lanes take the first terms as one product. Over rows of 0 to 9 edges, on
// shares of every sign, size and zero, both give the same bits (seen through
// -0.0 - total, which keeps the total's sign of zero).
TEST(MigrationPaths, ARowsShareTakenAtOnceSumsAsTermByTerm) {
    using L = sp::move_impl::AtSource<sp::move_impl::X128>;
    using Lanes = L::Lanes;
    const double inf = std::numeric_limits<double>::infinity(), big = std::numeric_limits<double>::max();
    std::vector<double> shares = {0.0, -0.0, 1.0, -1.0, 0.1, 1.0 / 3.0, 5e-324, -5e-324, 2.2e-308, big, -big,
                                  big / 3, big / 4, big / 5, big / 8, inf, -inf};
    std::mt19937_64 gen(5);
    while (shares.size() < 4096) {
        double x;
        const uint64_t bits = gen();
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isnan(x)) shares.push_back(x);
    }
    const std::vector<double> unit(8, -0.0);
    for (size_t row = 0; row <= 9; ++row)
        for (size_t i = 0; i < shares.size(); i += 8) {
            double in[8], got[8];
            for (size_t l = 0; l < 8; ++l) in[l] = shares[(i + l) % shares.size()];
            Lanes acc = sp::move_impl::X128::load(unit.data()), share = sp::move_impl::X128::load(in);
            L::add_kept<1>(&acc, &share, unit.data(), 0, row);
            sp::move_impl::X128::store(got, acc);
            for (size_t l = 0; l < 8; ++l) {
                double total = 0.0;
                for (size_t e = 0; e < row; ++e) total += in[l];
                const double want = -0.0 + (-0.0 - total);
                ASSERT_EQ(std::memcmp(&got[l], &want, sizeof want), 0)
                    << "row of " << row << " edges, share " << in[l] << ": " << got[l] << " against " << want;
            }
        }
}

}  // namespace
