/*
 * Runs one event of a compiled hook program on a deme's state. execute_event validates every
 * opcode, picks the event's hooks by offset range and deme selector, and either hands a hook to a
 * Python callable through the globally installed bridge or runs its operations in order. Each
 * operation first evaluates its postfix condition, then edits selected cells, tests a stop
 * threshold, writes a pending scalar from an RPN expression, converts genotypes or clears sperm.
 * Callbacks commit the pending scalars through EcoCtx first and may return a new ecology and
 * genetics, queued per deme until take_commits drains them.
 */
#include "hooks/interpreter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "hooks/eco_context.hpp"
#include "hooks/operations.hpp"
#include "kernels/stage_names.hpp"
#include "kernels/state.hpp"

namespace morva {

namespace {

// Opcodes run from 0 to kMaxOpcode; 12, the last, is handled at the end of run_operation.
constexpr int64_t kMaxOpcode = 12;
constexpr int64_t kSetParam = 10;
constexpr int64_t kConvert = 11;

// Not owned; install_callback_bridge replaces it and run_callback reads it at each call.
std::atomic<const CallbackBridge*> g_bridge{nullptr};

// Entry i of `v` when it exists (a negative i never does).
bool entry(const std::vector<int64_t>& v, int64_t i, int64_t& out) {
    // The sign is tested before the unsigned cast, so -1 cannot pass as a large index.
    if (i < 0 || static_cast<uint64_t>(i) >= v.size()) return false;
    out = v[static_cast<size_t>(i)];
    return true;
}

size_t idx(int64_t v) { return static_cast<size_t>(v); }

// Entries of a selector row are looked up in the data column; the row may
// reach past its end, whose missing entries do not exist.
bool admits(const HookProgram& p, size_t h, int64_t deme) {
    const int64_t kind = p.deme_selector_types[h];
    // Kinds other than 1, 2 and 3 admit every deme.
    if (kind != 1 && kind != 2 && kind != 3) return true;
    const int64_t start = p.deme_selector_offsets[h];
    const int64_t end = p.deme_selector_offsets[h + 1];
    int64_t first = 0, second = 0;
    switch (kind) {
        case 1: return entry(p.deme_selector_data, start, first) && first == deme;
        case 2:
            // Kind 2 is the half-open range [first, second): with row data 2, 5, demes 2 to 4 pass
            // and 5 does not. Testing start < INT64_MAX keeps start + 1 from overflowing.
            return start < INT64_MAX && entry(p.deme_selector_data, start, first) &&
                   entry(p.deme_selector_data, start + 1, second) && first <= deme && deme < second;
        default: {
            // Only the part of the row that exists in the column is scanned.
            const int64_t size = static_cast<int64_t>(p.deme_selector_data.size());
            const int64_t lo = start > 0 ? start : 0;
            const int64_t hi = end < size ? end : size;
            for (int64_t i = lo; i < hi; ++i)
                if (p.deme_selector_data[idx(i)] == deme) return true;
            return false;
        }
    }
}

// Postfix condition of operation o: true, false, or invalid (skipped like false).
bool condition_holds(const HookProgram& p, size_t o, int64_t tick) {
    const size_t start = idx(p.condition_offsets_data[o]);
    const size_t end = idx(p.condition_offsets_data[o + 1]);
    // An empty token range is a condition that holds.
    if (start >= end) return true;
    // A fixed stack serves every real condition; a longer one gets room for
    // all its tokens.
    constexpr size_t kInline = 64;
    bool inline_stack[kInline];
    std::unique_ptr<bool[]> heap;
    bool* stack = inline_stack;
    // Each token pushes at most one value, so end - start slots are enough.
    if (end - start > kInline) {
        heap = std::make_unique<bool[]>(end - start);
        stack = heap.get();
    }
    size_t depth = 0;
    for (size_t t = start; t < end; ++t) {
        const int64_t code = p.condition_types_data[t];
        const int64_t q = p.condition_params_data[t];
        bool value;
        switch (code) {
            // Codes 1 to 6 compare the tick with the parameter; code 2 needs q > 0, so tick 12
            // with q 4 is true and any tick with q 0 is false.
            case 1: value = tick == q; break;
            case 2: value = q > 0 && tick % q == 0; break;
            case 3: value = tick >= q; break;
            case 4: value = tick < q; break;
            case 5: value = tick <= q; break;
            case 6: value = tick > q; break;
            case 100:
            case 101:
                // An operator short of operands makes the whole condition false.
                if (depth < 2) return false;
                --depth;
                stack[depth - 1] = code == 100 ? (stack[depth - 1] && stack[depth])
                                               : (stack[depth - 1] || stack[depth]);
                continue;
            case 102:
                if (depth < 1) return false;
                stack[depth - 1] = !stack[depth - 1];
                continue;
            default:
                // Codes 7 to 99 and above 102 are invalid; zero and negative codes push true.
                if (code >= 7) return false;
                value = true;  // 0 and every negative code
        }
        stack[depth++] = value;
    }
    // Exactly one value must remain: tokens tick >= 5, tick < 10, AND (codes 3, 4, 100) leave one,
    // true for ticks 5 to 9; two leftover values give false.
    return depth == 1 && stack[0];
}

struct Selection {
    std::span<const int64_t> ages;
    std::span<const int64_t> genotypes;
    bool female = false;
    bool male = false;
};

// Each per-operation list is the slice between offsets o and o + 1; the sex mask holds two flags
// per operation, female first.
Selection selection_of(const HookProgram& p, size_t o) {
    Selection s;
    s.genotypes = std::span<const int64_t>(p.zidx_data)
                      .subspan(idx(p.zidx_offsets_data[o]),
                               idx(p.zidx_offsets_data[o + 1]) - idx(p.zidx_offsets_data[o]));
    s.ages = std::span<const int64_t>(p.age_data)
                 .subspan(idx(p.age_offsets_data[o]),
                          idx(p.age_offsets_data[o + 1]) - idx(p.age_offsets_data[o]));
    s.female = p.sex_masks_data[2 * o];
    s.male = p.sex_masks_data[2 * o + 1];
    return s;
}

// Visits the selected cells: females then males, ages in row order,
// genotypes in row order; out-of-range entries skipped, repeats visited again.
template <class F>
bool for_each_cell(const StateLayout& lay, const Selection& sel, F&& f) {
    for (size_t sex : {kFemale, kMale}) {
        if (sex == kFemale ? !sel.female : !sel.male) continue;
        for (int64_t a : sel.ages) {
            if (a < 0 || static_cast<uint64_t>(a) >= lay.n_ages) continue;
            for (int64_t z : sel.genotypes) {
                if (z < 0 || static_cast<uint64_t>(z) >= lay.n_ztypes) continue;
                // A false return from f ends the walk at once.
                if (!f(sex, static_cast<size_t>(a), static_cast<size_t>(z))) return false;
            }
        }
    }
    return true;
}

// Whether the counts sum, in index order, to 0 or less (a NaN sum does
// not). Counts are finite and nonnegative in every state a session holds:
// their sum is then 0 exactly when none is above 0, which one vectorised
// pass finds. Anything else is summed in order.
bool extinct(std::span<const double> ind) {
    const hook_ops::CountScan scan = hook_ops::scan_counts(ind);
    if (scan.all_counts) return scan.all_zero;
    double total = 0.0;
    for (double v : ind) total += v;
    return 0.0 >= total;
}

// Whether `tick` is on the schedule start, start + every, ... (every > 0),
// computed wide so that no difference overflows.
bool on_schedule(int64_t tick, int64_t start, int64_t every) {
    // Tick 7, start 1, every 3 gives diff 6, on schedule; tick 0 with start 1 gives -1 and is off.
    const __int128 diff = static_cast<__int128>(tick) - static_cast<__int128>(start);
    return diff >= 0 && diff % every == 0;
}

// Runs operation o; 1 when it asked to stop.
Result<int32_t> run_operation(const HookProgram& p, size_t o, SessionRng& rng, const StateLayout& lay,
                              std::span<double> ind, std::span<double> sperm, int64_t tick,
                              hook_ops::Mode mode, std::span<double, 5> scalars) {
    // A failed condition skips the operation entirely, including the set_param schedule check.
    if (!condition_holds(p, o, tick)) return 0;
    const int64_t op = p.op_types_data[o];
    const double q = p.params_data[o];
    const Selection sel = selection_of(p, o);

    // Opcodes 0 to 5 are cell edits, the opcode cast directly to the edit target.
    if (op <= 5) {
        if (sel.ages.empty() || sel.genotypes.empty()) return 0;
        const auto row_of = [&](size_t sex, size_t a, size_t z) {
            // Only female cells carry a sperm row, and only when sperm storage exists.
            if (sex != kFemale || sperm.empty()) return std::span<double>();
            return sperm.subspan(lay.sperm_row(a, z), lay.n_ztypes);
        };
        // A failing cell is left as it was; the cells visited before it stay edited.
        hook_ops::TargetEdit edit(mode, static_cast<hook_ops::Target>(op), q,
                                  sperm.empty() ? 0 : lay.n_ztypes);
        Status st;
        for_each_cell(lay, sel, [&](size_t sex, size_t a, size_t z) {
            Status r = edit.apply(rng, sex, a, z, ind[lay.count_index(sex, a, z)], row_of(sex, a, z));
            if (r.ok()) [[likely]] return true;
            st = std::move(r);
            return false;
        });
        if (!st.ok()) return st.error();
        return 0;
    }
    // Opcodes 6 to 8 test the total of the selected cells: 6 stops when it is 0 or less, 7 when it
    // is below q, 8 when above q; with q 10 and total 10 neither 7 nor 8 stops, and a NaN total
    // stops none of them.
    if (op <= 8) {
        double total = 0.0;
        for_each_cell(lay, sel, [&](size_t sex, size_t a, size_t z) {
            total += ind[lay.count_index(sex, a, z)];
            return true;
        });
        bool stop = false;
        if (op == 6) stop = 0.0 >= total;
        else if (op == 7) stop = q > total;
        else stop = total > q;
        return stop ? 1 : 0;
    }
    // Opcode 9 looks at every count, not just the selection.
    if (op == 9) return extinct(ind) ? 1 : 0;
    if (op == kSetParam) {
        const int64_t every = p.sp_every[o];
        if (every <= 0)
            return Error::runtime(stage::hooks::sp_every_not_positive(every, o));
        if (!on_schedule(tick, p.sp_start[o], every)) return 0;
        // Evaluated against the pending scalars, so an earlier set_param in the same event is seen
        // here.
        const double value =
            eval_rpn_value(p, idx(p.rpn_offsets[o]), idx(p.rpn_offsets[o + 1]), scalars);
        const int64_t id = p.sp_param_ids[o];
        // A parameter id outside 0 to 4 discards the value.
        if (id >= 0 && id < 5) scalars[idx(id)] = value;
        return 0;
    }
    if (op == kConvert) {
        // A non-empty range in convert_offsets selects the coordinate conversion; otherwise the
        // operation's single source and target genotypes are used.
        const int64_t first = o < p.convert_offsets.size() ? p.convert_offsets[o] : 0;
        if (o + 1 < p.convert_offsets.size() && p.convert_offsets[o + 1] > first) {
            MORVA_TRY(hook_ops::convert_coords(rng, mode, lay, q, p.convert_source_coords,
                                               p.convert_target_coords, idx(first),
                                               idx(p.convert_offsets[o + 1]), ind, sperm));
        } else {
            MORVA_TRY(hook_ops::convert_genotype(rng, mode, lay, q, p.convert_source_z[o],
                                                 p.convert_target_z[o], ind, sperm));
        }
        return 0;
    }
    // clear_sperm, the last opcode
    if (o + 1 < p.clear_offsets.size()) {
        // Operations past the end of clear_offsets, or with an empty range, clear nothing.
        const int64_t first = p.clear_offsets[o];
        const int64_t last = p.clear_offsets[o + 1];
        if (first < last) hook_ops::clear_sperm(lay, p.clear_coords, idx(first), idx(last), sperm);
    }
    return 0;
}

// The callback hook of slot k; commits what a successful callback hands back.
Result<int32_t> run_callback(const HookProgram& p, uint64_t event, int64_t slot, SessionRng& rng,
                             std::span<double> ind, std::span<double> sperm, int64_t tick,
                             uint64_t deme, std::span<double, 5> scalars, EcoCtx* ctx) {
    // Pending scalars are written into the ecology before the callable runs, so it sees them; a
    // bounds failure returns before the callable is looked up or called.
    if (ctx) MORVA_TRY(ctx->commit(scalars));
    if (event >= p.python_callbacks.size() ||
        static_cast<uint64_t>(slot) >= p.python_callbacks[event].size())
        return stage::hooks::callback_not_registered(slot, event);
    const CallbackBridge* bridge = callback_bridge();
    if (!bridge || !bridge->invoke) MORVA_FAULT("a callback is installed without the Python bridge");
    // Held for the call: the callable outlives anything the callback does.
    const CallbackRef callable = p.python_callbacks[event][static_cast<size_t>(slot)];
    CallbackCall call;
    call.callable = callable.get();
    call.rng = &rng;
    call.ind = ind;
    call.sperm = sperm;
    call.tick = tick;
    call.deme = deme;
    call.ctx = ctx;
    Result<CallbackOutcome> outcome = bridge->invoke(call);
    if (!outcome.ok()) return outcome.error();
    CallbackOutcome& out = *outcome;
    // A returned ecology and genetics are adopted only with a context: the pending scalars are
    // reloaded from the new ecology so later set_param operations start from its values, and the
    // pair is queued for the deme.
    if (out.ecology && out.genetics && ctx) {
        for (size_t i = 0; i < scalars.size(); ++i) scalars[i] = out.ecology->eco_value(i, ctx->deme_row);
        // Moved into the context, copied once into the queue.
        ctx->ecology = std::move(*out.ecology);
        ctx->genetics_copy = std::move(*out.genetics);
        p.upsert_commit(deme, ctx->ecology, *ctx->genetics_copy);
    }
    // The generator state, when the callback returns one, replaces the session's.
    if (out.rng) rng = *out.rng;
    // The callback's status is returned as is; execute_event ends the event when it is an error or
    // nonzero.
    return out.status;
}

}  // namespace

void install_callback_bridge(const CallbackBridge* bridge) { g_bridge.store(bridge); }
const CallbackBridge* callback_bridge() { return g_bridge.load(); }

double eval_rpn_value(const HookProgram& p, size_t start, size_t end,
                      std::span<const double, 5> scalars) {
    // An empty expression yields NaN, as does popping an empty stack.
    if (start >= end) return std::nan("");
    constexpr size_t kInline = 32;
    double inline_stack[kInline];
    std::vector<double> heap;
    double* stack = inline_stack;
    if (end - start + 1 > kInline) {
        heap.assign(end - start + 1, 0.0);
        stack = heap.data();
    }
    size_t depth = 0;
    const double nan = std::nan("");
    for (size_t t = start; t < end; ++t) {
        const int64_t kind = p.rpn_kinds[t];
        const int64_t payload = p.rpn_payload[t];
        if (kind == 0) {
            stack[depth++] = p.sp_literals[idx(payload)];
            continue;
        }
        if (kind == 1) {
            stack[depth++] = scalars[idx(payload)];
            continue;
        }
        // Operators pop b then a, so a - b and a / b keep the written order; any other kind pops
        // two and pushes NaN.
        const double b = depth > 0 ? stack[--depth] : nan;
        const double a = depth > 0 ? stack[--depth] : nan;
        double r = nan;
        switch (kind) {
            case 2: r = a + b; break;
            case 3: r = a - b; break;
            case 4: r = a * b; break;
            case 5:
                // Division by zero follows the sign of a: 3 / 0 is +inf, -3 / 0 is -inf, 0 / 0 is
                // NaN.
                if (b != 0.0) r = a / b;
                else if (a > 0.0) r = INFINITY;
                else if (a < 0.0) r = -INFINITY;
                else r = nan;
                break;
            default: break;
        }
        stack[depth++] = r;
    }
    // The bottom of the stack is returned, so literals 2 and 3 with no operator evaluate to 2.
    return depth > 0 ? stack[0] : nan;
}

Result<int32_t> HookProgram::execute_event(SessionRng& rng, uint64_t event, std::span<double> ind,
                                           std::span<double> sperm, uint64_t n_ages,
                                           uint64_t n_ztypes, int64_t tick, bool stochastic,
                                           bool continuous_sampling, uint64_t deme,
                                           std::span<double, 5> scalars, EcoCtx* ctx) const {
    // Opcodes are checked across the whole program on every call, before the event range, so a bad
    // opcode fails even an event without hooks.
    for (size_t o = 0; o < op_types_data.size(); ++o) {
        const int64_t op = op_types_data[o];
        if (op < 0 || op > kMaxOpcode)
            return stage::hooks::unknown_opcode(op, o);
    }
    if (n_hooks < 1 || n_events <= 0 || event >= static_cast<uint64_t>(n_events)) return 0;

    // Every selected cell is checked against these lengths once, here.
    const std::optional<StateLayout> lay = StateLayout::make(n_ages, n_ztypes);
    // A layout that cannot be made, counts of the wrong length, or non-empty sperm of the wrong
    // length is a state mismatch; empty sperm is allowed.
    if (!lay || ind.size() != lay->counts_len || (!sperm.empty() && sperm.size() != lay->sperm_len))
        return Error::runtime(std::string(stage::hooks::kStateMismatch));
    // Continuous sampling applies only to stochastic runs.
    const hook_ops::Mode mode{.stochastic = stochastic, .continuous = stochastic && continuous_sampling};
    const int64_t signed_deme = static_cast<int64_t>(deme);

    MORVA_CHECK(event + 1 < hook_offsets.size(), "hook_offsets shorter than n_events + 1");
    // Hooks at or beyond n_hooks are skipped: the walk stops there instead
    // of visiting them one by one.
    const int64_t first = std::max<int64_t>(hook_offsets[event], 0);
    const int64_t last = std::min(hook_offsets[event + 1], n_hooks);
    for (int64_t h = first; h < last; ++h) {
        const size_t hi = idx(h);
        if (!admits(*this, hi, signed_deme)) continue;
        const int64_t slot = hi < python_callback_slots.size() ? python_callback_slots[hi] : -1;
        // A hook with a callback slot runs its callable instead of its operations.
        if (slot >= 0) {
            auto status = run_callback(*this, event, slot, rng, ind, sperm, tick, deme, scalars, ctx);
            // An error or a nonzero stop status ends the event and skips the remaining hooks.
            if (!status.ok() || *status != 0) return status;
            continue;
        }
        for (int64_t o = op_offsets[hi]; o < op_offsets[hi + 1]; ++o) {
            auto status = run_operation(*this, idx(o), rng, *lay, ind, sperm, tick, mode, scalars);
            if (!status.ok() || *status != 0) return status;
        }
    }
    return 0;
}

void HookProgram::upsert_commit(uint64_t deme, const EcologyParams& ecology,
                                const GeneticsTensors& genetics) const {
    // The queue lock is held for the whole search and insert.
    auto q = callback_queue.lock();
    for (PendingDemeCommit& c : *q) {
        // One entry per deme: a later commit for the same deme overwrites the earlier one in
        // place, keeping its position.
        if (c.deme == deme) {
            c.ecology = ecology;
            c.genetics = genetics;
            return;
        }
    }
    q->push_back(PendingDemeCommit{deme, ecology, genetics});
}

std::vector<PendingDemeCommit> HookProgram::take_commits() const {
    std::vector<PendingDemeCommit> taken;
    // Swapping under the lock leaves the queue empty and hands back the commits in first-commit
    // order.
    taken.swap(*callback_queue.lock());
    return taken;
}

}  // namespace morva
