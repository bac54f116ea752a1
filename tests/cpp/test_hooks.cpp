#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "alloc_failure.hpp"
#include "checkpoint_ecology.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/interpreter.hpp"
#include "hooks/operations.hpp"
#include "hooks/transaction.hpp"
#include "kernels/samplers.hpp"
#include "sessions/single_session.hpp"
#include "sessions/spatial.hpp"

using namespace morva;

namespace {

struct Op {
    int64_t type = 0;
    double p = 0.0;
    std::vector<int64_t> ages, zidx;
    bool female = true, male = true;
    std::vector<std::pair<int64_t, int64_t>> cond;
    int64_t param = 0, every = 1, start = 0;
    std::vector<std::pair<int64_t, int64_t>> rpn;  // (kind, payload)
    int64_t source_z = 0, target_z = 0;
    std::vector<std::array<int64_t, 6>> pairs;  // source triple, target triple
    std::vector<std::array<int64_t, 3>> clear;
};

struct Hook {
    int64_t event = 0;
    std::vector<Op> ops{};
    int64_t selector = 0;
    std::vector<int64_t> selector_data{};
    int64_t slot = -1;
};

// The compiled columns of `hooks` (already in event order), `literals` the
// value-expression pool.
std::unique_ptr<HookProgram> compile(const std::vector<Hook>& hooks, int64_t n_events = 4,
                                     std::vector<double> literals = {}) {
    auto p = std::make_unique<HookProgram>();
    p->n_events = n_events;
    p->n_hooks = static_cast<int64_t>(hooks.size());
    p->hook_offsets.assign(static_cast<size_t>(n_events) + 1, 0);
    for (auto* col : {&p->op_offsets, &p->zidx_offsets_data, &p->age_offsets_data,
                      &p->condition_offsets_data, &p->deme_selector_offsets, &p->rpn_offsets,
                      &p->convert_offsets, &p->clear_offsets})
        col->push_back(0);
    p->sp_literals = std::move(literals);
    for (const Hook& h : hooks) {
        for (int64_t e = h.event + 1; e <= n_events; ++e) ++p->hook_offsets[static_cast<size_t>(e)];
        p->deme_selector_types.push_back(h.selector);
        p->deme_selector_data.insert(p->deme_selector_data.end(), h.selector_data.begin(),
                                     h.selector_data.end());
        p->deme_selector_offsets.push_back(static_cast<int64_t>(p->deme_selector_data.size()));
        p->python_callback_slots.push_back(h.slot);
        for (const Op& o : h.ops) {
            p->op_types_data.push_back(o.type);
            p->params_data.push_back(o.p);
            p->zidx_data.insert(p->zidx_data.end(), o.zidx.begin(), o.zidx.end());
            p->zidx_offsets_data.push_back(static_cast<int64_t>(p->zidx_data.size()));
            p->age_data.insert(p->age_data.end(), o.ages.begin(), o.ages.end());
            p->age_offsets_data.push_back(static_cast<int64_t>(p->age_data.size()));
            p->sex_masks_data.push_back(o.female);
            p->sex_masks_data.push_back(o.male);
            for (auto [c, q] : o.cond) {
                p->condition_types_data.push_back(c);
                p->condition_params_data.push_back(q);
            }
            p->condition_offsets_data.push_back(static_cast<int64_t>(p->condition_types_data.size()));
            p->sp_param_ids.push_back(o.param);
            p->sp_every.push_back(o.every);
            p->sp_start.push_back(o.start);
            for (auto [k, v] : o.rpn) {
                p->rpn_kinds.push_back(k);
                p->rpn_payload.push_back(v);
            }
            p->rpn_offsets.push_back(static_cast<int64_t>(p->rpn_kinds.size()));
            p->convert_source_z.push_back(o.source_z);
            p->convert_target_z.push_back(o.target_z);
            for (const auto& pr : o.pairs) {
                p->convert_source_coords.insert(p->convert_source_coords.end(), pr.begin(), pr.begin() + 3);
                p->convert_target_coords.insert(p->convert_target_coords.end(), pr.begin() + 3, pr.end());
            }
            p->convert_offsets.push_back(static_cast<int64_t>(p->convert_source_coords.size() / 3));
            for (const auto& t : o.clear) p->clear_coords.insert(p->clear_coords.end(), t.begin(), t.end());
            p->clear_offsets.push_back(static_cast<int64_t>(p->clear_coords.size() / 3));
        }
        p->op_offsets.push_back(static_cast<int64_t>(p->op_types_data.size()));
    }
    return p;
}

// A deme of A ages and Z genotypes with every count at `count` and no stored sperm.
struct Deme {
    uint64_t A, Z;
    std::vector<double> ind, sperm;
    SessionRng rng = new_rng(1);
    std::array<double, 5> scalars{1000.0, 50.0, 0.5, 0.05, 6.0};

    Deme(uint64_t a, uint64_t z, double count = 10.0, bool with_sperm = true)
        : A(a), Z(z), ind(2 * a * z, count), sperm(with_sperm ? a * z * z : 0, 0.0) {}

    double& cell(size_t sex, size_t age, size_t z) { return ind[(sex * A + age) * Z + z]; }
    double& stored(size_t age, size_t f, size_t m) { return sperm[(age * Z + f) * Z + m]; }

    Result<int32_t> run(const HookProgram& p, uint64_t event, int64_t tick = 0, uint64_t deme = 0,
                        bool stochastic = false, bool continuous = false, EcoCtx* ctx = nullptr) {
        return p.execute_event(rng, event, ind, sperm, A, Z, tick, stochastic, continuous, deme,
                               scalars, ctx);
    }
};

Op scale_female(double p, std::vector<int64_t> ages, std::vector<int64_t> zidx) {
    Op o;
    o.type = 0;
    o.p = p;
    o.ages = std::move(ages);
    o.zidx = std::move(zidx);
    o.male = false;
    return o;
}

Op with_cond(Op o, std::vector<std::pair<int64_t, int64_t>> cond) {
    o.cond = std::move(cond);
    return o;
}

}  // namespace

TEST(HookInterpreter, UnknownOpcodeFailsEveryEventBeforeAnyChange) {
    for (int64_t bad : {int64_t{13}, int64_t{-1}}) {
        auto p = compile({Hook{0, {scale_female(0.5, {0}, {0})}}});
        p->op_types_data.push_back(bad);
        for (uint64_t event : {0u, 3u}) {
            Deme d(2, 2);
            auto r = d.run(*p, event);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message,
                      "Unknown mutation opcode " + std::to_string(bad) + " at operation 1");
            EXPECT_EQ(d.cell(0, 0, 0), 10.0);
        }
    }
    // Even a program without hooks.
    HookProgram empty;
    empty.op_types_data = {13};
    Deme d(1, 1);
    EXPECT_FALSE(d.run(empty, 0).ok());
}

