#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_pool.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/interpreter.hpp"
#include "kernels/age_structured.hpp"
#include "kernels/discrete_generation.hpp"
#include "kernels/rng.hpp"
#include "sessions/spatial.hpp"
#include "tick/age_structured_tick.hpp"
#include "tick/deme_tick.hpp"
#include "tick/discrete_generation_tick.hpp"
#include "tick/landscape_tick.hpp"
#include "tick/stage_sources.hpp"
#include "alloc_failure.hpp"
#include "checkpoint_ecology.hpp"
#include "kernel_model.hpp"

using namespace morva;
using morva::kernel_test::Form;
using morva::kernel_test::Model;
namespace sp = morva::spatial;

namespace {

using kernel_test::same_bytes;
using test_fixture::stacked;

constexpr size_t kZ = 2;

// One deme of n_ages ages and two genotypes; the adult ages start at 1.
Model one_deme(int64_t n_ages) {
    Model m;
    const auto A = static_cast<size_t>(n_ages);
    m.bp.n_ages = n_ages;
    m.bp.n_ztypes = kZ;
    m.bp.n_gtypes = 1;
    m.bp.new_adult_age = 1;
    for (int64_t a = 1; a < n_ages; ++a) m.bp.adult_ages.push_back(a);
    m.bp.discrete_generation = n_ages == 2;
    m.bp.female_only_by_sex_chrom = {false, false};
    m.bp.male_only_by_sex_chrom = {false, false};

    EcologyParams& e = m.eco;
    e.n_demes = 1;
    e.carrying_capacity = {40.0};
    e.eggs_per_female = {6.0};
    e.sex_ratio = {0.5};
    e.sperm_displacement_rate = {0.2};
    e.low_density_growth_rate = {2.0};
    e.growth_mode = {1};
    e.external_expected_eggs = {-1.0};
    for (size_t i = 0; i < 2 * A; ++i) e.survival_rates.push_back(0.9 - 0.1 * static_cast<double>(i % A));
    for (size_t i = 0; i < 2 * A; ++i) e.mating_rates.push_back(i % A == 0 ? 0.0 : 0.8);
    for (size_t a = 0; a < A; ++a) {
        e.reproduction_rates.push_back(a == 0 ? 0.0 : 0.9);
        e.fertility.push_back(a == 0 ? 0.0 : 0.8);
        e.competition_weights.push_back(a == 0 ? 1.0 : 0.5);
    }
    e.equilibrium_declared = {false};
    e.custom_slots.resize(1);

    GeneticsTensors& g = m.gen;
    g.viability_fitness.assign(2 * A * kZ, 1.0);
    g.viability_fitness[1] = 0.7;
    g.fecundity_fitness = {1.0, 0.9, 1.0, 1.1};
    g.sexual_selection_fitness = {1.0, 0.6, 0.8, 1.0};
    g.zygote_viability_fitness = {1.0, 0.95, 1.0, 0.9};
    g.offspring_tensor = {1.0, 0.0, 0.5, 0.5, 0.5, 0.5, 0.0, 1.0};
    g.meiosis_map = {1.0, 1.0, 1.0, 1.0};
    g.female_ztype_compatibility = {1.0, 1.0};
    g.male_ztype_compatibility = {1.0, 1.0};
    return m;
}

// A landscape of `n` demes with two genetics variants (the second with a
// lower viability), every odd deme on the second.
struct Landscape {
    Model m;
    EcologyParams eco;
    std::vector<GeneticsTensors> bank;
    std::vector<uint64_t> ids;
    HookProgram program;
    std::vector<double> ind, sperm, scalars;
    std::vector<SessionRng> rngs;

