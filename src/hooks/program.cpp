// Shape of a compiled program and the installation of Python callables into it.
#include <algorithm>
#include <atomic>
#include <string>

#include "hooks/interpreter.hpp"
#include "kernels/stage_names.hpp"

namespace morva {

// The first call returns 1, since fetch_add yields the value before the increment. Relaxed order
// is enough: the atomic increment alone gives each call a distinct value, and no other memory is
// ordered by it.
uint64_t next_program_serial() {
    static std::atomic<uint64_t> made{0};
    return made.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

using namespace stage::hooks;

// The first `n` entries of a row pointer column exist, are non-negative,
// non-decreasing and at most `limit`.
Status check_pointers(const char* name, const std::vector<int64_t>& col, uint64_t n, uint64_t limit) {
    // A column with fewer than `n` entries is reported as too short before any entry is read.
    if (col.size() < n)
        return malformed_program(column_too_short(name, col.size(), n));
    int64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = col[i];
        // The cast to uint64_t is reached only after `v < 0` has rejected negatives, so no
        // negative wraps into a huge value. Example: {0,2,2,5} with limit 5 passes; {0,3,1} fails
        // at i=2 because 1 < 3.
        if (v < 0 || static_cast<uint64_t>(v) > limit || v < prev)
            return malformed_program(pointer_entry_out_of_order(name, i, v, prev, limit));
        prev = v;
    }
    return {};
}

// Only a minimum length is required: a column longer than `need` passes.
Status check_len(const char* name, size_t have, uint64_t need) {
    if (have >= need) return {};
    return malformed_program(column_too_short(name, have, need));
}

// Unlike check_len, the two columns must have exactly the same length, not just a minimum.
Status check_same_len(const char* a, size_t na, const char* b, size_t nb) {
    if (na == nb) return {};
    return malformed_program(columns_differ(a, na, b, nb));
}

// Pads `col` to `n` entries by repeating its last entry (0 when empty).
void pad_repeat(std::vector<int64_t>& col, int64_t n) {
    // Repeating the last offset makes every added row an empty range. Example: {0,3} padded to 4
    // entries gives {0,3,3,3}, so rows 1 and 2 both span [3,3).
    const int64_t last = col.empty() ? 0 : col.back();
    while (static_cast<int64_t>(col.size()) < n) col.push_back(last);
}

// Appends `value` until `col` has `n` entries; a column already that long, or an `n` of zero or
// below, is left as it is.
void pad_with(std::vector<int64_t>& col, int64_t n, int64_t value) {
    while (static_cast<int64_t>(col.size()) < n) col.push_back(value);
}

}  // namespace