TEST(HookInterpreter, EventsPastTheProgramRunNothing) {
    auto p = compile({Hook{0, {scale_female(0.5, {0}, {0})}}}, 3);
    Deme d(2, 2);
    auto r = d.run(*p, 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(d.cell(0, 0, 0), 10.0);
    ASSERT_TRUE(d.run(*p, 0).ok());
    EXPECT_EQ(d.cell(0, 0, 0), 5.0);
}

TEST(HookInterpreter, HookRangesReachingPastTheHooksStopAtTheLastHook) {
    // Event 0 claims 2^61 hooks of which one exists: the event ends after it
    // instead of walking the missing ones.
    auto p = compile({Hook{0, {scale_female(0.5, {0}, {0})}}}, 1);
    p->hook_offsets = {0, int64_t{1} << 61};
    ASSERT_TRUE(p->validate_shape().ok());
    Deme d(1, 1);
    ASSERT_TRUE(d.run(*p, 0).ok());
    EXPECT_EQ(d.cell(0, 0, 0), 5.0);
}

TEST(HookProgram, PoisonedQueuesNameThemselves) {
    HookProgram p;
    const auto poison = [](auto& queue) {
        try {
            auto q = queue.lock();
            MORVA_FAULT("broken while held");
        } catch (const InternalFault&) {
        }
    };
    const auto fault_of = [](auto& queue) {
        try {
            queue.lock();
        } catch (const InternalFault& f) {
            return f.message;
        }
        return std::string("no fault");
    };
    poison(p.callback_queue);
    EXPECT_EQ(fault_of(p.callback_queue), "callback queue poisoned");
    EXPECT_EQ(fault_of(p.phase_queue), "no fault");
    poison(p.phase_queue);
    EXPECT_EQ(fault_of(p.phase_queue), "phase queue poisoned");
}

TEST(HookInterpreter, ConditionsArePostfixOverTruthValues) {
    struct Case {
        std::vector<std::pair<int64_t, int64_t>> cond;
        std::vector<int64_t> true_ticks;  // among -5..20
    };
    std::vector<int64_t> ten_to_19;
    for (int64_t t = 10; t < 20; ++t) ten_to_19.push_back(t);
    const std::vector<Case> cases = {
        {{{3, 10}, {4, 20}, {100, 0}}, ten_to_19},
        {{{100, 0}}, {}},                        // AND on an empty stack: invalid
        {{{1, 1}, {1, 1}}, {}},                  // two values left: invalid
        {{{2, 0}}, {}},                          // period 0 is never true
        {{{2, 5}}, {-5, 0, 5, 10, 15, 20}},
        {{{1, 7}, {102, 0}, {1, 3}, {101, 0}, {102, 0}}, {}},  // NOT(NOT 7 OR 3): only 7 and not 3
        {{{5, 2}, {6, 17}, {101, 0}}, {-5, -4, -3, -2, -1, 0, 1, 2, 18, 19, 20}},
        {{{0, 0}}, {}},  // filled below: always true
        {{{7, 0}}, {}},  // unknown code: invalid
        {{{-3, 0}, {102, 0}}, {}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        std::vector<int64_t> want = cases[c].true_ticks;
        if (c == 5) want = {7};
        if (c == 7)
            for (int64_t t = -5; t <= 20; ++t) want.push_back(t);
        auto p = compile({Hook{0, {with_cond(scale_female(0.5, {0}, {0}), cases[c].cond)}}});
        for (int64_t t = -5; t <= 20; ++t) {
            Deme d(1, 1);
            ASSERT_TRUE(d.run(*p, 0, t).ok());
            const bool ran = d.cell(0, 0, 0) == 5.0;
            EXPECT_EQ(ran, std::find(want.begin(), want.end(), t) != want.end())
                << "case " << c << " tick " << t;
        }
    }
}

TEST(HookInterpreter, LongConditionsAreEvaluatedWhole) {
    // 100 values, then 99 ANDs: valid however deep the stack grows.
    std::vector<std::pair<int64_t, int64_t>> cond(100, {3, 5});
    cond.insert(cond.end(), 99, {100, 0});
    auto p = compile({Hook{0, {with_cond(scale_female(0.5, {0}, {0}), cond)}}});
    for (int64_t t : {4, 5}) {
        Deme d(1, 1);
        ASSERT_TRUE(d.run(*p, 0, t).ok());
        EXPECT_EQ(d.cell(0, 0, 0), t == 5 ? 5.0 : 10.0);
    }
    cond.pop_back();  // two values left: invalid
    auto q = compile({Hook{0, {with_cond(scale_female(0.5, {0}, {0}), cond)}}});
    Deme d(1, 1);
    ASSERT_TRUE(d.run(*q, 0, 5).ok());
    EXPECT_EQ(d.cell(0, 0, 0), 10.0);
}

TEST(HookInterpreter, ValueExpressions) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> literals;
        std::vector<std::pair<int64_t, int64_t>> tokens;
        double want;  // NaN: NaN
    };
    const std::vector<Case> cases = {
        {{6, 0}, {{0, 0}, {0, 1}, {5, 0}}, inf},
        {{-6, 0}, {{0, 0}, {0, 1}, {5, 0}}, -inf},
        {{0, -0.0}, {{0, 0}, {0, 1}, {5, 0}}, NAN},
        {{}, {{2, 0}}, NAN},
        {{1, 2}, {{0, 0}, {0, 1}}, 1.0},
        {{}, {}, NAN},
        {{3, 4}, {{0, 0}, {0, 1}, {3, 0}}, -1.0},
        {{3}, {{1, 0}, {0, 0}, {4, 0}}, 3000.0},  // scalar 0 is 1000
        {{2, 8}, {{0, 0}, {0, 1}, {9, 0}}, NAN},  // unknown kind
        {{1, 2}, {{0, 0}, {0, 1}, {2, 0}, {1, 2}, {5, 0}}, 6.0},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        HookProgram p;
        p.sp_literals = cases[c].literals;
        for (auto [k, v] : cases[c].tokens) {
            p.rpn_kinds.push_back(k);
            p.rpn_payload.push_back(v);
        }
        const std::array<double, 5> scalars{1000.0, 50.0, 0.5, 0.05, 6.0};
        const double got = eval_rpn_value(p, 0, p.rpn_kinds.size(), scalars);
        if (std::isnan(cases[c].want)) EXPECT_TRUE(std::isnan(got)) << "case " << c;
        else EXPECT_EQ(got, cases[c].want) << "case " << c;
    }
}

