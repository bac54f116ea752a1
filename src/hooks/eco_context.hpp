// The per-tick parameter context: the only gate through which hook writes of
// the five bounded scalars reach a deme's ecology, and the journal of the
// changes those writes made.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "hooks/interpreter.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva {

// Pending values of the hook scalars, in HOOK_SCALAR_FIELDS order. Owned by
// whoever runs the tick; set_param writes here, commit copies into the ecology.
using HookScalars = std::array<double, 5>;

// The values in force of a deme's hook scalars, the pending values a tick
// starts from.
HookScalars read_hook_scalars(const EcologyParams& ecology, uint64_t deme = 0);

struct EcoCtx {
    // Installed by a committed callback transaction; once present it is the
    // genetics in force for the rest of the tick or run.
    std::optional<GeneticsTensors> genetics_copy;
    std::vector<EcoJournalRow> journal;
    const Blueprint& blueprint;
    EcologyParams& ecology;
    const GeneticsTensors& genetics;
    uint64_t phase = 0;     // TickPhase code
    uint64_t deme_row = 0;  // the ecology holds exactly this deme
    int64_t tick = 0;

    EcoCtx(const Blueprint& bp, EcologyParams& eco, const GeneticsTensors& gen, int64_t tick_)
        : blueprint(bp), ecology(eco), genetics(gen), tick(tick_) {}

    const GeneticsTensors& genetics_in_force() const {
        return genetics_copy ? *genetics_copy : genetics;
    }

    // Checks all five pending values against SCALAR_BOUNDS first; only when
    // every one passes writes them all, journaling those that changed. On
    // error nothing is written and no row appended.
    Status commit(std::span<const double, 5> pending);
};

}  // namespace morva
