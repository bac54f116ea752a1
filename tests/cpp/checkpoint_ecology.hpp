// A one-deme ecology with a custom slot, for tests that capture and restore
// checkpoints: every kind of ecology value a checkpoint must carry; and the
// tables built from one deme and compared whole.
#pragma once

#include <cstddef>
#include <tuple>

#include "model/ecology.hpp"

namespace morva::test_fixture {

inline EcologyParams one_deme() {
    EcologyParams e;
    e.n_demes = 1;
    e.carrying_capacity = {100.0};
    e.eggs_per_female = {5.0};
    e.sex_ratio = {0.5};
    e.sperm_displacement_rate = {0.1};
    e.low_density_growth_rate = {2.0};
    e.growth_mode = {1};
    e.external_expected_eggs = {-1.0};
    e.survival_rates = {0.5, 0.6, 0.7, 0.8};
    e.equilibrium_declared = {false};
    e.custom_slots = {CustomSlotMap{{"x", CustomSlot{SlotArray{{2}, {1.0, 2.0}}}}}};
    return e;
}

// one_deme with every column a two-age model reads or a restore checks.
inline EcologyParams two_age_deme() {
    EcologyParams e = one_deme();
    e.mating_rates = {0.0, 0.8, 0.0, 0.8};
    e.reproduction_rates = {0.0, 0.9};
    e.fertility = {0.0, 0.8};
    e.competition_weights = {1.0, 0.5};
    return e;
}

// `n` demes that differ in carrying capacity, stacked column by column.
inline EcologyParams stacked(const EcologyParams& one, size_t n) {
    EcologyParams out;
    out.n_demes = n;
    for (size_t d = 0; d < n; ++d) {
        auto add = [](auto& col, const auto& src) { col.insert(col.end(), src.begin(), src.end()); };
        add(out.carrying_capacity, one.carrying_capacity);
        out.carrying_capacity.back() += 10.0 * static_cast<double>(d);
        add(out.eggs_per_female, one.eggs_per_female);
        add(out.sex_ratio, one.sex_ratio);
        add(out.sperm_displacement_rate, one.sperm_displacement_rate);
        add(out.low_density_growth_rate, one.low_density_growth_rate);
        add(out.growth_mode, one.growth_mode);
        add(out.external_expected_eggs, one.external_expected_eggs);
        add(out.survival_rates, one.survival_rates);
        add(out.mating_rates, one.mating_rates);
        add(out.reproduction_rates, one.reproduction_rates);
        add(out.fertility, one.fertility);
        add(out.competition_weights, one.competition_weights);
        add(out.equilibrium_declared, one.equilibrium_declared);
        add(out.custom_slots, one.custom_slots);
    }
    return out;
}

// Every column of a table, for comparing two tables whole.
inline auto contents(const EcologyParams& e) {
    return std::tie(e.carrying_capacity, e.eggs_per_female, e.sex_ratio, e.sperm_displacement_rate,
                    e.low_density_growth_rate, e.growth_mode, e.external_expected_eggs, e.survival_rates,
                    e.mating_rates, e.reproduction_rates, e.fertility, e.competition_weights,
                    e.equilibrium_distribution, e.equilibrium_declared, e.migration_rate, e.custom_slots,
                    e.n_demes);
}

}  // namespace morva::test_fixture
