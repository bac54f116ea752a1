// The Python class DiscreteEngineSession over DiscreteGenerationSession.
#include "binding/registry.hpp"
#include "sessions/discrete_generation.hpp"
#include "sessions/single_session_py.hpp"

namespace morva {

namespace {

using S = DiscreteGenerationSession;
using binding::Borrow;
using binding::method;
namespace sp = session_py;

// Each docstring here opens with a signature line, then "--" and a blank line, which is the layout
// CPython reads as __text_signature__ for inspect.
constexpr const char* kClassDoc =
    "DiscreteEngineSession(blueprint, params, seed=0)\n--\n\n"
    "Stateful session for discrete-generation / Wright-Fisher populations.\n\n"
    "Owns the frozen blueprint, the mutable params, the random stream and a CSR\n"
    "hook program. The lifecycle kernels read the owned contracts directly at\n"
    "every stage boundary, so parameter writes take effect within the same tick\n"
    "without rebuilding the session, and the random stream keeps streaming.";

constexpr const char* kRefreshParamsDoc =
    "refresh_params($self, fields, source)\n--\n\n"
    "Pull exactly the named contract fields from the Python params object.\n\n"
    "## Parameters\n"
    "- `fields`: Contract field names to pull.\n"
    "- `source`: A ``morva.contracts.Params`` carrying current values.\n\n"
    "## Errors\n"
    "Raises `KeyError` or `ValueError` on unknown names or a size mismatch;\n"
    "nothing is written when any field fails.";

// SingleSession::set_state checks and writes sperm only when an array is given. A successful call
// also resets the phase cursor to 0 and the state to Ready, so a Stopped or Failed session can run
// again.
constexpr const char* kSetStateDoc =
    "set_state($self, ind_flat, tick)\n--\n\n"
    "Install a full live state (session-owned state; discrete twin).\n\n"
    "## Parameters\n"
    "- `ind_flat`: Discrete counts in ``[sex, age, ztype]`` row-major order.\n"
    "- `tick`: Tick the pushed state starts at.\n\n"
    "## Errors\n"
    "Raises `ValueError` when the vector has the wrong length, holds NaN or\n"
    "negative counts, or the tick is negative.";

constexpr const char* kStateSnapshotDoc =
    "state_snapshot($self)\n--\n\n"
    "Return a point-in-time snapshot of the session-owned state.";

// A discrete session is created with an empty sperm vector, so the tuple carries ind_flat alone.
// It is registered as a read, since capturing changes nothing.
constexpr const char* kSnapshotStateDoc =
    "snapshot_state($self)\n--\n\n"
    "Capture a memory checkpoint of everything the session owns.\n\n"
    "Discrete populations have no sperm storage; otherwise the checkpoint\n"
    "follows ``EngineSession.snapshot_state``: the RNG is captured as its raw\n"
    "state words so ``restore -> run`` continues the exact stream, and only the\n"
    "ecology section of the params is rolled back.\n\n"
    "## Returns\n"
    "A 4-tuple ``(tick, ind_flat, rng_words, ecology)``.";

// check_restore demands exactly 4 words, contiguous arrays and an ind_flat of the live length
// before it validates values. commit_restore then copies counts in place, rebuilds the stream from
// the words and leaves the session Ready at phase 0.
constexpr const char* kRestoreStateDoc =
    "restore_state($self, tick, ind_flat, rng_words, ecology)\n--\n\n"
    "Restore a memory checkpoint produced by the discrete ``snapshot_state``.\n\n"
    "## Parameters\n"
    "- `tick`: Tick value carried by the checkpoint.\n"
    "- `ind_flat`: Checkpoint individual counts.\n"
    "- `rng_words`: Four captured RNG state words.\n"
    "- `ecology`: Checkpoint ecology dict.\n\n"
    "## Returns\n"
    "The restored tick value.\n\n"
    "## Errors\n"
    "Raises `ValueError` on an array size, stream word count or ecology field\n"
    "mismatch.";

// Inside run the same choice is made for every tick: wf selects
// discrete_generation::wright_fisher_tick, otherwise discrete_generation::run_tick with deme 0.
constexpr const char* kTickDoc =
    "tick($self, wf)\n--\n\n"
    "Run one discrete or Wright-Fisher tick in place.\n\n"
    "## Parameters\n"
    "- `individual_count`: The session-owned discrete state array, advanced in\n"
    "  place.\n"
    "- `tick`: The current tick.\n"
    "- `wf`: If true, use the fused Wright-Fisher tick.\n\n"
    "## Returns\n"
    "0, or 1 when a hook or callback stopped the tick.";

// Needs a Ready session. Recording is checked at the start and after each tick. For example, from
// tick 0 with n_ticks 3 and record_interval 2, rows land at 0 and 2 and final_tick is 3. A
// negative n_ticks only checks the start. Unbound runs checkpoint where checkpoint_every also
// divides the tick, while bound runs checkpoint every row of a raw history. A nonzero hook status
// stops without advancing the tick.
constexpr const char* kRunDoc =
    "run($self, n_ticks, record_interval, wf, observation_mask=None, checkpoint_every=0)\n--\n\n"
    "Run up to *n_ticks* discrete or Wright-Fisher ticks natively with optional\n"
    "recording.\n\n"
    "## Returns\n"
    "``(final_tick, history, was_stopped)``; ``history`` is empty (0 by 0)\n"
    "when a history is bound.";

// The search runs newest first for an exact tick and keeps the checkpoint in the store. The
// ecology is rebuilt on a clone before anything is written, so a failed restore changes nothing.
// State and phase cursor come back as recorded, not reset to Ready.
constexpr const char* kRestoreFromCheckpointDoc =
    "restore_from_checkpoint($self, tick)\n--\n\n"
    "Restore the newest record-aligned checkpoint for *tick* (discrete).\n\n"
    "Discrete twin of the age-structured ``restore_from_checkpoint``: the state\n"
    "array is written back in place, the RNG continues from the captured words,\n"
    "the ecology section is restored, and ``(tick, ecology)`` is returned, or\n"
    "``None`` when no checkpoint exists at *tick*.";

// Bound runs and record_history already drop checkpoints older than the history's first row after
// storing a row.
constexpr const char* kRetainCheckpointsFromDoc =
    "retain_checkpoints_from($self, from_tick)\n--\n\n"
    "Drop checkpoints older than *from_tick* (history eviction pair).\n\n"
    "When the recording plan evicts the oldest history rows, their checkpoints\n"
    "stop being restorable and are dropped with them so the store stays bounded.";

// Stale checkpoints would otherwise still match ticks the rerun has not reached yet.
constexpr const char* kTruncateCheckpointsDoc =
    "truncate_checkpoints($self, retain_until_tick)\n--\n\n"
    "Drop checkpoints captured after *retain_until_tick*.\n\n"
    "Paired with the history truncate after a restore: reruns from the restored\n"
    "tick overwrite later ticks, so stale future checkpoints must not survive.";

// create starts every session with an empty program. Deme commits queued by the program are taken
// after each run and triggered event.
constexpr const char* kSetHookProgramDoc =
    "set_hook_program($self, program)\n--\n\n"
    "Replace the declarative CSR hook program used by ticks.";

constexpr const char* kSetPythonCallbacksDoc =
    "set_python_callbacks($self, first, early, late, finish=None)\n--\n\n"
    "Register Python callbacks interleaved with the CSR hooks by the\n"
    "event's cross-type priority order (see ``AgeStructuredSession``).";

// While a history is bound, run and trigger_event move their rows into the history's log instead,
// so those rows never reach this journal.
constexpr const char* kDrainEcoJournalDoc =
    "drain_eco_journal($self)\n--\n\n"
    "Drain the accumulated set_param audit journal.\n\n"
    "Returns and clears every ``(tick, param_id, old, new)`` transition\n"
    "committed by ``tick`` / ``run`` since the previous drain\n"
    "(change-only rows, commit order).\n\n"
    "## Returns\n"
    "A list of ``(tick, param_id, old, new)`` tuples.";

// Each entry instantiates a shared session_py template for this type. The discrete docstrings
// above replace the shared ones where sperm storage or the tick functions differ.
std::vector<binding::MethodSpec> methods() {
    // Queries such as counts, snapshots and getters take the shared borrow; every method that
    // writes the session takes the exclusive one.
    constexpr Borrow kRead = Borrow::Shared;
    constexpr Borrow kWrite = Borrow::Exclusive;
    // The class's method order: that of EngineSession without the stage
    // methods and adult_counts, and with tensor_write right after apply.
    return {
        method<&sp::trigger_event<S>, kWrite>(sp::kTriggerEventDoc),
        method<&sp::execution_state<S>, kRead>(sp::kExecutionStateDoc),
        method<&sp::stop<S>, kWrite>(sp::kStopDoc),
        method<&sp::refresh_params<S>, kWrite>(kRefreshParamsDoc),
        method<&sp::apply<S>, kWrite>(sp::kApplyDoc),
        method<&sp::tensor_write<S>, kWrite>(sp::kTensorWriteDoc),
        method<&sp::set_custom_slots<S>, kWrite>(sp::kSetCustomSlotsDoc),
        method<&sp::get_custom_slots<S>, kRead>(sp::kGetCustomSlotsDoc),
        method<&sp::get_scalar<S>, kRead>(sp::kGetScalarDoc),
        method<&sp::get_tensor<S>, kRead>(sp::kGetTensorDoc),
        method<&sp::set_execution_flags<S>, kWrite>(sp::kSetExecutionFlagsDoc),
        method<&sp::set_hook_program<S>, kWrite>(kSetHookProgramDoc),
        method<&sp::clear_hook_program<S>, kWrite>(sp::kClearHookProgramDoc),
        method<&sp::set_python_callbacks<S>, kWrite>(kSetPythonCallbacksDoc),
        method<&sp::clear_python_callbacks<S>, kWrite>(sp::kClearPythonCallbacksDoc),
        method<&sp::reseed<S>, kWrite>(sp::kReseedDoc),
        method<&sp::drain_eco_journal<S>, kWrite>(kDrainEcoJournalDoc),
        method<&sp::tick<S>, kWrite>(kTickDoc),
        method<&sp::run<S>, kWrite>(kRunDoc),
        method<&sp::set_state<S>, kWrite>(kSetStateDoc),
        method<&sp::state_snapshot<S>, kRead>(kStateSnapshotDoc),
        method<&sp::counts<S>, kRead>(sp::kCountsDoc),
        method<&sp::current_tick<S>, kRead>(sp::kCurrentTickDoc),
        method<&sp::snapshot_state<S>, kRead>(kSnapshotStateDoc),
        method<&sp::restore_state<S>, kWrite>(kRestoreStateDoc),
        method<&sp::restore_from_checkpoint<S>, kWrite>(kRestoreFromCheckpointDoc),
        method<&sp::observe_current<S>, kRead>(sp::kObserveCurrentDoc),
        method<&sp::bind_history<S>, kWrite>(sp::kBindHistoryDoc),
        method<&sp::record_history<S>, kWrite>(sp::kRecordHistoryDoc),
        method<&sp::clear_checkpoints<S>, kWrite>(sp::kClearCheckpointsDoc),
        method<&sp::retain_checkpoints_from<S>, kWrite>(kRetainCheckpointsFromDoc),
        method<&sp::truncate_checkpoints<S>, kWrite>(kTruncateCheckpointsDoc),
    };
}

}  // namespace

// Construction and its signature both come from sp::make<S>. The type is named from S::kName, so
// Python sees DiscreteEngineSession, and the built type is stored in ClassInfo<S>::type.
PyTypeObject* discrete_engine_session_class() {
    return binding::build_class(
        {S::kName, kClassDoc, &binding::CtorEntry<S, &sp::make<S>>::tp_new,
         &binding::CtorEntry<S, &sp::make<S>>::sig, &binding::dealloc<S>, nullptr, methods(), {}, program_gc<S>()},
        binding::ClassInfo<S>::type);
}

}  // namespace morva
