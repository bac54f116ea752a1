/*
 * Implements the timeline's list operations and the helpers that build and classify its entries.
 * Each list operation holds the list's lock only for its own body. journal_entry names a hook
 * scalar change from HOOK_SCALAR_FIELDS and labels its phase. The typed helpers decide whether a
 * typed pair is recorded and whether it has a numeric view.
 */
#include "output/parameter_log.hpp"

#include <cstddef>

#include "model/validation.hpp"

namespace morva {

SharedLog new_log() { return make_shared_guarded<std::vector<LogEntry>>(); }

size_t log_length(LogList& log) { return log.lock()->size(); }

void log_append(LogList& log, LogEntry entry) { log.lock()->push_back(std::move(entry)); }

LogEntry journal_entry(int64_t tick, uint64_t param_id, double old_value, double new_value,
                       uint64_t phase, uint64_t deme) {
    LogEntry e;
    e.tick = tick;
    // at checks `param_id` against the table instead of reading past its end.
    e.name = std::string(HOOK_SCALAR_FIELDS.at(param_id));
    e.old_value = old_value;
    e.new_value = new_value;
    e.event = phase_event_label(phase);
    e.deme = deme;
    return e;
}

void log_cut(LogList& log, size_t length) {
    auto entries = log.lock();
    // Erasing a tail allocates nothing: a restore cuts its logs after its
    // last allocation.
    if (entries->size() > length)
        entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(length), entries->end());
}

// Only the even phases 0, 2, 4 and 6 have their own label. Any other value, for example 3, is
// logged as "update".
const char* phase_event_label(uint64_t phase) {
    switch (phase) {
        case 0: return "first";
        case 2: return "early";
        case 4: return "late";
        case 6: return "finish";
        default: return "update";
    }
}

// A None side is logged with a numeric view of 0.0.
double typed_numeric_view(const TypedValue& v) { return v ? slot_numeric_view(*v) : 0.0; }

bool typed_values_differ(const TypedValue& old_value, const TypedValue& new_value) {
    // Optional, variant and vector comparisons compare floats as IEEE values.
    return old_value != new_value;
}

bool has_scalar_view(const LogEntry& e) {
    if (!e.typed) return true;
    const auto& [o, n] = *e.typed;
    // An entry from None to 3.0 fails this test, so snapshot leaves it out while details still
    // reports it.
    return o && n && !std::holds_alternative<SlotArray>(*o) && !std::holds_alternative<SlotArray>(*n);
}

}  // namespace morva