Status HookProgram::validate_shape() const {
    // A negative n_hooks counts as zero hooks, so no hook column is then required.
    const uint64_t hooks = n_hooks > 0 ? static_cast<uint64_t>(n_hooks) : 0;
    // The op count comes from op_types_data, and every per-op column below is measured against it.
    const uint64_t ops = op_types_data.size();

    // Every entry, also those past event n_events + 1: installing callbacks
    // keeps them and shifts the hooks of later events by them. Entries at
    // or beyond n_hooks only mark skipped hooks; the bound leaves room for
    // the hooks that installing callbacks adds.
    const uint64_t events = n_events > 0 ? static_cast<uint64_t>(n_events) + 1 : 0;
    // Example: with n_events 3, at least 4 entries are checked; if hook_offsets holds 6, all 6 are
    // checked.
    MORVA_TRY(check_pointers("hook_offsets", hook_offsets, std::max<uint64_t>(events, hook_offsets.size()),
                             UINT64_MAX >> 2));
    // Only programs with hooks need op_offsets: hooks + 1 non-decreasing pointers, each within [0,
    // ops]. The selector columns only have their lengths checked here, not the order of their
    // entries.
    if (hooks > 0) {
        MORVA_TRY(check_pointers("op_offsets", op_offsets, hooks + 1, ops));
        MORVA_TRY(check_len("deme_selector_types", deme_selector_types.size(), hooks));
        MORVA_TRY(check_len("deme_selector_offsets", deme_selector_offsets.size(), hooks + 1));
    }

    // Each offset column needs ops + 1 entries bounded by its data column's size, so op o's range
    // [off[o], off[o+1]) stays inside the data. sex_masks_data holds two entries per op: 3 ops
    // need 6.
    if (ops > 0) {
        MORVA_TRY(check_len("params_data", params_data.size(), ops));
        MORVA_TRY(check_len("sp_param_ids", sp_param_ids.size(), ops));
        MORVA_TRY(check_len("sp_every", sp_every.size(), ops));
        MORVA_TRY(check_len("sp_start", sp_start.size(), ops));
        MORVA_TRY(check_len("convert_source_z", convert_source_z.size(), ops));
        MORVA_TRY(check_len("convert_target_z", convert_target_z.size(), ops));
        MORVA_TRY(check_len("sex_masks_data", sex_masks_data.size(), 2 * ops));
        MORVA_TRY(check_pointers("zidx_offsets_data", zidx_offsets_data, ops + 1, zidx_data.size()));
        MORVA_TRY(check_pointers("age_offsets_data", age_offsets_data, ops + 1, age_data.size()));
        MORVA_TRY(check_pointers("condition_offsets_data", condition_offsets_data, ops + 1,
                                 condition_types_data.size()));
        MORVA_TRY(check_pointers("rpn_offsets", rpn_offsets, ops + 1, rpn_kinds.size()));
    }

    // These pairs are checked whether or not there are any ops.
    MORVA_TRY(check_same_len("condition_types_data", condition_types_data.size(), "condition_params_data",
                             condition_params_data.size()));
    MORVA_TRY(check_same_len("rpn_kinds", rpn_kinds.size(), "rpn_payload", rpn_payload.size()));
    MORVA_TRY(check_same_len("convert_source_coords", convert_source_coords.size(),
                             "convert_target_coords", convert_target_coords.size()));
    if (convert_source_coords.size() % 3 != 0)
        return malformed_program(std::string(kConvertCoordsNotTriples));
    if (clear_coords.size() % 3 != 0) return malformed_program(std::string(kClearCoordsNotTriples));

    // The optional coordinate pointers: whatever entries exist are checked.
    MORVA_TRY(check_pointers("convert_offsets", convert_offsets, convert_offsets.size(),
                             convert_source_coords.size() / 3));
    // As with convert_offsets, the column's own size is used as `n`, so an empty column passes.
    // Its entries are bounded by the number of clear triples.
    MORVA_TRY(check_pointers("clear_offsets", clear_offsets, clear_offsets.size(), clear_coords.size() / 3));

    // A kind 0 token's payload must index sp_literals, and a kind 1 token's payload must lie in
    // [0, 5); tokens of any other kind are not checked here.
    for (size_t t = 0; t < rpn_kinds.size(); ++t) {
        const int64_t kind = rpn_kinds[t];
        const int64_t payload = rpn_payload[t];
        // Each payload is tested for a negative value before it is cast to uint64_t.
        const bool bad = (kind == 0 && (payload < 0 || static_cast<uint64_t>(payload) >= sp_literals.size())) ||
                         (kind == 1 && (payload < 0 || payload >= 5));
        if (bad)
            return malformed_program(rpn_payload_outside(t, payload));
    }
    return {};
}

