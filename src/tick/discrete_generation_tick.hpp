// One tick of a discrete-generation population: its hook events around the
// three lifecycle stages, or event "first" before a fused Wright-Fisher
// generation.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/interpreter.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "tick/stage_sources.hpp"

namespace morva::discrete_generation {

// Event "first", commit, reproduction, event "early", commit, survival, event
// "late", commit, aging. Returns 0 when the tick completed, the nonzero
// status of the event that stopped it (after that event's commit), or the
// first error. Exactly one of `ctx` and `free_columns` is given.
Result<int32_t> run_tick(SessionRng& rng, const Blueprint& bp, const HookProgram& program,
                         std::span<double> ind, int64_t tick, uint64_t deme,
                         std::span<double, 5> scalars, EcoCtx* ctx,
                         const HookFreeColumns* free_columns);

// Event "first" and its commit, then one fused Wright-Fisher generation from
// the context's values. Returns 0 when the generation was made, the event's
// nonzero status when it asked to stop, or an error; an error leaves the
// counts as the event left them. The context is required (a null one is a
// broken invariant); its phase is not changed.
Result<int32_t> wright_fisher_tick(SessionRng& rng, const Blueprint& bp, const HookProgram& program,
                                   std::span<double> ind, int64_t tick,
                                   std::span<double, 5> scalars, EcoCtx* ctx);

}  // namespace morva::discrete_generation
