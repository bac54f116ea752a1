#include "kernels/equilibrium.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/numeric.hpp"
#include "base/per_thread.hpp"
#include "base/text.hpp"
#include "kernels/density_regulation.hpp"
#include "kernels/stage_inputs.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"

namespace morva {
namespace {

// The computed equilibrium counts, kept per thread: survival stages ask
// for them every tick.
struct EquilibriumScratch {
    std::vector<double> dist;
};

using stage::clamp01;
using stage::u;

Status expect_len(std::string_view name, uint64_t expected, size_t actual) {
    if (actual == expected) return {};
    return Error::value(format("{}: expected {} elements, got {}", {name, u(expected), u(actual)}));
}

Status check_dims(uint64_t n_ages, uint64_t new_adult_age) {
    if (n_ages < 2) return Error::value("n_ages must be at least 2, got " + u(n_ages));
    if (new_adult_age > n_ages)
        return Error::value(format("new_adult_age must be between 0 and n_ages ({}), got {}",
                                   {u(n_ages), u(new_adult_age)}));
    return {};
}

}  // namespace

Status check_equilibrium_inputs(const EquilibriumInputs& in) {
    MORVA_TRY(check_dims(in.n_ages, in.new_adult_age));
    const uint64_t a = in.n_ages, a2 = saturating_size({2, in.n_ages});
    MORVA_TRY(expect_len("survival_rates", a2, in.survival_rates.size()));
    MORVA_TRY(expect_len("reproduction_rates", a, in.reproduction_rates.size()));
    MORVA_TRY(expect_len("fertility", a, in.fertility.size()));
    MORVA_TRY(expect_len("competition_weights", a, in.competition_weights.size()));
    if (!in.declared_distribution.empty())
        MORVA_TRY(expect_len("declared_distribution", a2, in.declared_distribution.size()));
    return {};
}

// Every product, quotient and sum below is one double operation in the order
// written: the results must match the package's reference computation bit
// for bit, so nothing may be regrouped, fused or summed pairwise.
EquilibriumMetrics equilibrium_metrics_core(const EquilibriumInputs& in) {
    {
        Status ok = check_equilibrium_inputs(in);
        MORVA_CHECK(ok.ok(), "equilibrium inputs: " + ok.error().message);
    }
    const size_t A = static_cast<size_t>(in.n_ages);
    const size_t adult = static_cast<size_t>(in.new_adult_age);
    const std::span<const double> sr = in.survival_rates;
    const double K = in.carrying_capacity, e = in.eggs_per_female, r = in.sex_ratio;

    // Equilibrium counts, female row then male row: the declared ones, or
    // computed into a list kept per thread (survival stages call this every
    // tick).
    const bool declared = !in.declared_distribution.empty();
    std::vector<double>& dist = per_thread<EquilibriumScratch>().dist;
    std::span<const double> counts = in.declared_distribution;
    if (!declared) {
        dist.assign(2 * A, 0.0);
        const double s0f = sr[0], s0m = sr[A];
        bool split_by_ratio = true;
        if (!(s0f == s0m)) {
            // Age 1 holds the survivors of age 0: split K by weighted survival.
            const double wf = s0f * r;
            const double wm = s0m * (1.0 - r);
            const double t = wf + wm;
            if (!(t <= 0.0)) {
                dist[1] = (wf / t) * K;
                dist[A + 1] = (wm / t) * K;
                split_by_ratio = false;
            }
        }
        if (split_by_ratio) {
            dist[1] = K * r;
            dist[A + 1] = (1.0 - r) * K;
        }
        for (size_t a = 1; a + 2 <= A; ++a) {
            dist[a + 1] = dist[a] * sr[a];
            dist[A + a + 1] = dist[A + a] * sr[A + a];
        }
        counts = dist;
    }

    // Expected eggs, from the female row only.
    double eggs = 0.0;
    for (size_t a = adult; a < A; ++a) {
        double term = counts[a] * clamp01(in.reproduction_rates[a]);
        if (!in.discrete_generation) term = term * clamp01(in.fertility[a]);
        term = term * e;
        eggs = eggs + term;
    }

    const double k1 = declared ? counts[1] + counts[A + 1] : K;

    // Age 0 competes through its eggs; adults do not compete.
    const std::span<const double> cw = in.competition_weights;
    double strength = cw[0] * eggs;
    for (size_t a = 1; a < adult; ++a) strength = strength + (counts[a] + counts[A + a]) * cw[a];

    // A NaN external value is not "unset": it is used as it is.
    const double x = in.external_expected_eggs;
    const double eggs_used = x < 0.0 ? eggs : x;
    const double s0 = ((1.0 - r) * sr[A]) + (sr[0] * r);
    double survival = 1.0, divisor = 0.0;
    if (eggs_used > 0.0 && s0 > 1e-10) {
        divisor = eggs_used * s0;
        survival = k1 / divisor;
    }
    return {strength, survival, divisor};
}

namespace {

Status expect_entries(std::string_view name, uint64_t n_demes, size_t actual) {
    if (actual == n_demes) return {};
    return Error::value(
        format("Params.{}: expected {} column entries, got {}", {name, u(n_demes), u(actual)}));
}

Status expect_elements(std::string_view name, uint64_t expected, size_t actual) {
    if (actual == expected) return {};
    return Error::value(
        format("Params.{}: expected {} elements, got {}", {name, u(expected), u(actual)}));
}

std::span<const double> block(const std::vector<double>& column, uint64_t row, uint64_t len) {
    return std::span<const double>(column).subspan(static_cast<size_t>(row * len),
                                                   static_cast<size_t>(len));
}

}  // namespace

Result<EquilibriumMetrics> equilibrium_metrics(const Blueprint& bp, const EcologyParams& eco,
                                               uint64_t deme) {
    // Dimensions come signed from the blueprint: a negative one is refused
    // here rather than read as a huge size.
    if (bp.n_ages < 2)
        return Error::value("n_ages must be at least 2, got " + std::to_string(bp.n_ages));
    if (bp.new_adult_age < 0 || bp.new_adult_age > bp.n_ages)
        return Error::value(format("new_adult_age must be between 0 and n_ages ({}), got {}",
                                   {std::to_string(bp.n_ages), std::to_string(bp.new_adult_age)}));
    const uint64_t A = bp.ages();
    const uint64_t n = eco.n_demes;
    if (n == 0) return Error::value("the ecology table has no demes");

    // Every column read must hold exactly one entry or block per deme, so no
    // block read below can leave its column.
    MORVA_TRY(expect_entries("carrying_capacity", n, eco.carrying_capacity.size()));
    MORVA_TRY(expect_entries("eggs_per_female", n, eco.eggs_per_female.size()));
    MORVA_TRY(expect_entries("sex_ratio", n, eco.sex_ratio.size()));
    MORVA_TRY(expect_entries("external_expected_eggs", n, eco.external_expected_eggs.size()));
    MORVA_TRY(expect_elements("survival_rates", saturating_size({n, 2, A}),
                              eco.survival_rates.size()));
    MORVA_TRY(expect_elements("reproduction_rates", saturating_size({n, A}),
                              eco.reproduction_rates.size()));
    MORVA_TRY(expect_elements("fertility", saturating_size({n, A}), eco.fertility.size()));
    MORVA_TRY(expect_elements("competition_weights", saturating_size({n, A}),
                              eco.competition_weights.size()));
    if (eco.equilibrium_declared.size() != n)
        return Error::value("equilibrium declaration presence does not match its columns");

    const uint64_t d = std::min(deme, n - 1);
    const bool declared = eco.equilibrium_declared[static_cast<size_t>(d)];
    if (declared)
        MORVA_TRY(expect_elements("equilibrium_distribution", saturating_size({n, 2, A}),
                                  eco.equilibrium_distribution.size()));

    EquilibriumInputs in;
    in.survival_rates = block(eco.survival_rates, d, 2 * A);
    in.reproduction_rates = block(eco.reproduction_rates, d, A);
    in.fertility = block(eco.fertility, d, A);
    in.competition_weights = block(eco.competition_weights, d, A);
    if (declared) in.declared_distribution = block(eco.equilibrium_distribution, d, 2 * A);
    in.new_adult_age = static_cast<uint64_t>(bp.new_adult_age);
    in.n_ages = A;
    in.discrete_generation = bp.discrete_generation;
    const size_t i = static_cast<size_t>(d);
    in.carrying_capacity = eco.carrying_capacity[i];
    in.eggs_per_female = eco.eggs_per_female[i];
    // Offspring sex then follows the zygote genotype, taken as an even split.
    in.sex_ratio = bp.has_sex_chromosomes ? 0.5 : eco.sex_ratio[i];
    in.external_expected_eggs = eco.external_expected_eggs[i];
    return equilibrium_metrics_core(in);
}

std::optional<Error> calibration_input_not_finite(std::string_view stage, const Blueprint& bp,
                                                  const EcologyParams& eco, uint64_t deme,
                                                  double growth_rate, bool with_growth_rate) {
    const size_t A = static_cast<size_t>(bp.ages());
    const size_t adult = static_cast<size_t>(bp.new_adult_age);
    const size_t d = static_cast<size_t>(std::min(deme, eco.n_demes - 1));
    const bool declared = eco.equilibrium_declared[d];
    auto named = [&](const std::string& what, double v) -> Status {
        if (std::isfinite(v)) return {};
        return stage::non_finite_count(stage, what, v);
    };
    // Ages [first, end) of one sex's row of a [deme][sex][age] column.
    auto sex_ages = [&](std::string_view name, const std::vector<double>& column, size_t sex,
                        size_t first, size_t end) -> Status {
        for (size_t a = first; a < end; ++a)
            MORVA_TRY(named(format("{} of sex {}, age {}", {name, u(sex), u(a)}),
                            column[(2 * d + sex) * A + a]));
        return {};
    };
    // In the order the calibration reads them; only the entries it reads.
    Status st = [&]() -> Status {
        MORVA_TRY(named("carrying_capacity", eco.carrying_capacity[d]));
        MORVA_TRY(named("eggs_per_female", eco.eggs_per_female[d]));
        if (!bp.has_sex_chromosomes) MORVA_TRY(named("sex_ratio", eco.sex_ratio[d]));
        const size_t rates_end = declared ? 1 : A - 1;
        for (size_t sex = 0; sex < 2; ++sex)
            MORVA_TRY(sex_ages("survival_rates", eco.survival_rates, sex, 0, rates_end));
        for (size_t a = adult; a < A; ++a) {
            MORVA_TRY(named(format("reproduction_rates of age {}", {u(a)}),
                            eco.reproduction_rates[d * A + a]));
            if (!bp.discrete_generation)
                MORVA_TRY(named(format("fertility of age {}", {u(a)}), eco.fertility[d * A + a]));
        }
        for (size_t a = 0; a < std::max<size_t>(adult, 1); ++a)
            MORVA_TRY(named(format("competition_weights of age {}", {u(a)}),
                            eco.competition_weights[d * A + a]));
        if (declared) {
            // Females: the egg-laying ages and the juvenile ages from 1 (age 0
            // only when it lays); males: the juvenile ages and age 1.
            MORVA_TRY(sex_ages("equilibrium_distribution", eco.equilibrium_distribution, 0,
                               adult == 0 ? 0 : 1, A));
            MORVA_TRY(sex_ages("equilibrium_distribution", eco.equilibrium_distribution, 1, 1,
                               std::max<size_t>(adult, 2)));
        }
        if (with_growth_rate) MORVA_TRY(named("low_density_growth_rate", growth_rate));
        return {};
    }();
    if (st) return std::nullopt;
    return st.error();
}

Result<double> calibrated_factor(std::string_view stage, const Blueprint& bp, const EcologyParams& eco,
                                 uint64_t d, int64_t mode, double strength, double growth_rate,
                                 double age_zero) {
    auto metrics = equilibrium_metrics(bp, eco, d);
    if (!metrics.ok()) return Error::runtime(metrics.error().message);
    if (std::isnan(strength)) return stage::non_finite_count(stage, "the competition strength", strength);
    // Either would read as no room for the juveniles: an infinite expected
    // strength as a ratio of 0 met by a survival rate of 0 (the eggs that
    // made it overflowed too), a divisor past the largest double as a rate of
    // 0. Neither is what the calibration stands for, so the stage fails,
    // also where no juvenile competes (none is younger than new_adult_age,
    // or their weights are 0) but the class the factor scales holds some.
    const double target = metrics->expected_competition_strength;
    const double divisor = metrics->survival_divisor;
    if ((strength > 0.0 || age_zero > 0.0) && (!std::isfinite(target) || !std::isfinite(divisor))) {
        if (auto e = calibration_input_not_finite(stage, bp, eco, d, growth_rate, false)) return *std::move(e);
        if (!std::isfinite(target)) return stage::non_finite_count(stage, "the expected competition strength", target);
        const double x = eco.external_expected_eggs[static_cast<size_t>(std::min(d, eco.n_demes - 1))];
        if (x > 0.0 && std::isinf(x)) return stage::non_finite_count(stage, "external_expected_eggs", x);
        return stage::non_finite_count(stage, "the expected eggs times the age-0 survival rate", divisor);
    }
    auto scaled = regulation_scaling(mode, strength, metrics->expected_competition_strength,
                                     growth_rate, metrics->expected_survival_rate);
    return scaled.ok() ? *scaled : 1.0;
}

}  // namespace morva