// The hook and event columns are padded to n_hooks and n_events first, so the loop below can index
// every event's range and every hook's slot.
void HookProgram::install_callback_lists(std::vector<std::vector<CallbackRef>> lists) {
    // op_offsets needs at least its leading 0, so that an insert position below can read an offset
    // value.
    if (op_offsets.empty()) op_offsets.push_back(0);
    // Padded slots are -1, which marks a hook that calls no callable.
    pad_with(python_callback_slots, n_hooks, -1);
    pad_repeat(deme_selector_offsets, n_hooks + 1);
    pad_with(deme_selector_types, n_hooks, 0);
    // Events past the end of hook_offsets get empty ranges at the last offset.
    pad_repeat(hook_offsets, n_events + 1);
    const int64_t n_lists = static_cast<int64_t>(lists.size());
    // More lists than events: the events grow to the number of lists, and each new event gets an
    // empty range. resize also drops any entries past n_lists + 1. Example: n_events 2,
    // hook_offsets {0,1,3} and 4 lists give {0,1,3,3,3} and n_events 4.
    if (n_lists > n_events) {
        pad_repeat(hook_offsets, n_lists + 1);
        hook_offsets.resize(static_cast<size_t>(n_lists) + 1);
        n_events = n_lists;
    }

    // For event e, `have` counts the slots in [begin, end) that hold a callable index; the range
    // is clipped to the slot column.
    for (size_t e = 0; e < lists.size(); ++e) {
        const int64_t begin = hook_offsets[e];
        const int64_t end = hook_offsets[e + 1];
        const int64_t n_slots = static_cast<int64_t>(python_callback_slots.size());
        int64_t have = 0;
        for (int64_t h = std::max<int64_t>(begin, 0); h < std::min(end, n_slots); ++h)
            if (python_callback_slots[static_cast<size_t>(h)] >= 0) ++have;
        const int64_t want = static_cast<int64_t>(lists[e].size());
        // Fewer callables than slots: every slot whose index reaches past the new list becomes -1.
        // Example: slots 0, 1, 2 with want 2 leave 0 and 1, and slot 2 becomes -1.
        if (want < have) {
            for (int64_t h = std::max<int64_t>(begin, 0); h < std::min(end, n_slots); ++h) {
                int64_t& slot = python_callback_slots[static_cast<size_t>(h)];
                if (slot >= want) slot = -1;
            }
        } else if (want > have) {
            const int64_t added = want - have;
            // A compiled program keeps its event's hooks within its hook
            // columns; an event that reaches past them gets its new hooks at
            // the end of the columns.
            const int64_t at = std::clamp<int64_t>(end, 0, n_hooks);
            const size_t pos = static_cast<size_t>(at);
            // The new hooks' selector and op offsets repeat the value at the insert point (0 past
            // the column), so each new hook has an empty selector range and an empty op range.
            const int64_t selector_at =
                pos < deme_selector_offsets.size() ? deme_selector_offsets[pos] : 0;
            const int64_t ops_at = pos < op_offsets.size() ? op_offsets[pos] : 0;
            std::vector<int64_t> new_slots;
            for (int64_t j = 0; j < added; ++j) new_slots.push_back(have + j);
            python_callback_slots.insert(python_callback_slots.begin() + at, new_slots.begin(),
                                         new_slots.end());
            deme_selector_types.insert(deme_selector_types.begin() + at, static_cast<size_t>(added), 0);
            deme_selector_offsets.insert(
                deme_selector_offsets.begin() + std::min<int64_t>(at, static_cast<int64_t>(deme_selector_offsets.size())),
                static_cast<size_t>(added), selector_at);
            op_offsets.insert(op_offsets.begin() + std::min<int64_t>(at, static_cast<int64_t>(op_offsets.size())),
                              static_cast<size_t>(added), ops_at);
            // The shift starts at e + 1, so this event's own end also grows to take in the new
            // hooks, and every later event moves by `added`.
            for (size_t later = e + 1; later < hook_offsets.size(); ++later) hook_offsets[later] += added;
            n_hooks += added;
        }
    }
    // The old callables are dropped with `lists`, once the program holds the
    // new ones: a finaliser can start the collector, which reads the lists.
    python_callbacks.swap(lists);
}

// Empties every column and both queues and zeroes the counts. The queues are reached through their
// lock() accessors.
void HookProgram::reset() {
    hook_offsets.clear();
    op_offsets.clear();
    op_types_data.clear();
    zidx_offsets_data.clear();
    zidx_data.clear();
    age_offsets_data.clear();
    age_data.clear();
    sex_masks_data.clear();
    params_data.clear();
    condition_offsets_data.clear();
    condition_types_data.clear();
    condition_params_data.clear();
    deme_selector_types.clear();
    deme_selector_offsets.clear();
    deme_selector_data.clear();
    sp_param_ids.clear();
    sp_every.clear();
    sp_start.clear();
    rpn_offsets.clear();
    rpn_kinds.clear();
    rpn_payload.clear();
    sp_literals.clear();
    convert_source_z.clear();
    convert_target_z.clear();
    convert_offsets.clear();
    convert_source_coords.clear();
    convert_target_coords.clear();
    clear_offsets.clear();
    clear_coords.clear();
    python_callback_slots.clear();
    python_callbacks.clear();
    n_events = 0;
    n_hooks = 0;
    has_set_param = false;
    // Queued phase and callback entries are dropped together with the program they index.
    phase_queue.lock()->clear();
    callback_queue.lock()->clear();
}

// The callables are moved out first. A program with hooks but no ops is then reset whole;
// otherwise the compiled ops stay and every slot is set to -1.
void HookProgram::clear_callbacks() {
    // Dropped last, with the program consistent again: a finaliser can start
    // the collector, which reads the lists.
    std::vector<std::vector<CallbackRef>> dropped;
    dropped.swap(python_callbacks);
    if (n_hooks >= 1 && op_types_data.empty()) {
        reset();
    } else {
        std::fill(python_callback_slots.begin(), python_callback_slots.end(), -1);
    }
    // The program is left with four empty lists, the same number read_callback_args reads.
    python_callbacks.assign(4, {});
}

}  // namespace morva
