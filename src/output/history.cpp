#include "output/history.hpp"

#include <algorithm>
#include <string>

#include "base/numeric.hpp"
#include "base/text.hpp"

namespace morva {

namespace {

// Drops the rows above `tick` with their cursors and boundary records
// (ticks increase along the rows, so they form a tail).
void drop_rows_after(HistoryData& h, int64_t tick) {
    while (!h.rows.empty() && row_tick(h.rows.back()) > tick) h.rows.pop_back();
    while (!h.log_cursors.empty() && h.log_cursors.back().tick > tick) h.log_cursors.pop_back();
    while (!h.boundaries.empty() && h.boundaries.back().tick > tick) h.boundaries.pop_back();
}

// The projected length of a selector tried against its layout. The trial
// projection of a zero state can only fail on the layout, so the layout
// check alone stands for it.
Result<size_t> selector_length(const ObservationSpec& s) {
    const Dimensions& d = s.dimensions;
    auto n_counts = checked_mul({d[0], d[1], d[2], d[3]});
    if (!n_counts) return Error::value(kLayoutMismatch);
    return projected_length(*n_counts, s.mask.size(), d, s.demes(), s.collapse_age, s.aggregate);
}

// Cuts the three aligned queues back to their first `n` entries: undoes the
// pushes of an append whose allocation failed part-way.
void cut_back(HistoryData& h, size_t n) {
    while (h.rows.size() > n) h.rows.pop_back();
    while (h.log_cursors.size() > n) h.log_cursors.pop_back();
    while (h.boundaries.size() > n) h.boundaries.pop_back();
}

}  // namespace

int64_t row_tick(const std::vector<double>& row) { return saturating_i64(row[0]); }

HistoryData HistoryData::empty(uint64_t width, const Dimensions& dimensions, bool raw,
                               std::optional<uint64_t> max_rows) {
    HistoryData h;
    h.selector.all_demes = true;
    h.log = new_log();
    h.max_rows = max_rows;
    h.width = width;
    h.selector.dimensions = dimensions;
    h.raw = raw;
    return h;
}

Result<bool> HistoryData::append_row(std::vector<double> row, bool continuation) {
    if (row.size() != width || !is_integral(row[0]))
        return Error::value("History row has an invalid width or tick");
    const double t = row[0];
    if (!rows.empty()) {
        const std::vector<double>& newest = rows.back();
        const double n = newest[0];
        if (n > t) return Error::value("Kernel History starts before the latest recorded tick");
        if (n == t) {
            if (!continuation)
                return Error::value(
                    format("History already contains tick {}.", {std::to_string(saturating_i64(t))}));
            // Compared as IEEE values: a boundary holding NaN can never be
            // continued.
            if (row != newest)
                return Error::value(
                    "Kernel History boundary payload does not match the latest recorded state");
            return false;
        }
    }
    const size_t before = rows.size();
    try {
        push_row(std::move(row));
    } catch (...) {
        cut_back(*this, before);
        throw;
    }
    evict();
    return true;
}

void HistoryData::append_validated(std::vector<std::vector<double>> batch) {
    const size_t before = rows.size();
    try {
        for (std::vector<double>& row : batch) push_row(std::move(row));
    } catch (...) {
        cut_back(*this, before);
        throw;
    }
    // Evicting once keeps the same newest rows as evicting after each.
    evict();
}

void HistoryData::push_row(std::vector<double>&& row) {
    // Read the log lengths first: a poisoned log faults before anything
    // changes.
    std::vector<uint64_t> positions;
    positions.reserve(1 + deme_logs.size());
    positions.push_back(log_length(*log));
    for (const SharedLog& l : deme_logs) positions.push_back(log_length(*l));

    const int64_t tick = saturating_i64(row[0]);
    rows.push_back(std::move(row));
    boundaries.push_back(BoundaryRecord{tick, 0, "Ready"});
    log_cursors.push_back(LogCursor{tick, std::move(positions)});
}

void HistoryData::evict() {
    if (!max_rows) return;
    while (rows.size() > *max_rows) {
        rows.pop_front();
        log_cursors.pop_front();
        boundaries.pop_front();
    }
}

Result<bool> HistoryData::record(int64_t tick, std::span<const double> ind,
                                 std::span<const double> sperm, bool continuation) {
    std::vector<double> row;
    if (raw) {
        row.reserve(1 + ind.size() + sperm.size());
        row.push_back(static_cast<double>(tick));
        row.insert(row.end(), ind.begin(), ind.end());
        row.insert(row.end(), sperm.begin(), sperm.end());
    } else {
        // Projected straight into the row, not through a vector of its own.
        auto len = projected_length(ind.size(), selector.mask.size(), selector.dimensions,
                                    selector.demes(), selector.collapse_age, selector.aggregate);
        if (!len) return len.error();
        row.resize(1 + *len);
        row[0] = static_cast<double>(tick);
        project_into(ind, selector.mask, selector.dimensions, selector.demes(), selector.collapse_age,
                     selector.aggregate, std::span<double>(row).subspan(1));
    }
    return append_row(std::move(row), continuation);
}

Status HistoryData::restore_timeline(int64_t tick) {
    Result<TimelineCut> cut = prepare_timeline(tick);
    if (!cut) return cut.error();
    cut_timeline(*cut);
    return {};
}

Result<TimelineCut> HistoryData::prepare_timeline(int64_t tick) const {
    const LogCursor* found = nullptr;
    for (const LogCursor& c : log_cursors) {
        if (c.tick == tick) {
            found = &c;
            break;
        }
    }
    if (!found) return Error::value(format("Tick {} not found in history.", {std::to_string(tick)}));
    // Each log to be cut is locked once here: a poisoned one faults now,
    // before anything changes, not part way through the cut.
    (void)log_length(*log);
    const size_t n = std::min(found->positions.size() - 1, deme_logs.size());
    for (size_t i = 0; i < n; ++i) (void)log_length(*deme_logs[i]);
    return TimelineCut{tick, found->positions};
}

void HistoryData::cut_timeline(const TimelineCut& cut) {
    drop_rows_after(*this, cut.tick);
    // Positions apply to whatever lists are bound now, by index.
    const std::vector<uint64_t>& positions = cut.positions;
    log_cut(*log, positions[0]);
    const size_t n = std::min(positions.size() - 1, deme_logs.size());
    for (size_t i = 0; i < n; ++i) log_cut(*deme_logs[i], positions[i + 1]);
}

Status HistoryData::configure_observation_slice(std::vector<double> new_mask) {
    // The switches stay as they are; the width is the projection's with both
    // off.
    ObservationSpec trial{std::move(new_mask), selector.dimensions, {}, false, false, true};
    auto len = selector_length(trial);
    if (!len) return len.error();
    width = static_cast<uint64_t>(*len) + 1;
    selector.mask = std::move(trial.mask);
    selector.selected.clear();
    selector.all_demes = true;
    return {};
}

Status HistoryData::configure_observation(std::vector<double> new_mask,
                                          std::vector<uint64_t> new_selected, bool new_collapse,
                                          bool new_aggregate) {
    ObservationSpec trial{std::move(new_mask), selector.dimensions, std::move(new_selected),
                          new_collapse, new_aggregate, false};
    auto len = selector_length(trial);
    if (!len) return len.error();
    selector = std::move(trial);
    return {};
}

Status HistoryData::truncate(int64_t tick) {
    if (rows.empty() || row_tick(rows.front()) > tick)
        return Error::value(format("No records with tick <= {} exist.", {std::to_string(tick)}));
    drop_rows_after(*this, tick);
    return {};
}

void HistoryData::clear() {
    rows.clear();
    log_cursors.clear();
    boundaries.clear();
}

std::pair<std::vector<double>, size_t> HistoryData::flat_rows() const {
    std::vector<double> out;
    out.reserve(rows.size() * width);
    for (const std::vector<double>& r : rows) out.insert(out.end(), r.begin(), r.end());
    return {std::move(out), rows.size()};
}

const std::vector<double>* HistoryData::find_row(int64_t tick) const {
    for (const std::vector<double>& r : rows)
        if (row_tick(r) == tick) return &r;
    return nullptr;
}

SharedHistory make_shared_history(HistoryData data) {
    return make_shared_guarded<HistoryData>(std::move(data));
}

Result<TimelineRestore> TimelineRestore::prepare(const SharedHistory& history, int64_t tick) {
    TimelineRestore r;
    if (!history) return r;
    r.history_.emplace(history->lock());
    Result<TimelineCut> cut = (*r.history_)->prepare_timeline(tick);
    if (!cut) return cut.error();
    r.cut_ = std::move(cut).value();
    return r;
}

void TimelineRestore::commit() {
    if (history_) (*history_)->cut_timeline(cut_);
}

}  // namespace morva
