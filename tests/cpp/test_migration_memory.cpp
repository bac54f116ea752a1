// A landscape's migration and memory: it allocates nothing once a move has
// run with the same buffers, and a move that runs out of memory at any of
// its allocations, or is refused, leaves the state and every stream as they
// were, on the test's thread and on a fresh one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.hpp"
#include "kernel_model.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "tick/landscape_tick.hpp"

using namespace morva;
namespace sp = morva::spatial;

namespace {

using kernel_test::same_bytes;

enum class Form { Deterministic, Integer, Continuous };
// What the state holds: a sound one, a female class storing more than her
// count (the draws refuse it), or counts that add past the largest double.
enum class Fault { None, OverStored, Overflow };

struct Case {
    Form form;
    Fault fault;
    bool pool;
    size_t demes;
};

std::string name(const Case& c) {
    const char* forms[] = {"deterministic", "integer", "continuous"};
    const char* faults[] = {"sound", "over_stored", "overflow"};
    return std::string(forms[static_cast<int>(c.form)]) + "_" + faults[static_cast<int>(c.fault)] +
           (c.pool ? "_pool_" : "_caller_") + std::to_string(c.demes);
}

constexpr size_t kA = 3, kZ = 3;

// A ring of `demes`, each sending 0.3 and 0.5 of its movers to its
// neighbours, with integer counts, stored sperm within each female count and
// rates of 0.4 past age 0.
struct Landscape {
    Blueprint bp;
    LineVector<double> ind, sperm;  // as a landscape holds them
    std::vector<double> rate;
    std::vector<SessionRng> streams;

    Landscape(const Case& c) {
        const size_t D = c.demes;
        bp.n_ages = kA;
        bp.n_ztypes = kZ;
        bp.stochastic = c.form != Form::Deterministic;
        bp.continuous_sampling = c.form == Form::Continuous;
        bp.migration_indptr.push_back(0);
        for (size_t d = 0; d < D; ++d) {
            bp.migration_dest_idx.push_back(static_cast<int64_t>((d + D - 1) % D));
            bp.migration_dest_idx.push_back(static_cast<int64_t>((d + 1) % D));
            bp.migration_weights.push_back(0.3);
            bp.migration_weights.push_back(0.5);
            bp.migration_indptr.push_back(static_cast<int64_t>(2 * d + 2));
        }
        kernel_test::sound_landscape_state(D, kA, kZ, 10.0, 7, ind, sperm);
        rate.assign(D * 2 * kA, 0.4);
        for (size_t d = 0; d < D; ++d) rate[d * 2 * kA] = rate[d * 2 * kA + kA] = 0.0;
        if (c.fault == Fault::OverStored) sperm[((D - 1) * kA + 1) * kZ * kZ] = 1e3;
        if (c.fault == Fault::Overflow) {
            // Every deme holds 1.7e308 males of age 1; deme 0 keeps them
            // all and receives from both neighbours.
            for (size_t d = 0; d < D; ++d) ind[(d * 2 + 1) * kA * kZ + kZ] = 1.7e308;
            std::fill_n(rate.begin(), 2 * kA, 0.0);
        }
        streams = deme_streams(7, D);
    }

    Status move(sp::LandscapeBuffers& buffers, LineVector<double>& i, LineVector<double>& s,
                std::vector<SessionRng>& r, bool pool) const {
        sp::TickWork work;
        work.pool_migration = pool;
        return sp::migrate_landscape(bp, rate, streams.size(), work, i, s, r, buffers);
    }
};

// Every allocation of a first move with fresh buffers fails in turn: each
// time the state and the streams are as they were. Then the move runs whole.
void every_allocation_fails_in_turn(const Case& c) {
    const Landscape land(c);
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 1000) << name(c);
        sp::LandscapeBuffers buffers;
        LineVector<double> ind = land.ind, sperm = land.sperm;
        std::vector<SessionRng> streams = land.streams;
        Status st;
        const bool out_of_memory = test_alloc::runs_out_of_memory(k, [&] { st = land.move(buffers, ind, sperm, streams, c.pool); });
        const bool moved = !out_of_memory && st.ok();
        if (!moved) {
            EXPECT_TRUE(same_bytes(ind, land.ind)) << name(c) << " k=" << k;
            EXPECT_TRUE(same_bytes(sperm, land.sperm)) << name(c) << " k=" << k;
            EXPECT_EQ(streams, land.streams) << name(c) << " k=" << k;
        }
        if (out_of_memory) continue;
        EXPECT_EQ(moved, c.fault == Fault::None || (c.fault == Fault::OverStored && c.form == Form::Deterministic))
            << name(c) << (st.ok() ? "" : ": " + st.error().message);
        if (c.fault == Fault::None) {
            EXPECT_GT(k, 0) << name(c) << ": a first move allocates its buffers";
        }
        return;
    }
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (Form form : {Form::Deterministic, Form::Integer, Form::Continuous})
        for (Fault fault : {Fault::None, Fault::OverStored, Fault::Overflow})
            for (bool pool : {false, true})
                for (size_t demes : {size_t{5}, size_t{1600}}) {
                    // Integer draws refuse a class of 2^63 or more before the sum.
                    if (fault == Fault::Overflow && form == Form::Integer) continue;
                    out.push_back({form, fault, pool, demes});
                }
    return out;
}

}  // namespace

TEST(MigrationMemory, EveryAllocationOfAFirstMoveFailsCleanly) {
    for (const Case& c : cases()) every_allocation_fails_in_turn(c);
}

TEST(MigrationMemory, EveryAllocationOfAFirstMoveOnAFreshThreadFailsCleanly) {
    for (const Case& c : cases()) {
        std::thread t([&] { every_allocation_fails_in_turn(c); });
        t.join();
    }
}

// A move with the buffers of an earlier one allocates nothing on the calling
// thread (the workers run loops only), and gives the bytes fresh buffers give.
TEST(MigrationMemory, AMoveWithKeptBuffersAllocatesNothing) {
    for (const Case& c : cases()) {
        if (c.fault != Fault::None) continue;
        const Landscape land(c);
        sp::LandscapeBuffers kept;
        LineVector<double> ind = land.ind, sperm = land.sperm;
        std::vector<SessionRng> streams = land.streams;
        ASSERT_TRUE(land.move(kept, ind, sperm, streams, c.pool).ok()) << name(c);
        for (int tick = 0; tick < 2; ++tick) {
            LineVector<double> fresh_ind = ind, fresh_sperm = sperm;
            std::vector<SessionRng> fresh_streams = streams;
            sp::LandscapeBuffers fresh;
            ASSERT_TRUE(land.move(fresh, fresh_ind, fresh_sperm, fresh_streams, c.pool).ok());
            Status st;
            EXPECT_FALSE(test_alloc::runs_out_of_memory(0, [&] { st = land.move(kept, ind, sperm, streams, c.pool); }))
                << name(c) << " tick " << tick;
            ASSERT_TRUE(st.ok()) << name(c);
            EXPECT_TRUE(same_bytes(ind, fresh_ind) && same_bytes(sperm, fresh_sperm)) << name(c);
            EXPECT_EQ(streams, fresh_streams) << name(c);
        }
    }
}
