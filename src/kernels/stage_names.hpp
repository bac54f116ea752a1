// The words of the stages' error messages, in one place: the names of the
// stages, of the parameters' entries and of the cells, and the messages a
// stage fails with when a value is not finite or too large for a draw; and
// the messages of the hook programs.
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
// The age-structured model's own.

// "{name} of age {a}", "{name} of sex {sex}, age {a}" and "{name} of sex
// {sex}, age {a}, genotype {z}": entries of the per-age parameters.
inline std::string of_age(std::string_view name, size_t a) { return format("{} of age {}", {name, u(a)}); }
inline std::string of_sex_age(std::string_view name, size_t sex, size_t a) {
    return format("{} of sex {}, age {}", {name, u(sex), u(a)});
}
inline std::string of_sex_age_genotype(std::string_view name, size_t sex, size_t a, size_t z) {
    return format("{} of sex {}, age {}, genotype {}", {name, u(sex), u(a), u(z)});
}
// "{name} of genotype {z}": an entry of a compatibility.
inline std::string of_genotype(std::string_view name, size_t z) {
    return format("{} of genotype {}", {name, u(z)});
}

// A stored-sperm entry, and the total of a female class's row.
inline std::string stored_cell(size_t a, size_t gf, size_t gm) {
    return format("the stored sperm of age {}, female genotype {}, male genotype {}", {u(a), u(gf), u(gm)});
}
inline std::string stored_row(size_t a, size_t gf) {
    return format("the stored sperm of age {}, female genotype {}", {u(a), u(gf)});
}
// What the mating step adds to a female class's stored sperm.
inline std::string mated_cell(size_t a, size_t g) {
    return format("the sperm newly stored by females of age {}, genotype {}", {u(a), u(g)});
}
// `what` ("the egg count", "the expected egg count", "the eggs") of a mating
// pair of an age.
inline std::string eggs_cell(std::string_view what, size_t a, size_t gf, size_t gm) {
    return format("{} of age {}, female genotype {}, male genotype {}", {what, u(a), u(gf), u(gm)});
}
inline std::string virgins_cell(size_t a, size_t g) {
    return format("the virgins of age {}, genotype {}", {u(a), u(g)});
}
inline std::string mating_pool_cell(size_t z) { return format("the mating pool of male genotype {}", {u(z)}); }
inline std::string zygotes_cell(size_t k) { return format("the zygotes of genotype {}", {u(k)}); }
inline constexpr std::string_view kAgeZeroTotal = "the age-0 class total";
inline constexpr std::string_view kRegulatedAgeZero = "the regulated size of age 0";

// The n_virgins error of a female class of the stochastic survival, with a
// note that says it in a modeller's words.
[[gnu::cold, gnu::noinline]] inline Error more_sperm_than_females(size_t a, size_t g, double F, double T) {
    return Error::runtime(format(
                              "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage (age={}, "
                              "g={}, n_f_raw={}, total_sperm={})",
                              {u(a), u(g), fmt_f64(F), fmt_f64(T)}))
        .with_note(format("females of age {}, genotype {} store more sperm ({}) than their count ({})",
                          {u(a), u(g), fmt_f64(T), fmt_f64(F)}));
}

// ---------------------------------------------------------------------------
// The hook programs' own: reading a program, running it, and its edits.

