/*
 * Records restorable tick boundaries and prunes them by tick. Capture copies the state arrays and
 * the stream into a new record, plus, when an ecology context is given, the ecology snapshot words
 * and that deme's custom slots.
 */
#include "kernels/checkpoint.hpp"

#include <algorithm>
#include <string>

#include "kernels/tick_context.hpp"

namespace morva {

namespace {

// Maps an error kind to a Python exception name for message prefixes; Python and any unlisted kind
// fall back to "Exception".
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

Status capture_checkpoint(const SessionRng& rng, std::span<const double> ind,
                          std::span<const double> sperm, int64_t tick, const EcoCtx* ctx,
                          std::vector<TickCheckpoint>& checkpoints) {
    // An existing record for this tick wins: the call succeeds without copying anything, so each
    // tick has at most one record.
    for (const TickCheckpoint& c : checkpoints)
        if (c.tick == tick) return {};
    TickCheckpoint record;
    if (ctx) {
        Result<EcologySnapshotWords> words = ctx->ecology.ecology_snapshot_words();
        if (!words) {
            const Error& e = words.error();
            // A snapshot failure becomes a runtime error that keeps the original kind as a prefix,
            // e.g. "KeyError: ...".
            return Error::runtime(std::string(kind_name(e.kind)) + ": " + e.message);
        }
        record.ecology_scalars = std::move(words->scalars);
        record.ecology_tensors = std::move(words->tensors);
        record.custom_slots = ctx->ecology.custom_slots.at(ctx->deme_row);
    }
    record.ind.assign(ind.begin(), ind.end());
    record.sperm.assign(sperm.begin(), sperm.end());
    record.rng = rng;
    record.tick = tick;
    // Whatever the session's own values: restoring a run's record makes the
    // session ready at the start of that tick.
    record.phase_cursor = 0;
    record.state = ExecutionState::Ready;
    checkpoints.push_back(std::move(record));
    return {};
}

void drop_checkpoints_before(std::vector<TickCheckpoint>& checkpoints, int64_t tick) {
    // Records at the given tick and later survive.
    std::erase_if(checkpoints, [tick](const TickCheckpoint& c) { return c.tick < tick; });
}

void drop_checkpoints_after(std::vector<TickCheckpoint>& checkpoints, int64_t tick) {
    // Records up to and including the given tick survive.
    std::erase_if(checkpoints, [tick](const TickCheckpoint& c) { return c.tick > tick; });
}

}  // namespace morva
