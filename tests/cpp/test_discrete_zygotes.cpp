// The discrete generation's zygotes summed by column, as sparse offspring
// tensors take them, against the same sums pair by pair: the same counts
// and the same stream, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_model.hpp"
#include "kernels/discrete_generation.hpp"
#include "kernels/rng.hpp"

using namespace morva;

namespace {

namespace dg = morva::discrete_generation;
using kernel_test::same_bytes;

// A discrete model of Z genotypes whose offspring tensor is sparse enough
// to be listed by column: each mating pair makes at most Z / 4 genotypes.
kernel_test::Model sparse_discrete_model(std::mt19937_64& gen, size_t Z, bool sex_chromosomes) {
    // Every uni call advances the shared engine, so the whole model, and each round after it,
    // depends on the order of the draws below.
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); };
    kernel_test::Model m;
    m.bp.n_ages = 2;
    m.bp.n_ztypes = Z;
    m.bp.new_adult_age = 1;
    m.bp.adult_ages = {1};
    m.bp.discrete_generation = true;
    m.bp.extreme_speed_mode = 3;
    m.bp.has_sex_chromosomes = sex_chromosomes;
    // Each genotype gets two independent one-in-four draws, so a genotype can carry both flags,
    // either one, or neither.
    m.bp.female_only_by_sex_chrom.assign(Z, false);
    m.bp.male_only_by_sex_chrom.assign(Z, false);
    for (size_t z = 0; z < Z; ++z) {
        m.bp.female_only_by_sex_chrom[z] = gen() % 4 == 0;
        m.bp.male_only_by_sex_chrom[z] = gen() % 4 == 0;
    }
    EcologyParams& e = m.eco;
    e.n_demes = 1;
    e.carrying_capacity = {500.0};
    e.eggs_per_female = {uni(1.0, 9.0)};
    e.sex_ratio = {uni(0.2, 0.8)};
    e.sperm_displacement_rate = {0.0};
    e.low_density_growth_rate = {2.5};
    e.growth_mode = {static_cast<int64_t>(gen() % 2)};
    e.external_expected_eggs = {-1.0};
    // These columns hold one block of n_ages per sex, so there are four entries here, and the
    // mating rate is zero in the age-0 slot of each block.
    e.survival_rates = {0.7, 0.5, 0.6, 0.4};
    e.mating_rates = {0.0, uni(0.3, 1.0), 0.0, uni(0.3, 1.5)};
    e.reproduction_rates = {0.0, uni(0.5, 1.0)};
    e.fertility = {0.0, 0.7};
    e.competition_weights = {1.0, 0.5};
    e.equilibrium_declared = {false};
    e.custom_slots.resize(1);
    GeneticsTensors& g = m.gen;
    auto fill = [&](std::vector<double>& v, size_t n) {
        v.resize(n);
        // About one value in six is exactly zero, so zero fitness and zero compatibility are
        // exercised too.
        for (double& x : v) x = gen() % 6 == 0 ? 0.0 : uni(0.2, 1.3);
    };
    fill(g.viability_fitness, 4 * Z);
    fill(g.fecundity_fitness, 2 * Z);
    fill(g.sexual_selection_fitness, Z * Z);
    fill(g.zygote_viability_fitness, 2 * Z);
    fill(g.female_ztype_compatibility, Z);
    fill(g.male_ztype_compatibility, Z);
    auto& tensor = g.offspring_tensor.mutate();
    tensor.assign(Z * Z * Z, 0.0);
    // The tensor is read as pair * Z + child. Each pair gets Z / 4 tries, and each try writes a
    // random column with chance 4/5; a repeated column overwrites, so a pair has at most Z / 4
    // nonzero children. For Z = 8 that is two tries, leaving at most 2 of 8 columns set.
    for (size_t pair = 0; pair < Z * Z; ++pair)
        for (size_t i = 0; i < Z / 4; ++i)
            if (gen() % 5 != 0) tensor[pair * Z + gen() % Z] = uni(0.0, 1.0);
    return m;
}

// Each round builds a fresh random model and runs one generation twice, once summing zygotes by
// column and once pair by pair, then requires the counts and the stream to match bit for bit.
TEST(DiscreteZygotes, ByColumnAddWhatThePairsAdd) {
    std::mt19937_64 gen(7);
    for (int round = 0; round < 120; ++round) {
        // Z is 4, 8 or 12, always a multiple of 4, so Z / 4 is at least 1.
        const size_t Z = 4 * (1 + gen() % 3);
        kernel_test::Model m = sparse_discrete_model(gen, Z, round % 2 == 0);
        m.bp.stochastic = round % 3 != 0;
        // Two rounds in three are stochastic, with speed mode 1 or 2; deterministic rounds keep
        // mode 3, and even rounds turn on sex chromosomes.
        m.bp.extreme_speed_mode = m.bp.stochastic ? 1 + static_cast<int64_t>(gen() % 2) : 3;
        std::vector<double> start(4 * Z);
        for (double& x : start)
            x = gen() % 5 == 0 ? 0.0 : std::floor(std::uniform_real_distribution<double>(0, 50)(gen));
        std::vector<std::vector<double>> got;
        std::vector<SessionRng> streams;
        for (bool by_pair : {false, true}) {
            dg::detail::zygotes_pair_by_pair = by_pair;
            std::vector<double> ind = start;
            // A fresh stream from the same seed gives both runs identical starting state.
            SessionRng rng = deme_streams(1234, 1)[0];
            const Status st = dg::wright_fisher_generation(rng, m.bp, m.eco, m.gen, 0, ind);
            // The flag is cleared before the assert, because a failing ASSERT returns early and
            // would leave the global set for later rounds.
            dg::detail::zygotes_pair_by_pair = false;
            ASSERT_TRUE(st.ok()) << st.error().message;
            got.push_back(ind);
            streams.push_back(rng);
        }
        EXPECT_TRUE(same_bytes(got[0], got[1])) << "round " << round;
        // Comparing the raw SessionRng state means both paths must draw exactly the same values
        // from the stream, not merely reach the same counts.
        EXPECT_TRUE(std::memcmp(&streams[0], &streams[1], sizeof(SessionRng)) == 0) << "round " << round;
    }
}

}  // namespace
