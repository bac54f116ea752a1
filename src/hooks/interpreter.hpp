// The compiled hook program a session owns, and the small code tables and
// journal rows that the tick, the hooks and the sessions share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "kernels/rng.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

struct _object;  // PyObject, without pulling Python into pure code

namespace morva {

struct EcoCtx;  // hooks/eco_context.hpp

// Hook events; the index space of the program's event columns and of the
// callback lists.
enum class HookEvent : uint8_t { First = 0, Early = 1, Late = 2, Finish = 3 };

// How far a tick got; event e is phase 2·e.
enum class TickPhase : uint8_t {
    First = 0,
    Reproduction = 1,
    Early = 2,
    Survival = 3,
    Late = 4,
    Aging = 5,
    Finish = 6,
};

inline constexpr uint64_t phase_code(TickPhase p) { return static_cast<uint64_t>(p); }
inline constexpr uint64_t event_phase(HookEvent e) { return 2 * static_cast<uint64_t>(e); }

// One accepted change of a hook scalar, made only by the tick context's commit.
struct EcoJournalRow {
    int64_t tick = 0;
    uint64_t param_id = 0;  // index into HOOK_SCALAR_FIELDS
    double old_value = 0.0;
    double new_value = 0.0;
    uint64_t phase = 0;  // TickPhase code at the commit
};

// The latest committed callback transaction of one deme.
struct PendingDemeCommit {
    uint64_t deme = 0;
    EcologyParams ecology;  // one deme
    GeneticsTensors genetics;
};

// A strong reference to a Python callable. Created and released only by
// Python-side code, on the interpreter's thread; the deleter drops the
// reference.
using CallbackRef = std::shared_ptr<_object>;

// A new number for each program made, never 0.
uint64_t next_program_serial();

// A compiled hook program in compressed-sparse-row columns. Value-initialised
// it is the empty program: no hooks, no callback lists, both queues empty.
// Not movable (the queues hold mutexes): a session replaces its program by
// replacing the owning pointer.
struct HookProgram {
    // Tells programs apart for the life of the process, which their
    // addresses do not: a later program may take a freed one's place.
    const uint64_t serial = next_program_serial();
    std::vector<int64_t> hook_offsets;  // events -> hooks
    std::vector<int64_t> op_offsets;    // hooks -> operations
    std::vector<int64_t> op_types_data;
    std::vector<int64_t> zidx_offsets_data;
    std::vector<int64_t> zidx_data;
    std::vector<int64_t> age_offsets_data;
    std::vector<int64_t> age_data;
    std::vector<bool> sex_masks_data;  // two flags per operation: female, male
    std::vector<double> params_data;
    std::vector<int64_t> condition_offsets_data;
    std::vector<int64_t> condition_types_data;
    std::vector<int64_t> condition_params_data;
    std::vector<int64_t> deme_selector_types;
    std::vector<int64_t> deme_selector_offsets;
    std::vector<int64_t> deme_selector_data;
    std::vector<int64_t> sp_param_ids;
    std::vector<int64_t> sp_every;
    std::vector<int64_t> sp_start;
    std::vector<int64_t> rpn_offsets;
    std::vector<int64_t> rpn_kinds;
    std::vector<int64_t> rpn_payload;
    std::vector<double> sp_literals;
    std::vector<int64_t> convert_source_z;
    std::vector<int64_t> convert_target_z;
    std::vector<int64_t> convert_offsets;
    std::vector<int64_t> convert_source_coords;
    std::vector<int64_t> convert_target_coords;
    std::vector<int64_t> clear_offsets;
    std::vector<int64_t> clear_coords;
    std::vector<int64_t> python_callback_slots;  // -1: ordinary hook; k >= 0: callable k of the event
    // One list per HookEvent once installed; none in the empty program.
    std::vector<std::vector<CallbackRef>> python_callbacks;
    int64_t n_events = 0;
    int64_t n_hooks = 0;
    // The only parts a tick writes, each under its own lock, also while the
    // program is shared read-only among the demes of a tick.
    // TickPhase codes of stopped or failed demes.
    mutable Guarded<std::vector<uint64_t>> phase_queue{PoisonText{"phase queue poisoned"}};
    // At most one entry per deme.
    mutable Guarded<std::vector<PendingDemeCommit>> callback_queue{PoisonText{"callback queue poisoned"}};
    bool has_set_param = false;

