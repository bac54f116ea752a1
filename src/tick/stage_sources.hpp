// Where a tick's stages read their ecology and genetics: the tick's context,
// or, for a deme with nothing that writes them, the session's own columns.
#pragma once

#include <cstdint>

#include "hooks/eco_context.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva {

// The ecology source of a tick that has no context (a hook-free spatial deme):
// the whole session's columns, read at row `deme_row`.
struct HookFreeColumns {
    const EcologyParams* ecology = nullptr;
    const GeneticsTensors* genetics = nullptr;
    uint64_t deme_row = 0;
};

struct StageSources {
    const EcologyParams& ecology;
    const GeneticsTensors& genetics;
    uint64_t deme_row;
};

// What a stage reads: the context's ecology and genetics in force, or the
// hook-free columns. Neither present is a broken invariant.
StageSources stage_sources(const EcoCtx* ctx, const HookFreeColumns* free_columns);

}  // namespace morva
