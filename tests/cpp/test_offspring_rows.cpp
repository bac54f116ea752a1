#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "model/genetics.hpp"

using namespace morva;

namespace {

std::vector<uint32_t> as_vector(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

// A Mendelian-like Z·Z·Z tensor: each row has two nonzero entries, placed
// and weighted by `seed`, so that it is sparse enough for packed columns.
std::vector<double> sparse_tensor(size_t Z, size_t seed) {
    std::vector<double> v(Z * Z * Z, 0.0);
    for (size_t r = 0; r < Z * Z; ++r) {
        v[r * Z + (r + seed) % Z] = 0.25 + 0.01 * double(seed % 7);
        v[r * Z + (r * 3 + seed + 1) % Z] += 0.5;
    }
    return v;
}

// Every field, so that two derivations can be compared whole.
void expect_same_rows(const OffspringRows& a, const OffspringRows& b) {
    EXPECT_EQ(a.n_ztypes, b.n_ztypes);
    EXPECT_EQ(a.finite, b.finite);
    EXPECT_EQ(a.nonnegative, b.nonnegative);
    EXPECT_EQ(a.totals, b.totals);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.cols, b.cols);
    EXPECT_EQ(a.shares, b.shares);
    EXPECT_EQ(a.by_column, b.by_column);
    EXPECT_EQ(a.col_start, b.col_start);
    EXPECT_EQ(a.col_row, b.col_row);
    EXPECT_EQ(a.col_val, b.col_val);
    EXPECT_EQ(a.packed, b.packed);
    EXPECT_EQ(a.two_start, b.two_start);
    EXPECT_EQ(a.two_row, b.two_row);
    EXPECT_EQ(a.two_val, b.two_val);
}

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

TEST(OffspringRows, PackedColumnsPairTheColumnLists) {
    // Z = 3: columns 0 and 1 are packed together, column 2 is left to the
    // plain lists. Column 0 has rows {0, 4}, column 1 rows {2}: the shorter
    // is padded with a 0.0 entry of row 0.
    std::vector<double> v(27, 0.0);
    v[0 * 3 + 0] = 0.5, v[4 * 3 + 0] = 0.25, v[2 * 3 + 1] = 2.0, v[8 * 3 + 2] = 1.0;
    StampedValues t;
    t = v;
    const OffspringRows& rows = offspring_rows(t, 3);
    ASSERT_TRUE(rows.packed);
    EXPECT_EQ(rows.two_start, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(rows.two_row, (std::vector<uint64_t>{0 | (uint64_t{2} << 32), 4}));
    EXPECT_EQ(rows.two_val, (std::vector<double>{0.5, 2.0, 0.25, 0.0}));
    // Skipping zero entries is exact only among finite ones.
    t.mutate()[5] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(offspring_rows(t, 3).by_column);
    EXPECT_FALSE(offspring_rows(t, 3).packed);
}

TEST(OffspringRows, FollowTheStampThroughCopiesAndWrites) {
    Blueprint b;
    b.n_ages = 1, b.n_ztypes = 2, b.n_gtypes = 2;
    const std::vector<double> base_values = {0.25, 0.75, 0.0, 0.0, 0.0, 0.5, 0.1, 0.2};
    const std::vector<double> base_totals = {1.0, 0.0, 0.5, 0.1 + 0.2};
    GeneticsTensors base;
    base.offspring_tensor = base_values;
    const OffspringRows* shared = &offspring_rows(base.offspring_tensor, 2);
    const uint64_t built = offspring_rows_builds();

    // Copies, by construction or assignment, share the data already derived.
    GeneticsTensors copied = base, assigned;
    assigned = base;
    EXPECT_EQ(&offspring_rows(copied.offspring_tensor, 2), shared);
    EXPECT_EQ(&offspring_rows(assigned.offspring_tensor, 2), shared);
    EXPECT_EQ(&offspring_rows(base.clone().offspring_tensor, 2), shared);
    // A rejected write changes nothing, so the data stays.
    EXPECT_FALSE(copied.tensor_write(b, "offspring_tensor", {1.0}).ok());
    EXPECT_FALSE(copied.tensor_write(b, "offspring_tensor", std::vector<double>(8, -1.0)).ok());
    EXPECT_EQ(&offspring_rows(copied.offspring_tensor, 2), shared);
    EXPECT_EQ(offspring_rows_builds(), built);

    // Every write path: the writer sees its new values, never the data of
    // the old stamp; the copies it came from keep theirs.
    struct Write {
        const char* path;
        std::function<void(GeneticsTensors&)> write;
    };
    const std::vector<Write> writes = {
        {"mutate", [](GeneticsTensors& g) { g.offspring_tensor.mutate()[1] = 2.0; }},
        {"tensor_mut", [](GeneticsTensors& g) { (*g.tensor_mut("offspring_tensor").value())[1] = 2.0; }},
        {"tensor_write",
         [&](GeneticsTensors& g) {
             std::vector<double> v = base_values;
             v[1] = 2.0;
             ASSERT_TRUE(g.tensor_write(b, "offspring_tensor", v).ok());
         }},
        {"assign values",
         [&](GeneticsTensors& g) {
             std::vector<double> v = base_values;
             v[1] = 2.0;
             g.offspring_tensor = v;
         }},
        {"assign a written copy",
         [&](GeneticsTensors& g) {
             GeneticsTensors other = base;
             other.offspring_tensor.mutate()[1] = 2.0;
             g = other;
         }},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.path);
        GeneticsTensors g = base;
        w.write(g);
        const OffspringRows& rows = offspring_rows(g.offspring_tensor, 2);
        EXPECT_NE(&rows, shared);
        EXPECT_EQ(rows.totals, (std::vector<double>{0.25 + 2.0, 0.0, 0.5, 0.1 + 0.2}));
        EXPECT_EQ(rows.row_shares(0)[1], 2.0 * (1.0 / 2.25));
        EXPECT_EQ(&offspring_rows(base.offspring_tensor, 2), shared);
        EXPECT_EQ(offspring_rows(copied.offspring_tensor, 2).totals, base_totals);
    }

    // Moving hands the data on; the emptied source reads as no rows.
    StampedValues moved = std::move(copied.offspring_tensor);
    EXPECT_EQ(&offspring_rows(moved, 2), shared);
    EXPECT_TRUE(copied.offspring_tensor.empty());
    EXPECT_TRUE(offspring_rows(copied.offspring_tensor, 0).totals.empty());
    copied.offspring_tensor = std::move(moved);
    EXPECT_EQ(&offspring_rows(copied.offspring_tensor, 2), shared);
    // A write after the source was emptied derives afresh.
    moved.mutate() = base_values;
    EXPECT_NE(&offspring_rows(moved, 2), shared);
    EXPECT_EQ(offspring_rows(moved, 2).totals, base_totals);
}

TEST(OffspringRows, ConcurrentFirstUseDerivesOnce) {
    constexpr size_t kThreads = 8, kTensors = 16, Z = 12;
    for (size_t n = 0; n < kTensors; ++n) {
        SCOPED_TRACE(n);
        StampedValues t;
        t = sparse_tensor(Z, n);
        const uint64_t built = offspring_rows_builds();
        std::atomic<size_t> ready{0};
        std::vector<const OffspringRows*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // All start together, so first uses overlap.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                seen[i] = &offspring_rows(t, Z);
            });
        }
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(offspring_rows_builds(), built + 1);
        for (const OffspringRows* p : seen) EXPECT_EQ(p, seen[0]);
        // The same as a derivation of equal values made alone.
        StampedValues alone;
        alone = sparse_tensor(Z, n);
        ASSERT_TRUE(offspring_rows(alone, Z).packed);
        expect_same_rows(*seen[0], offspring_rows(alone, Z));
    }
}