TEST(HookInterpreter, SetParamFollowsItsScheduleAndChainsThroughPendingScalars) {
    Op write;
    write.type = 10;
    write.param = 1;
    write.start = 5;
    write.every = 3;
    write.rpn = {{1, 1}, {0, 0}, {2, 0}};  // eggs + 1
    Op chained;
    chained.type = 10;
    chained.param = 2;
    chained.start = 5;
    chained.every = 3;
    chained.rpn = {{1, 1}, {0, 1}, {5, 0}};  // eggs / 1000 (reads the new pending value)
    Op nowhere = write;
    nowhere.param = 7;  // evaluated, written nowhere
    auto p = compile({Hook{0, {write, chained, nowhere}}}, 4, {1.0, 1000.0});
    for (int64_t t : std::vector<int64_t>{4, 5, 6, 7, 8, 11, INT64_MIN, INT64_MAX}) {
        Deme d(1, 1);
        ASSERT_TRUE(d.run(*p, 0, t).ok());
        const bool on = t == 5 || t == 8 || t == 11;
        EXPECT_EQ(d.scalars[1], on ? 51.0 : 50.0) << t;
        EXPECT_EQ(d.scalars[2], on ? 0.051 : 0.5) << t;
        EXPECT_EQ(d.scalars[4], 6.0);
    }
    // A schedule starting at INT64_MIN does not overflow.
    write.start = INT64_MIN;
    write.every = 1;
    auto q = compile({Hook{0, {write}}}, 4, {1.0});
    Deme d(1, 1);
    ASSERT_TRUE(d.run(*q, 0, INT64_MAX).ok());
    EXPECT_EQ(d.scalars[1], 51.0);
    // A period the reader would refuse fails the event.
    q->sp_every[0] = 0;
    auto r = d.run(*q, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "sp_every must be positive, got 0 at operation 0");
}

TEST(HookInterpreter, StopsEndTheEventAfterEarlierEdits) {
    Op above;
    above.type = 8;
    above.p = 15.0;
    above.ages = {0};
    above.zidx = {0, 1};  // female total 20
    above.male = false;
    Op write;
    write.type = 10;
    write.param = 0;
    write.rpn = {{0, 0}};
    auto p = compile({Hook{0, {write, above, scale_female(0.5, {0}, {0})}}, Hook{0, {above}}}, 4, {7.0});
    Deme d(1, 2);
    auto r = d.run(*p, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(d.scalars[0], 7.0);
    EXPECT_EQ(d.cell(0, 0, 0), 10.0);

    struct Case {
        int64_t type;
        double p;
        std::vector<int64_t> ages;
        int32_t want;
    };
    const std::vector<Case> cases = {
        {6, 0, {}, 1},        // empty selection totals 0
        {6, 0, {0}, 0},
        {7, 41, {0}, 1},      // both sexes: 40
        {7, 40, {0}, 0},
        {8, 39, {0}, 1},
        {8, 40, {0}, 0},
        {9, 0, {}, 0},
        {7, 100, {5, -1}, 1},  // out-of-range ages skipped: total 0
    };
    for (const Case& c : cases) {
        Op o;
        o.type = c.type;
        o.p = c.p;
        o.ages = c.ages;
        o.zidx = {0, 1};
        auto q = compile({Hook{0, {o}}});
        Deme e(1, 2);
        auto s = e.run(*q, 0);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(*s, c.want) << c.type << " " << c.p;
    }
    Op extinct;
    extinct.type = 9;
    auto q = compile({Hook{0, {extinct}}});
    Deme empty(1, 2, 0.0);
    auto stopped = empty.run(*q, 0);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(*stopped, 1);
}

TEST(HookInterpreter, DemeSelectors) {
    struct Case {
        int64_t kind;
        std::vector<int64_t> data;
        std::vector<int64_t> admitted;  // among 0..6
        int64_t row_end = -1;           // overrides the row's end pointer
    };
    const std::vector<Case> cases = {
        {0, {}, {0, 1, 2, 3, 4, 5, 6}},
        {9, {}, {0, 1, 2, 3, 4, 5, 6}},
        {1, {4}, {4}},
        {2, {2, 5}, {2, 3, 4}},
        {2, {2}, {}},
        {3, {6, 1}, {1, 6}},
        {3, {6, 1}, {1, 6}, 9},  // row past the column's end
        {1, {}, {}},
    };
    for (const Case& c : cases) {
        Hook h{0, {scale_female(0.5, {0}, {0})}, c.kind, c.data};
        auto p = compile({h});
        if (c.row_end >= 0) p->deme_selector_offsets[1] = c.row_end;
        for (uint64_t deme = 0; deme <= 6; ++deme) {
            Deme d(1, 1);
            ASSERT_TRUE(d.run(*p, 0, 0, deme).ok());
            const bool admitted = std::find(c.admitted.begin(), c.admitted.end(),
                                            static_cast<int64_t>(deme)) != c.admitted.end();
            EXPECT_EQ(d.cell(0, 0, 0) == 5.0, admitted) << c.kind << " deme " << deme;
        }
    }
}

TEST(HookOperations, TargetEditsThinStoredSperm) {
    using hook_ops::Target;
    struct Case {
        Target op;
        double p, x;
        std::vector<double> row;
        double want_x;
        std::vector<double> want_row;
    };
    const std::vector<Case> cases = {
        {Target::Scale, 0.5, 10, {4, 2}, 5, {2, 1}},
        {Target::Add, 3, 10, {4, 2}, 13, {4, 2}},
        {Target::Assign, -2, 10, {4, 2}, 0, {0, 0}},
        {Target::Subtract, 4, 10, {4, 2}, 6, {2.4, 1.2}},
        {Target::RemoveFraction, 0.25, 8, {4, 0}, 6, {3, 0}},
        {Target::Cap, 5, 10, {4, 2}, 5, {2, 1}},
        {Target::Cap, 20, 10, {4, 2}, 10, {4, 2}},
        {Target::Scale, NAN, 10, {4, 2}, 0, {0, 0}},
        // Rows above the count are scaled without complaint when deterministic.
        {Target::Scale, 0.5, 4, {4, 2}, 2, {2, 1}},
    };
    for (const Case& c : cases) {
        SessionRng rng = new_rng(0);
        double x = c.x;
        std::vector<double> row = c.row;
        ASSERT_TRUE(hook_ops::TargetEdit({}, c.op, c.p, row.size()).apply(rng, 0, 0, 0, x, row).ok());
        EXPECT_EQ(x, c.want_x);
        EXPECT_EQ(row, c.want_row);
        EXPECT_EQ(rng, new_rng(0));
    }
}

TEST(HookOperations, StochasticTargetEditsRoundAndDraw) {
    using hook_ops::Target;
    const hook_ops::Mode discrete{true, false};
    // 2.4 rounds to 2; T = 1.2 < 2: a binomial draw with count 2 and p 0.6.
    SessionRng rng = new_rng(3), mirror = new_rng(3);
    double x = 2.4;
    ASSERT_TRUE(hook_ops::TargetEdit(discrete, Target::Scale, 0.5, 0).apply(rng, 0, 0, 0, x, {}).ok());
    EXPECT_EQ(x, binomial(mirror, 2, 0.6));
    EXPECT_EQ(rng, mirror);
    // T = 2.16 >= 2: no draw.
    x = 2.4;
    ASSERT_TRUE(hook_ops::TargetEdit(discrete, Target::Scale, 0.9, 0).apply(rng, 0, 0, 0, x, {}).ok());
    EXPECT_EQ(x, 2.16);
    EXPECT_EQ(rng, mirror);
    x = 3;
    ASSERT_TRUE(hook_ops::TargetEdit(discrete, Target::Cap, 5, 0).apply(rng, 0, 0, 0, x, {}).ok());
    EXPECT_EQ(x, 3);
    EXPECT_EQ(rng, mirror);

    // A row above the count (beyond the tolerance) fails with the state message.
    for (bool continuous : {false, true}) {
        x = 4;
        std::vector<double> row{4, 2};
        auto st = hook_ops::TargetEdit({true, continuous}, Target::Scale, 0.5, row.size())
                      .apply(rng, 0, 0, 0, x, row);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind, ErrKind::Runtime);
        EXPECT_EQ(st.error().message,
                  "Invalid state: n_virgins < 0 in apply_target_with_sperm: n_virgins_raw=-2, "
                  "n_f_raw=4, total_sperm=6");
    }
    // Within the invariant the row keeps below the count in both stochastic forms.
    for (bool continuous : {false, true}) {
        for (uint64_t seed = 0; seed < 50; ++seed) {
            SessionRng r = new_rng(seed);
            x = 40;
            std::vector<double> row{10, 20};
            ASSERT_TRUE(hook_ops::TargetEdit({true, continuous}, Target::Scale, 0.3, row.size())
                            .apply(r, 0, 0, 0, x, row)
                            .ok());
            EXPECT_LE(row[0] + row[1], x + 1e-9);
            EXPECT_GE(row[0], 0.0);
        }
    }
}

