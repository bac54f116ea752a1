// The model the tick-kernel tests build on: a blueprint, its ecology and
// genetics, switchable between the three sampling forms.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "base/aligned.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva::kernel_test {

enum class Form { Deterministic, Discrete, Continuous };

struct Model {
    Blueprint bp;
    EcologyParams eco;
    GeneticsTensors gen;

    void set_form(Form f) {
        bp.stochastic = f != Form::Deterministic;
        bp.continuous_sampling = f == Form::Continuous;
    }
};

// Three ages (adults from age 1), three genotypes, values that differ in
// every cell the stages read; every offspring entry nonzero.
inline Model small_age_model() {
    Model m;
    m.bp.n_ages = 3;
    m.bp.n_ztypes = 3;
    m.bp.new_adult_age = 1;
    m.bp.adult_ages = {1, 2};
    m.bp.female_only_by_sex_chrom = {false, false, false};
    m.bp.male_only_by_sex_chrom = {false, false, false};

    EcologyParams& e = m.eco;
    e.n_demes = 1;
    e.carrying_capacity = {60.0};
    e.eggs_per_female = {4.5};
    e.sex_ratio = {0.4};
    e.sperm_displacement_rate = {0.3};
    e.low_density_growth_rate = {2.0};
    e.growth_mode = {1};
    e.external_expected_eggs = {-1.0};
    e.survival_rates = {0.9, 0.8, 0.7, 0.85, 0.75, 0.6};
    e.mating_rates = {0.0, 0.6, 0.9, 0.0, 0.7, 1.2};  // male rate above 1: used unclamped
    e.reproduction_rates = {0.0, 0.8, 1.0};
    e.fertility = {0.0, 0.9, 0.7};
    e.competition_weights = {1.0, 0.5, 0.25};
    e.equilibrium_declared = {false};
    e.custom_slots.resize(1);

    GeneticsTensors& g = m.gen;
    for (int i = 0; i < 18; ++i) g.viability_fitness.push_back(1.0 - 0.03 * i);
    g.fecundity_fitness = {1.0, 0.9, 1.1, 1.0, 0.8, 1.2};
    g.sexual_selection_fitness = {1.0, 0.5, 0.2, 0.3, 1.0, 0.7, 0.9, 0.1, 1.0};
    g.zygote_viability_fitness = {1.0, 0.95, 0.9, 0.97, 1.0, 0.85};
    for (int gf = 0; gf < 3; ++gf)
        for (int gm = 0; gm < 3; ++gm)
            for (int k = 0; k < 3; ++k) g.offspring_tensor.mutate().push_back(((gf + gm + k) % 3 + 1) / 6.0);
    g.female_ztype_compatibility = {1.0, 1.0, 1.0};
    g.male_ztype_compatibility = {1.0, 1.0, 1.0};
    return m;
}

// A sound landscape state of D demes, A ages and Z genotypes: stored sperm
// i % 3, and every count `base` + i % `spread`, a female class's count
// raised by what she stores, so that no class stores more than it holds.
inline void sound_landscape_state(size_t D, size_t A, size_t Z, double base, size_t spread, LineVector<double>& ind,
                                  LineVector<double>& sperm) {
    ind.resize(D * 2 * A * Z);
    sperm.resize(D * A * Z * Z);
    for (size_t i = 0; i < sperm.size(); ++i) sperm[i] = static_cast<double>(i % 3);
    for (size_t i = 0; i < ind.size(); ++i) ind[i] = base + static_cast<double>(i % spread);
    for (size_t d = 0; d < D; ++d)
        for (size_t ci = 0; ci < A * Z; ++ci)
            for (size_t zm = 0; zm < Z; ++zm) ind[d * 2 * A * Z + ci] += sperm[(d * A * Z + ci) * Z + zm];
}

// Whether two arrays hold the same bits (negative zeros and NaN payloads
// included), which == on the values would not tell.
inline bool same_bytes(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace morva::kernel_test
