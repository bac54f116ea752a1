// Running out of memory while a session records into a bound history leaves
// the history usable and every raw row with its checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

#include "checkpoint_ecology.hpp"
#include "alloc_failure.hpp"
#include "sessions/single_session.hpp"
#include "sessions/spatial.hpp"

using namespace morva;

using test_fixture::one_deme;

namespace {

// A one-deme session at tick 3 bound to an empty history that keeps checkpoints.
void bind_recording_session(SingleSession& s) {
    s.ecology = one_deme();
    s.ind.assign(8, 1.0);
    s.sperm.assign(16, 0.5);
    s.history = make_shared_history(HistoryData::empty(25, {1, 2, 2, 2}, true, std::nullopt));
    s.tick = 3;
}

// A landscape of one deme at tick 3, bound the same way.
void bind_recording_landscape(SpatialSession& s) {
    s.blueprint.n_ages = 2;
    s.blueprint.n_ztypes = 1;
    s.ecology = one_deme();
    s.rngs = {new_rng(1)};
    s.ind.assign(4, 1.0);
    s.sperm.assign(2, 0.5);
    s.history = make_shared_history(HistoryData::empty(7, {1, 2, 2, 1}, true, std::nullopt));
    s.tick = 3;
}

// Fails each allocation of `record` on a freshly bound session in turn: the
// history stays usable and every row keeps its checkpoint, until the call
// succeeds and stores the row of tick 3.
template <class Session, class Setup, class Record>
void expect_every_row_keeps_its_checkpoint(Setup&& setup, Record&& record) {
    for (long k = 0;; ++k) {
        Session s;
        setup(s);

        const bool failed = test_alloc::runs_out_of_memory(k, [&] { record(s); });

        auto h = s.history->lock();  // not poisoned
        ASSERT_EQ(h->rows.size(), s.checkpoints.size()) << "allocation " << k;
        if (!failed) {
            ASSERT_EQ(h->rows.size(), 1u);
            EXPECT_EQ(s.checkpoints[0].tick, 3);
            break;
        }
    }
}

}  // namespace

TEST(RecordHistory, OutOfMemoryNeverStoresARawRowWithoutItsCheckpoint) {
    expect_every_row_keeps_its_checkpoint<SingleSession>(
        bind_recording_session, [](SingleSession& s) { ASSERT_TRUE(s.record_history(false).ok()); });
}

TEST(RunRecording, OutOfMemoryNeverStoresARawRowWithoutItsCheckpoint) {
    expect_every_row_keeps_its_checkpoint<SingleSession>(
        [](SingleSession& s) {
            s.program = std::make_unique<HookProgram>();
            bind_recording_session(s);
        },
        [](SingleSession& s) { ASSERT_TRUE(s.run(TickStep::AgeStructured, 0, 1, nullptr, 0).ok()); });
}

TEST(RecordHistory, LandscapeOutOfMemoryNeverStoresARawRowWithoutItsCheckpoint) {
    expect_every_row_keeps_its_checkpoint<SpatialSession>(
        bind_recording_landscape, [](SpatialSession& s) { ASSERT_TRUE(s.record_history(false).ok()); });
}
