/*
 * Tests checkpoint capture and pruning. The local helper builds a record with prepare_checkpoint
 * and appends it only when one is produced. The tests check what a record copies, that a second
 * capture at the same tick adds nothing, and that a missing context leaves the ecology fields
 * empty. They also check that a failed snapshot leaves the list unchanged and that pruning by tick
 * bounds keeps the remaining order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "checkpoint_ecology.hpp"
#include "hooks/eco_context.hpp"
#include "sessions/checkpoint.hpp"

using namespace morva;

using test_fixture::one_deme;

namespace {

// Build and append, as a run does around the row it stores.
Status capture_checkpoint(const SessionRng& rng, std::span<const double> ind,
                          std::span<const double> sperm, int64_t tick, const EcoCtx* ctx,
                          std::vector<TickCheckpoint>& list) {
    // The result nests twice: the outer level carries an error, the inner may be empty, and only a
    // filled inner record is moved onto the list.
    auto built = prepare_checkpoint(rng, ind, sperm, tick, ctx, list);
    if (!built) return built.error();
    if (*built) list.push_back(std::move(**built));
    return {};
}

}  // namespace

TEST(Checkpoint, CaptureCopiesStateStreamAndEcologyOncePerTick) {
    Blueprint bp;
    EcologyParams eco = one_deme();
    GeneticsTensors gen;
    EcoCtx ctx(bp, eco, gen, 3);
    ctx.phase = 4;
    const SessionRng rng = new_rng(5);
    std::vector<double> ind{1, 2, 3, 4}, sperm{5};
    std::vector<TickCheckpoint> list;

    ASSERT_TRUE(capture_checkpoint(rng, ind, sperm, 7, &ctx, list).ok());
    // Changing ind after the first capture proves the record holds its own copy. The second
    // capture at tick 7, with a different stream, must then be skipped.
    ind[0] = 99.0;
    ASSERT_TRUE(capture_checkpoint(new_rng(6), ind, {}, 7, &ctx, list).ok());
    ASSERT_EQ(list.size(), 1u);
    const TickCheckpoint& c = list[0];
    EXPECT_EQ(c.ind, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(c.sperm, std::vector<double>{5});
    EXPECT_EQ(c.rng, rng);
    EXPECT_EQ(c.tick, 7);
    // Whatever the session's own values: a run's record restores "Ready" at phase 0.
    EXPECT_EQ(c.phase_cursor, 0u);
    EXPECT_EQ(c.state, ExecutionState::Ready);
    EXPECT_EQ(c.ecology_scalars, (std::vector<double>{100, 5, 0.5, 0.1, 2, 1, -1}));
    ASSERT_EQ(c.ecology_tensors.size(), 7u);
    EXPECT_EQ(c.ecology_tensors[0], eco.survival_rates);
    EXPECT_EQ(c.custom_slots, eco.custom_slots[0]);

    // A clone is independent of the stored record.
    TickCheckpoint copy = c.clone();
    // Editing the clone's tensor and its "x" slot must leave the stored record equal to the
    // fixture values.
    copy.ecology_tensors[0][0] = -1.0;
    std::get<SlotArray>(copy.custom_slots.at("x")).data[0] = -1.0;
    EXPECT_EQ(list[0].ecology_tensors[0], eco.survival_rates);
    EXPECT_EQ(list[0].custom_slots, eco.custom_slots[0]);
}

TEST(Checkpoint, CaptureWithoutContextAndFailedSnapshot) {
    std::vector<TickCheckpoint> list;
    const std::vector<double> ind{1, 2};
    ASSERT_TRUE(capture_checkpoint(new_rng(1), ind, {}, 0, nullptr, list).ok());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].ecology_scalars.empty() && list[0].ecology_tensors.empty() &&
                list[0].custom_slots.empty() && list[0].sperm.empty());
    EXPECT_EQ(list[0].ind, ind);

    Blueprint bp;
    EcologyParams empty;
    // One custom-slot column with zero demes makes the snapshot fail, so the error is returned and
    // the list keeps its single record.
    empty.custom_slots.resize(1);
    GeneticsTensors gen;
    EcoCtx ctx(bp, empty, gen, 0);
    Status st = capture_checkpoint(new_rng(1), ind, {}, 1, &ctx, list);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "ValueError: params column is empty (n_demes == 0)");
    EXPECT_EQ(list.size(), 1u);
}

TEST(Checkpoint, DropKeepsTheOrderOfTheRest) {
    std::vector<TickCheckpoint> list(6);
    const int64_t ticks[] = {5, 1, 3, 5, 2, 4};
    for (size_t i = 0; i < list.size(); ++i) list[i].tick = ticks[i];
    // Dropping before 2 removes tick 1, and dropping after 4 removes both 5s. That leaves 3, 2, 4
    // in their first order, so neither call sorts.
    drop_checkpoints_before(list, 2);
    drop_checkpoints_after(list, 4);
    std::vector<int64_t> left;
    for (const TickCheckpoint& c : list) left.push_back(c.tick);
    EXPECT_EQ(left, (std::vector<int64_t>{3, 2, 4}));
}
