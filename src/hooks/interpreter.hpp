// The compiled hook program a session owns, and the small code tables and
// journal rows that the tick, the hooks and the sessions share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "binding/error.hpp"
#include "kernels/rng.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "model/guarded.hpp"

struct _object;  // PyObject, without pulling Python into pure code

namespace morva {

struct EcoCtx;  // kernels/tick_context.hpp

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

// A compiled hook program in compressed-sparse-row columns. Value-initialised
// it is the empty program: no hooks, no callback lists, both queues empty.
// Not movable (the queues hold mutexes): a session replaces its program by
// replacing the owning pointer.
struct HookProgram {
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
    Guarded<std::vector<uint64_t>> phase_queue;  // TickPhase codes of stopped or failed demes
    Guarded<std::vector<PendingDemeCommit>> callback_queue;  // at most one entry per deme
    bool has_set_param = false;

    // Runs the hooks of `event` for `deme` in program order, on the state in
    // place; set_param writes land in `scalars`. An event at or past
    // n_events, or a program without hooks, runs nothing and returns 0.
    // Otherwise the status: 0 when every hook ran, else the first nonzero one.
    Result<int32_t> execute_event(SessionRng& rng, uint64_t event, std::span<double> ind,
                                  std::span<double> sperm, uint64_t n_ages, uint64_t n_ztypes,
                                  int64_t tick, bool stochastic, bool continuous_sampling,
                                  uint64_t deme, std::span<double, 5> scalars, EcoCtx* ctx) const;
};

}  // namespace morva