    Landscape(int64_t n_ages, size_t n, Form form) : m(one_deme(n_ages)) {
        m.set_form(form);
        eco = stacked(m.eco, n);
        bank.push_back(m.gen);
        bank.push_back(m.gen);
        for (double& v : bank[1].viability_fitness) v *= 0.8;
        for (size_t d = 0; d < n; ++d) ids.push_back(d % 2);
        const size_t cl = m.bp.counts_len(), sl = m.bp.sperm_len();
        for (size_t d = 0; d < n; ++d) {
            for (size_t i = 0; i < cl; ++i) ind.push_back(5.0 + static_cast<double>((i * 7 + d) % 11));
            for (size_t i = 0; i < sl; ++i) sperm.push_back(i % kZ == 0 ? 2.0 : 1.0);
        }
        for (size_t d = 0; d < n; ++d) {
            const HookScalars s = read_hook_scalars(eco, d);
            scalars.insert(scalars.end(), s.begin(), s.end());
        }
        rngs = deme_streams(99, n);
    }

    sp::SpatialTickShared shared(int64_t tick = 4) const {
        return {bank, ids, m.bp, program, tick, eco};
    }
    std::span<double> ind_of(size_t d) { return {ind.data() + d * m.bp.counts_len(), m.bp.counts_len()}; }
    std::span<double> sperm_of(size_t d) { return {sperm.data() + d * m.bp.sperm_len(), m.bp.sperm_len()}; }
    std::span<double> row_of(size_t d) { return {scalars.data() + 5 * d, 5}; }

    sp::DemeTickOutcome tick_deme(size_t d) {
        if (m.bp.discrete_generation)
            return sp::run_spatial_tick_discrete(shared(), d, rngs[d], ind_of(d), row_of(d));
        return sp::run_spatial_tick_heterogeneous(shared(), d, rngs[d], ind_of(d), sperm_of(d),
                                                  row_of(d));
    }

    // The same deme ticked as a lone population: its own one-deme ecology
    // (with `scalars` in force) and its variant, through the kernel itself.
    std::pair<std::vector<double>, std::vector<double>> lone_reference(size_t d, HookScalars scalars) {
        EcologyParams one = eco.single_deme(d);
        for (size_t p = 0; p < 5; ++p) one.set_eco_value(p, 0, scalars[p]);
        std::vector<double> i(ind_of(d).begin(), ind_of(d).end());
        std::vector<double> s(sperm_of(d).begin(), sperm_of(d).end());
        SessionRng rng = rngs[d];
        const HookFreeColumns cols{&one, &bank[ids[d]], 0};
        HookProgram empty;
        std::array<double, 5> row = scalars;
        Result<int32_t> r = m.bp.discrete_generation
                                ? discrete_generation::run_tick(rng, m.bp, empty, i, 4, d, row, nullptr, &cols)
                                : age_structured::run_tick(rng, m.bp, empty, i, s, 4, d, row, nullptr, &cols);
        EXPECT_TRUE(r.ok());
        return {i, s};
    }
};

class SpatialTick : public ::testing::TestWithParam<int64_t> {};  // n_ages; 2 is the discrete model

// The landscape as a session: a ring where every deme sends a fifth of its
// adults to each neighbour.
SpatialSession session_of(const Landscape& L) {
    SpatialSession s;
    const size_t n = L.ids.size(), A = static_cast<size_t>(L.m.bp.n_ages);
    s.blueprint = L.m.bp;
    s.blueprint.n_demes = n;
    s.blueprint.migration_indptr = {0};
    for (size_t d = 0; d < n; ++d) {
        s.blueprint.migration_dest_idx.push_back(static_cast<int64_t>((d + n - 1) % n));
        s.blueprint.migration_dest_idx.push_back(static_cast<int64_t>((d + 1) % n));
        s.blueprint.migration_weights.insert(s.blueprint.migration_weights.end(), {0.5, 0.5});
        s.blueprint.migration_indptr.push_back(static_cast<int64_t>(2 * d + 2));
    }
    s.ecology = L.eco;
    for (size_t d = 0; d < n; ++d)
        for (size_t i = 0; i < 2 * A; ++i) s.ecology.migration_rate.push_back(i % A == 0 ? 0.0 : 0.2);
    s.tensor_bank = L.bank;
    s.deme_variant_ids = L.ids;
    s.program = std::make_unique<HookProgram>();
    s.rngs = L.rngs;
    s.ind.assign(L.ind.begin(), L.ind.end());
    s.sperm.assign(L.sperm.begin(), L.sperm.end());
    s.is_discrete = L.m.bp.discrete_generation;
    // A discrete landscape stores no sperm.
    if (s.is_discrete) std::fill(s.sperm.begin(), s.sperm.end(), 0.0);
    return s;
}

}  // namespace

