#include "sessions/single_session.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "base/numeric.hpp"
#include "kernels/age_structured.hpp"
#include "kernels/discrete_generation.hpp"
#include "kernels/state_reduce.hpp"
#include "model/validation.hpp"
#include "tick/age_structured_tick.hpp"
#include "tick/discrete_generation_tick.hpp"

namespace morva {

namespace {

Error length_error(const char* what, size_t expected, size_t given) {
    return Error::value(std::string(what) + " must contain " + std::to_string(expected) +
                        " values, got " + std::to_string(given));
}

// Journal rows become entries of the history's primary log; the caller holds
// the history's lock, the log's is taken inside it.
void transfer_journal(HistoryData& history, std::vector<EcoJournalRow>& journal) {
    if (journal.empty()) return;
    auto log = history.log->lock();
    for (const EcoJournalRow& row : journal)
        log->push_back(journal_entry(row.tick, row.param_id, row.old_value, row.new_value, row.phase, 0));
    journal.clear();
}

// Checkpoints older than the history's oldest retained row can no longer be
// restored (their rows are gone).
void prune_to_history(const HistoryData& history, std::vector<TickCheckpoint>& checkpoints) {
    if (!history.rows.empty()) drop_checkpoints_before(checkpoints, row_tick(history.rows.front()));
}

// Raised in place of whatever exception a callback parked, which goes with
// the call instead of outliving it on this thread.
[[noreturn]] void rethrow_out_of_memory(std::exception_ptr out_of_memory) {
    if (const CallbackBridge* bridge = callback_bridge(); bridge && bridge->raise_parked)
        bridge->raise_parked();
    std::rethrow_exception(out_of_memory);
}

}  // namespace

Result<int32_t> finish_triggered_event(ExecutionState& state, std::exception_ptr out_of_memory,
                                       Result<int32_t> status) {
    if (out_of_memory || !status) state = ExecutionState::Failed;
    else if (*status != 0) state = ExecutionState::Stopped;
    if (out_of_memory) rethrow_out_of_memory(out_of_memory);
    if (!status) return map_error(status.error());
    return *status;
}

Result<SingleSession> SingleSession::create(Blueprint bp, EcologyParams ecology, GeneticsTensors genetics,
                                            uint64_t seed, bool discrete) {
    MORVA_TRY(bp.validate());
    MORVA_TRY(ecology.validate(bp.ages()));
    MORVA_TRY(genetics.validate(bp));
    if (discrete) MORVA_TRY(validate_discrete_shape(bp));

    SingleSession s;
    s.ind = bp.initial_individual_count;  // its length was validated
    if (!discrete) {
        // The blueprint may leave the sperm storage out; it then starts empty.
        const uint64_t sperm_len = bp.sperm_len();
        if (bp.initial_sperm_storage.size() == sperm_len) s.sperm = bp.initial_sperm_storage;
        else s.sperm.assign(static_cast<size_t>(sperm_len), 0.0);
    }
    s.blueprint = std::move(bp);
    s.ecology = std::move(ecology);
    s.genetics = std::move(genetics);
    s.program = std::make_unique<HookProgram>();
    s.rng = new_rng(seed);
    return s;
}

Status SingleSession::set_execution_flags(bool stochastic, bool continuous_sampling,
                                          bool fixed_egg_count, int64_t extreme_speed_mode) {
    if (extreme_speed_mode < 0 || extreme_speed_mode > 3)
        return Error::value("extreme_speed_mode must be between 0 and 3");
    blueprint.stochastic = stochastic;
    blueprint.continuous_sampling = continuous_sampling;
    blueprint.fixed_egg_count = fixed_egg_count;
    blueprint.extreme_speed_mode = extreme_speed_mode;
    return {};
}

Status SingleSession::set_state(std::vector<double> new_ind, std::optional<std::vector<double>> new_sperm,
                                int64_t new_tick) {
    const uint64_t counts_len = blueprint.counts_len();
    if (new_ind.size() != counts_len)
        return length_error("ind_flat", static_cast<size_t>(counts_len), new_ind.size());
    if (new_sperm) {
        const uint64_t sperm_len = blueprint.sperm_len();
        if (new_sperm->size() != sperm_len)
            return length_error("sperm_flat", static_cast<size_t>(sperm_len), new_sperm->size());
    }
    std::span<const double> sperm_view;
    if (new_sperm) sperm_view = *new_sperm;
    MORVA_TRY(validate_state_values(new_ind, sperm_view, new_tick));
    ind = std::move(new_ind);
    if (new_sperm) sperm = std::move(*new_sperm);
    tick = new_tick;
    phase_cursor = 0;
    state = ExecutionState::Ready;
    return {};
}

Status SingleSession::check_restore(int64_t new_tick, const RestoreArray& new_ind,
                                    const RestoreArray* new_sperm, size_t n_words) const {
    if (n_words != 4)
        return Error::value("rng_words must contain 4 state words, got " + std::to_string(n_words));
    if (!new_ind.contiguous || (new_sperm && !new_sperm->contiguous))
        return Error::value("The given array is not contiguous");
    if (new_sperm) {
        if (new_ind.values.size() != ind.size() || new_sperm->values.size() != sperm.size())
            return Error::value("checkpoint arrays do not match the live state size");
    } else if (new_ind.values.size() != ind.size()) {
        return Error::value("checkpoint array does not match the live state size");
    }
    std::span<const double> sperm_view;
    if (new_sperm) sperm_view = new_sperm->values;
    return validate_state_values(new_ind.values, sperm_view, new_tick);
}

void SingleSession::commit_restore(int64_t new_tick, std::span<const double> new_ind,
                                   std::span<const double> new_sperm, const SessionRng::Words& words) {
    MORVA_CHECK(new_ind.size() == ind.size() && new_sperm.size() == sperm.size(),
                "restore of an unchecked state");
    std::copy(new_ind.begin(), new_ind.end(), ind.begin());
    std::copy(new_sperm.begin(), new_sperm.end(), sperm.begin());
    tick = new_tick;
    state = ExecutionState::Ready;
    phase_cursor = 0;
    rng = SessionRng::from_words(words);
}

Result<RunResult> SingleSession::run(TickStep step, int64_t n_ticks, int64_t record_interval,
                                     const RunMask* mask, int64_t checkpoint_every) {
    if (state != ExecutionState::Ready) return Error::runtime(kNotReady);
    state = ExecutionState::Running;

    int64_t local_tick = tick;
    bool stopped = false;
    const bool bound = history != nullptr;
    std::optional<Error> failure;
    RunResult result;

    // The run proper; every return after "Running" goes through the common
    // exit below, and so does running out of memory, which fails the session
    // like any other error and is raised as such.
    std::exception_ptr out_of_memory;
    try {
        [&] {
            if (mask && !mask->contiguous) {
                failure = Error::value("The given array is not contiguous");
                return;
            }
            HookScalars scalars = read_hook_scalars(ecology);
            EcoCtx ctx(blueprint, ecology, genetics, tick);

            SharedHistory target = history;
            if (!bound) {
                const Dimensions dims{1, 2, blueprint.ages(), blueprint.ztypes()};
                const uint64_t raw_width = 1 + ind.size() + sperm.size();
                target = make_shared_history(
                    HistoryData::empty(raw_width, dims, mask == nullptr, std::nullopt));
                if (mask) {
                    Status st = target->lock()->configure_observation_slice(mask->values);
                    if (!st) {
                        failure = st.error();
                        return;
                    }
                }
            }

            const int64_t last = std::max<int64_t>(n_ticks, 0);
            for (int64_t pass = 0;; ++pass) {
                {
                    auto h = target->lock();
                    if (bound) transfer_journal(*h, ctx.journal);
                    if (record_interval >= 1 && !stopped && local_tick % record_interval == 0) {
                        const bool capture =
                            bound ? h->raw : checkpoint_every >= 1 && local_tick % checkpoint_every == 0;
                        // Built before the row is stored: a stored row never
                        // lacks its checkpoint, not even when memory runs out.
                        std::optional<TickCheckpoint> checkpoint;
                        if (capture) {
                            auto built = prepare_checkpoint(rng, ind, sperm, local_tick, &ctx, checkpoints);
                            if (!built) {
                                failure = map_error(built.error());
                                return;
                            }
                            checkpoint = std::move(*built);
                        }
                        Result<bool> stored = h->record(local_tick, ind, sperm, bound);
                        if (!stored) {
                            failure = stored.error();
                            return;
                        }
                        if (*stored && checkpoint) checkpoints.push_back(std::move(*checkpoint));
                        if (bound) prune_to_history(*h, checkpoints);
                    }
                }
                if (pass == last || stopped) break;
                if (local_tick == std::numeric_limits<int64_t>::max()) {
                    failure = Error::runtime("tick counter overflow");
                    return;
                }

                Result<int32_t> status = 0;
                switch (step) {
                    case TickStep::AgeStructured:
                        status = age_structured::run_tick(rng, blueprint, *program, ind, sperm, local_tick,
                                                          0, scalars, &ctx, nullptr);
                        break;
                    case TickStep::Discrete:
                        status = discrete_generation::run_tick(rng, blueprint, *program, ind, local_tick, 0,
                                                               scalars, &ctx, nullptr);
                        break;
                    case TickStep::WrightFisher:
                        status = discrete_generation::wright_fisher_tick(rng, blueprint, *program, ind,
                                                                         local_tick, scalars, &ctx);
                        break;
                }
                phase_cursor = ctx.phase;
                if (!status) {
                    failure = map_error(status.error());
                    return;
                }
                if (*status != 0) stopped = true;
                else ++local_tick;
            }

            // Normal end.
            if (!bound) {
                eco_journal.insert(eco_journal.end(), ctx.journal.begin(), ctx.journal.end());
                auto h = target->lock();
                if (!h->rows.empty()) {
                    result.rows = std::move(h->rows);
                    result.width = h->width;
                }
            }
            if (ctx.genetics_copy) genetics = std::move(*ctx.genetics_copy);
        }();
    } catch (const std::bad_alloc&) {
        out_of_memory = std::current_exception();
    }

    // Common exit.
    tick = local_tick;
    std::vector<PendingDemeCommit> queued = program->take_commits();
    if (failure || out_of_memory) {
        // Commits made by callbacks of a failing run still take effect; the
        // last one wins.
        for (PendingDemeCommit& c : queued) genetics = std::move(c.genetics);
        state = ExecutionState::Failed;
        if (out_of_memory) rethrow_out_of_memory(out_of_memory);
        return *failure;
    }
    if (stopped) {
        state = ExecutionState::Stopped;
    } else {
        state = ExecutionState::Ready;
        phase_cursor = 0;
    }
    result.final_tick = local_tick;
    result.stopped = stopped;
    return result;
}

Result<int32_t> SingleSession::tick_once(uint64_t deme) {
    if (state != ExecutionState::Ready) return Error::runtime(kNotReady);
    state = ExecutionState::Running;
    // Refused before the tick runs, as in a run: a completed tick could not
    // be counted.
    if (tick == std::numeric_limits<int64_t>::max()) {
        state = ExecutionState::Failed;
        return Error::runtime("tick counter overflow");
    }
    HookScalars scalars = read_hook_scalars(ecology);
    EcoCtx ctx(blueprint, ecology, genetics, tick);
    // Running out of memory mid-tick fails the session like any other error
    // (and is raised as such), instead of leaving it "Running".
    Result<int32_t> status = 0;
    std::exception_ptr out_of_memory;
    try {
        status = age_structured::run_tick(rng, blueprint, *program, ind, sperm, tick, deme, scalars,
                                          &ctx, nullptr);
    } catch (const std::bad_alloc&) {
        out_of_memory = std::current_exception();
    }

    // On every path: a committed transaction's genetics are installed,
    // queued commits are dropped and the rows stay with the session. The
    // first two cannot allocate; the rows' copy can, and running out of
    // memory there still fails the session instead of leaving it "Running".
    phase_cursor = ctx.phase;
    if (ctx.genetics_copy) genetics = std::move(*ctx.genetics_copy);
    program->take_commits();
    try {
        eco_journal.insert(eco_journal.end(), ctx.journal.begin(), ctx.journal.end());
    } catch (const std::bad_alloc&) {
        if (!out_of_memory) out_of_memory = std::current_exception();
    }

    if (out_of_memory) {
        state = ExecutionState::Failed;
        rethrow_out_of_memory(out_of_memory);
    }
    if (!status) {
        state = ExecutionState::Failed;
        return map_error(status.error());
    }
    if (*status != 0) {
        state = ExecutionState::Stopped;
        return *status;
    }
    ++tick;
    phase_cursor = 0;
    state = ExecutionState::Ready;
    return 0;
}

Result<int32_t> SingleSession::trigger_event(uint64_t event, int64_t deme) {
    if (event > 3) return Error::value("unknown hook event");
    HookScalars scalars = read_hook_scalars(ecology);
    EcoCtx ctx(blueprint, ecology, genetics, tick);
    ctx.phase = 2 * event;
    // A discrete session has two ages (checked at construction) and no
    // sperm store.
    // Running out of memory fails the session like any other error, after
    // what the event committed so far is settled below.
    Result<int32_t> status = 0;
    std::exception_ptr out_of_memory;
    try {
        status = program->execute_event(rng, event, ind, sperm, blueprint.ages(), blueprint.ztypes(),
                                        tick, blueprint.stochastic, blueprint.continuous_sampling,
                                        static_cast<uint64_t>(deme), scalars, &ctx);
        if (status.ok()) {
            Status st = ctx.commit(scalars);
            if (!st) status = st.error();
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = std::current_exception();
    }

    // Installed now, and the queued copy dropped: a later run that fails
    // must not install these genetics again over writes made in between.
    // Neither allocates, so both are settled before the journal rows, whose
    // transfer can itself run out of memory and then fails the session too.
    if (ctx.genetics_copy) genetics = std::move(*ctx.genetics_copy);
    program->take_commits();
    try {
        if (history) {
            auto h = history->lock();
            transfer_journal(*h, ctx.journal);
        } else {
            eco_journal.insert(eco_journal.end(), ctx.journal.begin(), ctx.journal.end());
        }
    } catch (const std::bad_alloc&) {
        if (!out_of_memory) out_of_memory = std::current_exception();
    }

    return finish_triggered_event(state, out_of_memory, std::move(status));
}

Status SingleSession::reproduction_stage() {
    Status st = age_structured::reproduction(rng, blueprint, ecology, genetics, 0, ind, sperm);
    if (!st) return map_error(st.error());
    return {};
}

Status SingleSession::survival_stage() {
    Status st = age_structured::survival(rng, blueprint, ecology, genetics.viability_fitness, 0, ind, sperm);
    if (!st) return map_error(st.error());
    return {};
}

void SingleSession::aging_stage() { age_structured::aging(blueprint.ages(), blueprint.ztypes(), ind, sperm); }

Status SingleSession::record_history(bool continuation) {
    if (!history) return Error::value("History is not initialized");
    auto h = history->lock();
    // The checkpoint is built, and room made for it, first: a raw row is
    // never stored without the checkpoint that makes it restorable, not even
    // when memory runs out.
    std::optional<TickCheckpoint> checkpoint;
    if (h->raw) {
        Result<EcologySnapshotWords> w = ecology.ecology_snapshot_words();
        if (!w) return w.error();
        checkpoint = checkpoint_record(rng, ind, sperm, tick, std::move(w->scalars), std::move(w->tensors),
                                       ecology.custom_slots.at(0), phase_cursor, state);
        make_room_for_checkpoint(checkpoints);
    }
    Result<bool> stored = h->record(tick, ind, sperm, continuation);
    if (!stored) return stored.error();
    if (*stored) {
        BoundaryRecord& b = h->boundaries.back();
        b.phase_cursor = phase_cursor;
        b.state = std::string(execution_state_name(state));
        if (checkpoint) checkpoints.push_back(std::move(*checkpoint));
    }
    prune_to_history(*h, checkpoints);
    return {};
}

Result<bool> SingleSession::restore_from_checkpoint(int64_t wanted) {
    auto found = std::find_if(checkpoints.rbegin(), checkpoints.rend(),
                              [wanted](const TickCheckpoint& c) { return c.tick == wanted; });
    if (found == checkpoints.rend()) return false;
    // Read in place: a single population's restore erases no checkpoint.
    const TickCheckpoint& record = *found;
    if (record.ind.size() != ind.size() || record.sperm.size() != sperm.size())
        return Error::value("checkpoint arrays do not match the live state size");

    // Every allocation and every check first, so that a failure (running out
    // of memory included) changes nothing: the ecology is restored onto a
    // working copy (its words refused as construction would refuse them),
    // then the history's cut is found and copied.
    EcologyParams restored = ecology.clone();
    restored.custom_slots.at(0) = record.custom_slots;
    MORVA_TRY(restored.ecology_restore_words(blueprint.ages(), record.ecology_scalars,
                                             record.ecology_tensors));
    Result<TimelineRestore> timeline = TimelineRestore::prepare(history, wanted);
    if (!timeline) return timeline.error();

    // Nothing from here on allocates or fails.
    static_assert(std::is_nothrow_move_assignable_v<EcologyParams>);
    timeline->commit();
    ecology = std::move(restored);
    commit_restore(record.tick, record.ind, record.sperm, record.rng.words());
    state = record.state;
    phase_cursor = record.phase_cursor;
    return true;
}

Totals SingleSession::counts() const {
    const std::span<const double> all(ind);
    const size_t plane = all.size() / 2;
    const double female = numpy_pairwise_sum(all.subspan(0, plane));
    const double male = numpy_pairwise_sum(all.subspan(plane, plane));
    // Not female + male: one pass over the whole array groups the additions
    // as NumPy's sum of the whole array does.
    return {numpy_pairwise_sum(all), female, male};
}

Totals SingleSession::adult_counts() const {
    const std::span<const double> all(ind);
    const size_t plane = all.size() / 2;
    // A first adult age at or past the last age, negative, or so large that
    // the offset overflows, leaves no adults.
    size_t start = plane;
    if (blueprint.new_adult_age >= 0) {
        auto offset = checked_mul({static_cast<uint64_t>(blueprint.new_adult_age), blueprint.ztypes()});
        if (offset) start = static_cast<size_t>(std::min<uint64_t>(*offset, plane));
    }
    const double female = numpy_pairwise_sum(all.subspan(start, plane - start));
    const double male = numpy_pairwise_sum(all.subspan(plane + start, plane - start));
    return {female + male, female, male};
}

}  // namespace morva