namespace hooks {

// A program whose columns do not fit together: "malformed hook program: {what}".
[[gnu::cold, gnu::noinline]] inline Error malformed_program(const std::string& what) {
    return Error::value("malformed hook program: " + what);
}
inline std::string column_too_short(std::string_view name, uint64_t have, uint64_t need) {
    return format("{} has {} entries, needs {}", {name, u(have), u(need)});
}
inline std::string pointer_entry_out_of_order(std::string_view name, uint64_t i, int64_t v, int64_t prev,
                                              uint64_t limit) {
    return format("{} entry {} is {}, outside [{}, {}] or decreasing",
                  {name, u(i), std::to_string(v), std::to_string(prev), u(limit)});
}
inline std::string columns_differ(std::string_view a, uint64_t na, std::string_view b, uint64_t nb) {
    return format("{} has {} entries but {} has {}", {a, u(na), b, u(nb)});
}
inline constexpr std::string_view kConvertCoordsNotTriples = "convert coordinates do not hold whole triples";
inline constexpr std::string_view kClearCoordsNotTriples = "clear_coords does not hold whole triples";
inline std::string rpn_payload_outside(uint64_t t, int64_t payload) {
    return format("rpn_payload entry {} is {}, outside its operand table", {u(t), std::to_string(payload)});
}
inline constexpr std::string_view kCallbackSlotsMissing =
    "hook program is missing 'python_callback_slots'; rebuild the population program with the current "
    "morva version";
inline std::string callback_slots_mismatch(uint64_t slots, int64_t n_hooks) {
    return format("python_callback_slots has {} entries but n_hooks is {}", {u(slots), std::to_string(n_hooks)});
}
// Read with the program (a ValueError) and again where the operation runs.
inline std::string sp_every_not_positive(int64_t every, uint64_t op) {
    return format("sp_every must be positive, got {} at operation {}", {std::to_string(every), u(op)});
}

// Running a program.
[[gnu::cold, gnu::noinline]] inline Error unknown_opcode(int64_t opcode, uint64_t op) {
    return Error::runtime(
        format("Unknown mutation opcode {} at operation {}", {std::to_string(opcode), u(op)}));
}
inline constexpr std::string_view kStateMismatch = "hook state arrays do not match n_ages and n_ztypes";
[[gnu::cold, gnu::noinline]] inline Error callback_not_registered(int64_t slot, uint64_t event) {
    return Error::runtime(format("hook program references callback {} of event {}, but no such callback is registered",
                                 {std::to_string(slot), u(event)}));
}
// `bounds` says which bound the value broke.
[[gnu::cold, gnu::noinline]] inline Error set_param_out_of_bounds(std::string_view bounds, int64_t tick) {
    return Error::runtime(format("set_param value out of bounds: {} (tick {})", {bounds, std::to_string(tick)}));
}

// The edits, as the messages name them, and what they name.
inline constexpr std::string_view kTargetEdit = "hook target edit";
inline constexpr std::string_view kConvert = "Op.convert";
inline constexpr std::string_view kTargetCellCount = "the count of a target cell";
inline constexpr std::string_view kTargetCellStored = "the stored sperm of a target cell";
[[gnu::cold, gnu::noinline]] inline Error convert_fraction_not_finite(double p) {
    return Error::runtime(format("Op.convert fraction must be finite, got {}", {fmt_f64(p)}));
}
inline constexpr std::string_view kConvertSelectorOutside = "Op.convert selector mapping is outside state bounds";
// A drawn target edit met a female cell storing more sperm than her count
// (`count`, rounded for integer draws) beyond rounding.
[[gnu::cold, gnu::noinline]] inline Error edit_virgins_below_zero(double virgins, double count, double stored) {
    return Error::runtime(
        format("Invalid state: n_virgins < 0 in apply_target_with_sperm: n_virgins_raw={}, n_f_raw={}, "
               "total_sperm={}",
               {fmt_f64(virgins), fmt_f64(count), fmt_f64(stored)}));
}

}  // namespace hooks

// ---------------------------------------------------------------------------
// The discrete-generation model's own.

