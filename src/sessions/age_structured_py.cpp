// The Python class EngineSession over AgeStructuredSession.
#include "binding/registry.hpp"
#include "sessions/age_structured.hpp"
#include "sessions/single_session_py.hpp"

namespace morva {

namespace {

using S = AgeStructuredSession;
using binding::Borrow;
using binding::method;
namespace sp = session_py;

// Passed as the type's doc to build_class in engine_session_class. Every doc text in this file
// opens with name(signature), then a line of two dashes and a blank line; CPython splits that part
// off as the __text_signature__ that inspect reports, and $self in the method texts marks the
// bound receiver, so that header must keep its exact shape when edited.
constexpr const char* kClassDoc =
    "EngineSession(blueprint, params, seed=0)\n--\n\n"
    "Stateful session for the age-structured engine.\n\n"
    "Owns the frozen blueprint, the mutable params, the random stream and a CSR\n"
    "hook program. The lifecycle kernels read the owned contracts directly at\n"
    "every stage boundary, so parameter writes take effect within the same tick\n"
    "without rebuilding the session, and the random stream keeps streaming.";

// Paired with sp::refresh_params<S> under kWrite; the text signature lists fields before source,
// and both are parsed in that template, not here.
constexpr const char* kRefreshParamsDoc =
    "refresh_params($self, fields, source)\n--\n\n"
    "Pull exactly the named contract fields from the Python params object.\n\n"
    "Directed refresh: the session is not rebuilt and the RNG keeps\n"
    "streaming; only the listed scalars and tensors are overwritten.\n\n"
    "## Parameters\n"
    "- `fields`: Contract field names to pull.\n"
    "- `source`: A ``morva.contracts.Params`` carrying current values.\n\n"
    "## Errors\n"
    "Raises `KeyError` or `ValueError` on unknown names or a size mismatch;\n"
    "nothing is written when any field fails.";

// Paired with sp::set_state<S> under kWrite; it documents a sperm_flat argument, as this class is
// the sperm-storing session type (kHasSperm is true).
constexpr const char* kSetStateDoc =
    "set_state($self, ind_flat, sperm_flat, tick)\n--\n\n"
    "Install a full live state.\n\n"
    "The session owns the counts, sperm storage, and tick; Python pushes\n"
    "a fresh state exactly when the population-level state changes\n"
    "outside the engine (construction with a live state,\n"
    "``import_state``, backend refresh).\n\n"
    "## Parameters\n"
    "- `ind_flat`: Flattened individual counts (2 * n_ages * n_ztypes).\n"
    "- `sperm_flat`: Flattened sperm storage (n_ages * n_ztypes^2).\n"
    "- `tick`: The authoritative tick.\n\n"
    "## Errors\n"
    "Raises `ValueError` when either vector has the wrong length.";

// For sp::state_snapshot<S> under kRead: a three-tuple, unlike snapshot_state's five-tuple, which
// also carries the stream words and ecology.
constexpr const char* kStateSnapshotDoc =
    "state_snapshot($self)\n--\n\n"
    "Return a point-in-time snapshot of the session-owned state.\n\n"
    "## Returns\n"
    "``(tick, ind_flat, sperm_flat)`` \xe2\x80\x94 fresh copies; mutating them\n"
    "never reaches the session.";

// For sp::adult_counts<S> under kRead; the summation order it describes belongs to that template,
// so changing the reduction there changes the bitwise result this text promises.
constexpr const char* kAdultCountsDoc =
    "adult_counts($self)\n--\n\n"
    "Sum the live adult per-sex counts without exporting the state arrays.\n\n"
    "Adults are the ages ``>= new_adult_age`` of each sex plane.  Each\n"
    "sex sums its own contiguous adult slice in NumPy's pairwise order\n"
    "and ``total`` is the float addition of both sums, so the result is\n"
    "bitwise identical to the retired Python reduction\n"
    "``individual_count[sex, new_adult_age:, :].sum()`` (``total`` kept\n"
    "the ``f.sum() + m.sum()`` evaluation order).";

// For sp::snapshot_state<S> under kRead; its five-tuple order is the parameter order after $self
// of restore_state, so the two texts must change together.
constexpr const char* kSnapshotStateDoc =
    "snapshot_state($self)\n--\n\n"
    "Capture a memory checkpoint of everything the session owns.\n\n"
    "The state arrays are session-owned and exported as fresh flat copies; the\n"
    "RNG state is captured as four raw state words so ``restore -> run``\n"
    "*continues* the exact stream (continuation, not a reseed).  The ecology\n"
    "section of the params is copied; the genetics section is never rolled back\n"
    "(a checkpoint is a save, not an uninstallation of genetic mods).\n\n"
    "## Returns\n"
    "A 5-tuple ``(tick, ind_flat, sperm_flat, rng_words, ecology)``.";

// For sp::restore_state<S> under kWrite; it takes the snapshot_state tuple back element by
// element.
constexpr const char* kRestoreStateDoc =
    "restore_state($self, tick, ind_flat, sperm_flat, rng_words, ecology)\n--\n\n"
    "Restore a memory checkpoint produced by ``snapshot_state``.\n\n"
    "Writes the state arrays back in place, rebuilds the RNG from the\n"
    "captured state words (exact continuation), and restores the ecology\n"
    "params section.  The genetics section is untouched.\n\n"
    "## Parameters\n"
    "- `tick`: Tick value carried by the checkpoint.\n"
    "- `ind_flat`: Checkpoint individual counts.\n"
    "- `sperm_flat`: Checkpoint sperm storage.\n"
    "- `rng_words`: Four captured RNG state words.\n"
    "- `ecology`: Checkpoint ecology dict.\n\n"
    "## Returns\n"
    "The restored tick value.\n\n"
    "## Errors\n"
    "Raises `ValueError` on an array size, stream word count or ecology field\n"
    "mismatch.";

// reproduction, survival and aging each run one stage under kWrite and take no argument but self,
// so their texts carry no Parameters section.
constexpr const char* kReproductionDoc =
    "reproduction($self)\n--\n\n"
    "Run one reproduction stage on the live state in place.\n\n"
    "No hook fires and the tick, execution state and journal are untouched;\n"
    "stochastic draws advance the session's stream.";

constexpr const char* kSurvivalDoc =
    "survival($self)\n--\n\n"
    "Run one survival stage (density regulation included) on the live state\n"
    "in place.\n\n"
    "No hook fires and the tick, execution state and journal are untouched;\n"
    "stochastic draws advance the session's stream.";

// For sp::aging<S>; unlike the two stage texts above it, this one says nothing of the random
// stream.
constexpr const char* kAgingDoc =
    "aging($self)\n--\n\n"
    "Move every age class and its sperm storage up one age in place; the\n"
    "oldest class leaves and age 0 is emptied.";

// For sp::tick<S> under kWrite; according to its text, a stop comes back as a nonzero return
// value.
constexpr const char* kTickDoc =
    "tick($self, deme_id)\n--\n\n"
    "Run one complete tick with hooks and callbacks on the live state.\n\n"
    "Nothing is recorded and no checkpoint is captured; the journal rows of\n"
    "the tick stay in the session's journal.\n\n"
    "## Parameters\n"
    "- `deme_id`: The deme index that deme selectors and callbacks see.\n\n"
    "## Returns\n"
    "0 when the tick completed, else the nonzero status that stopped it.";

// For sp::run<S> under kWrite; the defaults in the signature line only feed inspect, while the
// arguments and their defaults are parsed in that template.
constexpr const char* kRunDoc =
    "run($self, n_ticks, record_interval, observation_mask=None, checkpoint_every=0)\n--\n\n"
    "Run up to *n_ticks* ticks natively with recording and checkpoints.\n\n"
    "## Parameters\n"
    "- `n_ticks`: Ticks to run at most; 0 or negative runs none.\n"
    "- `record_interval`: Record every tick that is a multiple of it; 0 or\n"
    "  negative records nothing.\n"
    "- `observation_mask`: ``[group, sex, age, genotype]`` projection of the\n"
    "  returned rows; ignored when a history is bound.\n"
    "- `checkpoint_every`: Checkpoint cadence at recorded ticks without a\n"
    "  bound history.\n\n"
    "## Returns\n"
    "``(final_tick, history, was_stopped)``; ``history`` is empty (0 by 0)\n"
    "when a history is bound.";

// For sp::restore_from_checkpoint<S> under kWrite; the lookup wants an exact tick, and
// prepare_checkpoint never adds a second record for a tick it already holds.
constexpr const char* kRestoreFromCheckpointDoc =
    "restore_from_checkpoint($self, tick)\n--\n\n"
    "Restore the newest record-aligned checkpoint for *tick*.\n\n"
    "The session's checkpoint store (captured at every recorded tick of\n"
    "raw-mode runs) is rolled back in full: state arrays are written\n"
    "back in place, the RNG continues from the captured words, and the\n"
    "ecology section is restored through the validated channels.  The\n"
    "genetics section is untouched (a checkpoint is a save, not an\n"
    "uninstallation of genetic mods).\n\n"
    "## Parameters\n"
    "- `tick`: The recorded tick to roll back to; the newest checkpoint with\n"
    "  exactly this tick is restored (no nearest-earlier fallback).\n\n"
    "## Returns\n"
    "``(tick, ecology)`` with the restored ecology dict, for the Python side\n"
    "to write back, or ``None`` when no checkpoint exists at *tick*.\n\n"
    "## Errors\n"
    "Raises `ValueError` on an array size mismatch.";

// For sp::retain_checkpoints_from<S> under kWrite; it and truncate_checkpoints trim the same store
// from opposite ends.
constexpr const char* kRetainCheckpointsFromDoc =
    "retain_checkpoints_from($self, from_tick)\n--\n\n"
    "Drop checkpoints older than *from_tick* (history eviction pair).\n\n"
    "When the recording plan evicts the oldest history rows, their\n"
    "checkpoints stop being restorable and must be dropped with them so\n"
    "the store stays bounded.";

// For sp::truncate_checkpoints<S> under kWrite; according to its text, the given tick itself is
// kept and only later ones go.
constexpr const char* kTruncateCheckpointsDoc =
    "truncate_checkpoints($self, retain_until_tick)\n--\n\n"
    "Drop checkpoints captured after *retain_until_tick*.\n\n"
    "Paired with the history truncate after a restore: reruns from the\n"
    "restored tick overwrite later ticks, so stale future checkpoints must not\n"
    "survive.";

// For sp::set_hook_program<S> under kWrite; clear_hook_program takes its text from session_py
// instead.
constexpr const char* kSetHookProgramDoc =
    "set_hook_program($self, program)\n--\n\n"
    "Replace the declarative CSR hook program used by ``tick``.\n\n"
    "## Parameters\n"
    "- `program`: Python CSR ``HookProgram``.";

// For sp::set_python_callbacks<S> under kWrite; since the callbacks receive copies, writing into
// those arrays leaves the session's state as it was.
constexpr const char* kSetPythonCallbacksDoc =
    "set_python_callbacks($self, first, early, late, finish=None)\n--\n\n"
    "Register Python callbacks interleaved with the CSR hooks.\n\n"
    "The callbacks are fired inside ``execute_event`` at the callback\n"
    "slots of the event's cross-type priority order (the program's\n"
    "``python_callback_slots`` column marks those slots).\n\n"
    "## Parameters\n"
    "- `first`: Callables of the ``first`` event (priority order).\n"
    "- `early`: Callables of the ``early`` event.\n"
    "- `late`: Callables of the ``late`` event.\n\n"
    "## Notes\n"
    "Each callable receives ``(ind, sperm, tick, deme_id)`` where the two\n"
    "arrays are fresh copies of the current state; a nonzero return value\n"
    "stops the run.";

// Takes kWrite although it only returns rows, because draining clears the journal it reads.
constexpr const char* kDrainEcoJournalDoc =
    "drain_eco_journal($self)\n--\n\n"
    "Drain the accumulated set_param audit journal.\n\n"
    "Returns and clears every ``(tick, param_id, old, new)`` transition\n"
    "committed by ``tick`` / ``run`` since the previous drain.  Rows are\n"
    "change-only (same-value commits are not journaled) and ordered by\n"
    "commit time.\n\n"
    "## Returns\n"
    "A list of ``(tick, param_id, old, new)`` tuples.";

// Builds the class's method table, and the list order is the method order the class gets. Entries
// with an sp::k...Doc reuse the text shared through session_py, while the others use this file's
// texts.
std::vector<binding::MethodSpec> methods() {
    // Queries that leave the session unchanged get kRead; anything that changes state, stream,
    // params, journal, callbacks or checkpoints gets kWrite, so turning a reader into a writer
    // means switching its mode here as well.
    constexpr Borrow kRead = Borrow::Shared;
    constexpr Borrow kWrite = Borrow::Exclusive;
    // The class's method order.
    return {
        method<&sp::trigger_event<S>, kWrite>(sp::kTriggerEventDoc),
        method<&sp::execution_state<S>, kRead>(sp::kExecutionStateDoc),
        method<&sp::stop<S>, kWrite>(sp::kStopDoc),
        method<&sp::refresh_params<S>, kWrite>(kRefreshParamsDoc),
        method<&sp::apply<S>, kWrite>(sp::kApplyDoc),
        method<&sp::set_custom_slots<S>, kWrite>(sp::kSetCustomSlotsDoc),
        method<&sp::get_custom_slots<S>, kRead>(sp::kGetCustomSlotsDoc),
        method<&sp::get_scalar<S>, kRead>(sp::kGetScalarDoc),
        method<&sp::get_tensor<S>, kRead>(sp::kGetTensorDoc),
        method<&sp::tensor_write<S>, kWrite>(sp::kTensorWriteDoc),
        method<&sp::set_execution_flags<S>, kWrite>(sp::kSetExecutionFlagsDoc),
        method<&sp::set_hook_program<S>, kWrite>(kSetHookProgramDoc),
        method<&sp::clear_hook_program<S>, kWrite>(sp::kClearHookProgramDoc),
        method<&sp::set_python_callbacks<S>, kWrite>(kSetPythonCallbacksDoc),
        method<&sp::clear_python_callbacks<S>, kWrite>(sp::kClearPythonCallbacksDoc),
        method<&sp::reseed<S>, kWrite>(sp::kReseedDoc),
        method<&sp::drain_eco_journal<S>, kWrite>(kDrainEcoJournalDoc),
        method<&sp::reproduction<S>, kWrite>(kReproductionDoc),
        method<&sp::survival<S>, kWrite>(kSurvivalDoc),
        method<&sp::aging<S>, kWrite>(kAgingDoc),
        method<&sp::tick<S>, kWrite>(kTickDoc),
        method<&sp::run<S>, kWrite>(kRunDoc),
        method<&sp::set_state<S>, kWrite>(kSetStateDoc),
        method<&sp::state_snapshot<S>, kRead>(kStateSnapshotDoc),
        method<&sp::counts<S>, kRead>(sp::kCountsDoc),
        method<&sp::current_tick<S>, kRead>(sp::kCurrentTickDoc),
        method<&sp::adult_counts<S>, kRead>(kAdultCountsDoc),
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

// Builds the Python type under S::kName, the same EngineSession name the module's step table
// registers it as; construction goes through sp::make<S>, deallocation through
// binding::dealloc<S>, and methods() is rebuilt on each call.
PyTypeObject* engine_session_class() {
    return binding::build_class(
        {S::kName, kClassDoc, &binding::CtorEntry<S, &sp::make<S>>::tp_new,
         &binding::CtorEntry<S, &sp::make<S>>::sig, &binding::dealloc<S>, nullptr, methods(), {}, program_gc<S>()},
        binding::ClassInfo<S>::type);
}

}  // namespace morva