// After its first tick, a landscape's tick allocates nothing in any form:
// it keeps its next state, the move's scratch and its per-deme slots.
TEST_P(SpatialTick, ATickAfterTheFirstAllocatesNothing) {
    for (Form form : {Form::Deterministic, Form::Discrete, Form::Continuous}) {
        Landscape L(GetParam(), 3, form);
        SpatialSession s = session_of(L);
        ASSERT_TRUE(s.run_tick().ok());
        for (int tick = 0; tick < 3; ++tick) {
            Result<int64_t> r = 0;
            EXPECT_FALSE(test_alloc::runs_out_of_memory(0, [&] { r = s.run_tick(); }))
                << "form " << static_cast<int>(form) << " tick " << tick;
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(*r, tick + 2);
        }
    }
}

TEST_P(SpatialTick, HookFreeDemeTicksOnItsRowAndVariant) {
    Landscape L(GetParam(), 3, Form::Discrete);
    const size_t d = 1;  // second variant, its own carrying capacity
    const auto [want_ind, want_sperm] = L.lone_reference(d, read_hook_scalars(L.eco, d));
    const std::vector<double> row_before(L.row_of(d).begin(), L.row_of(d).end());
    for (double& v : L.row_of(d)) v = -3.0;  // never read nor written on this path

    const sp::DemeTickOutcome out = L.tick_deme(d);
    ASSERT_TRUE(out.result.ok()) << out.result.error().message;
    EXPECT_EQ(out.result.value(), 0);
    EXPECT_TRUE(out.rows.empty());
    EXPECT_TRUE(same_bytes(L.ind_of(d), want_ind));
    if (!L.m.bp.discrete_generation) {
        EXPECT_TRUE(same_bytes(L.sperm_of(d), want_sperm));
    }
    EXPECT_EQ(std::vector<double>(L.row_of(d).begin(), L.row_of(d).end()), std::vector<double>(5, -3.0));
    EXPECT_TRUE(L.program.phase_queue.lock()->empty());
}

TEST_P(SpatialTick, HookFreeFailureIsReturnedWithoutAPhase) {
    Landscape L(GetParam(), 2, Form::Deterministic);
    L.bank[1].viability_fitness.pop_back();  // deme 1's variant no longer fits the blueprint
    const sp::DemeTickOutcome out = L.tick_deme(1);
    ASSERT_FALSE(out.result.ok());
    EXPECT_TRUE(out.rows.empty());
    EXPECT_TRUE(L.program.phase_queue.lock()->empty());
    EXPECT_TRUE(L.tick_deme(0).result.ok());  // other demes are not affected
}

