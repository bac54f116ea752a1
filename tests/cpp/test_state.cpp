/*
 * Pins StateLayout's lengths, flat indices and slice offsets to worked values for a 3 by 4 layout,
 * and checks that make and the stacked-length helpers return empty when a length would wrap 64
 * bits or exceed kMaxF64Elements.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "kernels/state.hpp"

using namespace morva;

TEST(StateLayout, IndexExamples) {
    const auto l = StateLayout::make(3, 4).value();
    EXPECT_EQ(l.counts_len, 24u);
    EXPECT_EQ(l.sperm_len, 48u);
    // 21 is one block of 3·4 = 12 plus 2·4 + 1, and the last count index equals counts_len − 1.
    EXPECT_EQ(l.count_index(kMale, 2, 1), 21u);
    EXPECT_EQ(l.count_index(kFemale, 0, 0), 0u);
    EXPECT_EQ(l.count_index(kMale, 2, 3), l.counts_len - 1);
    // Rows are 4 wide: (1·4 + 2)·4 = 24, and entry 3 of that row is 27.
    EXPECT_EQ(l.sperm_row(1, 2), 24u);
    EXPECT_EQ(l.sperm_index(1, 2, 3), 27u);
    EXPECT_EQ(l.sperm_index(2, 3, 3), l.sperm_len - 1);
    // Offsets and stacked lengths scale by one slice's length: 2·24 = 48 and 5·48 = 240.
    EXPECT_EQ(l.counts_offset(2), 48u);
    EXPECT_EQ(l.sperm_offset(2), 96u);
    EXPECT_EQ(l.stacked_counts_len(5).value(), 120u);
    EXPECT_EQ(l.stacked_sperm_len(5).value(), 240u);
}

TEST(StateLayout, OversizedLengthsAreRejected) {
    // Z^2 alone wraps 64 bits; 2·A·Z fits 64 bits but no array that long exists.
    EXPECT_FALSE(StateLayout::make(1, uint64_t{1} << 32).has_value());
    EXPECT_FALSE(StateLayout::make(uint64_t{1} << 60, 1).has_value());
    EXPECT_FALSE(StateLayout::make(UINT64_MAX, 0).has_value());
    // Empty dimensions are fine: zero-length arrays.
    const auto empty = StateLayout::make(0, 1u << 20).value();
    EXPECT_EQ(empty.counts_len, 0u);
    EXPECT_EQ(empty.sperm_len, 0u);

    const auto l = StateLayout::make(3, 4).value();
    // (UINT64_MAX / 8)·24 wraps 64 bits, so no length comes back.
    EXPECT_FALSE(l.stacked_counts_len(UINT64_MAX / 8).has_value());
    EXPECT_FALSE(l.stacked_sperm_len(kMaxF64Elements / 48 + 1).has_value());
    EXPECT_EQ(l.stacked_sperm_len(kMaxF64Elements / 48).value(), kMaxF64Elements / 48 * 48);
}