TEST(HookOperations, ConvertCoordinatesDrawFromThePreOperationStateAndNeverOverdraw) {
    const StateLayout lay = *StateLayout::make(1, 3);
    // Two pairs from one male source, p 0.5: the source empties, each target gains half.
    {
        std::vector<double> ind{0, 0, 0, 10, 0, 0}, sperm(9, 0.0);
        SessionRng rng = new_rng(0);
        const std::vector<int64_t> src{1, 0, 0, 1, 0, 0}, dst{1, 0, 1, 1, 0, 2};
        ASSERT_TRUE(hook_ops::convert_coords(rng, {}, lay, 0.5, src, dst, 0, 2, ind, sperm).ok());
        EXPECT_EQ(ind, (std::vector<double>{0, 0, 0, 0, 5, 5}));
    }
    // p above 1 (deterministic) and repeated pairs: moves are capped at the live source.
    {
        std::vector<double> ind{0, 0, 0, 10, 0, 0}, sperm(9, 0.0);
        SessionRng rng = new_rng(0);
        const std::vector<int64_t> src{1, 0, 0, 1, 0, 0}, dst{1, 0, 1, 1, 0, 2};
        ASSERT_TRUE(hook_ops::convert_coords(rng, {}, lay, 1.5, src, dst, 0, 2, ind, sperm).ok());
        EXPECT_EQ(ind, (std::vector<double>{0, 0, 0, 0, 10, 0}));
    }
    // Stochastic draws from one female source twice: her row never exceeds her count.
    for (bool continuous : {false, true}) {
        for (uint64_t seed = 0; seed < 40; ++seed) {
            std::vector<double> ind{10, 0, 0, 0, 0, 0}, sperm(9, 0.0);
            sperm[0] = 4;
            sperm[1] = 2;
            SessionRng rng = new_rng(seed);
            const std::vector<int64_t> src{0, 0, 0, 0, 0, 0}, dst{0, 0, 1, 1, 0, 2};
            ASSERT_TRUE(hook_ops::convert_coords(rng, {true, continuous}, lay, 0.9, src, dst, 0, 2, ind,
                                                 sperm)
                            .ok());
            double total = 0;
            for (double v : ind) {
                EXPECT_GE(v, 0.0);
                total += v;
            }
            EXPECT_NEAR(total, 10.0, 1e-9);
            EXPECT_GE(ind[0] - (sperm[0] + sperm[1] + sperm[2]), -1e-9);
            for (double v : sperm) EXPECT_GE(v, 0.0);
        }
    }
    // Female to male with p 1: the whole count moves, her row empties.
    {
        std::vector<double> ind{10, 0, 0, 0, 0, 0}, sperm(9, 0.0);
        sperm[0] = 0.1;
        sperm[1] = 0.2;
        ind[0] = 0.3;
        SessionRng rng = new_rng(0);
        const std::vector<int64_t> src{0, 0, 0}, dst{1, 0, 0};
        ASSERT_TRUE(hook_ops::convert_coords(rng, {}, lay, 1.0, src, dst, 0, 1, ind, sperm).ok());
        EXPECT_EQ(ind[0], 0.0);  // not a rounding residue below zero
        EXPECT_EQ(sperm[0] + sperm[1], 0.0);
        EXPECT_NEAR(ind[3], 0.3, 1e-15);
    }
    // A target sex of 2 fails after the pairs before it were applied.
    {
        std::vector<double> ind{0, 0, 0, 10, 0, 0}, sperm(9, 0.0);
        SessionRng rng = new_rng(0);
        const std::vector<int64_t> src{1, 0, 0, 1, 0, 0}, dst{1, 0, 1, 2, 0, 2};
        auto st = hook_ops::convert_coords(rng, {}, lay, 0.5, src, dst, 0, 2, ind, sperm);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "Op.convert selector mapping is outside state bounds");
        EXPECT_EQ(ind, (std::vector<double>{0, 0, 0, 5, 5, 0}));
    }
    // A non-finite fraction fails before any change.
    for (double bad : {NAN, INFINITY}) {
        std::vector<double> ind{0, 0, 0, 10, 0, 0}, sperm(9, 0.0);
        SessionRng rng = new_rng(0);
        const std::vector<int64_t> src{1, 0, 0}, dst{1, 0, 1};
        EXPECT_FALSE(hook_ops::convert_coords(rng, {}, lay, bad, src, dst, 0, 1, ind, sperm).ok());
        EXPECT_FALSE(hook_ops::convert_genotype(rng, {}, lay, bad, 0, 1, ind, sperm).ok());
        EXPECT_EQ(ind, (std::vector<double>{0, 0, 0, 10, 0, 0}));
    }
}

TEST(HookOperations, ConvertGenotypeForm) {
    const StateLayout lay = *StateLayout::make(2, 2);
    Deme d(2, 2);
    d.stored(1, 0, 1) = 4;
    SessionRng rng = new_rng(0);
    ASSERT_TRUE(hook_ops::convert_genotype(rng, {}, lay, 0.5, 0, 1, d.ind, d.sperm).ok());
    EXPECT_EQ(d.cell(1, 0, 0), 5);
    EXPECT_EQ(d.cell(1, 0, 1), 15);
    EXPECT_EQ(d.cell(0, 1, 0), 5);
    EXPECT_EQ(d.cell(0, 1, 1), 15);
    EXPECT_EQ(d.stored(1, 0, 1), 2);
    EXPECT_EQ(d.stored(1, 1, 1), 2);
    // Source genotype out of range: nothing; equal genotypes still draw.
    std::vector<double> before = d.ind;
    ASSERT_TRUE(hook_ops::convert_genotype(rng, {}, lay, 0.5, 2, 0, d.ind, d.sperm).ok());
    EXPECT_EQ(d.ind, before);
    SessionRng r = new_rng(5), untouched = new_rng(5);
    ASSERT_TRUE(hook_ops::convert_genotype(r, {true, false}, lay, 0.5, 1, 1, d.ind, d.sperm).ok());
    EXPECT_EQ(d.ind, before);
    EXPECT_NE(r, untouched);
}

