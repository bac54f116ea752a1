#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc_failure.hpp"
#include "kernels/migration.hpp"
#include "kernels/rng.hpp"
#include "kernels/samplers.hpp"
#include "kernels/state.hpp"

using namespace morva;
namespace sp = morva::spatial;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A stacked state of D demes, A ages and Z genotypes with its graph, written
// cell by cell through named coordinates.
struct Stack {
    size_t D, A, Z;
    std::vector<double> ind, sperm, rate;
    std::vector<int64_t> indptr, dest;
    std::vector<double> weights;

    Stack(size_t d, size_t a, size_t z)
        : D(d), A(a), Z(z), ind(d * 2 * a * z), sperm(d * a * z * z), rate(d * 2 * a) {}

    double& cell(size_t d, size_t sex, size_t a, size_t z) { return ind[((d * 2 + sex) * A + a) * Z + z]; }
    double& stored(size_t d, size_t a, size_t z, size_t zm) { return sperm[((d * A + a) * Z + z) * Z + zm]; }
    double& r(size_t d, size_t sex, size_t a) { return rate[(d * 2 + sex) * A + a]; }
    static double at(const sp::Migrated& m, const Stack& s, size_t d, size_t sex, size_t a, size_t z) {
        return m.ind[((d * 2 + sex) * s.A + a) * s.Z + z];
    }
    static double at_stored(const sp::Migrated& m, const Stack& s, size_t d, size_t a, size_t z, size_t zm) {
        return m.sperm[((d * s.A + a) * s.Z + z) * s.Z + zm];
    }

    // Row d of the graph: (destination, weight) pairs.
    void graph(const std::vector<std::vector<std::pair<int64_t, double>>>& rows) {
        indptr = {0};
        dest.clear();
        weights.clear();
        for (const auto& row : rows) {
            for (auto [to, w] : row) {
                dest.push_back(to);
                weights.push_back(w);
            }
            indptr.push_back(static_cast<int64_t>(dest.size()));
        }
    }
    sp::CsrGraph csr() const { return {indptr, dest, weights}; }

    Result<sp::Migrated> deterministic() const {
        return sp::migrate_csr_deterministic(ind, sperm, csr(), rate, D, A, Z);
    }
    Result<sp::Migrated> stochastic(std::vector<SessionRng>& streams, bool continuous) const {
        return sp::migrate_csr_stochastic_rngs(ind, sperm, csr(), rate, D, A, Z, streams, continuous);
    }
};

double total(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// The deterministic move on the pool and on the calling thread, which give
// the same bytes; `one` takes the calling thread's result.
void pool_and_caller_agree(const Stack& s, std::optional<sp::Migrated>& one) {
    using sp::MigrationThreads;
    auto pool = sp::migrate_csr_deterministic(s.ind, s.sperm, s.csr(), s.rate, s.D, s.A, s.Z, MigrationThreads::Pool);
    auto caller =
        sp::migrate_csr_deterministic(s.ind, s.sperm, s.csr(), s.rate, s.D, s.A, s.Z, MigrationThreads::Caller);
    ASSERT_TRUE(pool.ok() && caller.ok());
    EXPECT_EQ(0, std::memcmp(pool->ind.data(), caller->ind.data(), s.ind.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(pool->sperm.data(), caller->sperm.data(), s.sperm.size() * sizeof(double)));
    one = std::move(*caller);
}

// Rows of D demes (D even) where each even deme sends along (odd offset,
// weight) hops and odd demes send nothing: even demes receive nothing.
std::vector<std::vector<std::pair<int64_t, double>>> even_demes_send(
    size_t D, std::initializer_list<std::pair<int64_t, double>> hops) {
    std::vector<std::vector<std::pair<int64_t, double>>> rows(D);
    const auto n = static_cast<int64_t>(D);
    for (size_t d = 0; d < D; d += 2)
        for (auto [offset, w] : hops) rows[d].push_back({(static_cast<int64_t>(d) + offset) % n, w});
    return rows;
}

}  // namespace

TEST(CsrMigration, MalesSplitAlongWeightedEdges) {
    Stack s(3, 1, 1);
    s.graph({{{1, 0.25}, {2, 0.75}}, {}, {}});
    s.cell(0, 1, 0, 0) = 8.0;
    s.r(0, 1, 0) = 1.0;
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Stack::at(*m, s, 0, 1, 0, 0), 0.0);
    EXPECT_EQ(Stack::at(*m, s, 1, 1, 0, 0), 2.0);
    EXPECT_EQ(Stack::at(*m, s, 2, 1, 0, 0), 6.0);

    // Rate 1 moves all 8 without a binomial draw: one multinomial split.
    std::vector<SessionRng> streams = deme_streams(5, 3);
    auto st = s.stochastic(streams, false);
    ASSERT_TRUE(st.ok());
    SessionRng expect = new_rng(5);
    std::vector<double> split(2);
    const double probs[] = {0.25, 0.75};
    multinomial(expect, 8, probs, split);
    EXPECT_EQ(streams[0], expect);
    EXPECT_EQ(Stack::at(*st, s, 1, 1, 0, 0), split[0]);
    EXPECT_EQ(Stack::at(*st, s, 2, 1, 0, 0), split[1]);
    EXPECT_EQ(Stack::at(*st, s, 0, 1, 0, 0), 0.0);
}

