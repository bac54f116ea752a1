// A checkpoint restore is all or nothing even when memory runs out: failing
// any one of its allocations leaves the whole observable state as it was
// (tick, counts, stored sperm, streams, ecology, checkpoints, history rows
// and bound logs); a restore that gets its memory leaves it as a restore
// without failures does.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "alloc_failure.hpp"
#include "checkpoint_ecology.hpp"
#include "sessions/single_session.hpp"
#include "sessions/spatial.hpp"

using namespace morva;

namespace {

constexpr int64_t kAges = 2, kZtypes = 2;

// Everything a restore may change, as seen from outside.
struct Observed {
    int64_t tick = 0;
    uint64_t phase_cursor = 0;
    ExecutionState state = ExecutionState::Ready;
    std::vector<double> ind, sperm;
    std::vector<SessionRng::Words> streams;
    EcologyParams ecology;
    std::vector<int64_t> checkpoint_ticks;
    std::deque<std::vector<double>> rows;
    std::vector<std::tuple<int64_t, uint64_t, std::string>> boundaries;
    std::vector<int64_t> cursor_ticks;
    std::vector<size_t> log_lengths;  // primary, then each deme log

    bool operator==(const Observed& o) const {
        return std::tie(tick, phase_cursor, state, ind, sperm, streams, checkpoint_ticks, rows, boundaries,
                        cursor_ticks, log_lengths) ==
                   std::tie(o.tick, o.phase_cursor, o.state, o.ind, o.sperm, o.streams, o.checkpoint_ticks,
                            o.rows, o.boundaries, o.cursor_ticks, o.log_lengths) &&
               test_fixture::contents(ecology) == test_fixture::contents(o.ecology);
    }
};

template <class Session>
void observe_common(const Session& s, Observed& o) {
    o.tick = s.tick;
    o.phase_cursor = s.phase_cursor;
    o.state = s.state;
    o.ind.assign(s.ind.begin(), s.ind.end());
    o.sperm.assign(s.sperm.begin(), s.sperm.end());
    o.ecology = s.ecology.clone();
    for (const auto& c : s.checkpoints) o.checkpoint_ticks.push_back(c.tick);
    if (!s.history) return;
    auto h = s.history->lock();
    o.rows = h->rows;
    for (const BoundaryRecord& b : h->boundaries) o.boundaries.emplace_back(b.tick, b.phase_cursor, b.state);
    for (const LogCursor& c : h->log_cursors) o.cursor_ticks.push_back(c.tick);
    o.log_lengths.push_back(log_length(*h->log));
    for (const SharedLog& l : h->deme_logs) o.log_lengths.push_back(log_length(*l));
}

Blueprint blueprint(uint64_t n_demes) {
    Blueprint bp;
    bp.n_ages = kAges;
    bp.n_ztypes = kZtypes;
    bp.n_demes = n_demes;
    bp.new_adult_age = 1;
    return bp;
}

// A raw history of width 1 + counts + sperm with its primary log and
// `n_deme_logs` deme logs bound.
SharedHistory raw_history(uint64_t n_demes, size_t width, size_t n_deme_logs) {
    HistoryData h = HistoryData::empty(width, {n_demes, 2, kAges, kZtypes}, true, std::nullopt);
    for (size_t i = 0; i < n_deme_logs; ++i) h.deme_logs.push_back(new_log());
    return make_shared_history(std::move(h));
}

// Adds a log entry to every bound log, as a parameter change in a tick does.
void log_change(const SharedHistory& history, int64_t tick) {
    auto h = history->lock();
    log_append(*h->log, journal_entry(tick, 0, 1.0, 2.0, 2, 0));
    for (const SharedLog& l : h->deme_logs) log_append(*l, journal_entry(tick, 0, 1.0, 2.0, 2, 0));
}

struct Single {
    using Session = SingleSession;
    static constexpr const char* kName = "single population";

    static void make(Session& s, bool bound) {
        s.blueprint = blueprint(1);
        s.ecology = test_fixture::two_age_deme();
        s.ind.assign(static_cast<size_t>(s.blueprint.counts_len()), 3.0);
        s.sperm.assign(static_cast<size_t>(s.blueprint.sperm_len()), 0.5);
        s.rng = new_rng(7);
        if (bound) s.history = raw_history(1, 1 + s.ind.size() + s.sperm.size(), 0);
    }
    // A bound raw history records the checkpoint with its row.
    static void capture(Session& s) {
        if (s.history) {
            ASSERT_TRUE(s.record_history(false).ok());
            return;
        }
        Result<EcologySnapshotWords> w = s.ecology.ecology_snapshot_words();
        ASSERT_TRUE(w.ok());
        s.checkpoints.push_back(checkpoint_record(s.rng, s.ind, s.sperm, s.tick, std::move(w->scalars),
                                                  std::move(w->tensors), s.ecology.custom_slots.at(0),
                                                  s.phase_cursor, s.state));
    }
    static void move_streams(Session& s) { s.rng.next_u64(); }
    static Observed observe(const Session& s) {
        Observed o;
        observe_common(s, o);
        o.streams = {s.rng.words()};
        return o;
    }
    static Result<bool> restore(Session& s, int64_t tick) { return s.restore_from_checkpoint(tick); }
};

struct Landscape {
    using Session = SpatialSession;
    static constexpr const char* kName = "landscape";
    static constexpr uint64_t kDemes = 3;

