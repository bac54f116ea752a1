// Running out of memory while a session records into a bound history leaves
// the history usable and every raw row with its checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

#include "alloc_failure.hpp"
#include "sessions/single_session.hpp"

using namespace morva;

namespace {

EcologyParams one_deme() {
    EcologyParams e;
    e.n_demes = 1;
    e.carrying_capacity = {100.0};
    e.eggs_per_female = {5.0};
    e.sex_ratio = {0.5};
    e.sperm_displacement_rate = {0.1};
    e.low_density_growth_rate = {2.0};
    e.growth_mode = {1};
    e.external_expected_eggs = {-1.0};
    e.survival_rates = {0.5, 0.6, 0.7, 0.8};
    e.equilibrium_declared = {false};
    e.custom_slots = {CustomSlotMap{{"x", CustomSlot{SlotArray{{2}, {1.0, 2.0}}}}}};
    return e;
}

}  // namespace

TEST(RecordHistory, OutOfMemoryNeverStoresARawRowWithoutItsCheckpoint) {
    for (long k = 0;; ++k) {
        SingleSession s;
        s.ecology = one_deme();
        s.ind.assign(8, 1.0);
        s.sperm.assign(16, 0.5);
        s.history = make_shared_history(HistoryData::empty(25, {1, 2, 2, 2}, true, std::nullopt));
        s.tick = 3;

        bool failed = false;
        test_alloc::fail_allocation_after(k);
        try {
            ASSERT_TRUE(s.record_history(false).ok());
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        test_alloc::fail_allocation_after(-1);

        auto h = s.history->lock();  // not poisoned
        ASSERT_EQ(h->rows.size(), s.checkpoints.size());
        if (!failed) {
            ASSERT_EQ(h->rows.size(), 1u);
            EXPECT_EQ(s.checkpoints[0].tick, 3);
            break;
        }
    }
}
