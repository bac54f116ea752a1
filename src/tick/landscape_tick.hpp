// The two parts of a landscape's tick that the worker pool can share: every
// deme's tick, then migration over the whole state. Each runs on the pool or
// on the calling thread as its estimated work decides; either gives the same
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/aligned.hpp"
#include "base/error.hpp"
#include "hooks/interpreter.hpp"
#include "kernels/migration.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "tick/deme_tick.hpp"

namespace morva {

// Keeps the exception each failing deme's callback parked in a tick that
// runs the demes one after another, so that the error raised is the first
// failing deme's own and no other outlives the tick. The Python side
// implements it; pure callers pass none.
struct ParkedExceptions {
    virtual ~ParkedExceptions() = default;
    // Moves this thread's parked exception, if any, into deme's slot.
    virtual void take(uint64_t deme) = 0;
    // Makes deme's exception the pending one; false when it has none.
    virtual bool raise(uint64_t deme) = 0;
};

}  // namespace morva

namespace morva::spatial {

// Where a tick's two parts run. Waking the workers and waiting for them
// costs tens of microseconds, and more on a busy machine, so a part runs on
// the pool only when its estimated work on one thread is well above that:
// the work grows with the demes, their state values (counts and stored
// sperm) and the form, draws costing far more per value than the
// deterministic arithmetic. Either choice gives the same bytes.
struct TickWork {
    bool pool_lifecycle = false;
    bool pool_migration = false;
    size_t piece = 1;  // demes per piece of the lifecycle on the pool
};

// The choice for `n_demes` demes of `values_per_deme` state values each.
TickWork tick_work(const Blueprint& bp, size_t n_demes, size_t values_per_deme);

// A landscape's stacked state: deme d owns block d of `ind` (ind_block
// values), of `sperm` (sperm_block values; a discrete landscape's is never
// read), five values of `scalars` (which its tick reads from the ecology
// columns before it starts) and stream d.
struct LandscapeSlices {
    std::span<double> ind;
    size_t ind_block = 0;
    std::span<double> sperm;
    size_t sperm_block = 0;
    std::span<double> scalars;
    std::span<SessionRng> rngs;
};

// For which worker pool (a forked child starts a new one) and which hook
// program the pool's threads have their scratch sized for a landscape's
// demes; 0 is none.
struct ThreadsSized {
    uint64_t pool = 0;
    uint64_t program = 0;  // the program's serial
};

// What a landscape keeps from tick to tick, so that a tick allocates
// nothing once one has run: the next state migration writes (swapped with
// the state when it succeeds), the move's scratch, the tick's per-deme
// scalars and outcomes, and whether the threads are sized for it.
struct LandscapeBuffers {
    LineVector<double> next_ind, next_sperm;
    MoveScratch move;
    std::vector<double> scalars;
    std::vector<DemeTickOutcome> outcomes;
    ThreadsSized sized;
};

// Every deme's tick, its outcome in outcomes[d]. With a Python callable
// installed the demes run in deme order on the calling thread, each one's
// parked exception moved into `parked`; otherwise on the pool when `work`
// says so, and a deme that throws does not stop the others. Before the
// demes first go to the pool (for this pool and program, as `sized` tells)
// every thread sizes its scratch on a copy of the busiest deme.
void run_deme_ticks(const SpatialTickShared& shared, bool is_discrete, const TickWork& work,
                    const LandscapeSlices& state, ParkedExceptions* parked,
                    std::span<DemeTickOutcome> outcomes, ThreadsSized& sized);

// Migration over the stacked state in place, when any deme's rate is above
// 0 (or NaN), along the blueprint's graph, on the pool when `work` says so.
// A refused graph, rate, weight or class, or a sum past the largest double,
// fails it with the state and the streams as they were.
Status migrate_landscape(const Blueprint& bp, std::span<const double> rate, uint64_t n_demes,
                         const TickWork& work, LineVector<double>& ind, LineVector<double>& sperm,
                         std::span<SessionRng> rngs, LandscapeBuffers& buffers);

}  // namespace morva::spatial
