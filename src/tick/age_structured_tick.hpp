// One tick of an age-structured population: its hook events around the
// three lifecycle stages, in the order of the tick sequence.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/interpreter.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "tick/stage_sources.hpp"

namespace morva::age_structured {

// Event "first", commit, reproduction, event "early", commit, survival, event
// "late", commit, aging. Returns 0 when the tick completed, the nonzero
// status of the event that stopped it (after that event's commit), or the
// first error. Exactly one of `ctx` and `free_columns` is given.
Result<int32_t> run_tick(SessionRng& rng, const Blueprint& bp, const HookProgram& program,
                         std::span<double> ind, std::span<double> sperm, int64_t tick,
                         uint64_t deme, std::span<double, 5> scalars, EcoCtx* ctx,
                         const HookFreeColumns* free_columns);

}  // namespace morva::age_structured
