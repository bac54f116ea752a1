// What a drawn landscape keeps for its draws between ticks: on the pool, its
// sources are drawn in blocks whose slots it keeps, and that scratch is
// bounded by the block's 16 MiB (or one source's slots, were they larger)
// whatever the worker count.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_model.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "tick/landscape_tick.hpp"

using namespace morva;
namespace sp = morva::spatial;

namespace {

using kernel_test::same_bytes;

constexpr size_t kD = 200, kA = 2, kZ = 16, kEdges = 32;
constexpr size_t kScratchBound = size_t{16} << 20;  // bytes

// kD demes of wide classes (kZ genotypes with stored sperm), each sending
// along kEdges edges: one deme's slots are about 150 kB, so the 16 MiB block
// holds 110 of them, fewer than four per worker on 32 workers.
struct WideLandscape {
    Blueprint bp;
    LineVector<double> ind, sperm;  // as a landscape holds them
    std::vector<double> rate;
    std::vector<SessionRng> streams;

    explicit WideLandscape(bool continuous) {
        bp.n_ages = kA;
        bp.n_ztypes = kZ;
        bp.stochastic = true;
        bp.continuous_sampling = continuous;
        bp.migration_indptr.push_back(0);
        for (size_t d = 0; d < kD; ++d) {
            for (size_t k = 0; k < kEdges; ++k) {
                bp.migration_dest_idx.push_back(static_cast<int64_t>((d + 3 * k) % kD));
                bp.migration_weights.push_back(1.0 / kEdges);
            }
            bp.migration_indptr.push_back(static_cast<int64_t>((d + 1) * kEdges));
        }
        kernel_test::sound_landscape_state(kD, kA, kZ, 20.0, 11, ind, sperm);
        rate.assign(kD * 2 * kA, 0.4);
        streams = deme_streams(5, kD);
    }
};

// Two ticks' moves on the pool with kept buffers, against the same moves on
// the calling thread: 0 when the pool drew in blocks, kept at most the bound
// and gave the caller's bytes; else what went wrong.
int moves_on_the_pool(bool continuous) {
    const WideLandscape land(continuous);
    sp::LandscapeBuffers pooled, caller;
    LineVector<double> ind = land.ind, sperm = land.sperm, ind1 = land.ind, sperm1 = land.sperm;
    std::vector<SessionRng> streams = land.streams, streams1 = land.streams;
    sp::TickWork on_pool, on_caller;
    on_pool.pool_migration = true;
    for (int tick = 0; tick < 2; ++tick) {
        if (!sp::migrate_landscape(land.bp, land.rate, kD, on_pool, ind, sperm, streams, pooled) ||
            !sp::migrate_landscape(land.bp, land.rate, kD, on_caller, ind1, sperm1, streams1, caller))
            return 1;
    }
    if (pooled.move.slots.empty()) return 2;  // the move never drew in blocks
    if (pooled.move.slots.capacity() * sizeof(double) > kScratchBound) return 3;
    if (!same_bytes(ind, ind1) || !same_bytes(sperm, sperm1) || streams != streams1) return 4;
    return 0;
}

}  // namespace

// The pool's worker count is read when it starts: each count in a fresh
// process, which forgot the parent's pool.
TEST(LandscapeScratch, KeptDrawScratchIsBoundedWhateverTheWorkerCount) {
    for (const char* workers : {"2", "32"})
        for (bool continuous : {false, true}) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                alarm(60);
                setenv("MORVA_NUM_THREADS", workers, 1);
                _exit(moves_on_the_pool(continuous));
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0)
                << workers << " workers, " << (continuous ? "continuous" : "integer")
                << " draws (1: a move failed, 2: no block, 3: kept scratch past 16 MiB, 4: bytes differ)";
        }
}