    // Reads the columns and counts of a Python hook program object, checks
    // their shape, and returns a program without callbacks; the first
    // failure's exception (left pending: Error::python(), or a ValueError)
    // refuses the whole program.
    static Result<std::unique_ptr<HookProgram>> from_python(_object* program);

    // The shape every index of the interpreter relies on: row pointers
    // non-negative, non-decreasing and inside their columns, per-operation
    // columns long enough, paired columns of one length, whole triples, and
    // value-expression operands inside the literal pool and the five scalars.
    // ValueError naming the first violation. Deme selector rows, index
    // values and opcodes are left to the interpreter, which skips or refuses
    // them as it meets them.
    Status validate_shape() const;

    // Stores one list of callables per event and shapes the columns so that
    // every callable has a callback hook: slots beyond a list's length become
    // ordinary hooks, callables beyond the event's callback hooks get new
    // hooks (all demes, no operations) appended to the event.
    void install_callback_lists(std::vector<std::vector<CallbackRef>> lists);
    // Drops every callable: a program of callback hooks only becomes the
    // empty program, any other keeps its hooks with every slot at -1. Leaves
    // four empty lists.
    void clear_callbacks();
    // Back to the empty program (no callback lists), queues emptied.
    void reset();

    // Runs the hooks of `event` for `deme` in program order, on the state in
    // place; set_param writes land in `scalars`. An event at or past
    // n_events, or a program without hooks, runs nothing and returns 0.
    // Otherwise the status: 0 when every hook ran, else the first nonzero one.
    Result<int32_t> execute_event(SessionRng& rng, uint64_t event, std::span<double> ind,
                                  std::span<double> sperm, uint64_t n_ages, uint64_t n_ztypes,
                                  int64_t tick, bool stochastic, bool continuous_sampling,
                                  uint64_t deme, std::span<double, 5> scalars, EcoCtx* ctx) const;

    // Inserts or replaces the pending commit of `deme`.
    void upsert_commit(uint64_t deme, const EcologyParams& ecology, const GeneticsTensors& genetics) const;
    // Empties the pending commits and hands them over, so that they are
    // installed or dropped outside the lock.
    std::vector<PendingDemeCommit> take_commits() const;
};

// The value of the postfix expression tokens [start, end): NaN for an empty
// or operand-less expression; with leftovers the bottom value wins.
double eval_rpn_value(const HookProgram& program, size_t start, size_t end,
                      std::span<const double, 5> scalars);

// ---- Python callbacks ---------------------------------------------------------
//
// The interpreter reaches Python only through the bridge below, which the
// Python side installs before any callable can be in a program; the pure
// engine (and its C++ tests) never link Python.

// What a callback hook hands the bridge. The stream and context are read
// only; the state is written only with what the callback hands back once
// every check of it passed (the legacy arrays, or a transaction's state
// arrays), so a failed callback leaves it as it was.
struct CallbackCall {
    _object* callable = nullptr;
    const SessionRng* rng = nullptr;
    std::span<double> ind;
    std::span<double> sperm;
    int64_t tick = 0;
    uint64_t deme = 0;
    const EcoCtx* ctx = nullptr;  // null outside a tick context
};

// A callback that returned and passed its checks. A transaction hands back
// its stream, and its parameters only when it changed them (already
// validated); the interpreter commits them.
struct CallbackOutcome {
    int32_t status = 0;
    std::optional<SessionRng> rng;
    std::optional<EcologyParams> ecology;
    std::optional<GeneticsTensors> genetics;
};

// The text of every failed callback; its exception is parked on the calling
// thread for map_error.
inline constexpr const char* kCallbackFailed = "python callback transaction failed";

struct CallbackBridge {
    // Calls the callable; a failure parks the Python exception and returns
    // Error::runtime(kCallbackFailed).
    Result<CallbackOutcome> (*invoke)(const CallbackCall& call) = nullptr;
    // Takes the calling thread's parked exception, if any, and makes it the
    // pending Python exception. False when nothing was parked.
    bool (*raise_parked)() = nullptr;
};

// Installed once by the Python side; null until then.
void install_callback_bridge(const CallbackBridge* bridge);
const CallbackBridge* callback_bridge();


}  // namespace morva
