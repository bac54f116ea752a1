// Running out of memory anywhere in an age-structured stage leaves the
// counts, the stored sperm and the stream as they were before it, in every
// form, whether the stage would have succeeded or failed; and the stage
// that finally gets its memory gives what it gives without the failures.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.hpp"
#include "kernel_model.hpp"
#include "kernels/age_structured.hpp"
#include "kernels/rng.hpp"

using namespace morva;
using morva::kernel_test::Form;
using morva::kernel_test::Model;
namespace as = morva::age_structured;

namespace {

// Three ages (adults from age 1) and three genotypes; every offspring entry
// nonzero, so that deterministic reproduction sums its zygotes row by row
// and allocates for that after it has rewritten the stored sperm.
Model model() {
    Model m = kernel_test::small_age_model();
    m.eco.mating_rates = {0.0, 0.6, 0.9, 0.0, 0.7, 1.0};
    m.eco.reproduction_rates = {0.0, 0.8, 0.6};
    return m;
}

struct State {
    std::vector<double> ind, sperm;
    SessionRng rng = new_rng(11);
};

// Whole counts in every class, and adult females storing part of their count.
State start() {
    State s;
    s.ind = {30, 25, 20, 40, 35, 10, 22, 18, 9,  // females of ages 0..2
             28, 26, 21, 33, 30, 12, 20, 15, 8};  // males
    s.sperm.assign(27, 0.0);
    const double rows[2][3][3] = {{{10, 5, 3}, {4, 6, 2}, {1, 1, 3}}, {{6, 2, 2}, {3, 3, 3}, {2, 1, 1}}};
    for (int a = 1; a < 3; ++a)
        for (int gf = 0; gf < 3; ++gf)
            for (int gm = 0; gm < 3; ++gm) s.sperm[(a * 3 + gf) * 3 + gm] = rows[a - 1][gf][gm];
    return s;
}

enum class Stage { Reproduction, Survival };

struct Case {
    const char* name;
    Form form;
    Stage stage;
    // Adjusts the model or the state so that the stage fails; null: it succeeds.
    void (*break_it)(Model&, State&);
    const char* message;
};

// Eggs past the largest double: every form fails once the mating step has
// rewritten the stored sperm (and, drawn, moved the stream on).
void huge_eggs(Model& m, State&) { m.eco.eggs_per_female = {1e308}; }
// A survival probability above 1 that takes a count past the largest double:
// deterministic survival fails once it has written every class.
void overflowing_survivors(Model& m, State& s) {
    m.eco.survival_rates[4] = 1.9;  // males of age 1
    s.ind[9 + 3] = 1.5e308;
}
// A class storing more sperm than it has females.
void more_sperm_than_females(Model&, State& s) { s.sperm[(2 * 3 + 1) * 3] = 40.0; }

const Case kCases[] = {
    {"deterministic reproduction", Form::Deterministic, Stage::Reproduction, nullptr, ""},
    {"integer reproduction", Form::Discrete, Stage::Reproduction, nullptr, ""},
    {"continuous reproduction", Form::Continuous, Stage::Reproduction, nullptr, ""},
    {"deterministic survival", Form::Deterministic, Stage::Survival, nullptr, ""},
    {"integer survival", Form::Discrete, Stage::Survival, nullptr, ""},
    {"continuous survival", Form::Continuous, Stage::Survival, nullptr, ""},
    {"deterministic reproduction failing", Form::Deterministic, Stage::Reproduction, huge_eggs,
     "deterministic reproduction: the egg count of age 1, female genotype 0, male genotype 0 is not finite (inf)"},
    {"integer reproduction failing", Form::Discrete, Stage::Reproduction, huge_eggs,
     "stochastic reproduction: the expected egg count of age 1, female genotype 0, male genotype 0 is not "
     "finite (inf)"},
    {"continuous reproduction failing", Form::Continuous, Stage::Reproduction, huge_eggs,
     "stochastic reproduction: the expected egg count of age 1, female genotype 0, male genotype 0 is not "
     "finite (inf)"},
    {"deterministic survival failing", Form::Deterministic, Stage::Survival, overflowing_survivors,
     "deterministic survival: the count of sex 1, age 1, genotype 0 is not finite (inf)"},
    {"integer survival failing", Form::Discrete, Stage::Survival, more_sperm_than_females,
     "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage (age=2, g=1, n_f_raw=18, "
     "total_sperm=46)"},
    {"continuous survival failing", Form::Continuous, Stage::Survival, more_sperm_than_females,
     "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage (age=2, g=1, n_f_raw=18, "
     "total_sperm=46)"},
};

Status run(const Case& c, const Model& m, State& s) {
    if (c.stage == Stage::Reproduction) return as::reproduction(s.rng, m.bp, m.eco, m.gen, 0, s.ind, s.sperm);
    return as::survival(s.rng, m.bp, m.eco, m.gen.viability_fitness, 0, s.ind, s.sperm);
}

void expect_same(const State& got, const State& want, const std::string& where) {
    EXPECT_EQ(got.ind, want.ind) << where;
    EXPECT_EQ(got.sperm, want.sperm) << where;
    EXPECT_TRUE(got.rng == want.rng) << where;
}

// Fails each allocation of the stage in turn, k = 0, 1, ... until it runs
// through, each call on a thread whose scratch is made (`fresh`: a new thread
// each time, whose scratch is not); returns how many allocations failed.
int fail_each_allocation(const Case& c, const Model& m, const State& before, bool fresh) {
    // What the stage gives when nothing fails.
    State want = before;
    const Status wanted = run(c, m, want);
    EXPECT_EQ(wanted.ok(), c.break_it == nullptr);
    if (!wanted.ok()) {
        EXPECT_EQ(wanted.error().message, c.message);
        expect_same(want, before, "the failing stage without allocation failures");
    }
    for (long k = 0;; ++k) {
        const std::string where = std::string(c.name) + (fresh ? ", fresh thread" : "") + ", allocation " +
                                  std::to_string(k);
        State s = before;
        bool failed = false;
        std::string message;
        bool ok = false;
        auto call = [&] {
            failed = test_alloc::runs_out_of_memory(k, [&] {
                const Status st = run(c, m, s);
                ok = st.ok();
                if (!ok) message = st.error().message;
            });
        };
        if (fresh) std::thread(call).join();
        else call();
        if (failed) {
            expect_same(s, before, where);
            continue;
        }
        EXPECT_EQ(ok, wanted.ok()) << where;
        if (!ok) {
            EXPECT_EQ(message, c.message) << where;
        }
        expect_same(s, want, where);
        return static_cast<int>(k);
    }
}

}  // namespace

