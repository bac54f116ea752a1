/*
 * Runs one tick of a discrete-generation deme, whose state is a single individual column, so
 * events get an empty sperm slice and the stages take only `ind`. wright_fisher_tick instead fires
 * event "first", commits it, then runs one fused generation from the context's committed values.
 */
#include "tick/discrete_generation_tick.hpp"

#include "kernels/discrete_generation.hpp"
#include "tick/tick_sequence.hpp"

namespace morva::discrete_generation {

Result<int32_t> run_tick(SessionRng& rng, const Blueprint& bp, const HookProgram& program,
                         std::span<double> ind, int64_t tick, uint64_t deme,
                         std::span<double, 5> scalars, EcoCtx* ctx,
                         const HookFreeColumns* free_columns) {
    if (ctx) {
        ctx->tick = tick;
        ctx->phase = phase_code(TickPhase::First);
    }
    // Z is the genotype count checked against the column's size; an error here returns before any
    // event fires, though a given context already holds the new tick and phase.
    MORVA_TRY_ASSIGN(Z, checked_ztypes(bp, ind.size()));

    return run_tick_sequence(
        ctx, free_columns, scalars,
        [&](HookEvent e) {
            return program.execute_event(rng, static_cast<uint64_t>(e), ind, {}, 2, Z, tick,
                                         bp.stochastic, bp.continuous_sampling, deme, scalars,
                                         ctx);
        },
        [&](const StageSources& src) {
            return reproduction(rng, bp, src.ecology, src.genetics, src.deme_row, ind);
        },
        [&](const StageSources& src) {
            return survival(rng, bp, src.ecology, src.genetics.viability_fitness, src.deme_row,
                            ind);
        },
        [&] { aging(Z, ind); });
}

Result<int32_t> wright_fisher_tick(SessionRng& rng, const Blueprint& bp, const HookProgram& program,
                                   std::span<double> ind, int64_t tick,
                                   std::span<double, 5> scalars, EcoCtx* ctx) {
    // The fused path reads its ecology, deme row and genetics in force from the context.
    MORVA_CHECK(ctx != nullptr, "wf tick lends an eco context");
    ctx->tick = tick;
    MORVA_TRY_ASSIGN(Z, checked_ztypes(bp, ind.size()));

    auto fire = [&](HookEvent e) {
        return program.execute_event(rng, static_cast<uint64_t>(e), ind, {}, 2, Z, tick,
                                     bp.stochastic, bp.continuous_sampling, 0, scalars, ctx);
    };
    MORVA_TRY_ASSIGN(status, event_then_commit(ctx, scalars, fire, HookEvent::First));
    // A nonzero status means the event asked to stop, so the generation is skipped and the counts
    // stay as the event left them.
    if (status != 0) return status;
    // The deme's values, after the commit above.
    MORVA_TRY(wright_fisher_generation(rng, bp, ctx->ecology, ctx->genetics_in_force(),
                                       ctx->deme_row, ind));
    return 0;
}

}  // namespace morva::discrete_generation
