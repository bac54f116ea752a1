// The heterogeneous spatial session (Python: HeterogeneousSpatialEngineSession):
// many demes sharing one blueprint, with per-deme ecology columns, a bank of
// genetics variants that demes point into, stacked state, one random stream
// per deme, and migration between the demes after each tick.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/aligned.hpp"
#include "base/error.hpp"
#include "hooks/interpreter.hpp"
#include "kernels/rng.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "output/history.hpp"
#include "sessions/checkpoint.hpp"
#include "sessions/single_session.hpp"
#include "tick/deme_tick.hpp"
#include "tick/landscape_tick.hpp"

namespace morva {

// A stacked-state argument as the caller gave it: its shape, whether its
// data was contiguous (in C or Fortran order), and its values copied in
// logical row-major order (empty when not contiguous). Copied as soon as it
// was converted, since later steps run Python code.
struct StackedArray {
    std::vector<int64_t> shape;
    bool contiguous = true;
    LineVector<double> values;
};

// Shape (n_demes, 2, A, Z), then layout, then finite non-negative values;
// ValueError otherwise. Returns the values.
Result<LineVector<double>> validate_stacked_ind(StackedArray array, const Blueprint& bp, uint64_t n_demes);
// The same for (n_demes, A, Z, Z).
Result<LineVector<double>> validate_stacked_sperm(StackedArray array, uint64_t n_ages, uint64_t n_ztypes,
                                                  uint64_t n_demes);

// A discrete-generation landscape's lifecycle never reads or updates a
// sperm block, yet migration would move its entries as mated females, long
// after the females they stood for are gone: its block is all zero.
// ValueError otherwise.
Status check_discrete_sperm(std::span<const double> sperm);

// One restorable boundary of the whole runtime. The variant bank, the deme
// variant ids, the hook program and the journal are never rolled back.
struct SpatialTickCheckpoint {
    LineVector<double> ind;
    LineVector<double> sperm;
    std::vector<SessionRng> rngs;
    EcologyParams ecology;
    uint64_t phase_cursor = 0;
    int64_t tick = 0;
    ExecutionState state = ExecutionState::Ready;
};

// Everything the constructor read and converted, before the checks that
// need the whole: the blueprint is already validated, the ecology table and
// the bank built from the Python objects.
struct SpatialParts {
    Blueprint blueprint;
    EcologyParams ecology;
    std::vector<GeneticsTensors> bank;
    std::vector<int64_t> variant_ids;  // as given
    bool ids_contiguous = true;
    std::string model;
    StackedArray ind;
    StackedArray sperm;
    int64_t tick = 0;
    uint64_t seed = 0;
};

struct SpatialSession {
    static constexpr const char* kName = "HeterogeneousSpatialEngineSession";

    Blueprint blueprint;
    EcologyParams ecology;                    // sized by the blueprint's n_demes
    std::vector<GeneticsTensors> tensor_bank;  // a variant's id is its position
    std::vector<uint64_t> deme_variant_ids;   // one per deme: D
    std::unique_ptr<HookProgram> program;
    std::vector<SessionRng> rngs;  // stream d: new_rng(seed ^ d)
    LineVector<double> ind;        // D·2·A·Z, [deme][sex][age][ztype]
    LineVector<double> sperm;      // D·A·Z·Z, [deme][age][female][stored]; both models
    std::vector<SpatialTickCheckpoint> checkpoints;  // capture order
    SharedHistory history;                           // null until bound
    std::vector<spatial::DemeEcoJournalRow> eco_journal;
    uint64_t seed = 0;
    int64_t tick = 0;
    uint64_t phase_cursor = 0;
    bool is_discrete = false;
    ExecutionState state = ExecutionState::Ready;
    // What the tick keeps from tick to tick (never part of the state).
    spatial::LandscapeBuffers buffers;

    // The remaining construction checks (variant ids, model, stacked state,
    // model shape) in order, then the record.
    static Result<SpatialSession> assemble(SpatialParts parts);

    uint64_t n_demes() const { return deme_variant_ids.size(); }
    size_t deme_ind_len() const { return static_cast<size_t>(blueprint.counts_len()); }
    size_t deme_sperm_len() const { return static_cast<size_t>(blueprint.sperm_len()); }
    std::span<const double> deme_ind(uint64_t deme) const;
    std::span<const double> deme_sperm(uint64_t deme) const;

    // "deme {} out of range for {} demes" for deme >= D.
    Status check_deme(uint64_t deme) const;

    // ---- state ---------------------------------------------------------------
    Status set_state(StackedArray new_ind, StackedArray new_sperm, int64_t new_tick);
    // (total, female, male) of one checked deme, in NumPy's pairwise order.
    Totals counts(uint64_t deme) const;

    // ---- ticks -----------------------------------------------------------------
    // One tick of every deme, then migration. Returns the tick after it.
    Result<int64_t> run_tick(ParkedExceptions* parked = nullptr);
    // (tick, stopped)
    Result<std::pair<int64_t, bool>> run_steps(int64_t n_ticks, int64_t record_interval,
                                               ParkedExceptions* parked = nullptr);
    void reseed(uint64_t new_seed);
    // One hook event against one deme outside any tick; returns its status.
    Result<int32_t> trigger_deme_event(uint64_t deme, uint64_t event);

    // ---- checkpoints and history ---------------------------------------------------
    Status record_history(bool continuation);
    int64_t capture_checkpoint();
    // A record of the state as it is now.
    SpatialTickCheckpoint checkpoint_now() const;
    // False when no checkpoint has exactly this tick. A failure, running out
    // of memory included, changes nothing.
    Result<bool> restore_from_checkpoint(int64_t wanted);
    void retain_checkpoints_from(int64_t from_tick);
    void truncate_checkpoints(int64_t until_tick);

    // Points `deme` at the first bank entry equal to `genetics`, appending it
    // when none is: demes with equal genetics share one entry.
    void place_genetics(uint64_t deme, GeneticsTensors genetics);
};

}  // namespace morva
