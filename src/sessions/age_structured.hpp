// The age-structured single-population session (Python: EngineSession), whose
// mated females store sperm.
#pragma once

#include "sessions/single_session.hpp"

namespace morva {

struct AgeStructuredSession : SingleSession {
    static constexpr const char* kName = "EngineSession";
    static constexpr bool kHasSperm = true;

    explicit AgeStructuredSession(SingleSession s) : SingleSession(std::move(s)) {}
};

}  // namespace morva