TEST(HookOperations, ClearSperm) {
    Deme d(2, 3);
    for (double& v : d.sperm) v = 1.0;
    const StateLayout lay = *StateLayout::make(2, 3);
    const std::vector<int64_t> coords{0, 1, 2, 1, 0, 0, 0, 2, 0, 0, -1, 0};
    hook_ops::clear_sperm(lay, coords, 0, 4, d.sperm);
    for (size_t a = 0; a < 2; ++a)
        for (size_t f = 0; f < 3; ++f)
            for (size_t m = 0; m < 3; ++m)
                EXPECT_EQ(d.stored(a, f, m), a == 1 && f == 2 ? 0.0 : 1.0);
    EXPECT_EQ(d.cell(0, 1, 2), 10.0);
}

namespace {

// One hook operation that writes, run on a deme its case sets up.
struct WritingOp {
    const char* name;
    Op op;
    hook_ops::Mode mode;
    std::function<void(Deme&)> setup;
    // The error it ends with; empty when it succeeds.
    std::string error;
    // A failure after earlier cells or moves were made keeps them.
    bool keeps_earlier = false;
};

Op target_op(int64_t type, double p, std::vector<int64_t> ages, std::vector<int64_t> zidx, bool female = true,
             bool male = true) {
    Op o;
    o.type = type;
    o.p = p;
    o.ages = std::move(ages);
    o.zidx = std::move(zidx);
    o.female = female;
    o.male = male;
    return o;
}

Op convert_op(double p, std::vector<std::array<int64_t, 6>> pairs, int64_t zs = 0, int64_t zt = 1) {
    Op o;
    o.type = 11;
    o.p = p;
    o.pairs = std::move(pairs);
    o.source_z = zs;
    o.target_z = zt;
    return o;
}

// Two ages, two genotypes; mated females (count 10, stored 3 and 2).
void mated(Deme& d) {
    for (size_t a = 0; a < 2; ++a)
        for (size_t z = 0; z < 2; ++z) {
            d.stored(a, z, 0) = 3;
            d.stored(a, z, 1) = 2;
        }
}

std::vector<WritingOp> writing_ops() {
    constexpr hook_ops::Mode det{false, false}, ints{true, false}, cont{true, true};
    const std::array<int64_t, 6> female_pair{0, 1, 0, 0, 1, 1}, male_pair{1, 0, 0, 1, 1, 1},
        to_male{0, 0, 1, 1, 0, 0};
    // Half of 1.5e308 females moved onto 1.5e308 overflows the target, after
    // her stored entries were drawn.
    const auto huge_females = [](Deme& d) {
        mated(d);
        d.cell(0, 1, 0) = d.cell(0, 1, 1) = 1.5e308;
    };
    const std::string too_large_male =
        "{}: the count of sex 1, age 0, genotype 0 (10000000000000000000) is too large for integer draws, "
        "which take counts below 2^63; continuous draws take such sizes";
    const auto named = [&](std::string stage) {
        return std::string(too_large_male).replace(0, 2, stage);
    };
    const auto huge_male = [](Deme& d) { d.cell(1, 0, 0) = 1e19; };
    const std::string target_inf = "hook target edit: the count of sex 0, age 0, genotype 0 is not finite (inf)";
    const std::string convert_inf = "Op.convert: the count of a target cell is not finite (inf)";
    std::vector<WritingOp> ops;
    for (hook_ops::Mode m : {det, ints, cont}) {
        // Succeeding: each edit over every class (all but add decrease
        // them), or a share moves.
        const std::array<const char*, 6> edits{"scale", "assign", "add", "subtract", "remove_fraction", "cap"};
        const std::array<double, 6> ps{0.5, 3.0, 1.5, 4.0, 0.25, 6.0};
        for (int64_t type = 0; type < 6; ++type)
            ops.push_back({edits[type], target_op(type, ps[type], {1, 0}, {1, 0}), m, mated, ""});
        ops.push_back({"convert genotype", convert_op(0.5, {}), m, mated, ""});
        ops.push_back({"convert pairs", convert_op(0.5, {female_pair, male_pair, to_male}), m, mated, ""});
        // Failing at the first cell or move.
        ops.push_back({"add inf", target_op(2, INFINITY, {0}, {0}), m, mated, target_inf});
        ops.push_back({"convert outside", convert_op(0.5, {{0, 0, 0, 2, 0, 0}}), m, mated,
                       "Op.convert selector mapping is outside state bounds"});
    }
    for (hook_ops::Mode m : {det, cont}) {
        ops.push_back({"convert onto 1.5e308", convert_op(0.5, {female_pair}), m, huge_females, convert_inf});
        // The move before the failing one stays made.
        ops.push_back({"convert, then onto 1.5e308", convert_op(0.5, {male_pair, female_pair}), m,
                       huge_females, convert_inf, true});
    }
    ops.push_back({"integer scale of 1e19", target_op(0, 0.5, {0}, {0}, false), ints, huge_male,
                   named("hook target edit")});
    ops.push_back({"integer convert of 1e19", convert_op(0.5, {}), ints, huge_male, named("Op.convert")});
    // A continuous decrease thins her first entry, then meets an infinite one.
    ops.push_back({"continuous thinning of inf", target_op(1, 5.0, {0}, {0}, true, false), cont,
                   [](Deme& d) {
                       d.cell(0, 0, 0) = INFINITY;
                       d.stored(0, 0, 0) = 1.0;
                       d.stored(0, 0, 1) = INFINITY;
                   },
                   "continuous_binomial(): n and p must be finite"});
    return ops;
}

struct DemeState {
    std::vector<double> ind, sperm;
    SessionRng rng = new_rng(0);
    bool operator==(const DemeState&) const = default;
};

DemeState state_of(const Deme& d) { return {d.ind, d.sperm, d.rng}; }

// Runs case c on a fresh deme with its k-th allocation failing (k < 0:
// none); the deme before and after, and whether memory ran out.
struct Outcome {
    DemeState before, after;
    bool ran_out = false;
};

Outcome run_writing_op(const WritingOp& c, const HookProgram& p, long k) {
    Deme d(2, 2);
    c.setup(d);
    Outcome out;
    out.before = state_of(d);
    out.ran_out = test_alloc::runs_out_of_memory(k, [&] {
        Result<int32_t> r = d.run(p, 0, 0, 0, c.mode.stochastic, c.mode.continuous);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    });
    out.after = state_of(d);
    return out;
}

}  // namespace