// A program that may write parameters gets a context even without hooks:
// the deme's pending scalars are committed at "first", journaled with the
// deme in front, and the row ends as the copy's values.
TEST_P(SpatialTick, SetParamProgramCommitsTheRowThroughAContext) {
    Landscape L(GetParam(), 3, Form::Deterministic);
    L.program.has_set_param = true;
    const size_t d = 2;
    HookScalars pending = read_hook_scalars(L.eco, d);
    const HookScalars before = pending;
    pending[0] = 75.0;  // carrying_capacity
    pending[2] = 0.3;   // sex_ratio
    std::copy(pending.begin(), pending.end(), L.row_of(d).begin());
    const auto [want_ind, want_sperm] = L.lone_reference(d, pending);

    const sp::DemeTickOutcome out = L.tick_deme(d);
    ASSERT_TRUE(out.result.ok()) << out.result.error().message;
    ASSERT_EQ(out.rows.size(), 2u);
    const uint64_t ids[] = {0, 2};
    for (size_t k = 0; k < 2; ++k) {
        const sp::DemeEcoJournalRow& r = out.rows[k];
        EXPECT_EQ(r.deme, d);
        EXPECT_EQ(r.tick, 4);
        EXPECT_EQ(r.param_id, ids[k]);
        EXPECT_EQ(r.old_value, before[ids[k]]);
        EXPECT_EQ(r.new_value, pending[ids[k]]);
        EXPECT_EQ(r.phase, phase_code(TickPhase::First));
    }
    EXPECT_TRUE(same_bytes(L.ind_of(d), want_ind));  // the committed values were in force
    EXPECT_TRUE(same_bytes(L.row_of(d), pending));
    // The session's columns change only through the row, which the caller applies.
    EXPECT_EQ(read_hook_scalars(L.eco, d), before);
    EXPECT_TRUE(L.program.phase_queue.lock()->empty());
}

TEST_P(SpatialTick, RejectedCommitPushesItsPhaseAndResetsTheRow) {
    Landscape L(GetParam(), 2, Form::Deterministic);
    L.program.has_set_param = true;
    const std::vector<double> ind_before = L.ind;
    const HookScalars in_force = read_hook_scalars(L.eco, 1);
    L.row_of(1)[2] = 1.5;  // sex_ratio above its bound

    const sp::DemeTickOutcome out = L.tick_deme(1);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().message.rfind("set_param value out of bounds: ", 0), 0u)
        << out.result.error().message;
    EXPECT_TRUE(out.rows.empty());
    EXPECT_EQ(*L.program.phase_queue.lock(), std::vector<uint64_t>{phase_code(TickPhase::First)});
    EXPECT_TRUE(same_bytes(L.row_of(1), in_force));
    EXPECT_EQ(L.ind, ind_before);
}

INSTANTIATE_TEST_SUITE_P(Models, SpatialTick, ::testing::Values(int64_t{3}, int64_t{2}),
                         [](const auto& info) {
                             return info.param == 2 ? std::string("Discrete") : std::string("AgeStructured");
                         });

TEST(SpatialTickPreconditions, BrokenOnesAreInternalFaults) {
    Landscape L(3, 2, Form::Deterministic);
    auto tick = [&](size_t d, std::span<double> row) {
        return sp::run_spatial_tick_heterogeneous(L.shared(), d, L.rngs[0], L.ind_of(0), L.sperm_of(0), row);
    };
    EXPECT_THROW(tick(2, L.row_of(0)), InternalFault);  // past the variant ids
    EXPECT_THROW(tick(0, L.row_of(0).first(4)), InternalFault);
    L.ids[0] = 2;  // past the bank
    EXPECT_THROW(tick(0, L.row_of(0)), InternalFault);
}

// Demes ticked on the pool give the same bytes as demes ticked in order.
TEST(SpatialTickPool, ParallelDemesMatchOrderedDemes) {
    for (Form form : {Form::Discrete, Form::Continuous}) {
        Landscape ordered(4, 61, form), parallel(4, 61, form);
        parallel.program.has_set_param = ordered.program.has_set_param = true;
        std::vector<sp::DemeTickOutcome> a(61), b(61);
        for (size_t d = 0; d < 61; ++d) a[d] = ordered.tick_deme(d);
        pool::parallel_for(61, [&](size_t d) { b[d] = parallel.tick_deme(d); });
        for (size_t d = 0; d < 61; ++d) {
            ASSERT_EQ(a[d].result.ok(), b[d].result.ok());
            ASSERT_EQ(a[d].rows.size(), b[d].rows.size());
        }
        EXPECT_TRUE(same_bytes(ordered.ind, parallel.ind));
        EXPECT_TRUE(same_bytes(ordered.sperm, parallel.sperm));
        EXPECT_TRUE(same_bytes(ordered.scalars, parallel.scalars));
        for (size_t d = 0; d < 61; ++d) EXPECT_EQ(ordered.rngs[d], parallel.rngs[d]);
    }
}

