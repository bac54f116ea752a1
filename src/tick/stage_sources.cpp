/*
 * Resolves what a stage reads. A present context wins; otherwise both hook-free column pointers
 * must be set, or it faults. The result holds references, so its sources must outlive it.
 */
#include "tick/stage_sources.hpp"

namespace morva {

StageSources stage_sources(const EcoCtx* ctx, const HookFreeColumns* free_columns) {
    if (ctx) return {ctx->ecology, ctx->genetics_in_force(), ctx->deme_row};
    if (!free_columns || !free_columns->ecology || !free_columns->genetics)
        MORVA_FAULT("hook-free spatial ticks carry their ecology columns");
    return {*free_columns->ecology, *free_columns->genetics, free_columns->deme_row};
}

}  // namespace morva