namespace discrete {

inline std::string_view sex_name(size_t sex) { return sex == 0 ? "female" : "male"; }

// Inputs the stages read (age 0 is the juveniles, age 1 the adults).
inline constexpr std::string_view kFemaleMatingRate = "mating_rates of sex 0, age 1";
inline constexpr std::string_view kMaleMatingRate = "mating_rates of sex 1, age 1";
inline constexpr std::string_view kAdultReproductionRate = "reproduction_rates of age 1";
inline constexpr std::string_view kEggsPerFemale = "eggs_per_female";
inline constexpr std::string_view kSexRatio = "sex_ratio";
inline std::string_view juvenile_survival_rate(size_t sex) {
    return sex == 0 ? "survival_rates of sex 0, age 0" : "survival_rates of sex 1, age 0";
}
inline std::string juvenile_viability(size_t sex, size_t z) {
    return of_sex_age_genotype("viability_fitness", sex, 0, z);
}
inline std::string juvenile_survival_probability(size_t sex, size_t z) { return survival_probability(sex, 0, z); }
// "female_ztype_compatibility of genotype {z}" (sex 0), "male_..." (sex 1).
inline std::string ztype_compatibility(size_t sex, size_t z) {
    return of_genotype(sex == 0 ? "female_ztype_compatibility" : "male_ztype_compatibility", z);
}

// What the discrete tick's stages derive.
inline constexpr std::string_view kMalePoolWeight = "the mating weight of the adult males";
inline std::string male_row_weight(size_t gf) {
    return format("the mating weight of the males for female genotype {}", {u(gf)});
}
inline std::string egg_count(size_t gf, size_t gm) { return of_pair("the egg count", gf, gm); }
inline constexpr std::string_view kJuvenileTotal = "the juvenile total";
inline constexpr std::string_view kRegulatedJuveniles = "the regulated size of the juveniles";
inline constexpr std::string_view kRegulationFactor = "the density-regulation factor";

// What the Wright-Fisher generation derives.
inline std::string female_row_weight(size_t gf) {
    return format("the mating weight of the females of genotype {}", {u(gf)});
}
inline std::string expected_matings(size_t gf, size_t gm) { return of_pair("the expected mating count", gf, gm); }
inline std::string expected_pair_zygotes(size_t gf, size_t gm, size_t z) {
    return format("the expected zygote count of female genotype {}, male genotype {}, zygote genotype {}",
                  {u(gf), u(gm), u(z)});
}
inline std::string expected_zygotes(size_t sex, size_t z) {
    return format("the expected {} zygote count of genotype {}", {sex_name(sex), u(z)});
}
inline constexpr std::string_view kExpectedZygoteTotal = "the expected zygote total";
inline std::string expected_count(size_t sex, size_t z) {
    return format("expected {} count of genotype {}", {sex_name(sex), u(z)});
}
inline constexpr std::string_view kExpectedTotal = "expected total";

// Mode 1 or 2 (stochastic) would draw from a count an integer draw cannot
// take; the expectations (mode 3) take any size.
[[gnu::cold, gnu::noinline]] inline Error generation_too_large(std::string_view what, double value) {
    return Error::runtime(format(
        "{}: {} ({}) is too large for integer draws, which take counts below 2^63; "
        "extreme_speed_mode 3 takes such sizes",
        {kWrightFisher, what, fmt_f64(value)}));
}

}  // namespace discrete

// ---------------------------------------------------------------------------
// Migration: its stage names, its cells, and the move's own messages, each
// formatted here and raised where the move finds what it names.

inline constexpr std::string_view kDeterministicMigration = "deterministic migration";
inline constexpr std::string_view kStochasticMigration = "stochastic migration";

// A migration's cells carry their deme: "{cell} of deme {d}".
inline std::string of_deme(std::string_view cell, uint64_t deme) {
    return format("{} of deme {}", {cell, u(deme)});
}

}  // namespace morva::stage