TEST(AgeRollback, RunningOutOfMemoryAnywhereLeavesTheStateAsBefore) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Model m = model();
        m.set_form(c.form);
        State before = start();
        if (c.break_it) c.break_it(m, before);
        // A fresh thread makes its scratch and sizes it: the first call
        // allocates, and every one of those allocations is failed.
        const int on_fresh_thread = fail_each_allocation(c, m, before, true);
        EXPECT_GT(on_fresh_thread, 0);
        // On this thread, whose scratch earlier calls made.
        fail_each_allocation(c, m, before, false);
    }
}

// A model without age classes has no age 0: a calibrated growth mode refuses
// it through the calibration, without reading an age-0 total from the empty
// counts (which read past them).
TEST(AgeRollback, CalibratedSurvivalWithoutAgeClassesFailsWithoutReadingAgeZero) {
    Model m = model();
    m.bp.n_ages = 0;
    m.bp.new_adult_age = 0;
    m.bp.adult_ages = {};
    m.eco.survival_rates = m.eco.mating_rates = m.eco.reproduction_rates = m.eco.fertility = {};
    m.eco.competition_weights = {};
    m.gen.viability_fitness = {};
    for (Form form : {Form::Deterministic, Form::Discrete, Form::Continuous}) {
        m.set_form(form);
        for (int64_t mode : {2, 3, 4}) {
            m.eco.growth_mode = {mode};
            std::vector<double> ind, sperm;
            SessionRng rng = new_rng(1);
            const SessionRng before = rng;
            const Status st = as::survival(rng, m.bp, m.eco, m.gen.viability_fitness, 0, ind, sperm);
            ASSERT_FALSE(st.ok()) << "growth mode " << mode;
            EXPECT_EQ(st.error().message, "n_ages must be at least 2, got 0") << "growth mode " << mode;
            EXPECT_TRUE(rng == before);
        }
    }
}

// One class large enough to be drawn without the binomial's memo (1,000
// females of age 1 storing 300 sperm; age 0 empty), then a small male class
// whose draw uses it: on a fresh thread the memo is made at that draw, after
// the females were written; when it cannot be made, the draw goes on without
// it and the stage ends whole.
TEST(AgeRollback, IntegerSurvivalEndsWholeWhenTheSamplersMemoCannotBeMade) {
    Model m = model();
    m.set_form(Form::Discrete);
    State before;
    before.ind.assign(18, 0.0);
    before.ind[3] = 1000.0;     // females of age 1, genotype 0
    before.ind[9 + 3] = 5.0;    // males of age 1, genotype 0
    before.sperm.assign(27, 0.0);
    before.sperm[(1 * 3 + 0) * 3] = 300.0;
    const Case c{"integer survival, one large class", Form::Discrete, Stage::Survival, nullptr, ""};
    EXPECT_GT(fail_each_allocation(c, m, before, true), 0);
    fail_each_allocation(c, m, before, false);
}
