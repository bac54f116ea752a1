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
    // Five of eight entries nonzero: too dense for column lists.
    EXPECT_FALSE(rows.by_column);
    EXPECT_TRUE(rows.col_start.empty());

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

TEST(OffspringRows, ColumnListsOfASparseTensor) {
    // Z = 4: 16 rows, 16 of 64 entries nonzero. Column 1 is fed by rows 0,
    // 5 and 15, in that order.
    std::vector<double> v(64, 0.0);
    for (size_t r = 0; r < 16; ++r) v[r * 4 + (r % 3 == 0 ? 1 : r % 4)] = 0.1 * double(r + 1);
    StampedValues t;
    t = v;
    const OffspringRows& rows = offspring_rows(t, 4);
    ASSERT_TRUE(rows.by_column);
    EXPECT_EQ(rows.col_start.size(), 5u);
    EXPECT_EQ(rows.col_start.back(), 16u);
    for (size_t k = 0; k < 4; ++k) {
        std::vector<uint32_t> want;
        for (uint32_t r = 0; r < 16; ++r)
            if (v[r * 4 + k] != 0.0) want.push_back(r);
        const std::vector<uint32_t> got(rows.col_row.begin() + rows.col_start[k],
                                        rows.col_row.begin() + rows.col_start[k + 1]);
        EXPECT_EQ(got, want) << k;
        for (size_t i = rows.col_start[k]; i < rows.col_start[k + 1]; ++i)
            EXPECT_EQ(rows.col_val[i], v[rows.col_row[i] * 4 + k]);
    }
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