// Before the demes first go to the pool every thread rehearses one deme's
// tick; when that runs out of memory it is dropped, and the demes tick as
// they would have. The next tick rehearses again, and the one after not.
TEST(SpatialTickPool, RehearsalOutOfMemoryLeavesTheTicksOwnOutcome) {
    const sp::TickWork work{true, false, 1};
    for (Form form : {Form::Deterministic, Form::Continuous}) {
        Landscape expected(4, 61, form), L(4, 61, form);
        expected.program.has_set_param = L.program.has_set_param = true;
        std::vector<sp::DemeTickOutcome> out(61);
        const auto tick = [&](Landscape& on, sp::ThreadsSized& sized) {
            const sp::LandscapeSlices slices{on.ind, on.m.bp.counts_len(), on.sperm, on.m.bp.sperm_len(),
                                             on.scalars, on.rngs};
            sp::run_deme_ticks(on.shared(), on.m.bp.discrete_generation, work, slices, nullptr, out, sized);
            for (const sp::DemeTickOutcome& o : out) EXPECT_TRUE(o.result.ok());
        };
        sp::ThreadsSized expected_sized, sized;
        tick(expected, expected_sized);
        EXPECT_NE(expected_sized.pool, 0u);
        // The calling thread's first allocation is its rehearsal's copy of
        // the busiest deme.
        EXPECT_FALSE(test_alloc::runs_out_of_memory(0, [&] { tick(L, sized); }));
        EXPECT_EQ(sized.pool, 0u);
        EXPECT_TRUE(same_bytes(expected.ind, L.ind));
        EXPECT_TRUE(same_bytes(expected.sperm, L.sperm));
        EXPECT_TRUE(same_bytes(expected.scalars, L.scalars));
        EXPECT_EQ(expected.rngs, L.rngs);
        EXPECT_TRUE(L.program.phase_queue.lock()->empty());
        tick(L, sized);
        EXPECT_EQ(sized.pool, expected_sized.pool);
        for (int i = 0; i < 2; ++i) tick(expected, expected_sized);
        EXPECT_FALSE(test_alloc::runs_out_of_memory(0, [&] { tick(L, sized); }));
        EXPECT_TRUE(same_bytes(expected.ind, L.ind));
    }
}

// A failure after "first": the deme's outcome keeps the rows committed
// before it, its phase is the stage that failed, and the row still ends as
// the copy's values.
TEST(SpatialTickFailure, SurvivalErrorKeepsEarlierRowsAndPushesItsPhase) {
    Landscape L(3, 2, Form::Discrete);
    L.program.has_set_param = true;
    for (double& v : L.sperm_of(1)) v = 4.0;  // more stored sperm than females: survival refuses
    HookScalars pending = read_hook_scalars(L.eco, 1);
    pending[1] = 3.0;  // eggs_per_female, committed at "first"
    std::copy(pending.begin(), pending.end(), L.row_of(1).begin());

    const sp::DemeTickOutcome out = L.tick_deme(1);
    ASSERT_FALSE(out.result.ok());
    EXPECT_NE(out.result.error().message.find("n_virgins"), std::string::npos) << out.result.error().message;
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].param_id, 1u);
    EXPECT_EQ(out.rows[0].new_value, 3.0);
    EXPECT_EQ(out.rows[0].phase, phase_code(TickPhase::First));
    EXPECT_EQ(*L.program.phase_queue.lock(), std::vector<uint64_t>{phase_code(TickPhase::Survival)});
    EXPECT_TRUE(same_bytes(L.row_of(1), pending));
}