TEST(HookOperations, RunningOutOfMemoryLeavesTheStateAndStreamAsTheyWere) {
    // Every allocation of each writing operation fails in turn, on this
    // thread (its scratch made already) and as the first call on a fresh
    // thread (which makes it): the counts, the stored sperm and the stream
    // are as before the operation, or, where the case keeps earlier moves,
    // as its error leaves them.
    for (const WritingOp& c : writing_ops()) {
        const std::unique_ptr<HookProgram> p = compile({Hook{0, {c.op}}});
        const Outcome done = run_writing_op(c, *p, -1);
        if (c.error.empty()) {
            EXPECT_NE(done.after, done.before) << c.name << " changes nothing";
        } else if (!c.keeps_earlier) {
            EXPECT_EQ(done.after, done.before) << c.name;
        } else {
            EXPECT_NE(done.after, done.before) << c.name << " keeps nothing";
        }
        for (bool fresh_thread : {false, true}) {
            for (long k = 0;; ++k) {
                Outcome o;
                if (fresh_thread) {
                    std::thread t([&] { o = run_writing_op(c, *p, k); });
                    t.join();
                } else {
                    o = run_writing_op(c, *p, k);
                }
                if (!o.ran_out) {
                    EXPECT_EQ(o.after, done.after) << c.name;
                    break;
                }
                const bool as_before = o.after == o.before;
                EXPECT_TRUE(as_before || (c.keeps_earlier && o.after == done.after))
                    << c.name << ", allocation " << k << (fresh_thread ? " on a fresh thread" : "");
            }
        }
    }
}

TEST(HookProgram, ShapeChecksRefuseWhatTheInterpreterWouldIndexPast) {
    Op o = scale_female(0.5, {0}, {0});
    o.rpn = {{0, 0}};
    const auto fresh = [&] { return compile({Hook{0, {o}}}, 4, {1.0}); };
    ASSERT_TRUE(fresh()->validate_shape().ok());
    const std::vector<std::pair<std::string, std::function<void(HookProgram&)>>> breaks = {
        {"hook_offsets short", [](HookProgram& p) { p.hook_offsets.pop_back(); }},
        {"hook_offsets decreasing", [](HookProgram& p) { p.hook_offsets = {0, 1, 0, 1, 1}; }},
        {"op_offsets past ops", [](HookProgram& p) { p.op_offsets[1] = 2; }},
        {"op_offsets negative", [](HookProgram& p) { p.op_offsets[0] = -1; }},
        {"params short", [](HookProgram& p) { p.params_data.clear(); }},
        {"sex masks short", [](HookProgram& p) { p.sex_masks_data.pop_back(); }},
        {"zidx pointer past data", [](HookProgram& p) { p.zidx_offsets_data[1] = 5; }},
        {"age pointers short", [](HookProgram& p) { p.age_offsets_data.pop_back(); }},
        {"condition columns unequal", [](HookProgram& p) { p.condition_params_data.push_back(1); }},
        {"rpn columns unequal", [](HookProgram& p) { p.rpn_payload.push_back(0); }},
        {"literal operand out of range", [](HookProgram& p) { p.rpn_payload[0] = 1; }},
        {"scalar operand out of range", [](HookProgram& p) { p.rpn_kinds[0] = 1, p.rpn_payload[0] = 5; }},
        {"partial triples", [](HookProgram& p) { p.clear_coords.push_back(0); }},
        {"convert pointer past pairs", [](HookProgram& p) { p.convert_offsets[1] = 1; }},
        {"selector types short", [](HookProgram& p) { p.deme_selector_types.clear(); }},
        // Installing callbacks keeps and shifts every hook_offsets entry.
        {"hook_offsets negative without events", [](HookProgram& p) { p.n_events = 0, p.hook_offsets = {-9, -8}; }},
        {"hook_offsets negative past the events", [](HookProgram& p) { p.hook_offsets.push_back(-7); }},
        {"hook_offsets decreasing past the events", [](HookProgram& p) { p.n_events = 1, p.hook_offsets[4] = 0; }},
    };
    for (const auto& [what, brk] : breaks) {
        auto p = fresh();
        brk(*p);
        Status st = p->validate_shape();
        ASSERT_FALSE(st.ok()) << what;
        EXPECT_EQ(st.error().kind, ErrKind::Value) << what;
    }
    // Convert and clear pointers may be short, selector rows may reach past their column.
    auto p = fresh();
    p->convert_offsets.clear();
    p->clear_offsets.resize(1);
    p->deme_selector_offsets[1] = 40;
    EXPECT_TRUE(p->validate_shape().ok());
}

namespace {

CallbackRef fake_callable(int tag) {
    // Only the address is used: the bridge below never dereferences it.
    return CallbackRef(reinterpret_cast<_object*>(static_cast<intptr_t>(0x1000 + 16 * tag)),
                       [](_object*) {});
}

std::vector<std::vector<CallbackRef>> lists(std::vector<int> counts) {
    std::vector<std::vector<CallbackRef>> out;
    int tag = 0;
    for (int n : counts) {
        out.emplace_back();
        for (int i = 0; i < n; ++i) out.back().push_back(fake_callable(tag++));
    }
    return out;
}

}  // namespace

