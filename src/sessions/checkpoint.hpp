// Restorable tick boundaries of a single-population session, and the
// execution state they reinstall.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "kernels/rng.hpp"
#include "model/custom_fields.hpp"

namespace morva {

struct EcoCtx;  // hooks/eco_context.hpp

// Coded in one byte; the names are what Python and history boundary records see.
enum class ExecutionState : uint8_t { Ready = 0, Running = 1, Stopped = 2, Failed = 3 };

inline constexpr std::string_view execution_state_name(ExecutionState s) {
    switch (s) {
        case ExecutionState::Ready: return "Ready";
        case ExecutionState::Running: return "Running";
        case ExecutionState::Stopped: return "Stopped";
        case ExecutionState::Failed: return "Failed";
    }
    return "Failed";
}

// Genetics are never part of a checkpoint: a restore rolls back state, stream
// and ecology only.
struct TickCheckpoint {
    std::vector<double> ind;
    std::vector<double> sperm;  // empty for a discrete-generation session
    std::vector<double> ecology_scalars;               // snapshot words, table order
    std::vector<std::vector<double>> ecology_tensors;  // whole columns, table order
    CustomSlotMap custom_slots;
    uint64_t phase_cursor = 0;
    int64_t tick = 0;
    SessionRng rng = new_rng(0);
    ExecutionState state = ExecutionState::Ready;

    TickCheckpoint clone() const { return *this; }
};

// A record of this moment: copies of the state arrays and the stream, the
// ecology words and custom slots given, and what to reinstall.
TickCheckpoint checkpoint_record(const SessionRng& rng, std::span<const double> ind,
                                 std::span<const double> sperm, int64_t tick,
                                 std::vector<double> ecology_scalars,
                                 std::vector<std::vector<double>> ecology_tensors,
                                 CustomSlotMap custom_slots, uint64_t phase_cursor,
                                 ExecutionState state);

// A run's checkpoint at a recorded tick: a "Ready", phase-0 record of the
// state, the stream words and (with a context) the context's ecology words
// and its deme's custom slots, with room made for it in `checkpoints`. A run
// builds it before it stores the row it belongs to and appends it after, so
// that a stored row never lacks its checkpoint. Nothing (and no room) when
// the list already holds a record of `tick`: a run never keeps two records
// of one tick. Fails only when the ecology words cannot be taken; the text
// then names the error's kind ("ValueError: ...").
Result<std::optional<TickCheckpoint>> prepare_checkpoint(const SessionRng& rng,
                                                         std::span<const double> ind,
                                                         std::span<const double> sperm, int64_t tick,
                                                         const EcoCtx* ctx,
                                                         std::vector<TickCheckpoint>& checkpoints);

// Makes room for one more record without moving the kept ones on every
// capture (the list grows geometrically), so that appending it cannot fail.
// As push_back's own growth: reserving exactly one more would move every
// record already kept on each capture.
template <class Record>
void make_room_for_checkpoint(std::vector<Record>& checkpoints) {
    if (checkpoints.size() == checkpoints.capacity())
        checkpoints.reserve(std::max<size_t>(4, 2 * checkpoints.size()));
}

// Removes the records whose tick is below `tick` (above it, for
// drop_checkpoints_after), keeping the others in their order.
void drop_checkpoints_before(std::vector<TickCheckpoint>& checkpoints, int64_t tick);
void drop_checkpoints_after(std::vector<TickCheckpoint>& checkpoints, int64_t tick);

}  // namespace morva
