// The record and the pure operations shared by the two single-population
// sessions (age-structured and discrete-generation): construction from a
// validated model, state install and restore, totals and the execution
// switches. The discrete session keeps no sperm storage; its `sperm` stays
// empty and its calls pass no sperm.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binding/error.hpp"
#include "hooks/interpreter.hpp"
#include "kernels/checkpoint.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "output/history.hpp"

namespace morva {

// An array argument of a restore, copied out of the caller's buffer as soon
// as it was converted: later steps of the same call run Python code that may
// change or free that buffer. A non-contiguous array is only remembered as
// such and refused later, in its place among the checks.
struct RestoreArray {
    std::vector<double> values;
    bool contiguous = true;
};

// (total, female, male)
using Totals = std::array<double, 3>;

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

    // Totals in NumPy's pairwise order over the live counts.
    Totals counts() const;
    // The same over the ages from new_adult_age on; total = female + male.
    Totals adult_counts() const;
};

}  // namespace morva