TEST(CsrMigration, MatedFemalesTakeTheirSpermAlong) {
    Stack s(2, 1, 2);
    s.graph({{{1, 1.0}}, {}});
    s.cell(0, 0, 0, 1) = 10.0;
    s.stored(0, 0, 1, 0) = 3.0;
    s.stored(0, 0, 1, 1) = 2.0;
    s.r(0, 0, 0) = 1.0;
    std::vector<SessionRng> streams = deme_streams(1, 2);
    for (auto m : {s.deterministic(), s.stochastic(streams, false)}) {
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(Stack::at(*m, s, 1, 0, 0, 1), 10.0);
        EXPECT_EQ(Stack::at_stored(*m, s, 1, 0, 1, 0), 3.0);
        EXPECT_EQ(Stack::at_stored(*m, s, 1, 0, 1, 1), 2.0);
        EXPECT_EQ(Stack::at(*m, s, 0, 0, 0, 1), 0.0);
        EXPECT_EQ(Stack::at_stored(*m, s, 0, 0, 1, 0), 0.0);
        EXPECT_EQ(Stack::at_stored(*m, s, 0, 0, 1, 1), 0.0);
    }
}

TEST(CsrMigration, ZeroRatesKeepEveryoneAndDrawNothing) {
    Stack s(2, 2, 2);
    s.graph({{{1, 1.0}}, {{0, 1.0}}});
    for (size_t i = 0; i < s.ind.size(); ++i) s.ind[i] = 1.0 + static_cast<double>(i);
    s.stored(1, 1, 0, 0) = 0.1;
    s.stored(1, 1, 0, 1) = 0.2;
    s.cell(1, 0, 1, 0) = 0.3 - 5e-10;  // virgins barely negative: taken as 0
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok());
    for (size_t i = 0; i < s.ind.size(); ++i) {
        if (&s.ind[i] != &s.cell(1, 0, 1, 0)) {
            EXPECT_EQ(m->ind[i], s.ind[i]) << i;
        }
    }
    EXPECT_EQ(Stack::at(*m, s, 1, 0, 1, 0), 0.1 + 0.2);  // rebuilt as its sperm entries
    EXPECT_EQ(m->sperm, s.sperm);

    std::vector<SessionRng> streams = deme_streams(3, 2);
    const std::vector<SessionRng> before = streams;
    for (bool continuous : {false, true}) {
        ASSERT_TRUE(s.stochastic(streams, continuous).ok());
        EXPECT_EQ(streams, before);
    }
}

TEST(CsrMigration, SelfEdgesAndPartialWeightsConserveTotals) {
    Stack s(3, 2, 2);
    s.graph({{{0, 0.5}, {1, 0.3}}, {{1, 1.0}}, {{0, 0.2}, {2, 0.2}, {1, 0.6}}});
    for (size_t i = 0; i < s.ind.size(); ++i) s.ind[i] = 4.0 + static_cast<double>(i % 5);
    for (size_t i = 0; i < s.sperm.size(); ++i) s.sperm[i] = static_cast<double>(i % 2);
    for (size_t i = 0; i < s.rate.size(); ++i) s.rate[i] = 0.1 * static_cast<double>(i % 4 + 1);
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok());
    EXPECT_NEAR(total(m->ind), total(s.ind), 1e-9);
    EXPECT_NEAR(total(m->sperm), total(s.sperm), 1e-9);
    // Deme 1 only sends to itself: whatever leaves it comes back.
    // Deme 0 keeps 1 - 0.3·r of each unit (its self-edge keeps half the movers).
    const double r = s.r(0, 1, 1);
    EXPECT_NEAR(Stack::at(*m, s, 0, 1, 1, 0) - s.cell(0, 1, 1, 0) * (1 - 0.3 * r),
                s.cell(2, 1, 1, 0) * 0.2 * s.r(2, 1, 1), 1e-12);

    for (bool continuous : {false, true}) {
        std::vector<SessionRng> streams = deme_streams(17, 3);
        auto a = s.stochastic(streams, continuous);
        ASSERT_TRUE(a.ok());
        EXPECT_NEAR(total(a->ind), total(s.ind), 1e-9);
        EXPECT_NEAR(total(a->sperm), total(s.sperm), 1e-9);
        std::vector<SessionRng> again = deme_streams(17, 3);
        auto b = s.stochastic(again, continuous);
        EXPECT_EQ(a->ind, b->ind);
        EXPECT_EQ(a->sperm, b->sperm);
        EXPECT_EQ(streams, again);
        if (!continuous) {
            for (double v : a->ind) EXPECT_EQ(v, std::round(v));
        }
    }
}

