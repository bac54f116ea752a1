// The order of one tick, shared by both tick models: event "first", commit,
// reproduction, event "early", commit, survival, event "late", commit, aging,
// with the context's phase stamped on the way.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/interpreter.hpp"
#include "tick/stage_sources.hpp"

namespace morva {

// Hook event `e` through `fire`, then the context's commit. An event's writes
// are committed before its status is looked at, so a hook that writes and
// then stops leaves its value in force. Returns the event's status.
template <class Fire>
Result<int32_t> event_then_commit(EcoCtx* ctx, std::span<double, 5> scalars, Fire& fire,
                                  HookEvent e) {
    auto status = fire(e);
    if (!status.ok()) return status.error();
    if (ctx) MORVA_TRY(ctx->commit(scalars));
    return *status;
}

// `fire(HookEvent)` runs one hook event and returns its status;
// `reproduce(const StageSources&)` and `survive(const StageSources&)` return
// a Status; `age()` cannot fail. Returns 0 for a completed tick, the nonzero
// status of the event that stopped it, or the first error.
template <class Fire, class Reproduce, class Survive, class Age>
Result<int32_t> run_tick_sequence(EcoCtx* ctx, const HookFreeColumns* free_columns,
                                  std::span<double, 5> scalars, Fire&& fire,
                                  Reproduce&& reproduce, Survive&& survive, Age&& age) {
    auto set_phase = [&](TickPhase p) {
        if (ctx) ctx->phase = phase_code(p);
    };
    {
        auto s = event_then_commit(ctx, scalars, fire, HookEvent::First);
        if (!s.ok() || *s != 0) return s;
    }
    set_phase(TickPhase::Reproduction);
    MORVA_TRY(reproduce(stage_sources(ctx, free_columns)));
    set_phase(TickPhase::Early);
    {
        auto s = event_then_commit(ctx, scalars, fire, HookEvent::Early);
        if (!s.ok() || *s != 0) return s;
    }
    set_phase(TickPhase::Survival);
    // Sources read again: a callback during "early" may have installed genetics.
    MORVA_TRY(survive(stage_sources(ctx, free_columns)));
    set_phase(TickPhase::Late);
    {
        auto s = event_then_commit(ctx, scalars, fire, HookEvent::Late);
        if (!s.ok() || *s != 0) return s;
    }
    set_phase(TickPhase::Aging);
    age();
    return 0;
}

}  // namespace morva
