// Equilibrium calibration: the competition strength the juveniles exert at
// equilibrium and the age-0 survival rate that holds the population there,
// the two reference values of density regulation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <span>

#include "base/error.hpp"

namespace morva {

struct Blueprint;
struct EcologyParams;

struct EquilibriumMetrics {
    double expected_competition_strength = 0.0;
    double expected_survival_rate = 1.0;
    // The eggs used times the age-0 survival, the survival rate's divisor
    // (0 when the rate is the fallback 1): past the largest double it makes
    // the rate 0 from finite inputs.
    double survival_divisor = 0.0;
};

// One deme's calibration inputs. A = n_ages; [sex][age] blocks hold the
// female row, then the male row.
struct EquilibriumInputs {
    std::span<const double> survival_rates;         // 2·A
    std::span<const double> reproduction_rates;     // A
    std::span<const double> fertility;              // A
    std::span<const double> competition_weights;    // A
    std::span<const double> declared_distribution;  // 2·A, or empty when none is declared
    uint64_t new_adult_age = 0;
    uint64_t n_ages = 0;
    bool discrete_generation = false;  // fertility is not used
    double carrying_capacity = 0.0;
    double eggs_per_female = 0.0;
    double sex_ratio = 0.5;                // female share of offspring
    double external_expected_eggs = -1.0;  // negative: the computed eggs are used
};

// What the calibration needs: n_ages >= 2, new_adult_age <= n_ages and the
// block sizes above. ValueError naming the first violation.
Status check_equilibrium_inputs(const EquilibriumInputs& in);

// The calibration, in a fixed operation order so that results are
// reproducible bit for bit. Inputs that fail check_equilibrium_inputs are an
// internal fault; values are not checked (NaN propagates).
EquilibriumMetrics equilibrium_metrics_core(const EquilibriumInputs& in);

// The calibration of row min(deme, n_demes - 1) of an ecology table: a deme
// past the end reads the last one. The sex ratio is 0.5 when the blueprint
// has sex chromosomes; the declared distribution is used only when the row's
// flag is set. ValueError when the table has no demes, a column read does
// not hold exactly n_demes entries or blocks, or the blueprint's dimensions
// do not suit the calibration. Nothing else is validated.
Result<EquilibriumMetrics> equilibrium_metrics(const Blueprint& blueprint,
                                               const EcologyParams& ecology, uint64_t deme);

// The first input of deme `deme`'s calibration that is not finite, named as
// `stage`'s error ("{stage}: survival_rates of sex 0, age 1 is not finite
// (NaN)"); with `with_growth_rate`, the deme's low-density growth rate
// (`growth_rate`) too, which the factor reads. Empty when every input read
// is finite. Cold: it tells which input a derived value came from once that
// value was found not finite. The deme's columns must have passed
// equilibrium_metrics.
std::optional<Error> calibration_input_not_finite(std::string_view stage, const Blueprint& blueprint,
                                                  const EcologyParams& ecology, uint64_t deme,
                                                  double growth_rate, bool with_growth_rate);

// The regulation factor of growth modes 2 to 4 for juvenile strength
// `strength`, calibrated against the deme's equilibrium; a mode the scaling
// does not know gives 1. A calibration that cannot be computed is a
// RuntimeError with its message. A NaN strength, or, while juveniles
// compete or the class the factor scales (`age_zero`, its total, where it is
// not the strength itself) holds anyone, an expected strength or survival-rate divisor that is not finite
// (NaN, or an overflow of finite inputs), fails `stage` ("{stage}: the ...
// is not finite"), naming the calibration input that is not finite when one
// is: the scaling reads each as no room at all, which would kill every
// juvenile for a value the calibration could not compute.
Result<double> calibrated_factor(std::string_view stage, const Blueprint& blueprint,
                                 const EcologyParams& ecology, uint64_t deme, int64_t mode,
                                 double strength, double growth_rate, double age_zero = 0.0);

}  // namespace morva
