/*
 * Tests for the morva guarded lock, the kernel history store, the projection of individual counts
 * and the parameter log. The Guarded cases check that only a fault raised on the thread holding
 * the lock, while it is held, poisons the value for every later lock. The HistoryData cases build
 * a history with HistoryData::empty and then append, evict, restore, truncate or clear it. After
 * each step they check that rows, log cursors and boundary records stay aligned and that a refused
 * or failed step changes nothing. The Project cases check the output layout, the order of
 * summation and the single layout error, and the last case covers log cutting and typed value
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <limits>
#include <stdexcept>
#include <thread>

#include "alloc_failure.hpp"
#include "base/guarded.hpp"
#include "base/thread_pool.hpp"
#include "output/history.hpp"
#include "output/observation.hpp"
#include "output/parameter_log.hpp"

using namespace morva;

namespace {

const Dimensions kDims{1, 2, 3, 4};  // plane of 24

// Appends n entries with ticks 0 to n-1; the tests use it only to set a log's length.
void fill_log(LogList& log, size_t n) {
    for (size_t i = 0; i < n; ++i)
        log_append(log, LogEntry{static_cast<int64_t>(i), "p", 0.0, 1.0, "update", 0, std::nullopt});
}

// Lists the stored ticks in row order, oldest first, as the eviction test's expected {2, 3} shows.
std::vector<int64_t> row_ticks(const HistoryData& h) {
    std::vector<int64_t> out;
    for (const auto& r : h.rows) out.push_back(row_tick(r));
    return out;
}

// Rows, cursors and boundary records stay aligned tick for tick.
void expect_aligned(const HistoryData& h) {
    // ASSERT_EQ returns from this helper only, so the loop below never indexes past a shorter
    // vector; the calling test still goes on.
    ASSERT_EQ(h.rows.size(), h.log_cursors.size());
    ASSERT_EQ(h.rows.size(), h.boundaries.size());
    for (size_t i = 0; i < h.rows.size(); ++i) {
        EXPECT_EQ(h.log_cursors[i].tick, row_tick(h.rows[i]));
        EXPECT_EQ(h.boundaries[i].tick, row_tick(h.rows[i]));
    }
}

// An accepted call gives the same text as no error, so a case that expects a refusal fails visibly
// if the call is accepted instead.
std::string message(const Result<bool>& r) { return r.ok() ? "" : r.error().message; }

// Copies a selection element by element, so it suits only small selections; the 2^40 deme case
// checks size() instead.
std::vector<uint64_t> listed(DemeSelection s) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < s.size(); ++i) out.push_back(s[i]);
    return out;
}

}  // namespace

TEST(Guarded, FaultWhileHeldPoisonsEveryLaterLock) {
    Guarded<int> g(1);
    try {
        // The write of 2 happens before the fault, and the test does not check the stored value
        // afterwards.
        auto v = g.lock();
        *v = 2;
        MORVA_FAULT("broken invariant");
    } catch (const InternalFault&) {
    }
    EXPECT_TRUE(g.poisoned());
    EXPECT_THROW(g.lock(), InternalFault);
}

// Running out of memory is no broken invariant: the locked value stays
// usable. A fault raised while the lock is held poisons it however the
// locked work ends: handled inside and then left normally or by another
// exception, or a second lock refused on the thread that holds it.
TEST(Guarded, OnlyAFaultPoisons) {
    Guarded<int> g(1);
    try {
        auto v = g.lock();
        // A std::bad_alloc thrown while the lock is held must leave the value unpoisoned and still
        // 1, because nothing was written.
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(*g.lock(), 1);

    // Each guard takes one path from the comment above the test: handled fault followed by
    // std::bad_alloc, handled fault followed by a normal exit, and a refused second lock.
    Guarded<int> handled_then_oom(1), handled(1), reentered(1);
    try {
        auto v = handled_then_oom.lock();
        try {
            MORVA_FAULT("handled inside");
        } catch (const InternalFault&) {
        }
        // The fault was already caught, so this exit carries only std::bad_alloc; the guard must
        // still end up poisoned.
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    {
        auto v = handled.lock();
        EXPECT_THROW(MORVA_FAULT("handled inside"), InternalFault);
    }
    {
        auto v = reentered.lock();
        // The refused second lock is itself an InternalFault raised while the first lock is held,
        // so it poisons the guard too.
        EXPECT_THROW(reentered.lock(), InternalFault);  // a fault, not a deadlock
    }
    for (Guarded<int>* p : {&handled_then_oom, &handled, &reentered}) {
        EXPECT_TRUE(p->poisoned());
        EXPECT_THROW(p->lock(), InternalFault);
    }
}

// A fault on another thread, or one raised before the lock was taken, does
// not poison it; one a parallel call hands to the thread does.
TEST(Guarded, OnlyThisThreadsFaultsWhileHeldPoison) {
    Guarded<int> g(1);
    try {
        // This fault is raised before any lock is taken, so g must stay clean.
        MORVA_FAULT("before");
    } catch (const InternalFault&) {
    }
    {
        auto v = g.lock();
        // The main thread holds g while this thread raises and catches its own fault; that fault
        // belongs to another thread and must not poison g.
        std::thread([] {
            try {
                MORVA_FAULT("elsewhere");
            } catch (const InternalFault&) {
            }
        }).join();
    }
    EXPECT_FALSE(g.poisoned());
    const std::function<void(size_t)> fail = [](size_t i) {
        // Only index 3 of the 8 faults, on whichever thread runs it.
        if (i == 3) MORVA_FAULT("on a worker");
    };
    try {
        auto v = g.lock();
        // The worker's fault reaches this thread through the parallel_for call while g is locked
        // here, so g becomes poisoned.
        pool::parallel_for(8, fail);
    } catch (const InternalFault&) {
    }
    EXPECT_TRUE(g.poisoned());
}

TEST(Guarded, LockTakenDuringUnwindingIsNotPoisonedByIt) {
    Guarded<int> g(1);
    struct Cleanup {
        Guarded<int>& g;
        // The lock is taken during unwinding from a std::runtime_error, which is not a fault, so
        // the write of 3 must succeed and g must stay clean.
        ~Cleanup() { *g.lock() = 3; }  // runs while an exception is in flight
    };
    try {
        Cleanup c{g};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(*g.lock(), 3);
}

TEST(HistoryData, EmptySelectsAllDemesWithAFreshLog) {
    // A history built with three demes lists all of them, 0 to 2, in its selector.
    HistoryData h = HistoryData::empty(3, {3, 1, 1, 1}, false, 5);
    EXPECT_EQ(listed(h.selector.demes()), (std::vector<uint64_t>{0, 1, 2}));
    // All demes are held as such, not as a list: a layout may declare more
    // demes than memory could list.
    HistoryData wide = HistoryData::empty(3, {1ull << 40, 2, 1, 1}, false, std::nullopt);
    // all_demes is set and the selected list stays empty, so 2^40 demes cost no memory.
    EXPECT_TRUE(wide.selector.all_demes && wide.selector.selected.empty());
    EXPECT_EQ(wide.selector.demes().size(), 1ull << 40);
    ASSERT_TRUE(h.log);
    EXPECT_EQ(log_length(*h.log), 0u);
    EXPECT_TRUE(h.deme_logs.empty() && h.selector.mask.empty() && h.rows.empty());
    EXPECT_EQ(h.max_rows, 5u);
    // An empty history flattens to no values and a row count of 0.
    auto [flat, n] = h.flat_rows();
    EXPECT_TRUE(flat.empty());
    EXPECT_EQ(n, 0u);
}

TEST(HistoryData, AppendStoresRowWithBoundaryAndCursor) {
    HistoryData h = HistoryData::empty(3, kDims, true, std::nullopt);
    // The bool in the Result says whether the row was stored; true here because this is the first
    // row.
    auto r = h.append_row({5, 1.0, 2.0}, false);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    ASSERT_EQ(h.boundaries.size(), 1u);
    EXPECT_EQ(h.boundaries[0].tick, 5);
    EXPECT_EQ(h.boundaries[0].phase_cursor, 0u);
    EXPECT_EQ(h.boundaries[0].state, "Ready");
    ASSERT_EQ(h.log_cursors.size(), 1u);
    // One position per bound log: the primary log only, which is still empty.
    EXPECT_EQ(h.log_cursors[0].positions, (std::vector<uint64_t>{0}));
    // An empty history takes any integral tick, negative ones included.
    HistoryData neg = HistoryData::empty(1, kDims, true, std::nullopt);
    EXPECT_TRUE(neg.append_row({-7}, false).ok());
}

TEST(HistoryData, AppendRefusalsChangeNothing) {
    const double nan = std::nan("");
    const std::string width = "History row has an invalid width or tick";
    const std::string before = "Kernel History starts before the latest recorded tick";
    const std::string payload = "Kernel History boundary payload does not match the latest recorded state";
    // The newest row holds (5, 1, 2), or (5, NaN, 2) where stated.
    struct Case {
        std::vector<double> row;
        bool continuation;
        std::string message;
        bool nan_newest = false;
    };
    // Each case starts from a history holding one row, then checks the refusal message, that the
    // row count stays 1 and that everything stays aligned.
    const Case cases[] = {
        {{6, 1}, false, width},
        {{6, 1, 2, 3}, false, width},
        {{1.5, 1, 2}, false, width},
        {{nan, 1, 2}, false, width},
        {{INFINITY, 1, 2}, false, width},
        {{4, 1, 2}, false, before},
        {{4, 1, 2}, true, before},
        {{5, 1, 2}, false, "History already contains tick 5."},
        {{5, 1, 3}, true, payload},
        {{5, nan, 2}, true, payload, true},  // NaN equals nothing, not even NaN
    };
    for (const Case& c : cases) {
        HistoryData h = HistoryData::empty(3, kDims, true, std::nullopt);
        // The width check also rejects ticks that are fractional, NaN or infinite. A tick before
        // the newest is refused whether or not it is a continuation. The same tick is a duplicate
        // unless it is a continuation with an equal payload.
        ASSERT_TRUE(h.append_row({5, c.nan_newest ? nan : 1.0, 2}, false).ok());
        auto r = h.append_row(c.row, c.continuation);
        EXPECT_EQ(message(r), c.message);
        EXPECT_EQ(h.rows.size(), 1u);
        expect_aligned(h);
    }
}

TEST(HistoryData, EqualContinuationIsAcceptedWithoutStoring) {
    // With max_rows 1, appending tick 5 evicts tick 4. The equal continuation then gives ok with
    // value false and stores nothing.
    HistoryData h = HistoryData::empty(3, kDims, true, 1);
    ASSERT_TRUE(h.append_row({4, 0, 0}, false).ok());
    ASSERT_TRUE(h.append_row({5, 1, 2}, false).ok());
    auto r = h.append_row({5, 1, 2}, true);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_EQ(row_ticks(h), (std::vector<int64_t>{5}));
    expect_aligned(h);
}

TEST(HistoryData, EvictionDropsOldestRowsButKeepsLogEntries) {
    // Each pass adds one log entry before the row, so the row for tick t has cursor t. After three
    // rows the cap of 2 drops tick 1, and tick 2's cursor is {2}.
    HistoryData h = HistoryData::empty(1, kDims, true, 2);
    for (double t : {1.0, 2.0, 3.0}) {
        log_append(*h.log, LogEntry{0, "p", 0, 1, "update", 0, std::nullopt});
        ASSERT_TRUE(h.append_row({t}, false).ok());
    }
    EXPECT_EQ(row_ticks(h), (std::vector<int64_t>{2, 3}));
    expect_aligned(h);
    EXPECT_EQ(h.log_cursors[0].positions, (std::vector<uint64_t>{2}));
    EXPECT_EQ(log_length(*h.log), 3u);
    // Lowering the cap takes effect only when evict() is called.
    h.max_rows = 1;
    h.evict();
    EXPECT_EQ(row_ticks(h), (std::vector<int64_t>{3}));
    expect_aligned(h);
}

// An append that runs out of memory at any of its allocations leaves the
// history as it was: rows, cursors and boundary records whole and aligned.
TEST(HistoryData, AppendRunningOutOfMemoryChangesNothing) {
    auto row = [](int64_t t) { return std::vector<double>{double(t), 1.0, 2.0}; };
    for (bool batch : {false, true}) {
        // Each pass rebuilds the history and its inputs, because a failed pass may leave them
        // moved from. k grows until a pass reports that it did not run out of memory.
        for (long k = 0;; ++k) {
            HistoryData h = HistoryData::empty(3, kDims, true, 30);
            // A bound deme log gives each cursor two positions, which adds allocations an append
            // can fail at.
            h.deme_logs = {new_log()};
            for (int64_t t = 0; t < 20; ++t) ASSERT_TRUE(h.append_row(row(t), false).ok());
            const auto rows = h.rows;
            const auto cursors = h.log_cursors.size();
            std::vector<std::vector<double>> more;
            for (int64_t t = 20; t < 60; ++t) more.push_back(row(t));
            std::vector<double> one = row(20);

            const bool failed = test_alloc::runs_out_of_memory(k, [&] {
                if (batch) h.append_validated(std::move(more));
                else ASSERT_TRUE(h.append_row(std::move(one), false).ok());
            });
            expect_aligned(h);
            if (!failed) {
                // A batch of 40 rows (ticks 20 to 59) on top of 20 rows leaves 30 under the cap,
                // ending at 59. A single row gives 21 rows ending at 20.
                EXPECT_EQ(h.rows.size(), batch ? 30u : 21u);
                EXPECT_EQ(row_tick(h.rows.back()), batch ? 59 : 20);
                break;
            }
            EXPECT_EQ(h.rows, rows);
            EXPECT_EQ(h.log_cursors.size(), cursors);
        }
    }
}

TEST(HistoryData, RestoreTimelineCutsBoundLogsToTheRowsCursor) {
    HistoryData h = HistoryData::empty(1, {2, 1, 1, 1}, true, std::nullopt);
    SharedLog d0 = new_log(), d1 = new_log();
    h.deme_logs = {d0, d1};
    fill_log(*h.log, 3);
    fill_log(*d0, 1);
    fill_log(*d1, 4);
    ASSERT_TRUE(h.append_row({10}, false).ok());
    // Cursor at tick 10: primary 3, d0 1, d1 4. The logs then grow to primary 5, d0 3 and d1 7.
    EXPECT_EQ(h.log_cursors.back().positions, (std::vector<uint64_t>{3, 1, 4}));
    fill_log(*h.log, 2);
    fill_log(*d0, 2);
    ASSERT_TRUE(h.append_row({11}, false).ok());
    fill_log(*d1, 3);
    ASSERT_TRUE(h.append_row({12}, false).ok());

    // A tick between stored ones, or never stored: nothing changes.
    for (int64_t missing : {9, 13, -1}) {
        Status s = h.restore_timeline(missing);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, "Tick " + std::to_string(missing) + " not found in history.");
        EXPECT_EQ(row_ticks(h), (std::vector<int64_t>{10, 11, 12}));
        EXPECT_EQ(log_length(*h.log), 5u);
    }

    // Restoring tick 10 drops ticks 11 and 12 and cuts each log to that row's cursor: primary 5 to
    // 3, d0 3 to 1, d1 7 to 4.
    ASSERT_TRUE(h.restore_timeline(10).ok());
    EXPECT_EQ(row_ticks(h), (std::vector<int64_t>{10}));
    expect_aligned(h);
    EXPECT_EQ(log_length(*h.log), 3u);
    EXPECT_EQ(log_length(*d0), 1u);
    EXPECT_EQ(log_length(*d1), 4u);
}

TEST(HistoryData, RestoreAppliesPositionsToTheListsBoundNow) {
    HistoryData h = HistoryData::empty(1, {1, 1, 1, 1}, true, std::nullopt);
    fill_log(*h.log, 3);
    ASSERT_TRUE(h.append_row({10}, false).ok());  // cursor [3]
    ASSERT_TRUE(h.append_row({11}, false).ok());
    // Rebound to a shorter primary list: a cut never lengthens it.
    h.log = new_log();
    fill_log(*h.log, 2);
    // A deme log bound after the row was stored is beyond the cursor.
    SharedLog late = new_log();
    fill_log(*late, 5);
    h.deme_logs = {late};
    // The primary log is cut to 3 and keeps 2, because a cut never lengthens a log. The cursor
    // holds no position for late, so late keeps its 5 entries.
    ASSERT_TRUE(h.restore_timeline(10).ok());
    EXPECT_EQ(log_length(*h.log), 2u);
    EXPECT_EQ(log_length(*late), 5u);

    // Positions of a row stored with a deme log apply to the new list at
    // that index, and to no list beyond those bound now.
    HistoryData g = HistoryData::empty(1, {2, 1, 1, 1}, true, std::nullopt);
    SharedLog a = new_log(), b = new_log();
    fill_log(*a, 1);
    fill_log(*b, 1);
    g.deme_logs = {a, b};
    ASSERT_TRUE(g.append_row({1}, false).ok());  // cursor [0, 1, 1]
    SharedLog replacement = new_log();
    fill_log(*replacement, 4);
    fill_log(*b, 3);
    g.deme_logs = {replacement};
    // Position index 1 (value 1) is applied to the replacement, cutting it from 4 to 1. b is no
    // longer bound and keeps 1 + 3 = 4 entries.
    ASSERT_TRUE(g.restore_timeline(1).ok());
    EXPECT_EQ(log_length(*replacement), 1u);
    EXPECT_EQ(log_length(*b), 4u);
}

TEST(HistoryData, RawRecordAppendsCountsThenSperm) {
    std::vector<double> ind(24), sperm(48);
    for (size_t i = 0; i < ind.size(); ++i) ind[i] = static_cast<double>(i);
    for (size_t i = 0; i < sperm.size(); ++i) sperm[i] = 100.0 + static_cast<double>(i);
    // Width 73 is the tick plus 24 counts plus 48 sperm values, so the counts fill columns 1 to 24
    // and the sperm values fill columns 25 to 72.
    HistoryData h = HistoryData::empty(73, kDims, true, std::nullopt);
    auto r = h.record(7, ind, sperm, false);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(h.rows.size(), 1u);
    const auto& row = h.rows[0];
    EXPECT_EQ(row[0], 7.0);
    EXPECT_EQ(row[1], 0.0);
    EXPECT_EQ(row[24], 23.0);
    EXPECT_EQ(row[25], 100.0);
    EXPECT_EQ(row[72], 147.0);

    HistoryData narrow = HistoryData::empty(72, kDims, true, std::nullopt);
    // Width 72 is one short of the 73 the record needs, so the record is refused and nothing is
    // stored.
    EXPECT_EQ(message(narrow.record(7, ind, sperm, false)), "History row has an invalid width or tick");
    EXPECT_TRUE(narrow.rows.empty());
}

TEST(HistoryData, ProjectedRecordUsesTheSelectorAndIgnoresSperm) {
    HistoryData h = HistoryData::empty(13, kDims, false, std::nullopt);
    // A 48-value mask over the 24-value plane gives two groups. Two groups times two sexes times
    // three ages give 12 values, so the width becomes 1 + 12 = 13.
    ASSERT_TRUE(h.configure_observation_slice(std::vector<double>(48, 1.0)).ok());
    EXPECT_EQ(h.width, 13u);
    std::vector<double> ind(24, 1.0), sperm(3, 9.0);
    ASSERT_TRUE(h.record(1, ind, sperm, false).ok());
    // Each value sums four genotype counts of 1.0 with weight 1, giving 4. The three sperm values
    // play no part.
    EXPECT_EQ(h.rows[0], (std::vector<double>{1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}));

    std::vector<double> short_ind(23, 1.0);
    EXPECT_EQ(message(h.record(2, short_ind, {}, false)), kLayoutMismatch);
    EXPECT_EQ(h.rows.size(), 1u);
    expect_aligned(h);
}

TEST(HistoryData, ObservationSliceSetsWidthOrChangesNothing) {
    HistoryData h = HistoryData::empty(99, kDims, false, std::nullopt);
    // An empty mask gives zero groups, so each row holds only its tick.
    ASSERT_TRUE(h.configure_observation_slice({}).ok());
    EXPECT_EQ(h.width, 1u);

    h.selector.collapse_age = true;  // the slice projects with both switches off
    ASSERT_TRUE(h.configure_observation_slice(std::vector<double>(48, 0.5)).ok());
    EXPECT_EQ(h.width, 13u);
    // Configuring the slice resets the selection to the single deme 0.
    EXPECT_EQ(listed(h.selector.demes()), (std::vector<uint64_t>{0}));

    h.selector.all_demes = false;
    h.selector.selected = {0, 0};
    // 36 values are not a whole number of 24-value groups. The refusal leaves the width, the
    // 48-value mask and the selector unchanged.
    Status s = h.configure_observation_slice(std::vector<double>(36, 1.0));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, kLayoutMismatch);
    EXPECT_EQ(h.width, 13u);
    EXPECT_EQ(h.selector.mask.size(), 48u);
    EXPECT_FALSE(h.selector.all_demes);
    EXPECT_EQ(h.selector.selected, (std::vector<uint64_t>{0, 0}));

    // Dimensions whose product does not fit in 64 bits are a mismatch.
    HistoryData huge = HistoryData::empty(1, {1, 1ull << 32, 1ull << 32, 1}, false, std::nullopt);
    EXPECT_FALSE(huge.configure_observation_slice({}).ok());
}

TEST(HistoryData, TruncateAndClearLeaveLogsAlone) {
    HistoryData h = HistoryData::empty(1, kDims, true, std::nullopt);
    fill_log(*h.log, 2);
    for (double t : {3.0, 5.0, 8.0}) ASSERT_TRUE(h.append_row({t}, false).ok());
    // Truncation keeps rows with tick at most the bound and fails when no row qualifies; 2 is
    // below the oldest tick, 3.
    Status s = h.truncate(2);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "No records with tick <= 2 exist.");
    ASSERT_TRUE(h.truncate(6).ok());
    EXPECT_EQ(row_ticks(h), (std::vector<int64_t>{3, 5}));
    expect_aligned(h);
    h.clear();
    EXPECT_TRUE(h.rows.empty() && h.log_cursors.empty() && h.boundaries.empty());
    // Once cleared, no bound can match a row, while the log keeps both of its entries.
    EXPECT_FALSE(h.truncate(100).ok());
    EXPECT_EQ(log_length(*h.log), 2u);
}

TEST(Project, LaysOutGroupSlotSexAge) {
    // ind[s][a][z] = s*100 + a*10 + z; group 0 weighs 1, group 1 weighs 2.
    std::vector<double> ind(24);
    for (size_t s = 0; s < 2; ++s)
        for (size_t a = 0; a < 3; ++a)
            for (size_t z = 0; z < 4; ++z) ind[(s * 3 + a) * 4 + z] = s * 100.0 + a * 10.0 + z;
    std::vector<double> mask(48, 1.0);
    std::fill(mask.begin() + 24, mask.end(), 2.0);
    const uint64_t one[] = {0};
    auto r = project(ind, mask, kDims, one, false, false);
    ASSERT_TRUE(r.ok());
    std::vector<double> expect;
    for (double w : {1.0, 2.0})
        for (size_t s = 0; s < 2; ++s)
            for (size_t a = 0; a < 3; ++a) expect.push_back(w * (4 * (s * 100.0 + a * 10.0) + 6));
    EXPECT_EQ(*r, expect);

    auto collapsed = project(ind, mask, kDims, one, true, false);
    ASSERT_TRUE(collapsed.ok());
    // Summing ages gives 6 + 46 + 86 = 138 for sex 0 and 406 + 446 + 486 = 1338 for sex 1; group 1
    // doubles these to 276 and 2676.
    EXPECT_EQ(*collapsed, (std::vector<double>{138, 1338, 276, 2676}));
    const uint64_t twice[] = {0, 0};
    // Deme 0 is listed twice, so aggregating over demes doubles each collapsed value.
    auto aggregated = project(ind, mask, kDims, twice, true, true);
    ASSERT_TRUE(aggregated.ok());
    EXPECT_EQ(*aggregated, (std::vector<double>{276, 2676, 552, 5352}));
}

TEST(Project, SumsGenotypesThenAgesThenDemes) {
    // 1e16 + 1 rounds back to 1e16: the grouping of the sums decides the
    // result, and a single running total would give 1.
    const double big = 1e16;
    // One deme, one sex, two ages and two genotypes. Age 0 sums to big and age 1 to -big, so the
    // age total is 0.
    const Dimensions ages{1, 1, 2, 2};
    const uint64_t d0[] = {0};
    auto by_age = project(std::vector<double>{1, big, -big, 1}, std::vector<double>(4, 1.0), ages,
                          d0, true, false);
    ASSERT_TRUE(by_age.ok());
    EXPECT_EQ(*by_age, (std::vector<double>{0.0}));

    const Dimensions demes{2, 1, 1, 2};
    const uint64_t both[] = {0, 1};
    auto by_deme = project(std::vector<double>{1, big, -big, 1}, std::vector<double>(2, 1.0),
                           demes, both, false, true);
    ASSERT_TRUE(by_deme.ok());
    EXPECT_EQ(*by_deme, (std::vector<double>{0.0}));

    // Age parts are finished before they join their deme's sum.
    const Dimensions both_levels{2, 1, 2, 1};
    // Deme 0 collapses to big + 1 and deme 1 to 1 - big before the two demes are added.
    auto nested = project(std::vector<double>{big, 1, 1, -big}, std::vector<double>(2, 1.0),
                          both_levels, both, true, true);
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ((*nested)[0], (big + 1.0) + (1.0 + -big));
}

// All demes held without a list project exactly as the listed demes do.
TEST(Project, AllDemesEqualsTheirList) {
    const Dimensions dims{3, 2, 3, 4};
    std::vector<double> ind(72), mask(48);
    // Fractional and negative values make any change in summation order show up in the last bits.
    for (size_t i = 0; i < ind.size(); ++i) ind[i] = 1.0 / static_cast<double>(i + 3);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<double>(i % 5) - 1.5;
    const uint64_t listed_demes[] = {0, 1, 2};
    for (bool collapse : {false, true})
        for (bool aggregate : {false, true}) {
            auto all = project(ind, mask, dims, DemeSelection::all(3), collapse, aggregate);
            auto list = project(ind, mask, dims, listed_demes, collapse, aggregate);
            ASSERT_TRUE(all.ok() && list.ok());
            ASSERT_EQ(all->size(), list->size());
            // memcmp compares bit patterns, which is stricter than ==: it also tells apart the
            // sign of a zero.
            EXPECT_EQ(std::memcmp(all->data(), list->data(), all->size() * sizeof(double)), 0);
        }
    // No demes at all: still the layout error.
    EXPECT_FALSE(project({}, mask, {0, 2, 3, 4}, DemeSelection::all(0), false, false).ok());
}

TEST(Project, LayoutMismatchesAreOneValueError) {
    std::vector<double> ind(24, 1.0), mask(24, 1.0);
    struct Case {
        std::vector<double> ind, mask;
        Dimensions dims;
        std::vector<uint64_t> selected;
    };
    // In order: no demes selected, deme 1 of 1, a short count vector, a mask shorter than one
    // plane, a mask that is not a whole number of planes, zero sexes, zero demes, and two
    // overflowing products (2^40 times 2^24 reaches 2^64).
    const Case cases[] = {
        {ind, mask, kDims, {}},
        {ind, mask, kDims, {1}},
        {std::vector<double>(23), mask, kDims, {0}},
        {ind, std::vector<double>(12), kDims, {0}},
        {ind, std::vector<double>(36), kDims, {0}},
        {{}, {}, {1, 0, 3, 4}, {0}},
        {{}, {}, {0, 2, 3, 4}, {0}},
        {{}, {}, {1, 1ull << 32, 1ull << 32, 1}, {0}},           // plane overflows
        {{}, {}, {1ull << 40, 1ull << 12, 1ull << 12, 1}, {0}},  // counts overflow
    };
    for (const Case& c : cases) {
        auto r = project(c.ind, c.mask, c.dims, c.selected, false, false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, kLayoutMismatch);
    }
    // An empty mask is no error: zero groups, an empty projection.
    const uint64_t zero[] = {0};
    // With a valid layout, an empty mask simply yields an empty projection.
    auto empty = project(ind, std::vector<double>{}, kDims, zero, false, false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(ParameterLog, CutNeverLengthensAndTypedChangesCompareByVariant) {
    SharedLog log = new_log();
    fill_log(*log, 3);
    // Cutting to 5 leaves a 3-entry log at 3; cutting to 1 shortens it.
    log_cut(*log, 5);
    EXPECT_EQ(log_length(*log), 3u);
    log_cut(*log, 1);
    EXPECT_EQ(log_length(*log), 1u);

    EXPECT_FALSE(typed_values_differ(std::nullopt, std::nullopt));
    EXPECT_FALSE(typed_values_differ(CustomSlot{int64_t{2}}, CustomSlot{int64_t{2}}));
    // The comparison looks at the held alternative as well as the value, so int 1 differs from
    // double 1.0 and bool true differs from int 1.
    EXPECT_TRUE(typed_values_differ(CustomSlot{int64_t{1}}, CustomSlot{1.0}));
    EXPECT_TRUE(typed_values_differ(CustomSlot{true}, CustomSlot{int64_t{1}}));
    EXPECT_TRUE(typed_values_differ(std::nullopt, CustomSlot{int64_t{3}}));
    EXPECT_EQ(phase_event_label(0), std::string("first"));
    EXPECT_EQ(phase_event_label(6), std::string("finish"));
    EXPECT_EQ(phase_event_label(3), std::string("update"));
}
