// Restorable tick boundaries of a single-population session, and the
// execution state they reinstall.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kernels/rng.hpp"
#include "model/custom_fields.hpp"

namespace morva {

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

}  // namespace morva