// A deme without edges, or with weights that sum to 0, keeps everyone, yet
// still makes its outbound draws.
TEST(CsrMigration, NowhereToGoStillDrawsTheMovers) {
    Stack s(2, 1, 1);
    s.graph({{}, {{0, 0.0}, {0, 0.0}}});
    s.cell(0, 1, 0, 0) = 50.0;
    s.cell(1, 1, 0, 0) = 50.0;
    s.r(0, 1, 0) = 0.5;
    s.r(1, 1, 0) = 0.5;
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->ind, s.ind);
    for (bool continuous : {false, true}) {
        std::vector<SessionRng> streams = deme_streams(8, 2);
        const std::vector<SessionRng> before = streams;
        auto st = s.stochastic(streams, continuous);
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(st->ind, s.ind);
        EXPECT_NE(streams[0], before[0]);
        EXPECT_NE(streams[1], before[1]);
    }
}

TEST(CsrMigration, SeedGivesStreamsPerDeme) {
    Stack s(3, 1, 2);
    s.graph({{{1, 1.0}}, {{2, 1.0}}, {{0, 1.0}}});
    for (double& v : s.ind) v = 30.0;
    for (double& v : s.rate) v = 0.4;
    std::vector<SessionRng> streams = deme_streams(77, 3);
    auto a = s.stochastic(streams, false);
    auto b = sp::migrate_csr_stochastic(s.ind, s.sperm, s.csr(), s.rate, 77, false, 3, 1, 2);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->ind, b->ind);
    auto c = sp::migrate_csr_stochastic(s.ind, s.sperm, s.csr(), s.rate, 78, false, 3, 1, 2);
    EXPECT_NE(a->ind, c->ind);
}

TEST(CsrMigration, NoDemesGiveEmptyState) {
    Stack s(0, 3, 4);
    s.graph({});
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->ind.empty() && m->sperm.empty());
    auto st = sp::migrate_csr_stochastic(s.ind, s.sperm, s.csr(), s.rate, 1, true, 0, 3, 4);
    ASSERT_TRUE(st.ok());
}

struct BadCall {
    const char* name;
    void (*edit)(Stack&);
    ErrKind kind;
    std::string message;
};

class CsrMigrationErrors : public ::testing::TestWithParam<BadCall> {};

