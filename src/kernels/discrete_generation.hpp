// Discrete-generation populations: exactly two age classes, no sperm storage.
// Counts are 4·Z values [sex][age][ztype]: juveniles (age 0), then adults.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva {

// ValueError unless the blueprint has exactly two age classes.
Status validate_discrete_shape(const Blueprint& bp);

}  // namespace morva

namespace morva::discrete_generation {

// n_ztypes of a discrete blueprint whose counts hold 4·n_ztypes values; the
// stages' own error otherwise.
Result<size_t> checked_ztypes(const Blueprint& bp, size_t ind_len);

// The adults breed: mating, eggs, zygotes, the sex split and zygote
// viability; the result replaces age 0. Nothing changes when there are no
// adult females or no male mating weight. Fails, with the counts and the
// stream as they were, when the counts, the deme's ecology blocks or the
// genetics tensors do not have their sizes, when a mating row's male weight
// is not finite, (stochastic forms) when a value that could reach a draw is
// not finite, (integer draws) when a count to draw from is 2^63 or more, or
// (deterministic form) when an egg, zygote or newborn count would not be
// finite, a NaN would leave the newborns empty or a compatibility that is
// not finite would split a genotype's zygotes; the error names the
// parameter, cell or derived value (an overflow as the first value that
// passed the largest double). A factor of 0 against eggs per pair that
// overflow lays no eggs, in every form. A std::bad_alloc anywhere leaves
// the counts and the stream as they were too.
Status reproduction(SessionRng& rng, const Blueprint& bp, const EcologyParams& ecology,
                    const GeneticsTensors& genetics, uint64_t deme_row, std::span<double> ind);

// Density regulation of the juveniles, then juvenile survival; adults are
// left alone. Same failure rules as reproduction (a juvenile count, rate or
// viability that is not finite is named before what regulation derives from
// it; integer draws refuse a regulated size of 2^63 or more); deterministic,
// also a surviving juvenile count that would not be finite. A
// std::bad_alloc anywhere leaves the counts and the stream as they were.
Status survival(SessionRng& rng, const Blueprint& bp, const EcologyParams& ecology,
                std::span<const double> viability_fitness, uint64_t deme_row,
                std::span<double> ind);

// Juveniles become the adults; the previous adults are discarded and age 0
// is emptied. Counts that do not hold 4·n_ztypes values are a broken
// invariant.
void aging(uint64_t n_ztypes, std::span<double> ind);

// One fused Wright-Fisher generation: the whole next adult generation from
// the expected offspring of the adults of deme row `deme_row`, sampled as
// extreme_speed_mode asks (1: one multinomial of the rounded expected total,
// 2: a Poisson draw per class, 3: the expectations). A female genotype
// whose male weight is at most 1e-10 mates nobody, as in the discrete
// tick. Fails, with the counts and the stream as they were, when a value is
// not finite (naming the first input that is not, else the first product or
// sum that overflowed) or when mode 1 or 2 would draw from 2^63 or more;
// a std::bad_alloc anywhere leaves them as they were too.
Status wright_fisher_generation(SessionRng& rng, const Blueprint& bp, const EcologyParams& ecology,
                                const GeneticsTensors& genetics, uint64_t deme_row,
                                std::span<double> ind);

namespace detail {

// Set by tests: the generation adds its expected zygotes pair by pair even
// where its sums by offspring column would serve, so that the two can be
// compared.
inline std::atomic<bool> zygotes_pair_by_pair{false};

}  // namespace detail

}  // namespace morva::discrete_generation