    static void make(Session& s, bool bound) {
        s.blueprint = blueprint(kDemes);
        s.ecology = test_fixture::stacked(test_fixture::two_age_deme(), kDemes);
        s.deme_variant_ids.assign(kDemes, 0);
        s.tensor_bank.resize(1);
        s.program = std::make_unique<HookProgram>();
        s.rngs = deme_streams(7, kDemes);
        s.ind.assign(kDemes * s.deme_ind_len(), 3.0);
        s.sperm.assign(kDemes * s.deme_sperm_len(), 0.5);
        if (bound) s.history = raw_history(kDemes, 1 + s.ind.size() + s.sperm.size(), kDemes);
    }
    static void capture(Session& s) {
        if (s.history) ASSERT_TRUE(s.record_history(false).ok());
        else s.capture_checkpoint();
    }
    static void move_streams(Session& s) {
        for (SessionRng& r : s.rngs) r.next_u64();
    }
    static Observed observe(const Session& s) {
        Observed o;
        observe_common(s, o);
        for (const SessionRng& r : s.rngs) o.streams.push_back(r.words());
        return o;
    }
    static Result<bool> restore(Session& s, int64_t tick) { return s.restore_from_checkpoint(tick); }
};

// Checkpoints (and, bound, history rows) at ticks 0, 1 and 3; counts,
// stored sperm, streams and the logs move on between them, and a carrying
// capacity changes after tick 1.
template <class Kind>
void set_up(typename Kind::Session& s, bool bound) {
    Kind::make(s, bound);
    for (int64_t t = 0; t <= 3; ++t) {
        if (t > 0) {
            s.tick = t;
            s.ind[static_cast<size_t>(t)] += 1.0;
            s.sperm[static_cast<size_t>(t)] += 0.25;
            Kind::move_streams(s);
            if (s.history) log_change(s.history, t);
            if (t == 2) s.ecology.carrying_capacity.back() = 250.0;
        }
        if (t != 2) Kind::capture(s);
    }
    // A failed tick 4 awaits its restore.
    s.tick = 4;
    s.ind[0] = 0.0;
    Kind::move_streams(s);
    s.state = ExecutionState::Failed;
    s.phase_cursor = 4;
}

template <class Kind>
class RestoreOutOfMemory : public ::testing::Test {};

using Kinds = ::testing::Types<Single, Landscape>;
TYPED_TEST_SUITE(RestoreOutOfMemory, Kinds);

TYPED_TEST(RestoreOutOfMemory, IsAllOrNothing) {
    using Session = typename TypeParam::Session;
    for (bool bound : {false, true}) {
        SCOPED_TRACE(std::string(TypeParam::kName) + (bound ? ", bound history" : ", no history"));
        Observed before, want;
        {
            Session s;
            set_up<TypeParam>(s, bound);
            before = TypeParam::observe(s);
            Result<bool> r = TypeParam::restore(s, 1);
            ASSERT_TRUE(r.ok() && *r);
            want = TypeParam::observe(s);
        }
        // The fixture is what it claims: the restore changes every part.
        ASSERT_EQ(want.tick, 1);
        ASSERT_NE(want.ind, before.ind);
        ASSERT_NE(want.sperm, before.sperm);
        ASSERT_NE(want.streams, before.streams);
        ASSERT_NE(want.ecology.carrying_capacity, before.ecology.carrying_capacity);
        if (bound) {
            ASSERT_EQ(want.cursor_ticks, (std::vector<int64_t>{0, 1}));
            ASSERT_NE(want.log_lengths, before.log_lengths);
        }

        long k = 0;
        for (;; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            Session s;
            set_up<TypeParam>(s, bound);
            Result<bool> r = false;
            const bool failed = test_alloc::runs_out_of_memory(k, [&] { r = TypeParam::restore(s, 1); });
            const Observed got = TypeParam::observe(s);
            if (failed) {
                EXPECT_TRUE(got == before) << (got == want ? "restored, yet out of memory" : "half restored");
                continue;
            }
            ASSERT_TRUE(r.ok() && *r);
            EXPECT_TRUE(got == want);
            break;
        }
        EXPECT_GT(k, 0) << "the restore allocates";
    }
}

// Errors other than memory are found before anything changes, with their texts.
TYPED_TEST(RestoreOutOfMemory, TickMissingFromTheHistoryChangesNothing) {
    using Session = typename TypeParam::Session;
    Session s;
    set_up<TypeParam>(s, true);
    ASSERT_TRUE(s.history->lock()->truncate(0).ok());  // rows 1 and 3 go; their checkpoints stay
    const Observed before = TypeParam::observe(s);
    Result<bool> r = TypeParam::restore(s, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrKind::Value);
    EXPECT_EQ(r.error().message, "Tick 1 not found in history.");
    EXPECT_TRUE(TypeParam::observe(s) == before);
}

}  // namespace
