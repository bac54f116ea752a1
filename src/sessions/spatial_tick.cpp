// The spatial session's tick: its checks, every deme's lifecycle and the
// merge of the per-deme outcomes in deme order, the hook program's queues,
// migration, and the hand-over of journal rows; plus the step loop and the
// explicitly triggered deme event.
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "base/thread_pool.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/transaction.hpp"
#include "sessions/spatial.hpp"
#include "tick/landscape_tick.hpp"

namespace morva {

namespace {

std::string u(uint64_t v) { return std::to_string(v); }

// Said under an error from one deme's tick or event, so that a landscape of
// many demes shows which one failed.
std::string deme_note(uint64_t deme, int64_t tick) {
    return format("in deme {} at tick {}", {u(deme), std::to_string(tick)});
}

// A block count of `len` values in blocks of `block`, rounded up.
uint64_t blocks(size_t len, size_t block) { return (len + block - 1) / block; }

// Journal rows of a tick or event become entries of the history's per-deme
// logs; rows of a deme without a log are dropped. The caller holds the
// history's lock; each log's lock is taken inside it, one at a time.
void forward_rows(HistoryData& history, std::span<const spatial::DemeEcoJournalRow> rows) {
    for (const spatial::DemeEcoJournalRow& row : rows) {
        if (row.deme >= history.deme_logs.size()) continue;
        log_append(*history.deme_logs[row.deme],
                   journal_entry(row.tick, row.param_id, row.old_value, row.new_value, row.phase, row.deme));
    }
}

// What a tick has come to, handed from step to step.
struct TickRun {
    TickRun(int64_t tick, size_t journal_rows) : t0(tick), j0(journal_rows) {}
    int64_t t0;
    size_t j0;                             // the journal's rows before the tick
    std::optional<Error> failure;          // a failed check, deme or migration
    std::optional<uint64_t> failing_deme;  // the first failing deme's
    bool stopped = false;                  // a deme's hook stopped the tick
    std::exception_ptr out_of_memory;      // the first step that ran out
    spatial::TickWork work;
};

// Runs one step of the tick: running out of memory ends the step, not the
// tick, and the first time it does is what the tick then raises.
template <class Step>
void out_of_memory_ends_step(TickRun& run, Step&& step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        if (!run.out_of_memory) run.out_of_memory = std::current_exception();
    }
}

// The landscape's parts against each other, before any deme runs.
std::optional<Error> check_landscape(const SpatialSession& s) {
    const uint64_t n = s.n_demes();
    const std::string model = s.is_discrete ? "discrete" : "heterogeneous";
    if (n == 0) return Error::runtime(model + " spatial run requires at least one deme");
    if (s.rngs.size() != n || s.ecology.n_demes != n)
        return Error::runtime(format(
            model + " spatial run requires {} ecology columns, variant ids, and RNG streams, got {}, {}, and {}",
            {u(n), u(s.ecology.n_demes), u(s.deme_variant_ids.size()), u(s.rngs.size())}));
    const uint64_t ind_blocks = blocks(s.ind.size(), s.deme_ind_len());
    const uint64_t sperm_blocks =
        s.is_discrete ? std::max<uint64_t>(ind_blocks, 1) : blocks(s.sperm.size(), s.deme_sperm_len());
    if (ind_blocks != n || sperm_blocks != n)
        return Error::runtime(format("stacked state length mismatch: expected {} demes, got ind={} sperm={} rngs={}",
                                     {u(n), u(ind_blocks), u(sperm_blocks), u(s.rngs.size())}));
    return std::nullopt;
}

// Every deme's lifecycle after the tick's checks, then their outcomes merged
// in deme order: the journal rows kept, the first failing deme ends it.
void run_lifecycles(SpatialSession& s, TickRun& run, ParkedExceptions* parked) {
    // A completed tick could not be counted.
    if (run.t0 == std::numeric_limits<int64_t>::max()) {
        run.failure = Error::runtime("tick counter overflow");
        return;
    }
    const uint64_t n = s.n_demes();
    // Each deme's row is read from the columns by its own tick.
    s.buffers.scalars.resize(static_cast<size_t>(n) * 5);
    run.failure = check_landscape(s);
    if (run.failure) return;

    const size_t ind_block = s.deme_ind_len(), sperm_block = s.deme_sperm_len();
    const spatial::SpatialTickShared shared{s.tensor_bank, s.deme_variant_ids, s.blueprint, *s.program, run.t0,
                                            s.ecology};
    std::vector<spatial::DemeTickOutcome>& outcomes = s.buffers.outcomes;
    outcomes.resize(static_cast<size_t>(n));
    run.work = spatial::tick_work(s.blueprint, static_cast<size_t>(n), ind_block + sperm_block);
    spatial::run_deme_ticks(shared, s.is_discrete, run.work,
                            {s.ind, ind_block, s.sperm, sperm_block, s.buffers.scalars, s.rngs}, parked, outcomes,
                            s.buffers.sized);

    for (size_t d = 0; d < n; ++d) {
        spatial::DemeTickOutcome& o = outcomes[d];
        if (!o.rows.empty()) s.eco_journal.insert(s.eco_journal.end(), o.rows.begin(), o.rows.end());
        if (!o.result) {
            run.failure = o.result.error();
            run.failure->notes.push_back(deme_note(d, run.t0));
            run.failing_deme = d;
            return;
        }
        if (*o.result != 0) run.stopped = true;
    }
}

// The earliest boundary any stopped or failed deme reached becomes the phase
// cursor. Emptied in place: the queue keeps its capacity for the next tick.
void settle_phase_queue(SpatialSession& s) {
    auto q = s.program->phase_queue.lock();
    s.phase_cursor = q->empty() ? 0 : *std::min_element(q->begin(), q->end());
    q->clear();
}

// Committed set_param writes reach the columns only from a tick in which no
// deme failed; on the workers when the lifecycles were, each deme writing
// its own entries of the columns.
void write_back_set_params(SpatialSession& s, const spatial::TickWork& work) {
    const uint64_t n = s.n_demes();
    if (n == 0) return;
    auto write_back = [&](size_t d) {
        for (size_t p = 0; p < 5; ++p) s.ecology.set_eco_value(p, d, s.buffers.scalars[d * 5 + p]);
    };
    const std::function<void(size_t)> body = std::ref(write_back);
    pool::parallel_for(static_cast<size_t>(n), body, work.pool_lifecycle ? 64 * work.piece : n);
}

// Committed transactions take effect on every path. Running out of memory
// while they are installed fails the tick; the queue is emptied all the same.
void install_commits(SpatialSession& s) {
    for (PendingDemeCommit& c : s.program->take_commits()) {
        MORVA_CHECK(c.deme < s.ecology.n_demes && c.deme < s.n_demes(), "callback commit for an unknown deme");
        s.ecology.replace_deme(c.deme, c.ecology);
        s.place_genetics(c.deme, std::move(c.genetics));
    }
}

// Migration over the whole landscape; the tick is counted once it succeeds.
void migrate(SpatialSession& s, TickRun& run) {
    Status st = spatial::migrate_landscape(s.blueprint, s.ecology.migration_rate, s.n_demes(), run.work, s.ind,
                                           s.sperm, s.rngs, s.buffers);
    if (!st) {
        run.failure = st.error();
        run.failure->notes.push_back(format("in migration at tick {}", {std::to_string(run.t0)}));
        return;
    }
    s.tick = run.t0 + 1;
}

// A bound history's rows never stay in the session's journal: those that
// running out of memory leaves unforwarded go with the failed tick.
void hand_over_journal(SpatialSession& s, TickRun& run) {
    if (!s.history) return;
    out_of_memory_ends_step(run, [&] {
        auto h = s.history->lock();
        forward_rows(*h, std::span<const spatial::DemeEcoJournalRow>(s.eco_journal).subspan(run.j0));
    });
    s.eco_journal.resize(run.j0);
}

// The session's state after the tick, and what the tick returns or raises.
Result<int64_t> finish_tick(SpatialSession& s, TickRun& run, ParkedExceptions* parked) {
    if (run.failure || run.out_of_memory) {
        s.state = ExecutionState::Failed;
        if (run.out_of_memory) std::rethrow_exception(run.out_of_memory);
        // The first failing deme's own exception, or none: the others are
        // dropped with `parked`.
        if (run.failing_deme && parked && parked->raise(*run.failing_deme)) {
            // The exception is raised already: without memory for the note
            // it goes as it is.
            try {
                return Error::python().with_note(deme_note(*run.failing_deme, run.t0));
            } catch (const std::bad_alloc&) {
                return Error::python();
            }
        }
        return map_error(*run.failure);
    }
    if (s.tick == run.t0) {
        s.state = ExecutionState::Stopped;
    } else {
        s.state = ExecutionState::Ready;
        s.phase_cursor = 0;
    }
    return s.tick;
}

}  // namespace

