// The discrete-generation single-population session (Python:
// DiscreteEngineSession): exactly two age classes and no sperm storage.
#pragma once

#include "sessions/single_session.hpp"

namespace morva {

struct DiscreteGenerationSession : SingleSession {
    static constexpr const char* kName = "DiscreteEngineSession";
    static constexpr bool kHasSperm = false;

    explicit DiscreteGenerationSession(SingleSession s) : SingleSession(std::move(s)) {}
};

}  // namespace morva