TEST_P(CsrMigrationErrors, FailBeforeAnythingMoves) {
    Stack s(2, 2, 1);
    s.graph({{{1, 0.5}}, {{0, 1.0}}});
    for (double& v : s.ind) v = 3.0;
    for (double& v : s.rate) v = 0.5;
    GetParam().edit(s);
    std::vector<SessionRng> streams = deme_streams(4, 2);
    const std::vector<SessionRng> before = streams;
    for (auto r : {s.deterministic(), s.stochastic(streams, false), s.stochastic(streams, true)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, GetParam().kind);
        EXPECT_EQ(r.error().message, GetParam().message);
    }
    EXPECT_EQ(streams, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsrMigrationErrors,
    ::testing::Values(
        BadCall{"IndptrLength", [](Stack& s) { s.indptr.pop_back(); }, ErrKind::Runtime,
                "migration indptr length 2 does not match n_demes + 1 (3)"},
        BadCall{"RateLength", [](Stack& s) { s.rate.push_back(0.0); }, ErrKind::Runtime,
                "migration rate length 9 does not match (n_demes, 2, n_ages) = 8"},
        BadCall{"EdgeListsDiffer", [](Stack& s) { s.weights.push_back(1.0); }, ErrKind::Value,
                "migration dest_idx has 2 entries but weights has 3"},
        BadCall{"FirstEntry", [](Stack& s) { s.indptr[0] = 1; }, ErrKind::Value,
                "migration indptr must start at 0"},
        BadCall{"Decreasing", [](Stack& s) { s.indptr = {0, 2, 1}; }, ErrKind::Value,
                "migration indptr must be non-decreasing (2 > 1 at 2)"},
        BadCall{"NegativeEntry", [](Stack& s) { s.indptr = {0, -1, 2}; }, ErrKind::Value,
                "migration indptr must be non-decreasing (0 > -1 at 1)"},
        BadCall{"PastTheEdges", [](Stack& s) { s.indptr = {0, 1, 3}; }, ErrKind::Value,
                "migration indptr entry 3 exceeds the 2 edges"},
        BadCall{"DestinationTooHigh", [](Stack& s) { s.dest[1] = 2; }, ErrKind::Value,
                "migration destination 2 of edge 1 out of range for 2 demes"},
        BadCall{"DestinationNegative", [](Stack& s) { s.dest[0] = -1; }, ErrKind::Value,
                "migration destination -1 of edge 0 out of range for 2 demes"},
        BadCall{"RateNaN", [](Stack& s) { s.r(1, 0, 1) = kNaN; }, ErrKind::Runtime,
                "migration rate of deme 1 sex 0 age 1 must be finite and within [0, 1], got NaN"},
        BadCall{"RateNegative", [](Stack& s) { s.r(0, 1, 0) = -0.25; }, ErrKind::Runtime,
                "migration rate of deme 0 sex 1 age 0 must be finite and within [0, 1], got -0.25"},
        BadCall{"RateAboveOne", [](Stack& s) { s.r(0, 0, 0) = 1.5; }, ErrKind::Runtime,
                "migration rate of deme 0 sex 0 age 0 must be finite and within [0, 1], got 1.5"},
        BadCall{"WeightInfinite", [](Stack& s) { s.weights[1] = kInf; }, ErrKind::Runtime,
                "migration weight of edge 1 must be finite, got inf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsrMigration, StreamCountIsChecked) {
    Stack s(4, 1, 1);
    s.graph({{}, {}, {}, {}});
    std::vector<SessionRng> streams = deme_streams(0, 3);
    auto r = s.stochastic(streams, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "migration requires 4 per-deme RNG streams, got 3");
}

// Edges past the last row are never read, so they need not be valid.
TEST(CsrMigration, UnusedTrailingEdgesAreIgnored) {
    Stack s(2, 1, 1);
    s.graph({{{1, 1.0}}, {}});
    s.dest.push_back(99);
    s.weights.push_back(kNaN);
    s.cell(0, 1, 0, 0) = 4.0;
    s.r(0, 1, 0) = 0.5;
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(Stack::at(*m, s, 1, 1, 0, 0), 2.0);
}

// A negative weight on a sending row, finite weights whose normalised shares
// overflow, and non-finite units under real-valued draws would write counts
// below zero or reach the samplers as invalid parameters: refused before any
// draw.
TEST(CsrMigration, DrawsRefuseWhatTheSamplersCannotTake) {
    Stack s(2, 1, 1);
    s.graph({{{1, -1e308}, {0, 1e308}, {1, 0.5}}, {}});
    s.cell(0, 1, 0, 0) = 6.0;
    s.cell(1, 1, 0, 0) = kNaN;
    s.r(0, 1, 0) = 0.5;
    std::vector<SessionRng> streams = deme_streams(2, 2);
    const std::vector<SessionRng> before = streams;
    // Every move names the negative weight, written out in full.
    for (auto r : {s.deterministic(), s.stochastic(streams, false), s.stochastic(streams, true)}) {
        ASSERT_FALSE(r.ok());
        const std::string& msg = r.error().message;
        EXPECT_EQ(r.error().kind, ErrKind::Runtime);
        EXPECT_EQ(msg.rfind("migration row of deme 0 holds negative weight -1000", 0), 0u) << msg;
        EXPECT_TRUE(msg.ends_with("00 at edge 0")) << msg;
    }
    // Weights so small that the reciprocal of their sum overflows.
    s.weights = {5e-324, 0.0, 5e-324};
    for (bool continuous : {false, true}) {
        auto r = s.stochastic(streams, continuous);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "migration weights of deme 0 do not normalise to finite shares");
    }
    s.weights = {0.5, 0.0, 0.5};
    auto cont = s.stochastic(streams, true);
    ASSERT_FALSE(cont.ok());
    EXPECT_EQ(cont.error().message,
              "continuous migration requires finite counts; deme 1 holds a non-finite one");
    EXPECT_EQ(streams, before);
    // Integer draws round a NaN count to nothing to move: it stays where it is.
    auto integer = s.stochastic(streams, false);
    ASSERT_TRUE(integer.ok());
    EXPECT_TRUE(std::isnan(Stack::at(*integer, s, 1, 1, 0, 0)));
}

// The pooled moves give the bytes and leave the streams of the moves made on
// the calling thread alone, on graphs with self-edges, repeated and
// descending destinations and empty rows, over several draw blocks.
TEST(CsrMigration, PoolAndCallerGiveTheSameBytes) {
    const size_t D = 300, A = 8, Z = 16;
    Stack s(D, A, Z);
    std::vector<std::vector<std::pair<int64_t, double>>> rows(D);
    for (size_t d = 0; d < D; ++d) {
        const auto i = static_cast<int64_t>(d);
        const auto n = static_cast<int64_t>(D);
        switch (d % 5) {
            case 0: rows[d] = {{i, 0.3}, {(i + 1) % n, 0.4}, {(i + n - 1) % n, 0.3}}; break;
            case 1: rows[d] = {{(i + 7) % n, 0.5}, {(i + 7) % n, 0.25}, {(i + 3) % n, 0.25}}; break;
            case 2: rows[d] = {}; break;
            case 3:
                for (int64_t k = 8; k >= 1; --k) rows[d].push_back({(i + n - k * 13 % n) % n, 0.02 * k});
                break;
            default: rows[d] = {{0, 0.9}, {i, 0.1}}; break;
        }
    }
    s.graph(rows);
    for (size_t i = 0; i < s.ind.size(); ++i) s.ind[i] = static_cast<double>((i * 7919) % 23);
    for (size_t i = 0; i < s.sperm.size(); ++i) s.sperm[i] = (i % 3 == 0) ? 0.5 : 0.0;
    // Each female class holds her mated females besides the count above, as
    // the drawn moves require.
    for (size_t d = 0; d < D; ++d)
        for (size_t a = 0; a < A; ++a)
            for (size_t z = 0; z < Z; ++z)
                for (size_t zm = 0; zm < Z; ++zm) s.cell(d, 0, a, z) += s.stored(d, a, z, zm);
    for (size_t i = 0; i < s.rate.size(); ++i) s.rate[i] = 0.05 * static_cast<double>(i % 13);

    using sp::MigrationThreads;
    std::optional<sp::Migrated> det_one;
    ASSERT_NO_FATAL_FAILURE(pool_and_caller_agree(s, det_one));

    // Moves written over the state itself give the same bytes and leave the
    // streams as the fresh-array forms do.
    for (auto threads : {MigrationThreads::Pool, MigrationThreads::Caller}) {
        std::vector<double> ind = s.ind, sperm = s.sperm;
        ASSERT_TRUE(sp::migrate_csr_deterministic_in_place(ind, sperm, s.csr(), s.rate, D, A, Z, threads).ok());
        EXPECT_EQ(0, std::memcmp(ind.data(), det_one->ind.data(), s.ind.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(sperm.data(), det_one->sperm.data(), s.sperm.size() * sizeof(double)));
        for (bool continuous : {false, true}) {
            std::vector<SessionRng> a = deme_streams(4, D), b = deme_streams(4, D);
            auto fresh = s.stochastic(a, continuous);
            ind = s.ind, sperm = s.sperm;
            ASSERT_TRUE(sp::migrate_csr_stochastic_rngs_in_place(ind, sperm, s.csr(), s.rate, D, A, Z, b,
                                                                 continuous, threads).ok());
            EXPECT_EQ(fresh->ind, ind);
            EXPECT_EQ(fresh->sperm, sperm);
            EXPECT_EQ(a, b);
        }
    }
    std::vector<double> untouched = s.ind;
    s.rate[0] = kNaN;
    std::vector<double> sperm_copy = s.sperm;
    EXPECT_FALSE(sp::migrate_csr_deterministic_in_place(untouched, sperm_copy, s.csr(), s.rate, D, A, Z).ok());
    EXPECT_EQ(untouched, s.ind);
    s.rate[0] = 0.0;

    for (bool continuous : {false, true}) {
        std::vector<SessionRng> a = deme_streams(21, D), b = deme_streams(21, D);
        auto pooled = sp::migrate_csr_stochastic_rngs(s.ind, s.sperm, s.csr(), s.rate, D, A, Z, a,
                                                      continuous, MigrationThreads::Pool);
        auto alone = sp::migrate_csr_stochastic_rngs(s.ind, s.sperm, s.csr(), s.rate, D, A, Z, b,
                                                     continuous, MigrationThreads::Caller);
        ASSERT_TRUE(pooled.ok() && alone.ok());
        EXPECT_EQ(0, std::memcmp(pooled->ind.data(), alone->ind.data(), s.ind.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(pooled->sperm.data(), alone->sperm.data(), s.sperm.size() * sizeof(double)));
        EXPECT_EQ(a, b);
        EXPECT_NE(a, deme_streams(21, D));
    }
}

// Small demes sent to many demes each: on the pool the destinations read
// each source's moved units computed once; on the calling thread they are
// scattered. Both give the same bytes, along repeated and self edges, zero
// weights, and from a class that moves a negative unit (whose destinations
// are not mended).
TEST(CsrMigration, SmallDemesSentFarGiveTheSameBytesOnPoolAndCaller) {
    const size_t D = 1200, A = 4, Z = 4;
    Stack s(D, A, Z);
    std::vector<std::vector<std::pair<int64_t, double>>> rows(D);
    const auto n = static_cast<int64_t>(D);
    for (size_t d = 0; d < D; ++d) {
        const auto i = static_cast<int64_t>(d);
        for (int64_t k = 1; k <= 6; ++k) rows[d].push_back({(i + k * k) % n, 0.02 * static_cast<double>(k)});
        if (d % 3 == 0) rows[d].push_back({i, 0.05});
        if (d % 4 == 1) rows[d].push_back({(i + 4) % n, d % 8 == 1 ? 0.0 : 0.07});  // repeats k = 2
    }
    s.graph(rows);
    for (size_t i = 0; i < s.ind.size(); ++i) s.ind[i] = static_cast<double>((i * 7919) % 29) / 3.0;
    for (size_t i = 0; i < s.sperm.size(); ++i) s.sperm[i] = (i % 5 == 0) ? 0.7 : 0.0;
    for (size_t d = 0; d < D; ++d)
        for (size_t a = 0; a < A; ++a)
            for (size_t z = 0; z < Z; ++z)
                for (size_t zm = 0; zm < Z; ++zm) s.cell(d, 0, a, z) += s.stored(d, a, z, zm);
    for (size_t i = 0; i < s.rate.size(); ++i) s.rate[i] = 0.9 * static_cast<double>(i % 7) / 6.0;
    for (bool negative : {false, true}) {
        if (negative) s.cell(5, 1, 2, 1) = -4000.0;
        std::optional<sp::Migrated> one;
        ASSERT_NO_FATAL_FAILURE(pool_and_caller_agree(s, one));
        if (negative) {
            EXPECT_LT(Stack::at(*one, s, 6, 1, 2, 1), 0.0);  // deme 5 sends to 6 along k = 1
        }
    }
}

// The deterministic move is unnormalised: a row with a negative weight, or
// whose weight sum times a rate of its deme exceeds 1, would write counts
// below zero. Refused on every path before anything moves; the stochastic
// move normalises each row and takes the rows that only sum too high.
struct TooMuchCase {
    const char* name;
    std::vector<std::vector<std::pair<int64_t, double>>> rows;
    double female_rate, male_rate;  // of the adults of every deme
    std::string message;
};

class CsrMigrationRowBound : public ::testing::TestWithParam<TooMuchCase> {};

TEST_P(CsrMigrationRowBound, RefusedBeforeAnythingMoves) {
    const TooMuchCase& c = GetParam();
    Stack s(3, 2, 1);  // a line 0 - 1 - 2; age 0 stays, age 1 moves
    s.graph(c.rows);
    for (double& v : s.ind) v = 1000.0;
    for (size_t d = 0; d < 3; ++d) {
        s.r(d, 0, 1) = c.female_rate;
        s.r(d, 1, 1) = c.male_rate;
    }
    auto fresh = s.deterministic();
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.error().kind, ErrKind::Runtime);
    EXPECT_EQ(fresh.error().message, c.message);
    for (auto threads : {sp::MigrationThreads::Pool, sp::MigrationThreads::Caller}) {
        std::vector<double> ind = s.ind, sperm = s.sperm;
        Status st = sp::migrate_csr_deterministic_in_place(ind, sperm, s.csr(), s.rate, 3, 2, 1, threads);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.message);
        EXPECT_EQ(ind, s.ind);
        EXPECT_EQ(sperm, s.sperm);
    }
    const bool negative = std::any_of(s.weights.begin(), s.weights.end(), [](double w) { return w < 0.0; });
    if (!negative) {
        std::vector<SessionRng> streams = deme_streams(6, 3);
        auto st = s.stochastic(streams, false);
        ASSERT_TRUE(st.ok());
        for (double v : st->ind) EXPECT_GE(v, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsrMigrationRowBound,
    ::testing::Values(
        TooMuchCase{"UnitWeightsOnALine", {{{1, 1.0}}, {{0, 1.0}, {2, 1.0}}, {{1, 1.0}}}, 0.6, 0.6,
                    "migration row of deme 1 sends more than it holds: weight sum 2 times rate 0.6 of sex 0 "
                    "age 1 exceeds 1"},
        TooMuchCase{"LargestRateOfTheDeme", {{{1, 1.0}}, {{0, 1.0}, {2, 1.0}}, {{1, 1.0}}}, 0.4, 0.55,
                    "migration row of deme 1 sends more than it holds: weight sum 2 times rate 0.55 of sex 1 "
                    "age 1 exceeds 1"},
        TooMuchCase{"NegativeWeight", {{{1, 1.0}}, {{0, -0.5}, {2, 1.5}}, {{1, 1.0}}}, 0.5, 0.5,
                    "migration row of deme 1 holds negative weight -0.5 at edge 1"},
        TooMuchCase{"PastRounding", {{{1, 1.000000002}}, {}, {}}, 1.0, 1.0,
                    "migration row of deme 0 sends more than it holds: weight sum 1.000000002 times rate 1 of "
                    "sex 0 age 1 exceeds 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the bound leaves alone: a row nothing moves along (every rate of its
// deme 0), and a row that sends exactly everything.
TEST(CsrMigration, RowsWithinTheBoundMoveAsBefore) {
    Stack s(3, 1, 1);
    s.graph({{{1, 1.0}}, {{0, -0.5}, {2, 7.0}}, {{1, 1.0}}});
    for (double& v : s.ind) v = 10.0;
    s.r(0, 1, 0) = 0.5;
    s.r(2, 0, 0) = 1.0;
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(Stack::at(*m, s, 0, 1, 0, 0), 5.0);
    EXPECT_EQ(Stack::at(*m, s, 1, 1, 0, 0), 15.0);
    EXPECT_EQ(Stack::at(*m, s, 1, 0, 0, 0), 20.0);
    EXPECT_EQ(Stack::at(*m, s, 2, 0, 0, 0), 0.0);

    s.graph({{}, {{0, 0.5}, {2, 0.5}}, {}});
    s.rate.assign(s.rate.size(), 0.0);
    s.r(1, 1, 0) = 1.0;
    m = s.deterministic();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Stack::at(*m, s, 1, 1, 0, 0), 0.0);
    EXPECT_EQ(Stack::at(*m, s, 0, 1, 0, 0), 15.0);
}

// Weights normalised by division can sum to a hair above 1 (1, 6, 3 and 3
// thirteenths do): the hair the remainder falls below zero is written as 0,
// and so is one within the tolerance of the bound. A class that held a unit
// below zero (more stored sperm than females, a negative count) moves as it
// always did, and so does a deme sent a share of one; a broken class does
// not keep the hairs of the others.
TEST(CsrMigration, RoundingBelowZeroIsWrittenAsZero) {
    for (double over : {0.0, 5e-10}) {
        Stack s(6, 1, 1);
        s.graph({{{1, 1.0 / 13}, {2, 6.0 / 13}, {3, 3.0 / 13}, {4, 3.0 / 13 + over}}, {}, {}, {}, {}, {{4, 1.0}}});
        s.cell(0, 1, 0, 0) = 1.0;
        s.r(0, 1, 0) = 1.0;
        auto m = s.deterministic();
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(Stack::at(*m, s, 0, 1, 0, 0), 0.0);
        EXPECT_FALSE(std::signbit(Stack::at(*m, s, 0, 1, 0, 0)));
        EXPECT_EQ(Stack::at(*m, s, 4, 1, 0, 0), 3.0 / 13 + over);

        s.cell(0, 0, 0, 0) = 1.0;  // storing 2: virgins -1
        s.stored(0, 0, 0, 0) = 2.0;
        s.r(0, 0, 0) = 1.0;
        s.cell(5, 1, 0, 0) = -1.0;  // all of it sent to deme 4
        s.r(5, 1, 0) = 1.0;
        m = s.deterministic();
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(Stack::at(*m, s, 0, 1, 0, 0), 0.0);
        EXPECT_FALSE(std::signbit(Stack::at(*m, s, 0, 1, 0, 0)));
        EXPECT_LT(Stack::at(*m, s, 0, 0, 0, 0), 0.0);
        EXPECT_GT(Stack::at(*m, s, 0, 0, 0, 0), -1e-9);
        EXPECT_EQ(Stack::at(*m, s, 4, 1, 0, 0), (3.0 / 13 + over) - 1.0);
    }
}

// A female class the move writes below zero by rounding is written as 0
// with its stored sperm: none may outnumber no females.
TEST(CsrMigration, AFemaleClassWrittenAsZeroTakesItsSpermWithIt) {
    const double w[] = {0.7, 0.2, 0.1}, stored[] = {0.5, 0.6};
    // What the move leaves of each entry: a hair above zero and one below,
    // more below, so the count would be below zero under a stored entry.
    double rest[2];
    for (size_t zm = 0; zm < 2; ++zm) {
        double total = 0.0;
        for (double x : w) total += x * stored[zm];
        rest[zm] = stored[zm] - total;
    }
    ASSERT_GT(rest[0], 0.0);
    ASSERT_LT(rest[0] + rest[1], 0.0);

    Stack s(4, 1, 2);
    s.graph({{{1, w[0]}, {2, w[1]}, {3, w[2]}}, {}, {}, {}});
    s.r(0, 0, 0) = 1.0;
    s.cell(0, 0, 0, 1) = stored[0] + stored[1];  // no virgins
    s.stored(0, 0, 1, 0) = stored[0];
    s.stored(0, 0, 1, 1) = stored[1];
    for (auto threads : {sp::MigrationThreads::Pool, sp::MigrationThreads::Caller}) {
        auto m = sp::migrate_csr_deterministic(s.ind, s.sperm, s.csr(), s.rate, 4, 1, 2, threads);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(Stack::at(*m, s, 0, 0, 0, 1), 0.0);
        EXPECT_EQ(Stack::at_stored(*m, s, 0, 0, 1, 0), 0.0);
        EXPECT_EQ(Stack::at_stored(*m, s, 0, 0, 1, 1), 0.0);
        EXPECT_EQ(Stack::at_stored(*m, s, 1, 0, 1, 1), w[0] * stored[1]);
    }
    // A class storing more than it holds keeps what the move gives it.
    s.cell(0, 0, 0, 1) = 0.5;
    auto m = s.deterministic();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Stack::at_stored(*m, s, 0, 0, 1, 0), rest[0]);
}

// The pooled move writes the same zeros: even demes send along rows summing
// a hair above 1 and receive nothing, so all they keep is the hair. A broken
// class keeps its hair on the pool too, and the demes it sends to keep what
// they get.
TEST(CsrMigration, PoolAndCallerWriteTheSameZeros) {
    const size_t D = 300, A = 4, Z = 8;
    Stack s(D, A, Z);
    s.graph(even_demes_send(D, {{1, 1.0 / 13}, {3, 6.0 / 13}, {5, 3.0 / 13}, {7, 3.0 / 13}}));
    for (size_t i = 0; i < s.ind.size(); ++i) s.ind[i] = 1.0 + static_cast<double>(i % 7);
    for (size_t i = 0; i < s.sperm.size(); i += Z) s.sperm[i] = 0.5;
    for (double& r : s.rate) r = 1.0;
    using sp::MigrationThreads;
    for (bool negative : {false, true}) {
        // Deme 0's first male class: -100, sending -600/13 to deme 3.
        if (negative) s.cell(0, 1, 0, 0) = -100.0;
        std::optional<sp::Migrated> one;
        ASSERT_NO_FATAL_FAILURE(pool_and_caller_agree(s, one));
        for (double v : one->sperm) EXPECT_GE(v, 0.0);
        for (size_t d = 0; d < D; d += 2)
            for (size_t i = 0; i < 2 * A * Z; ++i) {
                if (negative && d == 0 && i == A * Z) continue;  // the broken class keeps its hair
                ASSERT_EQ(one->ind[d * 2 * A * Z + i], 0.0) << d << " " << i;
            }
        if (negative) {
            EXPECT_LT(Stack::at(*one, s, 3, 1, 0, 0), -40.0);
        } else {
            for (double v : one->ind) EXPECT_GE(v, 0.0);
        }
        for (auto threads : {MigrationThreads::Pool, MigrationThreads::Caller}) {
            std::vector<double> ind = s.ind, sperm = s.sperm;
            ASSERT_TRUE(sp::migrate_csr_deterministic_in_place(ind, sperm, s.csr(), s.rate, D, A, Z, threads).ok());
            EXPECT_EQ(0, std::memcmp(ind.data(), one->ind.data(), ind.size() * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(sperm.data(), one->sperm.data(), sperm.size() * sizeof(double)));
        }
    }
}

// Draws of everyone: every unit leaves with rate 1 and its split rounds
// (integer draws: a fractional unit moves rounded). Even demes send to odd
// ones and receive nothing, so all they keep is what rounding left. The pool
// mends those classes as the calling thread does, and every class is sound
// by the bound the lifecycle checks the store by.
TEST(CsrMigration, DrawsOfEveryoneLeaveSoundClassesOnPoolAndCaller) {
    const size_t D = 300, A = 2, Z = 3;
    Stack s(D, A, Z);
    s.graph(even_demes_send(D, {{1, 1.0}, {3, 0.5}}));
    for (size_t i = 0; i < s.ind.size(); ++i) s.ind[i] = 1e9 * (0.1 + static_cast<double>((i * 7919) % 97) / 97.0);
    for (size_t d = 0; d < D; ++d)
        for (size_t a = 0; a < A; ++a)
            for (size_t z = 0; z < Z; ++z)
                for (size_t zm = 0; zm < Z; ++zm) s.stored(d, a, z, zm) = s.cell(d, 0, a, z) * 0.3;
    for (double& r : s.rate) r = 1.0;
    using sp::MigrationThreads;
    for (bool continuous : {false, true}) {
        std::vector<SessionRng> a = deme_streams(8, D), b = deme_streams(8, D);
        auto pooled = sp::migrate_csr_stochastic_rngs(s.ind, s.sperm, s.csr(), s.rate, D, A, Z, a, continuous,
                                                      MigrationThreads::Pool);
        auto alone = sp::migrate_csr_stochastic_rngs(s.ind, s.sperm, s.csr(), s.rate, D, A, Z, b, continuous,
                                                     MigrationThreads::Caller);
        ASSERT_TRUE(pooled.ok() && alone.ok());
        EXPECT_EQ(0, std::memcmp(pooled->ind.data(), alone->ind.data(), s.ind.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(pooled->sperm.data(), alone->sperm.data(), s.sperm.size() * sizeof(double)));
        for (size_t d = 0; d < D; ++d)
            for (size_t sex = 0; sex < 2; ++sex)
                for (size_t age = 0; age < A; ++age)
                    for (size_t z = 0; z < Z; ++z) {
                        const double count = Stack::at(*alone, s, d, sex, age, z);
                        ASSERT_GE(count, 0.0) << d;
                        if (sex == 1) continue;
                        double stored = 0.0;
                        for (size_t zm = 0; zm < Z; ++zm) {
                            ASSERT_GE(Stack::at_stored(*alone, s, d, age, z, zm), 0.0) << d;
                            stored += Stack::at_stored(*alone, s, d, age, z, zm);
                        }
                        ASSERT_LE(stored - count, sperm_tolerance(count, stored)) << d;
                    }
    }
}

// Running out of memory at any allocation of a move written over the state
// leaves the state and the streams as they were.
TEST(CsrMigration, OutOfMemoryLeavesTheStateWhole) {
    Stack s(3, 2, 2);
    s.graph({{{1, 0.5}, {2, 0.5}}, {{0, 1.0}}, {{2, 0.3}, {0, 0.7}}});
    for (size_t i = 0; i < s.ind.size(); ++i) s.ind[i] = 3.0 + static_cast<double>(i % 5);
    for (size_t i = 0; i < s.sperm.size(); ++i) s.sperm[i] = (i % 3 == 0) ? 1.0 : 0.0;
    for (double& r : s.rate) r = 0.4;
    using sp::MigrationThreads;
    for (int mode = 0; mode < 3; ++mode) {
        for (auto threads : {MigrationThreads::Pool, MigrationThreads::Caller}) {
            for (long k = 0;; ++k) {
                std::vector<double> ind = s.ind, sperm = s.sperm;
                std::vector<SessionRng> streams = deme_streams(9, 3);
                const bool failed = test_alloc::runs_out_of_memory(k, [&] {
                    const Status st =
                        mode == 0 ? sp::migrate_csr_deterministic_in_place(ind, sperm, s.csr(), s.rate, 3, 2, 2, threads)
                                  : sp::migrate_csr_stochastic_rngs_in_place(ind, sperm, s.csr(), s.rate, 3, 2, 2,
                                                                             streams, mode == 2, threads);
                    ASSERT_TRUE(st.ok());
                });
                if (!failed) {
                    EXPECT_NE(ind, s.ind);
                    break;
                }
                EXPECT_EQ(ind, s.ind) << "mode " << mode << " allocation " << k;
                EXPECT_EQ(sperm, s.sperm) << "mode " << mode << " allocation " << k;
                EXPECT_EQ(streams, deme_streams(9, 3)) << "mode " << mode << " allocation " << k;
            }
        }
    }
}
