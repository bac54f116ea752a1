#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/migration.hpp"
#include "kernels/rng.hpp"

using namespace morva;
namespace sp = morva::spatial;

namespace {

// D demes in a ring, A = 2, Z = 2, everyone leaving at rate 1; every female
// class holds 40 females storing 10 + 20.
struct Ring {
    static constexpr size_t A = 2, Z = 2;
    size_t D;
    std::vector<double> ind, sperm, rate, weights;
    std::vector<int64_t> indptr, dest;

    explicit Ring(size_t d) : D(d), ind(d * 2 * A * Z, 40.0), sperm(d * A * Z * Z), rate(d * 2 * A, 1.0) {
        for (size_t i = 0; i < sperm.size(); ++i) sperm[i] = i % 2 ? 20.0 : 10.0;
        indptr.push_back(0);
        for (size_t k = 0; k < D; ++k) {
            dest.push_back(static_cast<int64_t>((k + 1) % D));
            weights.push_back(1.0);
            indptr.push_back(static_cast<int64_t>(k + 1));
        }
    }
    // Female class (age a, genotype z) of deme d: her count and her row.
    double& females(size_t d, size_t a, size_t z) { return ind[(d * 2 * A + a) * Z + z]; }
    double* row(size_t d, size_t a, size_t z) { return sperm.data() + ((d * A + a) * Z + z) * Z; }
    sp::CsrGraph csr() const { return {indptr, dest, weights}; }
};

}  // namespace

// A class storing more than her females fails every drawn move before
// anything moves, on the pool and on the calling thread alike: the message
// names the first such class in the migration order, and the arrays and the
// streams stay as they were.
TEST(MigrationRefusal, StoreAboveItsFemalesFailsTheDrawnMovesWhole) {
    Ring s(300);
    s.females(123, 1, 0) = 10.0;  // storing 30
    s.females(200, 0, 1) = 0.0;
    const std::vector<double> ind0 = s.ind, sperm0 = s.sperm;
    for (bool continuous : {false, true}) {
        for (auto threads : {sp::MigrationThreads::Pool, sp::MigrationThreads::Caller}) {
            std::vector<SessionRng> streams = deme_streams(5, s.D);
            std::vector<double> ind = ind0, sperm = sperm0;
            Status st = sp::migrate_csr_stochastic_rngs_in_place(ind, sperm, s.csr(), s.rate, s.D, Ring::A,
                                                                 Ring::Z, streams, continuous, threads);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message,
                      "stochastic migration: females of deme 123, age 1, genotype 0 store more sperm (30) "
                      "than their count (10)");
            EXPECT_EQ(ind, ind0);
            EXPECT_EQ(sperm, sperm0);
            EXPECT_EQ(streams, deme_streams(5, s.D));

            auto fresh = sp::migrate_csr_stochastic_rngs(ind0, sperm0, s.csr(), s.rate, s.D, Ring::A, Ring::Z,
                                                         streams, continuous, threads);
            ASSERT_FALSE(fresh.ok());
            EXPECT_EQ(fresh.error().message, st.error().message);
            EXPECT_EQ(streams, deme_streams(5, s.D));
        }
    }
}

// Integer draws take a store up to half an individual above a fractional
// count as rounding, as the lifecycle does: such a class moves, and what its
// move leaves below zero is written as 0. Real-valued draws refuse it.
TEST(MigrationRefusal, IntegerDrawsMoveAStoreWithinTheirRoundingAllowance) {
    Ring s(2);
    s.females(0, 0, 0) = 29.6;  // storing 30
    s.row(0, 0, 0)[0] = 10.3;
    s.row(0, 0, 0)[1] = 19.7;
    for (size_t i = 2 * Ring::A; i < 4 * Ring::A; ++i) s.rate[i] = 0.0;  // deme 0 receives nobody
    std::vector<SessionRng> streams = deme_streams(1, s.D);
    auto out = sp::migrate_csr_stochastic_rngs(s.ind, s.sperm, s.csr(), s.rate, s.D, Ring::A, Ring::Z, streams,
                                               false);
    ASSERT_TRUE(out.ok());
    for (double v : out->ind) EXPECT_GE(v, 0.0);
    for (double v : out->sperm) EXPECT_GE(v, 0.0);
    EXPECT_EQ(out->ind[0], 0.0);  // her 30 left whole, the 0.4 short of them stays nobody
    EXPECT_FALSE(sp::migrate_csr_stochastic_rngs(s.ind, s.sperm, s.csr(), s.rate, s.D, Ring::A, Ring::Z, streams,
                                                 true)
                     .ok());
}
