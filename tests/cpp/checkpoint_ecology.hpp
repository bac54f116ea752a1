// A one-deme ecology with a custom slot, for tests that capture and restore
// checkpoints: every kind of ecology value a checkpoint must carry.
#pragma once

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

}  // namespace morva::test_fixture