Result<int64_t> SpatialSession::run_tick(ParkedExceptions* parked) {
    if (state != ExecutionState::Ready) return Error::runtime(kNotReady);
    state = ExecutionState::Running;
    TickRun run(tick, eco_journal.size());
    out_of_memory_ends_step(run, [&] { run_lifecycles(*this, run, parked); });
    const bool failed = run.failure.has_value() || run.out_of_memory;
    settle_phase_queue(*this);
    if (!failed) write_back_set_params(*this, run.work);
    out_of_memory_ends_step(run, [&] { install_commits(*this); });
    if (!failed && !run.stopped && !run.out_of_memory)
        out_of_memory_ends_step(run, [&] { migrate(*this, run); });
    hand_over_journal(*this, run);
    return finish_tick(*this, run, parked);
}

Result<std::pair<int64_t, bool>> SpatialSession::run_steps(int64_t n_ticks, int64_t record_interval,
                                                           ParkedExceptions* parked) {
    if (n_ticks < 0) return Error::value("n_steps must be >= 0");
    if (record_interval >= 1 && tick % record_interval == 0) MORVA_TRY(record_history(true));
    for (int64_t i = 0; i < n_ticks; ++i) {
        const int64_t before = tick;
        Result<int64_t> after = run_tick(parked);
        if (!after) return after.error();
        if (*after == before) return std::pair{tick, true};
        if (record_interval >= 1 && tick % record_interval == 0) MORVA_TRY(record_history(true));
    }
    return std::pair{tick, false};
}

