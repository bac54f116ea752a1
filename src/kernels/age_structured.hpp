// The lifecycle stages of an age-structured population whose mated females
// store sperm: reproduction, survival with density regulation, and aging,
// each in a deterministic, a discrete stochastic and a continuous stochastic
// form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "kernels/rng.hpp"
#include "kernels/state.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva::age_structured {

// The layout of one deme's arrays for the blueprint's dimensions, checked
// against the arrays handed in.
Result<StateLayout> checked_layout(const Blueprint& bp, size_t ind_len, size_t sperm_len);

// Mating, sperm storage, egg laying and the new age-0 class (which replaces
// age 0 with its stored sperm), in place. Fails when the arrays, the deme's
// ecology blocks or the genetics tensors do not have their sizes, (stochastic
// forms) when a value that could reach a draw is not finite, where it would
// write stored sperm or a newborn count that is not finite, and (integer
// draws) where a count to draw is 2^63 or more; each error names the
// parameter or cell. A failed stage leaves the state and the stream as they
// were, as does one that runs out of memory (std::bad_alloc) part way.
Status reproduction(SessionRng& rng, const Blueprint& bp, const EcologyParams& ecology,
                    const GeneticsTensors& genetics, uint64_t deme_row, std::span<double> ind,
                    std::span<double> sperm);

// Density regulation of age 0 (its females' stored sperm thinned with them),
// then survival of every class, females together with the sperm they store.
// Besides the size checks, fails naming the parameter or cell that is not
// finite (a survival input before anything regulation derives from it), with
// the n_virgins message (and a note) when a female class stores more sperm
// than it has members beyond rounding (stochastic forms), and (integer draws)
// where a count to draw is 2^63 or more. A failed stage leaves the state and
// the stream as they were, as does one that runs out of memory part way.
Status survival(SessionRng& rng, const Blueprint& bp, const EcologyParams& ecology,
                std::span<const double> viability_fitness, uint64_t deme_row,
                std::span<double> ind, std::span<double> sperm);

// Every class and its sperm block moves up one age; the oldest leave; age 0
// is emptied. Arrays that do not match the dimensions are a broken invariant.
void aging(uint64_t n_ages, uint64_t n_ztypes, std::span<double> ind, std::span<double> sperm);

}  // namespace morva::age_structured
