/*
 * Tests SingleSession in two ways. set_execution_flags writes its four blueprint switches
 * together, and a speed mode outside 0 to 3 leaves them as they were. A checked restore commits
 * the arrays into the existing storage and resets tick, state, cursor and rng.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "sessions/single_session.hpp"

using namespace morva;

namespace {

// Bundles the four blueprint fields that set_execution_flags writes, so one EXPECT_EQ compares all
// of them at once.
struct Switches {
    bool stochastic, continuous_sampling, fixed_egg_count;
    int64_t extreme_speed_mode;
    bool operator==(const Switches&) const = default;
};

Switches switches(const SingleSession& s) {
    const Blueprint& b = s.blueprint;
    return {b.stochastic, b.continuous_sampling, b.fixed_egg_count, b.extreme_speed_mode};
}

}  // namespace

TEST(SingleSession, ExecutionFlagsAreWrittenTogetherOrNotAtAll) {
    SingleSession s;
    s.blueprint.has_sex_chromosomes = true;
    ASSERT_TRUE(s.set_execution_flags(true, false, true, 3).ok());
    EXPECT_EQ(switches(s), (Switches{true, false, true, 3}));
    // Each value outside 0 to 3, both int64 extremes included, must fail. The other three
    // arguments differ from the stored switches, so any partial write would show in the comparison
    // below.
    for (int64_t bad : {int64_t{4}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
        Status st = s.set_execution_flags(false, true, false, bad);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind, ErrKind::Value);
        EXPECT_EQ(st.error().message, "extreme_speed_mode must be between 0 and 3");
        EXPECT_EQ(switches(s), (Switches{true, false, true, 3}));
    }
    ASSERT_TRUE(s.set_execution_flags(false, true, false, 0).ok());
    EXPECT_EQ(switches(s), (Switches{false, true, false, 0}));
    // Set before any flag call, this field must survive both the accepted and the refused writes.
    EXPECT_TRUE(s.blueprint.has_sex_chromosomes);
    EXPECT_EQ(s.state, ExecutionState::Ready);
}

TEST(SingleSession, RestoreCommitCopiesInPlaceAndReplacesZeroWords) {
    SingleSession s;
    s.ind.assign(4, 1.0);
    s.sperm.assign(2, 1.0);
    s.state = ExecutionState::Failed;
    s.phase_cursor = 4;
    // The buffer address is captured before the commit, so the later pointer comparison shows the
    // values were copied into the same storage.
    const double* storage = s.ind.data();
    const std::vector<double> ind{1, 2, 3, 4}, sperm{5, 6};
    RestoreArray in{ind, true}, sp{sperm, true};
    ASSERT_TRUE(s.check_restore(9, in, &sp, 4).ok());
    // Passing this zero key leaves rng equal to new_rng(0) afterwards, and state goes from Failed
    // back to Ready.
    s.commit_restore(9, ind, sperm, {0, 0, 0, 0});
    EXPECT_EQ(s.ind.data(), storage);
    EXPECT_EQ(s.ind, ind);
    EXPECT_EQ(s.sperm, sperm);
    EXPECT_EQ(s.tick, 9);
    EXPECT_EQ(s.state, ExecutionState::Ready);
    EXPECT_EQ(s.phase_cursor, 0u);
    EXPECT_EQ(s.rng, new_rng(0));
}
