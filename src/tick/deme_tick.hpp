// One deme's tick within a spatial population: the model's tick on the
// deme's own slices and stream, with a one-deme context when something can
// write its parameters, and the journal rows and queue entries it leaves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "hooks/interpreter.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva::spatial {

// One journal row of a spatial deme: the deme in front of an EcoJournalRow.
struct DemeEcoJournalRow {
    uint64_t deme = 0;
    int64_t tick = 0;
    uint64_t param_id = 0;
    double old_value = 0.0;
    double new_value = 0.0;
    uint64_t phase = 0;
};

struct DemeTickOutcome {
    Result<int32_t> result = 0;  // status, or the kernel's error
    std::vector<DemeEcoJournalRow> rows;
};

// Read-only during a tick, shared by every deme's call; only the program's
// two queues are written, each under its own lock.
struct SpatialTickShared {
    const std::vector<GeneticsTensors>& bank;
    std::span<const uint64_t> deme_variant_ids;
    const Blueprint& blueprint;
    const HookProgram& program;
    int64_t tick = 0;
    const EcologyParams& ecology;  // all demes
};

// Whether a Python callable is installed for any event: then the demes run
// on the calling thread, and a callback may start another tick on it.
bool has_callables(const HookProgram& program);

// One deme's tick. `ind`, `sperm` and `scalar_row` (at least five values)
// are the deme's own slices, used exclusively by this call.
DemeTickOutcome run_spatial_tick_heterogeneous(const SpatialTickShared& shared, uint64_t deme,
                                               SessionRng& rng, std::span<double> ind,
                                               std::span<double> sperm,
                                               std::span<double> scalar_row);
DemeTickOutcome run_spatial_tick_discrete(const SpatialTickShared& shared, uint64_t deme,
                                          SessionRng& rng, std::span<double> ind,
                                          std::span<double> scalar_row);

}  // namespace morva::spatial
