/*
 * Builds the age-structured session by creating a SingleSession and wrapping it.
 */
#include "sessions/age_structured.hpp"

namespace morva {

Result<AgeStructuredSession> AgeStructuredSession::create(Blueprint bp, EcologyParams ecology,
                                                          GeneticsTensors genetics, uint64_t seed) {
    Result<SingleSession> s =
        SingleSession::create(std::move(bp), std::move(ecology), std::move(genetics), seed, false);
    // A failed base creation is passed back unchanged; the false flag is the only argument this
    // wrapper fixes for the base.
    if (!s) return s.error();
    return AgeStructuredSession(std::move(s).value());
}

}  // namespace morva
