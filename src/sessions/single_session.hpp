// The record and the pure operations shared by the two single-population
// sessions (age-structured and discrete-generation): construction from a
// validated model, state install and restore, totals and the execution
// switches. The discrete session keeps no sperm storage; its `sperm` stays
// empty and its calls pass no sperm.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/interpreter.hpp"
#include "hooks/transaction.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "output/history.hpp"
#include "sessions/checkpoint.hpp"

namespace morva {

// An array argument copied out of the caller's buffer, in row-major order, as
// soon as it was converted: later steps of the same call (and callbacks of a
// run) run Python code that may change or free that buffer. A non-contiguous
// array is only remembered as such and refused later, in its place among the
// checks (a run refuses its mask after it has started, so the session ends
// "Failed").
struct RestoreArray {
    std::vector<double> values;
    bool contiguous = true;
};

// (total, female, male)
using Totals = std::array<double, 3>;

inline constexpr const char* kNotReady =
    "Session is not Ready; restore a checkpoint or reset before run";

// What one pass of a run advances by: an age-structured tick, a
// discrete-generation tick, or a fused Wright-Fisher generation.
enum class TickStep : uint8_t { AgeStructured, Discrete, WrightFisher };

// A run's observation mask, [group][sex][age][genotype] also for a
// Fortran-ordered array.
using RunMask = RestoreArray;

struct RunResult {
    int64_t final_tick = 0;
    // The private history's rows, oldest first, each `width` values; copied
    // into the result array once.
    std::deque<std::vector<double>> rows;
    uint64_t width = 0;  // 0 when no row is returned: a (0, 0) result
    bool stopped = false;
};

// The end of a hook event run outside a tick, once what it committed is
// settled: running out of memory (rethrown here) and any error fail the
// session, a nonzero status stops it.
Result<int32_t> finish_triggered_event(ExecutionState& state, std::exception_ptr out_of_memory,
                                       Result<int32_t> status);

struct SingleSession {
    Blueprint blueprint;
    EcologyParams ecology;  // exactly one deme
    GeneticsTensors genetics;
    std::unique_ptr<HookProgram> program;
    std::vector<EcoJournalRow> eco_journal;  // rows not handed to a bound history
    std::vector<TickCheckpoint> checkpoints;  // capture order
    SharedHistory history;                    // null until bound
    std::vector<double> ind;                  // 2·A·Z, [sex][age][ztype]
    std::vector<double> sperm;                // A·Z·Z, [age][female][stored]; empty if discrete
    SessionRng rng = new_rng(0);
    int64_t tick = 0;
    uint64_t phase_cursor = 0;  // TickPhase code the last stopped or failed tick reached
    ExecutionState state = ExecutionState::Ready;

    // Validates the model read from Python (blueprint, ecology, genetics, and
    // for a discrete session its two age classes) and builds a fresh session
    // at tick 0, "Ready", with the blueprint's initial state.
    static Result<SingleSession> create(Blueprint bp, EcologyParams ecology, GeneticsTensors genetics,
                                        uint64_t seed, bool discrete);

    // ValueError when extreme_speed_mode is outside 0..3; nothing changes then.
    Status set_execution_flags(bool stochastic, bool continuous_sampling, bool fixed_egg_count,
                               int64_t extreme_speed_mode);

    // Lengths, then tick and values; installs and makes the session "Ready"
    // only when all pass. `sperm` is absent for a discrete session.
    Status set_state(std::vector<double> new_ind, std::optional<std::vector<double>> new_sperm,
                     int64_t new_tick);

    // Every check of a restore that precedes the ecology, in order: word
    // count, layout, lengths, tick and values. Changes nothing.
    Status check_restore(int64_t new_tick, const RestoreArray& new_ind, const RestoreArray* new_sperm,
                         size_t n_words) const;
    // The commit of a checked restore; cannot fail. The state is copied into
    // the live storage in place.
    void commit_restore(int64_t new_tick, std::span<const double> new_ind,
                        std::span<const double> new_sperm, const SessionRng::Words& words);

    // Up to max(n_ticks, 0) ticks of `step`, recording every tick that is a
    // multiple of `record_interval` into the bound history (else a private
    // one whose rows are returned) and capturing checkpoints at recorded
    // ticks. Needs "Ready"; ends "Ready", "Stopped" or "Failed". A broken
    // invariant escapes as InternalFault and leaves the session "Running".
    Result<RunResult> run(TickStep step, int64_t n_ticks, int64_t record_interval,
                          const RunMask* mask, int64_t checkpoint_every);

    // One age-structured tick without recording; `deme` is what the hooks
    // see. Its journal rows always stay in eco_journal. Returns the status.
    Result<int32_t> tick_once(uint64_t deme);

    // Runs hook event `event` (0 to 3) once on the live state and stream,
    // outside any tick, with `deme` as the deme the hooks see. Its writes
    // are committed and journaled; a committed transaction's genetics are
    // installed on every path. Moves the session only to "Failed" (error)
    // or "Stopped" (nonzero status).
    Result<int32_t> trigger_event(uint64_t event, int64_t deme);

    // The lifecycle stages on the live state, outside the execution state
    // machine and without hooks (age-structured sessions only).
    Status reproduction_stage();
    Status survival_stage();
    void aging_stage();

    // Records the current state into the bound history, stamps its boundary
    // with the phase cursor and state and, in a raw history, appends a
    // checkpoint of this moment; then drops checkpoints older than the
    // oldest retained row. A failure records nothing.
    Status record_history(bool continuation);

    // Installs the newest checkpoint of exactly `tick`, rolling a bound
    // history back to it. False when there is none. A failure, running out
    // of memory included, changes nothing: every copy is made and the
    // checkpoint's ecology checked before the history is touched.
    Result<bool> restore_from_checkpoint(int64_t tick);

    // Totals in NumPy's pairwise order over the live counts.
    Totals counts() const;
    // The same over the ages from new_adult_age on; total = female + male.
    Totals adult_counts() const;
};

}  // namespace morva