TEST(OffspringRows, BankOfTensorsDerivesEachOnce) {
    // Ten variants and a hundred copies of them (demes sharing a variant),
    // asked in turn by several threads over several rounds.
    constexpr size_t kVariants = 10, kDemes = 100, kThreads = 4, kRounds = 3, Z = 8;
    std::vector<StampedValues> bank(kVariants);
    for (size_t v = 0; v < kVariants; ++v) bank[v] = sparse_tensor(Z, v);
    std::vector<StampedValues> demes;
    for (size_t d = 0; d < kDemes; ++d) demes.push_back(bank[d % kVariants]);
    const uint64_t built = offspring_rows_builds();
    std::vector<std::vector<const OffspringRows*>> seen(kThreads,
                                                        std::vector<const OffspringRows*>(kDemes));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (size_t round = 0; round < kRounds; ++round)
                for (size_t j = 0; j < kDemes; ++j) {
                    const size_t d = (j + i * 37) % kDemes;
                    const OffspringRows* p = &offspring_rows(demes[d], Z);
                    if (round > 0 && p != seen[i][d]) seen[i][d] = nullptr;
                    if (round == 0) seen[i][d] = p;
                }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(offspring_rows_builds(), built + kVariants);
    for (size_t d = 0; d < kDemes; ++d) {
        const OffspringRows* want = &offspring_rows(bank[d % kVariants], Z);
        for (size_t i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i][d], want) << d << " " << i;
    }
    EXPECT_EQ(offspring_rows_builds(), built + kVariants);
}
