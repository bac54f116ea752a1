#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/genetics.hpp"

using namespace morva;

namespace {

std::vector<uint32_t> as_vector(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(OffspringRows, TotalsColumnsAndSharesOfEachRow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Z = 2: four rows of two.
    StampedValues t;
    t = std::vector<double>{0.25, 0.75, 0.0, 0.0, 0.0, 0.5, 0.1, 0.2};
    const OffspringRows& rows = offspring_rows(t, 2);
    EXPECT_TRUE(rows.finite);
    EXPECT_TRUE(rows.nonnegative);
    EXPECT_EQ(rows.totals, (std::vector<double>{1.0, 0.0, 0.5, 0.1 + 0.2}));
    EXPECT_EQ(as_vector(rows.row_cols(0)), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(rows.row_cols(1).empty());
    EXPECT_EQ(as_vector(rows.row_cols(2)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(rows.row_shares(3)[1], 0.2 * (1.0 / (0.1 + 0.2)));
    // By column: column 1 is fed by rows 0, 2 and 3, in that order.
    EXPECT_EQ(rows.col_start, (std::vector<size_t>{0, 2, 5}));
    EXPECT_EQ(rows.col_row, (std::vector<uint32_t>{0, 3, 0, 2, 3}));
    EXPECT_EQ(rows.col_val, (std::vector<double>{0.25, 0.1, 0.75, 0.5, 0.2}));

    // A write restamps: the rows follow the new values (NaN is listed).
    t.mutate()[2] = nan;
    const OffspringRows& again = offspring_rows(t, 2);
    EXPECT_FALSE(again.finite);
    EXPECT_FALSE(again.nonnegative);
    EXPECT_EQ(as_vector(again.row_cols(1)), (std::vector<uint32_t>{0}));
    t.mutate()[2] = -1.0;
    const OffspringRows& negative = offspring_rows(t, 2);
    EXPECT_TRUE(negative.finite);
    EXPECT_FALSE(negative.nonnegative);
}

TEST(OffspringRows, KeptWhileTheStampStays) {
    StampedValues a, b;
    a = std::vector<double>(27, 1.0);
    b = std::vector<double>(8, 0.5);
    const OffspringRows* first = &offspring_rows(a, 3);
    // Another tensor in between does not evict it; a copy shares its stamp.
    EXPECT_EQ(offspring_rows(b, 2).totals, (std::vector<double>(4, 1.0)));
    const StampedValues copy = a;
    EXPECT_EQ(&offspring_rows(copy, 3), first);
    EXPECT_EQ(first->totals, std::vector<double>(9, 3.0));
    StampedValues empty;
    empty = std::vector<double>{};
    EXPECT_TRUE(offspring_rows(empty, 0).totals.empty());
}
