// The parameter timeline: an append-only list of parameter changes, shared
// by the Python ParameterLog object and every history store that binds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "model/custom_fields.hpp"

namespace morva {

using TypedValue = std::optional<CustomSlot>;  // absent when Python passed None

struct LogEntry {
    int64_t tick = 0;
    std::string name;
    double old_value = 0.0;  // numeric view for a typed entry
    double new_value = 0.0;
    std::string event;
    uint64_t deme = 0;
    // Only entries made from typed Python values carry these.
    std::optional<std::pair<TypedValue, TypedValue>> typed;
};

using LogList = Guarded<std::vector<LogEntry>>;
using SharedLog = std::shared_ptr<LogList>;

SharedLog new_log();

// The three operations histories and sessions rely on; each takes the list's
// lock for its own duration, so the caller must not hold it.
size_t log_length(LogList& log);
void log_append(LogList& log, LogEntry entry);
// Cuts the list back to `length` entries; a shorter list is left alone.
void log_cut(LogList& log, size_t length);

// Event label of a journal row's tick phase.
const char* phase_event_label(uint64_t phase);

// The log entry of one journaled change of a hook scalar (parameter id 0-4).
LogEntry journal_entry(int64_t tick, uint64_t param_id, double old_value, double new_value,
                       uint64_t phase, uint64_t deme);

// Numeric view of a typed value; an absent value is 0.
double typed_numeric_view(const TypedValue& v);

// Whether a typed pair is a change worth recording: absent/absent and equal
// values of one variant are not; different variants always are.
bool typed_values_differ(const TypedValue& old_value, const TypedValue& new_value);

// Whether an entry has a plain numeric view in snapshots: untyped, or both
// typed sides present and scalar.
bool has_scalar_view(const LogEntry& e);

}  // namespace morva