namespace morva::stage::migration {

// The graph's rules (ValueError).
[[gnu::cold, gnu::noinline]] inline Error edge_lists_differ(size_t dest_entries, size_t weight_entries) {
    return Error::value(format("migration dest_idx has {} entries but weights has {}",
                               {u(dest_entries), u(weight_entries)}));
}
[[gnu::cold, gnu::noinline]] inline Error row_pointer_not_from_zero() {
    return Error::value("migration indptr must start at 0");
}
[[gnu::cold, gnu::noinline]] inline Error row_pointer_decreases(int64_t prev, int64_t cur, size_t at) {
    return Error::value(format("migration indptr must be non-decreasing ({} > {} at {})",
                               {std::to_string(prev), std::to_string(cur), u(at)}));
}
[[gnu::cold, gnu::noinline]] inline Error row_pointer_past_edges(int64_t entry, size_t edges) {
    return Error::value(format("migration indptr entry {} exceeds the {} edges", {std::to_string(entry), u(edges)}));
}
[[gnu::cold, gnu::noinline]] inline Error destination_out_of_range(int64_t dest, size_t edge, uint64_t n_demes) {
    return Error::value(format("migration destination {} of edge {} out of range for {} demes",
                               {std::to_string(dest), u(edge), u(n_demes)}));
}

// The lengths and values a move checks itself (RuntimeError).
[[gnu::cold, gnu::noinline]] inline Error row_pointer_length(size_t length, uint64_t rows) {
    return Error::runtime(
        format("migration indptr length {} does not match n_demes + 1 ({})", {u(length), u(rows)}));
}
[[gnu::cold, gnu::noinline]] inline Error rate_length(size_t length, uint64_t expected) {
    return Error::runtime(format("migration rate length {} does not match (n_demes, 2, n_ages) = {}",
                                 {u(length), u(expected)}));
}
[[gnu::cold, gnu::noinline]] inline Error stream_count(uint64_t n_demes, size_t streams) {
    return Error::runtime(format("migration requires {} per-deme RNG streams, got {}", {u(n_demes), u(streams)}));
}
[[gnu::cold, gnu::noinline]] inline Error rate_out_of_range(size_t deme, size_t sex, size_t age, double r) {
    return Error::runtime(format("migration rate of deme {} sex {} age {} must be finite and within [0, 1], got {}",
                                 {u(deme), u(sex), u(age), fmt_f64(r)}));
}
[[gnu::cold, gnu::noinline]] inline Error weight_not_finite(size_t edge, double w) {
    return Error::runtime(format("migration weight of edge {} must be finite, got {}", {u(edge), fmt_f64(w)}));
}
[[gnu::cold, gnu::noinline]] inline Error negative_weight(size_t deme, double w, size_t edge) {
    return Error::runtime(format("migration row of deme {} holds negative weight {} at edge {}",
                                 {u(deme), fmt_f64(w), u(edge)}));
}
[[gnu::cold, gnu::noinline]] inline Error shares_not_finite(size_t deme) {
    return Error::runtime(format("migration weights of deme {} do not normalise to finite shares", {u(deme)}));
}
[[gnu::cold, gnu::noinline]] inline Error continuous_counts_not_finite(size_t deme) {
    return Error::runtime(
        format("continuous migration requires finite counts; deme {} holds a non-finite one", {u(deme)}));
}
[[gnu::cold, gnu::noinline]] inline Error row_sends_too_much(size_t deme, double weight_sum, double rate, size_t sex,
                                                             size_t age) {
    return Error::runtime(format(
        "migration row of deme {} sends more than it holds: weight sum {} times rate {} of sex {} age {} exceeds 1",
        {u(deme), fmt_f64(weight_sum), fmt_f64(rate), u(sex), u(age)}));
}
// A class of the drawn move storing more sperm than her count beyond the bound.
[[gnu::cold, gnu::noinline]] inline Error stores_more_than_count(size_t deme, size_t age, size_t z, double stored,
                                                                 double count) {
    return Error::runtime(format(
        "{}: females of deme {}, age {}, genotype {} store more sperm ({}) than their count ({})",
        {kStochasticMigration, u(deme), u(age), u(z), fmt_f64(stored), fmt_f64(count)}));
}

}  // namespace morva::stage::migration
