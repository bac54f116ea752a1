// Python methods shared by EngineSession and DiscreteEngineSession. Each is a
// template over the session type; `S::kHasSperm` selects the forms with and
// without sperm storage. The classes list them, with their doc strings, in
// their own method order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/frame.hpp"
#include "binding/numpy.hpp"
#include "binding/sequences.hpp"
#include "hooks/hooks_py.hpp"
#include "model/custom_fields_py.hpp"
#include "model/ecology_py.hpp"
#include "model/ecology_snapshot_py.hpp"
#include "model/python.hpp"
#include "output/history_py.hpp"
#include "output/readers_py.hpp"
#include "sessions/single_session.hpp"

namespace morva::session_py {

using binding::Args;

// Stream words: any sequence but a str of integers in [0, 2^64); the count
// is left to the caller. A word out of range raises OverflowError as it is.
bool extract_rng_words(Args& a, size_t i, std::vector<uint64_t>& out);

// A 1-D float64 array argument of a restore, copied at once (see RestoreArray).
bool extract_restore_array(Args& a, size_t i, RestoreArray& out);

// Null with the Python error set when the tuple cannot be built.
PyObject* totals_tuple(const Totals& t);
// The words in the order words() returns them, the same order restore_state reads them back.
PyObject* words_list(const SessionRng::Words& w);

// The observation mask of a run, None (or omitted) or a 4-D float64 array
// converted in its place among the arguments, copied once every argument is
// converted, since later conversions may run Python code.
bool take_run_mask(Args& a, size_t i, const std::optional<np::ArrayView>& view,
                   std::optional<RunMask>& out);

// (final_tick, history, was_stopped)
PyObject* run_result(const RunResult& r);

// (tick, ecology) of a restore, or None when nothing was restored.
PyObject* restore_result(const SingleSession& self, bool restored);

// ---- construction ------------------------------------------------------------

template <class S>
std::unique_ptr<S> make(Args& a) {
    // Raises the error in Python and returns an empty pointer, which the caller treats as a failed
    // construction.
    auto failed = [](const Error& e) {
        py::set_error(e);
        return std::unique_ptr<S>();
    };
    uint64_t seed = 0;
    // Arguments are (blueprint, model, seed). Argument 1 is read twice, once for the ecology and
    // once for the genetics tensors.
    if (!a.u64(2, seed)) return nullptr;
    Result<Blueprint> bp = Blueprint::from_python(a.obj(0));
    if (!bp) return failed(bp.error());
    Result<EcologyParams> ecology = EcologyParams::from_python(a.obj(1));
    if (!ecology) return failed(ecology.error());
    Result<GeneticsTensors> genetics = GeneticsTensors::from_python(a.obj(1));
    if (!genetics) return failed(genetics.error());
    // The discrete flag is the negation of kHasSperm: the session type with sperm storage builds
    // an age-structured session.
    Result<SingleSession> s = SingleSession::create(std::move(bp).value(), std::move(ecology).value(),
                                                    std::move(genetics).value(), seed, !S::kHasSperm);
    if (!s) return failed(s.error());
    return std::make_unique<S>(std::move(s).value());
}

// ---- control -------------------------------------------------------------------

template <class S>
PyObject* execution_state(S& self, Args&) {
    // Returns (name, phase_cursor). The cursor is a TickPhase code that is left as the last
    // stopped or failed tick set it.
    const std::string_view name = execution_state_name(self.state);
    return Py_BuildValue("(s#K)", name.data(), static_cast<Py_ssize_t>(name.size()),
                         static_cast<unsigned long long>(self.phase_cursor));
}

template <class S>
PyObject* stop(S& self, Args&) {
    // Set from any state, with no check. State arrays, history and checkpoints are kept. Because a
    // run needs "Ready", the next run is refused until set_state or a restore makes the session
    // Ready again.
    self.state = ExecutionState::Stopped;
    return py::none();
}

template <class S>
PyObject* current_tick(S& self, Args&) {
    return PyLong_FromLongLong(self.tick);
}

template <class S>
PyObject* reseed(S& self, Args& a) {
    uint64_t seed = 0;
    if (!a.u64(0, seed)) return nullptr;
    // Only the stream is replaced; the tick, state, params and checkpoints stay as they are.
    self.rng = new_rng(seed);
    return py::none();
}

template <class S>
PyObject* set_execution_flags(S& self, Args& a) {
    bool stochastic = false, continuous = false, fixed_eggs = false;
    int64_t mode = 0;
    // All four switches are converted before anything changes, so a bad argument leaves every
    // switch as it was. The mode range is checked by the session.
    if (!a.boolean(0, stochastic) || !a.boolean(1, continuous) || !a.boolean(2, fixed_eggs) ||
        !a.i64(3, mode))
        return nullptr;
    Status st = self.set_execution_flags(stochastic, continuous, fixed_eggs, mode);
    if (!st) return py::fail(st.error());
    return py::none();
}

// ---- parameter channels ----------------------------------------------------------

template <class S>
PyObject* refresh_params(S& self, Args& a) {
    std::vector<std::string> fields;
    // A failure here is reported against argument 0.
    if (!read_string_vec(a.obj(0), fields)) {
        a.fail_arg(0);
        return nullptr;
    }
    // Pulls the listed fields from argument 1 into deme 0, the only deme. The genetics tensors are
    // also passed, so they can be refreshed.
    Status st = self.ecology.pull_fields(self.blueprint, 0, fields, a.obj(1), &self.genetics);
    if (!st) return py::fail(st.error());
    return py::none();
}

template <class S>
PyObject* apply(S& self, Args& a) {
    ScalarWrites writes;
    // A false return already has the Python error set, so the method returns without raising its
    // own.
    if (!extract_writes(a.obj(0), writes)) return nullptr;
    Status st = self.ecology.apply(writes);
    if (!st) return py::fail(st.error());
    return py::none();
}

template <class S>
PyObject* set_custom_slots(S& self, Args& a) {
    CustomSlotMap slots;
    if (!custom_slots_from_python(a.obj(0), slots)) {
        a.fail_arg(0);
        return nullptr;
    }
    // The whole slot map of deme 0 is replaced in one move, not merged with the old one.
    self.ecology.custom_slots.at(0) = std::move(slots);
    return py::none();
}

template <class S>
PyObject* get_custom_slots(S& self, Args&) {
    return custom_slots_to_python(self.ecology.custom_slots.at(0));
}

template <class S>
PyObject* get_scalar(S& self, Args& a) {
    std::string name;
    if (!a.str(0, name)) return nullptr;
    Result<double> v = self.ecology.get_scalar(name);
    if (!v) return py::fail(v.error());
    return PyFloat_FromDouble(*v);
}

template <class S>
PyObject* get_tensor(S& self, Args& a) {
    std::string name;
    if (!a.str(0, name)) return nullptr;
    return session_get_tensor(self.ecology, self.genetics, name);
}

template <class S>
PyObject* tensor_write(S& self, Args& a) {
    std::string field;
    std::vector<double> values;
    if (!a.str(0, field) || !binding::extract_f64_sequence(a, 1, values)) return nullptr;
    // The field name decides the target. Genetics tensors are checked against the blueprint, and
    // ecology tensors against the number of age classes.
    Status st = is_genetics_tensor(field)
                    ? self.genetics.tensor_write(self.blueprint, field, std::move(values))
                    : self.ecology.tensor_write(self.blueprint.ages(), field, std::move(values));
    if (!st) return py::fail(st.error());
    return py::none();
}

// ---- state install and snapshots ---------------------------------------------------

template <class S>
PyObject* set_state(S& self, Args& a) {
    std::vector<double> ind;
    std::optional<std::vector<double>> sperm;
    int64_t tick = 0;
    // The arguments are (ind, sperm, tick) with sperm storage and (ind, tick) without; `next`
    // follows the position that shifts.
    size_t next = 1;
    if (!binding::extract_f64_sequence(a, 0, ind)) return nullptr;
    if constexpr (S::kHasSperm) {
        sperm.emplace();
        if (!binding::extract_f64_sequence(a, next++, *sperm)) return nullptr;
    }
    if (!a.i64(next, tick)) return nullptr;
    // The session checks lengths, the tick and the values before it installs anything, so a
    // rejected state leaves the old one in place.
    Status st = self.set_state(std::move(ind), std::move(sperm), tick);
    if (!st) return py::fail(st.error());
    return py::none();
}

template <class S>
PyObject* state_snapshot(S& self, Args&) {
    // The result is (tick, ind, sperm) or (tick, ind), depending on whether the type keeps sperm.
    py::Ref ind(np::new_f64_1d(self.ind));
    if (!ind) return nullptr;
    if constexpr (S::kHasSperm) {
        py::Ref sperm(np::new_f64_1d(self.sperm));
        if (!sperm) return nullptr;
        return Py_BuildValue("(LOO)", static_cast<long long>(self.tick), ind.get(), sperm.get());
    } else {
        return Py_BuildValue("(LO)", static_cast<long long>(self.tick), ind.get());
    }
}

template <class S>
PyObject* snapshot_state(S& self, Args&) {
    py::Ref ind(np::new_f64_1d(self.ind));
    if (!ind) return nullptr;
    py::Ref sperm;
    if constexpr (S::kHasSperm) {
        sperm = py::Ref(np::new_f64_1d(self.sperm));
        if (!sperm) return nullptr;
    }
    // The tuple is (tick, ind, [sperm], words, ecology). This is the argument order restore_state
    // reads, so a snapshot can be passed straight back.
    const SessionRng::Words words = self.rng.words();
    py::Ref ecology(ecology_snapshot(self.ecology));
    if (!ecology) return nullptr;
    py::Ref word_list(words_list(words));
    if (!word_list) return nullptr;
    const long long tick = self.tick;
    if constexpr (S::kHasSperm)
        return Py_BuildValue("(LOOOO)", tick, ind.get(), sperm.get(), word_list.get(), ecology.get());
    else
        return Py_BuildValue("(LOOO)", tick, ind.get(), word_list.get(), ecology.get());
}

template <class S>
PyObject* restore_state(S& self, Args& a) {
    int64_t tick = 0;
    RestoreArray ind, sperm;
    std::vector<uint64_t> words;
    size_t next = 1;
    // Each array is copied as soon as it is converted, because converting the words and reading
    // the ecology may run Python code that changes the buffer.
    if (!a.i64(0, tick) || !extract_restore_array(a, next++, ind)) return nullptr;
    if constexpr (S::kHasSperm) {
        if (!extract_restore_array(a, next++, sperm)) return nullptr;
    }
    if (!extract_rng_words(a, next++, words)) return nullptr;
    PyObject* ecology = a.obj(next);

    // A discrete session passes no sperm, so check_restore has no sperm to check. Its `sperm`
    // record stays empty and the commit gets an empty span.
    const RestoreArray* sperm_arg = S::kHasSperm ? &sperm : nullptr;
    // The word count is checked here first. The four-word read at the commit is reached only after
    // that check passes.
    Status st = self.check_restore(tick, ind, sperm_arg, words.size());
    if (!st) return py::fail(st.error());
    // Installs the ecology only when every key was read and accepted; the
    // rest of the commit cannot fail.
    st = restore_ecology(self.ecology, self.blueprint.ages(), ecology);
    if (!st) return py::fail(st.error());
    self.commit_restore(tick, ind.values, sperm.values, {words[0], words[1], words[2], words[3]});
    return PyLong_FromLongLong(tick);
}

// ---- running -------------------------------------------------------------------------

template <class S>
PyObject* run(S& self, Args& a) {
    int64_t n_ticks = 0, record_interval = 0, checkpoint_every = 0;
    bool wf = false;
    std::optional<np::ArrayView> mask_view;
    size_t next = 2;
    // The arguments are (n_ticks, record_interval, [wf], mask, checkpoint_every); only the
    // discrete type takes `wf`.
    if (!a.i64(0, n_ticks) || !a.i64(1, record_interval)) return nullptr;
    if constexpr (!S::kHasSperm) {
        if (!a.boolean(next++, wf)) return nullptr;
    }
    const size_t mask_arg = next++;
    // The mask is converted in its own place. It is copied only after checkpoint_every is
    // converted, because that conversion may run Python code.
    if (!a.array(mask_arg, np::DType::F64, 4, mask_view) || !a.i64(next, checkpoint_every)) return nullptr;
    std::optional<RunMask> mask;
    if (!take_run_mask(a, mask_arg, mask_view, mask)) return nullptr;
    TickStep step = TickStep::AgeStructured;
    // The age-structured type always steps age-structured ticks. The discrete type picks a fused
    // Wright-Fisher generation or a discrete tick.
    if constexpr (!S::kHasSperm) step = wf ? TickStep::WrightFisher : TickStep::Discrete;
    Result<RunResult> r = self.run(step, n_ticks, record_interval, mask ? &*mask : nullptr, checkpoint_every);
    if (!r) return py::fail(r.error());
    return run_result(*r);
}

template <class S>
PyObject* tick(S& self, Args& a) {
    // The two forms return different things. The age-structured tick returns the hook status of
    // tick_once and records nothing. The discrete tick is a one-pass run with no recording, mask
    // or checkpoints, and it returns only 1 if stopped and 0 otherwise.
    if constexpr (S::kHasSperm) {
        int64_t deme = 0;
        if (!a.i64(0, deme)) return nullptr;
        // A negative deme index reaches the hook program as its bit pattern.
        Result<int32_t> status = self.tick_once(static_cast<uint64_t>(deme));
        if (!status) return py::fail(status.error());
        return PyLong_FromLong(*status);
    } else {
        bool wf = false;
        if (!a.boolean(0, wf)) return nullptr;
        Result<RunResult> r =
            self.run(wf ? TickStep::WrightFisher : TickStep::Discrete, 1, 0, nullptr, 0);
        if (!r) return py::fail(r.error());
        return PyLong_FromLong(r->stopped ? 1 : 0);
    }
}

template <class S>
PyObject* reproduction(S& self, Args&) {
    // The stages act on the live state directly: they neither check nor change the execution state
    // and run no hooks.
    Status st = self.reproduction_stage();
    if (!st) return py::fail(st.error());
    return py::none();
}

template <class S>
PyObject* survival(S& self, Args&) {
    Status st = self.survival_stage();
    if (!st) return py::fail(st.error());
    return py::none();
}

template <class S>
PyObject* aging(S& self, Args&) {
    // Aging cannot fail, so it returns None without a status check.
    self.aging_stage();
    return py::none();
}

// ---- hook events and programs ------------------------------------------------------

template <class S>
PyObject* trigger_event(S& self, Args& a) {
    uint64_t event = 0;
    int64_t deme = 0;
    if (!a.u64(0, event) || !a.i64(1, deme)) return nullptr;
    // The deme is passed on as given. The event range of 0 to 3 is left for the session to check.
    Result<int32_t> status = self.trigger_event(event, deme);
    if (!status) return py::fail(status.error());
    return PyLong_FromLong(*status);
}

template <class S>
PyObject* set_hook_program(S& self, Args& a) {
    // A program that fails to parse leaves the installed program in place.
    Result<std::unique_ptr<HookProgram>> program = HookProgram::from_python(a.obj(0));
    if (!program) return py::fail(program.error());
    self.program = std::move(program).value();
    return py::none();
}

template <class S>
PyObject* clear_hook_program(S& self, Args&) {
    // Replaced with an empty program rather than null, so the pointer that set_python_callbacks
    // and clear_python_callbacks dereference stays usable.
    self.program = std::make_unique<HookProgram>();
    return py::none();
}

template <class S>
PyObject* set_python_callbacks(S& self, Args& a) {
    std::vector<std::vector<CallbackRef>> lists;
    if (!read_callback_args(a, lists)) return nullptr;
    // Installs into whichever program is current at the time of the call.
    install_python_callbacks(*self.program, std::move(lists));
    return py::none();
}

template <class S>
PyObject* clear_python_callbacks(S& self, Args&) {
    self.program->clear_callbacks();
    return py::none();
}

// A new list of (tick, param_id, old, new).
PyObject* journal_list(const std::vector<EcoJournalRow>& rows);

template <class S>
PyObject* drain_eco_journal(S& self, Args&) {
    // Emptied only once the list is made: a failure hands nothing out and
    // keeps the rows.
    PyObject* list = journal_list(self.eco_journal);
    if (list) self.eco_journal.clear();
    return list;
}

// ---- checkpoints and history binding -------------------------------------------------------

template <class S>
PyObject* bind_history(S& self, Args& a) {
    HistoryStore* store = nullptr;
    if (!a.instance(0, store)) return nullptr;
    // The session keeps the store's `data` handle. Later records and rollbacks of the session go
    // through that handle.
    self.history = store->data;
    return py::none();
}

template <class S>
PyObject* record_history(S& self, Args& a) {
    bool continuation = false;
    if (!a.boolean(0, continuation)) return nullptr;
    Status st = self.record_history(continuation);
    if (!st) return py::fail(st.error());
    return py::none();
}

template <class S>
PyObject* restore_from_checkpoint(S& self, Args& a) {
    int64_t tick = 0;
    if (!a.i64(0, tick)) return nullptr;
    // The result is (tick, ecology) after a restore, or None when no checkpoint has exactly that
    // tick.
    Result<bool> restored = self.restore_from_checkpoint(tick);
    if (!restored) return py::fail(restored.error());
    return restore_result(self, *restored);
}

template <class S>
PyObject* clear_checkpoints(S& self, Args&) {
    // Only the checkpoints are dropped; the bound history keeps its rows.
    self.checkpoints.clear();
    return py::none();
}

template <class S>
PyObject* retain_checkpoints_from(S& self, Args& a) {
    int64_t from_tick = 0;
    if (!a.i64(0, from_tick)) return nullptr;
    drop_checkpoints_before(self.checkpoints, from_tick);
    return py::none();
}

template <class S>
PyObject* truncate_checkpoints(S& self, Args& a) {
    int64_t until = 0;
    if (!a.i64(0, until)) return nullptr;
    drop_checkpoints_after(self.checkpoints, until);
    return py::none();
}

// ---- totals and observation ------------------------------------------------------------

template <class S>
PyObject* counts(S& self, Args&) {
    return totals_tuple(self.counts());
}

template <class S>
PyObject* adult_counts(S& self, Args&) {
    return totals_tuple(self.adult_counts());
}

// Projects the live counts as one deme.
PyObject* observe(const SingleSession& self, Args& a);

template <class S>
PyObject* observe_current(S& self, Args& a) {
    return observe(self, a);
}

// ---- shared doc strings -----------------------------------------------------------------

inline constexpr const char* kExecutionStateDoc =
    "execution_state($self)\n--\n\n"
    "Read the execution state and the phase cursor.\n\n"
    "## Returns\n"
    "``(state, phase_cursor)``: ``\"Ready\"``, ``\"Running\"``, ``\"Stopped\"`` or ``\"Failed\"``,\n"
    "and the tick phase at which the last tick stopped or failed (0 otherwise).";

// Each doc string opens with the signature, "--" and a blank line, the form CPython reads as the
// method's text signature.
inline constexpr const char* kStopDoc =
    "stop($self)\n--\n\n"
    "Mark an explicit user finish without discarding state or history.\n\n"
    "The session becomes ``\"Stopped\"``; install a state or restore a checkpoint\n"
    "before the next run.";

inline constexpr const char* kApplyDoc =
    "apply($self, writes)\n--\n\n"
    "Batch scalar write straight into the owned params (hook write path).\n\n"
    "## Errors\n"
    "Raises `KeyError` for unknown fields. The write is atomic per call: when\n"
    "any entry fails, nothing is written.";

inline constexpr const char* kSetCustomSlotsDoc =
    "set_custom_slots($self, values)\n--\n\n"
    "Replace the custom dictionary atomically, retaining every declared type.";

inline constexpr const char* kGetCustomSlotsDoc =
    "get_custom_slots($self)\n--\n\nReturn a detached custom dictionary.";

inline constexpr const char* kGetScalarDoc =
    "get_scalar($self, name)\n--\n\n"
    "Read a scalar param value from the owned params.\n\n"
    "## Errors\n"
    "Raises `KeyError` for unknown or non-scalar fields.";

inline constexpr const char* kGetTensorDoc =
    "get_tensor($self, name)\n--\n\n"
    "Read a copy of a tensor param from the owned params.\n\n"
    "## Errors\n"
    "Raises `KeyError` for unknown or non-tensor fields.";

inline constexpr const char* kTensorWriteDoc =
    "tensor_write($self, field, values)\n--\n\n"
    "Whole-tensor contents write straight into the owned params.\n\n"
    "## Errors\n"
    "Raises `ValueError` on a size mismatch; the previous contents are kept\n"
    "on failure.";

inline constexpr const char* kSetExecutionFlagsDoc =
    "set_execution_flags($self, stochastic, continuous_sampling, fixed_egg_count, "
    "extreme_speed_mode)\n--\n\n"
    "Change the execution switches, keeping state and stream.\n\n"
    "## Parameters\n"
    "- `stochastic`: Draw from the random stream instead of expected values.\n"
    "- `continuous_sampling`: Real-valued instead of integer draws.\n"
    "- `fixed_egg_count`: Fixed instead of drawn egg counts.\n"
    "- `extreme_speed_mode`: Wright-Fisher generation mode, 0 to 3.\n\n"
    "## Errors\n"
    "Raises `ValueError` when `extreme_speed_mode` is outside 0..3; no switch\n"
    "changes then.";

inline constexpr const char* kReseedDoc =
    "reseed($self, seed)\n--\n\n"
    "Restart the random stream from a seed.\n\n"
    "State, tick, execution state, params and checkpoints are kept.";

inline constexpr const char* kCountsDoc =
    "counts($self)\n--\n\n"
    "Sum the live per-sex counts without exporting the state arrays.\n\n"
    "## Returns\n"
    "``(total, female, male)`` \xe2\x80\x94 bitwise identical to the Python-side\n"
    "``individual_count.sum()`` reductions over the same state (the\n"
    "reduction replicates NumPy's pairwise summation order).";

inline constexpr const char* kBindHistoryDoc =
    "bind_history($self, history)\n--\n\n"
    "Attach the same native history object used by the public query adapter.";

inline constexpr const char* kRecordHistoryDoc =
    "record_history($self, continuation)\n--\n\n"
    "Record a manual stable boundary and its complete native checkpoint.";

inline constexpr const char* kClearCheckpointsDoc =
    "clear_checkpoints($self)\n--\n\n"
    "Drop every stored checkpoint (paired with ``clear_history``).";

// The documented default `deme_id=0` is not applied by the wrapper above, which converts argument
// 1 as a required integer.
inline constexpr const char* kTriggerEventDoc =
    "trigger_event($self, event, deme_id=0)\n--\n\n"
    "Execute an explicit event on the same native state and RNG stream.";

inline constexpr const char* kClearHookProgramDoc =
    "clear_hook_program($self)\n--\n\nClear all declarative hooks.";

inline constexpr const char* kClearPythonCallbacksDoc =
    "clear_python_callbacks($self)\n--\n\nClear all Python callbacks.";

inline constexpr const char* kCurrentTickDoc = "current_tick($self)\n--\n\nRead the session tick.";

inline constexpr const char* kObserveCurrentDoc =
    "observe_current($self, mask, selected, collapse_age, aggregate)\n--\n\n"
    "Project the current engine-owned state without exporting raw arrays.";

}  // namespace morva::session_py
