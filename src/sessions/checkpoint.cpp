/*
 * Builds, deduplicates and trims the tick checkpoints a single-population session keeps.
 * prepare_checkpoint first looks for an existing record of the tick. Otherwise it copies the state
 * arrays and stream, the context's ecology words and its deme's custom slots into a Ready, phase-0
 * record, and reserves room so that the caller's later append does not need to grow the list. The
 * two drop functions then prune the list by tick.
 */
#include "sessions/checkpoint.hpp"

#include <algorithm>
#include <string>

#include "hooks/eco_context.hpp"

namespace morva {

namespace {

// Used only to prefix error text; ErrKind::Python and any value outside the listed cases fall
// through to the generic name.
const char* kind_name(ErrKind k) {
    switch (k) {
        case ErrKind::Value: return "ValueError";
        case ErrKind::Key: return "KeyError";
        case ErrKind::Runtime: return "RuntimeError";
        case ErrKind::Type: return "TypeError";
        case ErrKind::Overflow: return "OverflowError";
        case ErrKind::Python: break;
    }
    return "Exception";
}

}  // namespace

TickCheckpoint checkpoint_record(const SessionRng& rng, std::span<const double> ind,
                                 std::span<const double> sperm, int64_t tick,
                                 std::vector<double> ecology_scalars,
                                 std::vector<std::vector<double>> ecology_tensors,
                                 CustomSlotMap custom_slots, uint64_t phase_cursor,
                                 ExecutionState state) {
    TickCheckpoint record;
    // The spans are copied into owned vectors because the session keeps changing its live arrays
    // after the capture; the rng copy lets a restore continue the same stream.
    record.ind.assign(ind.begin(), ind.end());
    record.sperm.assign(sperm.begin(), sperm.end());
    record.ecology_scalars = std::move(ecology_scalars);
    record.ecology_tensors = std::move(ecology_tensors);
    record.custom_slots = std::move(custom_slots);
    record.phase_cursor = phase_cursor;
    record.tick = tick;
    record.rng = rng;
    record.state = state;
    return record;
}

Result<std::optional<TickCheckpoint>> prepare_checkpoint(const SessionRng& rng,
                                                         std::span<const double> ind,
                                                         std::span<const double> sperm, int64_t tick,
                                                         const EcoCtx* ctx,
                                                         std::vector<TickCheckpoint>& checkpoints) {
    // A linear scan: a hit returns an empty optional before any room is made, so a repeated
    // capture of one tick does nothing.
    for (const TickCheckpoint& c : checkpoints)
        if (c.tick == tick) return std::optional<TickCheckpoint>();
    EcologySnapshotWords words;
    CustomSlotMap slots;
    if (ctx) {
        Result<EcologySnapshotWords> w = ctx->ecology.ecology_snapshot_words();
        if (!w) {
            const Error& e = w.error();
            // The original kind survives only in the text; a KeyError with message x becomes a
            // runtime error that reads "KeyError: x".
            return Error::runtime(std::string(kind_name(e.kind)) + ": " + e.message);
        }
        words = std::move(w).value();
        slots = ctx->ecology.custom_slots.at(ctx->deme_row);
    }
    // Whatever the session's own values: restoring a run's record makes the
    // session ready at the start of that tick.
    std::optional<TickCheckpoint> record =
        checkpoint_record(rng, ind, sperm, tick, std::move(words.scalars), std::move(words.tensors),
                          std::move(slots), 0, ExecutionState::Ready);
    make_room_for_checkpoint(checkpoints);
    return record;
}

void drop_checkpoints_before(std::vector<TickCheckpoint>& checkpoints, int64_t tick) {
    // Both comparisons are strict, so a record at exactly tick survives either drop; with records
    // at 10, 20 and 30, tick 20 keeps 20 and 30 here, and 10 and 20 in drop_checkpoints_after.
    std::erase_if(checkpoints, [tick](const TickCheckpoint& c) { return c.tick < tick; });
}

void drop_checkpoints_after(std::vector<TickCheckpoint>& checkpoints, int64_t tick) {
    std::erase_if(checkpoints, [tick](const TickCheckpoint& c) { return c.tick > tick; });
}

}  // namespace morva