Result<int32_t> SpatialSession::trigger_deme_event(uint64_t deme, uint64_t event) {
    // The deme's ecology exists only below the columns' deme count: refused
    // like an unknown deme before anything is read.
    if (event > 3 || deme >= n_demes() || deme >= ecology.n_demes)
        return Error::value("unknown deme or hook event");

    EcologyParams copy = ecology.single_deme(deme);
    HookScalars row = read_hook_scalars(copy, 0);
    const size_t ind_block = deme_ind_len(), sperm_block = deme_sperm_len();
    std::span<double> counts(ind.data() + deme * ind_block, ind_block);
    std::span<double> stored(sperm.data() + deme * sperm_block, sperm_block);
    EcoCtx ctx(blueprint, copy, tensor_bank.at(deme_variant_ids[deme]), tick);
    ctx.phase = 2 * event;
    ctx.deme_row = 0;

    // Running out of memory fails the session like any other error, once
    // what the event committed so far is settled below.
    Result<int32_t> status = 0;
    bool sperm_written = false;
    std::exception_ptr out_of_memory;
    try {
        status = program->execute_event(rngs[deme], event, counts, stored, blueprint.ages(),
                                        blueprint.ztypes(), tick, blueprint.stochastic,
                                        blueprint.continuous_sampling, deme, row, &ctx);
        // A discrete landscape's block is all zero, and hooks are handed it
        // as such: a callback that writes into it fails the event, and what
        // it wrote there is not kept.
        sperm_written = is_discrete && !check_discrete_sperm(stored);
        if (status.ok() && sperm_written)
            status = Error::runtime(format(
                "a discrete-generation landscape stores no sperm: the event wrote into deme {}'s sperm block",
                {u(deme)}));
        if (status.ok()) {
            Status st = ctx.commit(row);
            if (!st) status = st.error();
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = std::current_exception();
        sperm_written = is_discrete;  // whatever the event had written there
    }
    if (sperm_written) std::fill(stored.begin(), stored.end(), 0.0);

    // On every path: this call's own commit is installed below, so its
    // queued copy goes first (a later tick must not install it again over
    // that tick's writes); then the journal rows and the deme's ecology and
    // genetics, whose copies can themselves run out of memory.
    program->take_commits();
    try {
        std::vector<spatial::DemeEcoJournalRow> rows;
        rows.reserve(ctx.journal.size());
        for (const EcoJournalRow& r : ctx.journal)
            rows.push_back({deme, r.tick, r.param_id, r.old_value, r.new_value, r.phase});
        if (history) forward_rows(*history->lock(), rows);
        else eco_journal.insert(eco_journal.end(), rows.begin(), rows.end());
        ecology.replace_deme(deme, copy);
        if (ctx.genetics_copy) place_genetics(deme, std::move(*ctx.genetics_copy));
    } catch (const std::bad_alloc&) {
        if (!out_of_memory) out_of_memory = std::current_exception();
    }

    if (!status) {
        try {
            Error e = status.error();
            e.notes.push_back(deme_note(deme, tick));
            status = std::move(e);
        } catch (const std::bad_alloc&) {
            if (!out_of_memory) out_of_memory = std::current_exception();
        }
    }
    return finish_triggered_event(state, out_of_memory, std::move(status));
}

}  // namespace morva