TEST(HookProgram, InstallingCallbacksShapesTheProgram) {
    // On the empty program: four events whose hooks are exactly the callables.
    HookProgram empty;
    empty.install_callback_lists(lists({0, 2, 0, 0}));
    EXPECT_EQ(empty.n_events, 4);
    EXPECT_EQ(empty.n_hooks, 2);
    EXPECT_EQ(empty.hook_offsets, (std::vector<int64_t>{0, 0, 2, 2, 2}));
    EXPECT_EQ(empty.python_callback_slots, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(empty.op_offsets, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(empty.deme_selector_offsets, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_TRUE(empty.validate_shape().ok());

    // A compiled callback slot in event 0 receives three callables: two hooks appended.
    Hook cb{0, {}, 0, {}, 0};
    Hook ordinary{1, {scale_female(0.5, {0}, {0})}};
    auto p = compile({cb, ordinary}, 3);
    p->install_callback_lists(lists({3, 0, 0, 0}));
    EXPECT_EQ(p->n_events, 4);
    EXPECT_EQ(p->n_hooks, 4);
    EXPECT_EQ(p->hook_offsets, (std::vector<int64_t>{0, 3, 4, 4, 4}));
    EXPECT_EQ(p->python_callback_slots, (std::vector<int64_t>{0, 1, 2, -1}));
    EXPECT_EQ(p->op_offsets, (std::vector<int64_t>{0, 0, 0, 0, 1}));
    EXPECT_TRUE(p->validate_shape().ok());
    // Fewer callables demote the slots at and past the list's length.
    p->install_callback_lists(lists({1, 0, 0, 0}));
    EXPECT_EQ(p->python_callback_slots, (std::vector<int64_t>{0, -1, -1, -1}));
    EXPECT_EQ(p->n_hooks, 4);

    // Clearing: operations kept with every slot -1; callback hooks only: the empty program.
    p->clear_callbacks();
    EXPECT_EQ(p->python_callback_slots, (std::vector<int64_t>{-1, -1, -1, -1}));
    EXPECT_EQ(p->python_callbacks.size(), 4u);
    empty.clear_callbacks();
    EXPECT_EQ(empty.n_hooks, 0);
    EXPECT_EQ(empty.n_events, 0);
    EXPECT_TRUE(empty.hook_offsets.empty());
    EXPECT_EQ(empty.python_callbacks.size(), 4u);
    for (const auto& l : empty.python_callbacks) EXPECT_TRUE(l.empty());
}

namespace {

// A bridge that records the calls and hands back a scripted outcome.
std::vector<std::pair<_object*, int64_t>> g_calls;
std::optional<CallbackOutcome> g_next;
std::vector<double> g_next_ind;  // written over the deme's counts by a successful call
bool g_parked = false;

Result<CallbackOutcome> fake_invoke(const CallbackCall& c) {
    g_calls.emplace_back(c.callable, c.tick);
    if (!g_next) {
        g_parked = true;
        return Error::runtime(kCallbackFailed);
    }
    std::copy(g_next_ind.begin(), g_next_ind.end(), c.ind.begin());
    return *g_next;
}

bool fake_raise() { return std::exchange(g_parked, false); }

const CallbackBridge kFake{&fake_invoke, &fake_raise};

struct BridgeScope {
    BridgeScope() {
        g_calls.clear();
        g_next.reset();
        g_parked = false;
        install_callback_bridge(&kFake);
    }
    ~BridgeScope() { install_callback_bridge(nullptr); }
};

}  // namespace

TEST(HookCallbacks, CallbackHooksCommitFirstAndApplyWhatComesBack) {
    BridgeScope scope;
    Op write;
    write.type = 10;
    write.param = 0;
    write.rpn = {{0, 0}};
    auto p = compile({Hook{0, {write}}, Hook{0, {}, 0, {}, 0}}, 4, {2000.0});
    Deme d(1, 1);
    Blueprint bp;
    EcologyParams eco;
    eco.carrying_capacity = {1000.0};
    eco.eggs_per_female = {50.0};
    eco.sex_ratio = {0.5};
    eco.sperm_displacement_rate = {0.05};
    eco.low_density_growth_rate = {6.0};
    eco.n_demes = 1;
    GeneticsTensors gen;
    EcoCtx ctx(bp, eco, gen, 0);

    // No callable at the slot.
    auto r = d.run(*p, 0, 0, 0, false, false, &ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "hook program references callback 0 of event 0, but no such callback is registered");
    EXPECT_EQ(eco.carrying_capacity[0], 2000.0);  // committed before the callback

    p->install_callback_lists(lists({1, 0, 0, 0}));
    CallbackOutcome out;
    out.status = 3;
    g_next_ind = {1.0, 2.0};
    out.rng = new_rng(99);
    EcologyParams committed = eco.clone();
    committed.carrying_capacity = {123.0};
    out.ecology = committed;
    out.genetics = gen;
    g_next = out;
    r = d.run(*p, 0, 7, 4, false, false, &ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3);
    EXPECT_EQ(g_calls.back().second, 7);
    EXPECT_EQ(d.ind, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(d.rng, new_rng(99));
    EXPECT_EQ(d.scalars[0], 123.0);
    EXPECT_EQ(eco.carrying_capacity[0], 123.0);
    ASSERT_TRUE(ctx.genetics_copy.has_value());
    {
        auto q = p->callback_queue.lock();
        ASSERT_EQ(q->size(), 1u);
        EXPECT_EQ((*q)[0].deme, 4u);
    }
    // A second commit of the same deme replaces its entry.
    r = d.run(*p, 0, 8, 4, false, false, &ctx);
    EXPECT_EQ(p->callback_queue.lock()->size(), 1u);

    // A failed callback: the interpreter's text, mapped to the parked exception once.
    g_next.reset();
    r = d.run(*p, 0, 9, 4, false, false, &ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kCallbackFailed);
    EXPECT_EQ(map_error(r.error()).kind, ErrKind::Python);
    const Error again = map_error(r.error());
    EXPECT_EQ(again.kind, ErrKind::Runtime);
    EXPECT_EQ(again.message, kCallbackFailed);
}

namespace {

// A set_param write of carrying capacity 2000 at event 0, then a callback
// hook whose transaction commits `committed` with that capacity too.
std::unique_ptr<HookProgram> write_then_commit(EcologyParams committed, GeneticsTensors genetics) {
    Op write;
    write.type = 10;
    write.param = 0;
    write.rpn = {{0, 0}};
    auto p = compile({Hook{0, {write}}, Hook{0, {}, 0, {}, 0}}, 4, {2000.0});
    p->install_callback_lists(lists({1, 0, 0, 0}));
    CallbackOutcome out;
    committed.carrying_capacity = {2000.0};
    out.ecology = std::move(committed);
    out.genetics = std::move(genetics);
    g_next = out;
    g_next_ind.clear();
    return p;
}

// A session of two ages and one genotype, one of each count and nothing
// stored, running write_then_commit; single or landscape alike (a landscape
// of one deme with its variant and stream).
template <class Session>
void set_up_write_then_commit(Session& s) {
    s.blueprint.n_ages = 2;
    s.blueprint.n_ztypes = 1;
    s.ecology = test_fixture::one_deme();
    s.ind.assign(4, 1.0);
    s.sperm.assign(2, 0.0);
    s.program = write_then_commit(test_fixture::one_deme(), GeneticsTensors{});
    if constexpr (std::is_same_v<Session, SpatialSession>) {
        s.tensor_bank.resize(1);
        s.deme_variant_ids = {0};
        s.rngs = {new_rng(1)};
    }
}

// A landscape of one deme, two ages and one genotype that ticks: ten of
// each count, genetics tensors of ones (returned, for the program), one
// stream.
GeneticsTensors set_up_tick_landscape(SpatialSession& s, EcologyParams ecology) {
    s.blueprint.n_ages = 2;
    s.blueprint.n_ztypes = 1;
    s.blueprint.n_gtypes = 1;
    s.blueprint.new_adult_age = 1;
    s.blueprint.adult_ages = {1};
    s.blueprint.female_only_by_sex_chrom = {false};
    s.blueprint.male_only_by_sex_chrom = {false};
    s.ecology = std::move(ecology);
    GeneticsTensors g;
    for (std::string_view name : GENETICS_TENSOR_FIELDS)
        g.tensor_mut(name).value()->assign(GeneticsTensors::expected_len(s.blueprint, name).value(), 1.0);
    s.tensor_bank = {g};
    s.deme_variant_ids = {0};
    s.rngs = {new_rng(1)};
    s.ind.assign(4, 10.0);
    s.sperm.assign(2, 0.0);
    return g;
}

}  // namespace

TEST(HookCallbacks, TriggerEventOutOfMemoryKeepsWhatTheEventCommitted) {
    // A set_param write commits before the callback hook; running out of
    // memory anywhere later must neither lose its journal row nor leave the
    // callback's commit queued for a later failing run to install. Only the
    // allocation that transfers the row may lose it, and it still fails the
    // session.
    int lost_rows = 0;
    for (long k = 0;; ++k) {
        BridgeScope scope;
        SingleSession s;
        set_up_write_then_commit(s);

        const bool failed = test_alloc::runs_out_of_memory(k, [&] { EXPECT_TRUE(s.trigger_event(0, 0).ok()); });

        const bool written = s.ecology.carrying_capacity[0] == 2000.0;
        EXPECT_TRUE(s.program->callback_queue.lock()->empty()) << "allocation " << k;
        if (written && s.eco_journal.empty()) {
            ++lost_rows;  // the transfer itself failed, after the event succeeded
            EXPECT_EQ(s.state, ExecutionState::Failed) << "allocation " << k;
        } else {
            EXPECT_EQ(s.eco_journal.size(), written ? 1u : 0u) << "allocation " << k;
            if (failed) {
                EXPECT_EQ(s.state, ExecutionState::Failed) << "allocation " << k;
            }
        }
        if (!failed) break;
    }
    EXPECT_LE(lost_rows, 1);
}

TEST(HookCallbacks, TriggerDemeEventOutOfMemoryKeepsWhatTheEventCommitted) {
    // The same for a landscape's deme, whose ecology is a copy installed
    // after the event. Running out of memory before the event runs changes
    // nothing; from then on it fails the session, with the committed
    // ecology and its journal row kept together, and nothing queued for a
    // later tick to install over that tick's own writes.
    for (long k = 0;; ++k) {
        BridgeScope scope;
        SpatialSession s;
        set_up_write_then_commit(s);

        const bool failed = test_alloc::runs_out_of_memory(k, [&] { EXPECT_TRUE(s.trigger_deme_event(0, 0).ok()); });

        const bool written = s.ecology.carrying_capacity[0] == 2000.0;
        EXPECT_TRUE(s.program->callback_queue.lock()->empty()) << "allocation " << k;
        EXPECT_EQ(s.eco_journal.size(), written ? 1u : 0u) << "allocation " << k;
        if (failed && !g_calls.empty()) {
            EXPECT_EQ(s.state, ExecutionState::Failed) << "allocation " << k;
        }
        if (!failed) break;
    }
}

TEST(HookCallbacks, SpatialTickOutOfMemoryFailsTheLandscape) {
    // However late in a landscape's tick memory runs out (the callback's
    // commit installed, the journal rows handed to the deme logs), the
    // session fails: it is never left "Running", and neither the queued
    // commit nor the rows stay behind for a later call.
    for (long k = 0;; ++k) {
        BridgeScope scope;
        SpatialSession s;
        const GeneticsTensors g = set_up_tick_landscape(s, test_fixture::two_age_deme());
        s.history = make_shared_history(HistoryData::empty(7, {1, 2, 2, 1}, true, std::nullopt));
        s.history->lock()->deme_logs = {new_log()};
        s.program = write_then_commit(test_fixture::two_age_deme(), g);

        const bool failed = test_alloc::runs_out_of_memory(k, [&] {
            Result<int64_t> r = s.run_tick();
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(*r, 1);
        });

        EXPECT_EQ(s.state, failed ? ExecutionState::Failed : ExecutionState::Ready) << "allocation " << k;
        EXPECT_TRUE(s.program->callback_queue.lock()->empty()) << "allocation " << k;
        EXPECT_TRUE(s.eco_journal.empty()) << "allocation " << k;
        if (!failed) {
            EXPECT_EQ(s.ecology.carrying_capacity[0], 2000.0);
            EXPECT_EQ(log_length(*s.history->lock()->deme_logs[0]), 1u);
            break;
        }
    }
}

TEST(HookCallbacks, SpatialTickOutOfMemoryLeavesNoCallbackExceptionParked) {
    // A deme whose callback fails parks its exception on the thread; the
    // tick hands it to the session's caller deme by deme. Running out of
    // memory after the park must not leave it on the thread, where the next
    // unrelated error would be raised as it.
    struct Taken final : ParkedExceptions {
        std::vector<uint64_t> demes;
        void take(uint64_t deme) override {
            if (fake_raise()) demes.push_back(deme);
        }
        bool raise(uint64_t deme) override { return std::ranges::count(demes, deme) > 0; }
    };
    for (long k = 0;; ++k) {
        BridgeScope scope;
        SpatialSession s;
        const GeneticsTensors g = set_up_tick_landscape(s, test_fixture::one_deme());
        s.program = write_then_commit(test_fixture::one_deme(), g);
        g_next.reset();  // the callback fails

        Taken parked;
        const bool failed = test_alloc::runs_out_of_memory(k, [&] {
            Result<int64_t> r = s.run_tick(&parked);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ErrKind::Python);
        });

        EXPECT_FALSE(g_parked) << "allocation " << k;
        EXPECT_EQ(s.state, ExecutionState::Failed) << "allocation " << k;
        if (!failed) break;
    }
}

TEST(HookCallbacks, TriggeredEventOrTickOutOfMemoryLeavesNoCallbackExceptionParked) {
    // The same for an event triggered on a session or on a landscape's deme:
    // memory running out after the failed callback raises MemoryError, and
    // the callback's exception goes with the call.
    auto event_fails = [](long k, auto&& trigger) {
        const bool failed = test_alloc::runs_out_of_memory(k, [&] {
            Result<int32_t> r = trigger();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ErrKind::Python);
        });
        EXPECT_FALSE(g_parked) << "allocation " << k;
        return failed;
    };
    for (long k = 0;; ++k) {
        BridgeScope scope;
        SingleSession s;
        set_up_write_then_commit(s);
        g_next.reset();
        if (!event_fails(k, [&] { return s.trigger_event(0, 0); })) break;
    }
    // A tick whose callback fails ends the same way.
    for (long k = 0;; ++k) {
        BridgeScope scope;
        SingleSession s;
        set_up_write_then_commit(s);
        g_next.reset();
        if (!event_fails(k, [&] { return s.tick_once(0); })) break;
    }
    for (long k = 0;; ++k) {
        BridgeScope scope;
        SpatialSession s;
        set_up_write_then_commit(s);
        g_next.reset();
        if (!event_fails(k, [&] { return s.trigger_deme_event(0, 0); })) break;
    }
}

TEST(HookCallbacks, MapErrorWithoutAParkedExceptionKeepsTheText) {
    const Error e = map_error(Error::value("Op.convert selector mapping is outside state bounds"));
    EXPECT_EQ(e.kind, ErrKind::Runtime);
    EXPECT_EQ(e.message, "Op.convert selector mapping is outside state bounds");
    EXPECT_EQ(map_error(Error::python()).kind, ErrKind::Python);
}

TEST(HookInterpreter, CellsAreVisitedSexThenAgeRowThenGenotypeRow) {
    // A stochastic scale draws once per visited cell; the same draws made by
    // hand in the documented order give the same counts and stream.
    Op o;
    o.type = 0;
    o.p = 0.5;
    o.ages = {2, 0, 2, 9};
    o.zidx = {1, 0, -1};
    auto p = compile({Hook{0, {o}}});
    Deme d(3, 2, 11.0, false);
    ASSERT_TRUE(d.run(*p, 0, 0, 0, true, false).ok());

    Deme ref(3, 2, 11.0, false);
    for (size_t sex : {0u, 1u})
        for (size_t a : {2u, 0u, 2u})
            for (size_t z : {1u, 0u})
                ASSERT_TRUE(hook_ops::TargetEdit({true, false}, hook_ops::Target::Scale, 0.5, 0)
                                .apply(ref.rng, sex, a, z, ref.cell(sex, a, z), {})
                                .ok());
    EXPECT_EQ(d.ind, ref.ind);
    EXPECT_EQ(d.rng, ref.rng);
    EXPECT_NE(d.rng, new_rng(1));
}
