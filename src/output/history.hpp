// The native history of one population: rows in insertion order (value 0 of
// each is the tick), each with the tick boundary it stands for and the
// lengths its bound parameter logs had when it was stored, so a roll-back to
// that tick can cut the logs back to exactly the entries that existed then.
//
// Every operation expects the caller to hold the history's lock (or to own
// the history outright) and no log lock; log locks are taken inside, one at a
// time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "output/observation.hpp"
#include "output/parameter_log.hpp"

namespace morva {

struct BoundaryRecord {
    int64_t tick = 0;
    uint64_t phase_cursor = 0;  // tick phase code when the row was recorded
    std::string state;          // "Ready", "Running", "Stopped" or "Failed"
};

struct LogCursor {
    int64_t tick = 0;
    // [primary log length, deme log 0 length, ...] when the row was stored.
    std::vector<uint64_t> positions;
};

// What a roll-back to a recorded tick needs, copied before anything is cut.
struct TimelineCut {
    int64_t tick = 0;
    std::vector<uint64_t> positions;  // the row's log cursor
};

// A row's tick as an integer: truncated, saturating, NaN as 0.
int64_t row_tick(const std::vector<double>& row);

struct HistoryData {
    std::deque<std::vector<double>> rows;  // oldest first, each `width` values
    ObservationSpec selector;              // its mask is empty until installed
    SharedLog log;                         // primary parameter log, always present
    std::deque<LogCursor> log_cursors;     // aligned with rows
    std::vector<SharedLog> deme_logs;
    std::deque<BoundaryRecord> boundaries;  // aligned with rows
    std::optional<uint64_t> max_rows;       // never 0 when present
    uint64_t width = 1;
    bool raw = false;

    // No rows, no mask, all demes selected, a fresh unbound primary log.
    // Checks nothing.
    static HistoryData empty(uint64_t width, const Dimensions& dimensions, bool raw,
                             std::optional<uint64_t> max_rows);

    // Stores the row with its boundary record and log cursor, then evicts.
    // Returns false, changing nothing, for a continuation row equal to the
    // newest one. A failure, running out of memory included, changes nothing.
    Result<bool> append_row(std::vector<double> row, bool continuation);

    // Appends rows the caller has validated (each `width` values with an
    // integral tick above the newest), each with its boundary record and
    // cursor, then evicts. All or nothing when an allocation fails.
    void append_validated(std::vector<std::vector<double>> batch);

    // Drops the oldest rows beyond `max_rows`; the logs keep their entries.
    void evict();

    // Builds the row (raw state, or the projection of `ind` through the
    // selector) and appends it.
    Result<bool> record(int64_t tick, std::span<const double> ind, std::span<const double> sperm,
                        bool continuation);

    // Keeps the rows up to `tick`, which must be recorded, and cuts the bound
    // logs back to the lengths its cursor holds: prepare_timeline, then
    // cut_timeline.
    Status restore_timeline(int64_t tick);
    // Finds the cursor of `tick` and copies it; ValueError "Tick {} not
    // found in history." otherwise. Changes nothing.
    Result<TimelineCut> prepare_timeline(int64_t tick) const;
    // Drops the rows after the prepared tick and cuts the bound logs back.
    // Allocates nothing and cannot fail once prepared.
    void cut_timeline(const TimelineCut& cut);

    // For a run's private history: selects all demes, tries the mask against
    // the layout and sets `width` to 1 + the projected length.
    Status configure_observation_slice(std::vector<double> mask);

    // Installs a selector after trying it against the layout.
    Status configure_observation(std::vector<double> mask, std::vector<uint64_t> selected,
                                 bool collapse_age, bool aggregate);

    // Removes every row with a tick above `tick`; at least one must remain.
    // The logs are not touched.
    Status truncate(int64_t tick);

    // Removes every row; logs, selector and layout stay.
    void clear();

    // All rows concatenated, oldest first, and their number.
    std::pair<std::vector<double>, size_t> flat_rows() const;

    // The oldest retained row with this tick.
    const std::vector<double>* find_row(int64_t tick) const;

private:
    // Pushes a row with its boundary record and cursor; may leave the queues
    // unaligned when an allocation fails (the callers cut them back).
    void push_row(std::vector<double>&& row);
};

using SharedHistory = Shared<HistoryData>;

SharedHistory make_shared_history(HistoryData data);

// A bound history's part of a checkpoint restore, split so that the session
// makes every allocation of its restore before it changes anything. The
// history stays locked from prepare to commit. Without a history both steps
// do nothing.
class TimelineRestore {
public:
    // The history's prepare_timeline(tick), under its lock.
    static Result<TimelineRestore> prepare(const SharedHistory& history, int64_t tick);
    // The history's cut_timeline; allocates nothing and cannot fail.
    void commit();

private:
    std::optional<Guarded<HistoryData>::Access> history_;
    TimelineCut cut_;
};

}  // namespace morva
