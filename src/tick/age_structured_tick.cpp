/*
 * Runs one tick of an age-structured deme by handing run_tick_sequence four closures: one fires a
 * hook event through the program with the deme's age and genotype sizes, and three run
 * reproduction, survival and aging on the same individual and stored-sperm slices.
 */
#include "tick/age_structured_tick.hpp"

#include "kernels/age_structured.hpp"
#include "tick/tick_sequence.hpp"

namespace morva::age_structured {

Result<int32_t> run_tick(SessionRng& rng, const Blueprint& bp, const HookProgram& program,
                         std::span<double> ind, std::span<double> sperm, int64_t tick,
                         uint64_t deme, std::span<double, 5> scalars, EcoCtx* ctx,
                         const HookFreeColumns* free_columns) {
    if (ctx) {
        ctx->tick = tick;
        ctx->phase = phase_code(TickPhase::First);
    }
    // Stops with an error before any event fires when the slice sizes do not fit the blueprint;
    // its n_ages and n_ztypes then size both the events and aging.
    MORVA_TRY_ASSIGN(lay, checked_layout(bp, ind.size(), sperm.size()));

    return run_tick_sequence(
        ctx, free_columns, scalars,
        [&](HookEvent e) {
            return program.execute_event(rng, static_cast<uint64_t>(e), ind, sperm, lay.n_ages,
                                         lay.n_ztypes, tick, bp.stochastic,
                                         bp.continuous_sampling, deme, scalars, ctx);
        },
        [&](const StageSources& src) {
            return reproduction(rng, bp, src.ecology, src.genetics, src.deme_row, ind, sperm);
        },
        [&](const StageSources& src) {
            return survival(rng, bp, src.ecology, src.genetics.viability_fitness, src.deme_row,
                            ind, sperm);
        },
        [&] { aging(lay.n_ages, lay.n_ztypes, ind, sperm); });
}

}  // namespace morva::age_structured
