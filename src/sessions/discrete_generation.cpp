/*
 * Builds a discrete-generation session from the shared single-session factory and hands back the
 * factory's error unchanged when it fails.
 */
#include "sessions/discrete_generation.hpp"

namespace morva {

Result<DiscreteGenerationSession> DiscreteGenerationSession::create(Blueprint bp, EcologyParams ecology,
                                                                    GeneticsTensors genetics,
                                                                    uint64_t seed) {
    // Passing true makes the factory also check the discrete shape and leave sperm storage empty.
    Result<SingleSession> s =
        SingleSession::create(std::move(bp), std::move(ecology), std::move(genetics), seed, true);
    if (!s) return s.error();
    return DiscreteGenerationSession(std::move(s).value());
}

}  // namespace morva
