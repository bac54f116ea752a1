// The words of the stages' error messages, in one place: the names of the
// stages, of the parameters' entries and of the cells, and the messages a
// stage fails with when a value is not finite or too large for a draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"

namespace morva::stage {

inline std::string u(uint64_t v) { return std::to_string(v); }

// The stages, as the messages name them.
inline constexpr std::string_view kDeterministicReproduction = "deterministic reproduction";
inline constexpr std::string_view kStochasticReproduction = "stochastic reproduction";
inline constexpr std::string_view kDeterministicSurvival = "deterministic survival";
inline constexpr std::string_view kStochasticSurvival = "stochastic survival";
inline constexpr std::string_view kWrightFisher = "wright-fisher generation";

inline std::string_view reproduction_stage(bool deterministic) {
    return deterministic ? kDeterministicReproduction : kStochasticReproduction;
}
inline std::string_view survival_stage(bool deterministic) {
    return deterministic ? kDeterministicSurvival : kStochasticSurvival;
}

// A stage that would leave a non-finite count fails instead, naming itself
// (`stage`, e.g. "deterministic survival") and what it met (`what`, e.g.
// "the count of sex 0, age 1, genotype 2"): "{stage}: {what} is not finite ({value})".
[[gnu::cold, gnu::noinline]] inline Error non_finite_count(std::string_view stage, std::string_view what,
                                                          double value) {
    return Error::runtime(format("{}: {} is not finite ({})", {stage, what, fmt_f64(value)}));
}

// A count an integer draw cannot take fails the stage, naming it (`stage`),
// the cell (`what`) and its value.
[[gnu::cold, gnu::noinline]] inline Error count_too_large(std::string_view stage, std::string_view what,
                                                         double value) {
    return Error::runtime(format(
        "{}: {} ({}) is too large for integer draws, which take counts below 2^63; continuous "
        "draws take such sizes",
        {stage, what, fmt_f64(value)}));
}

// ---------------------------------------------------------------------------
// Entries and cells, shared by both models.

// How the non-finite errors name a count cell.
inline std::string count_cell(size_t sex, size_t age, size_t z) {
    return format("the count of sex {}, age {}, genotype {}", {u(sex), u(age), u(z)});
}

// How the errors name an entry of the offspring tensor.
inline std::string offspring_cell(size_t gf, size_t gm, size_t k) {
    return format("offspring_tensor of female genotype {}, male genotype {}, offspring genotype {}",
                  {u(gf), u(gm), u(k)});
}

// "{name} of sex {sex}, genotype {z}": an entry of a per-sex genotype
// parameter (fecundity_fitness, zygote_viability_fitness, ...).
inline std::string of_sex_genotype(std::string_view name, size_t sex, size_t z) {
    return format("{} of sex {}, genotype {}", {name, u(sex), u(z)});
}
// "{name} of female genotype {gf}, male genotype {gm}".
inline std::string of_pair(std::string_view name, size_t gf, size_t gm) {
    return format("{} of female genotype {}, male genotype {}", {name, u(gf), u(gm)});
}
inline std::string survival_probability(size_t sex, size_t age, size_t z) {
    return format("the survival probability of sex {}, age {}, genotype {}", {u(sex), u(age), u(z)});
}
inline std::string zygote_count(size_t k) { return format("the zygote count of genotype {}", {u(k)}); }

[[gnu::cold, gnu::noinline]] inline Error offspring_row_not_finite(size_t Z, size_t pair, double total) {
    return non_finite_count(kStochasticReproduction,
                            format("the sum of the offspring_tensor row of female genotype {}, male genotype {}",
                                   {u(pair / Z), u(pair % Z)}),
                            total);
}

// ---------------------------------------------------------------------------
// Migration's own.

inline constexpr std::string_view kDeterministicMigration = "deterministic migration";
inline constexpr std::string_view kStochasticMigration = "stochastic migration";

// A migration's cells carry their deme: "{cell} of deme {d}".
inline std::string of_deme(std::string_view cell, uint64_t deme) {
    return format("{} of deme {}", {cell, u(deme)});
}

// ---------------------------------------------------------------------------
// The age-structured model's own.

// ---------------------------------------------------------------------------
// The discrete-generation model's own.

}  // namespace morva::stage
