// Migration between the demes of a spatial population along a directed graph
// in compressed-sparse-row form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/aligned.hpp"
#include "base/error.hpp"
#include "kernels/rng.hpp"

namespace morva::spatial {

// The graph of a migration: row d of the graph is edges indptr[d] to
// indptr[d+1] - 1 of dest_idx and weights.
struct CsrGraph {
    std::span<const int64_t> indptr;
    std::span<const int64_t> dest_idx;
    std::span<const double> weights;
};

// Every graph rule a migration relies on beyond the lengths it checks itself
// (first entry 0, no decrease, no negative entry, entries within the edge
// lists, edge lists of one length, destinations below n_demes): ValueError.
Status validate_csr_graph(const CsrGraph& graph, uint64_t n_demes);

struct Migrated {
    std::vector<double> ind;    // n_demes · 2 · A · Z
    std::vector<double> sperm;  // n_demes · A · Z · Z
};

// The edges into each destination, grouped by source in the order a move
// adds them; built once per graph and kept by MoveScratch.
struct IncomingEdges {
    struct Group {
        size_t source, k0, k1;  // edges [k0, k1) of `edge` come from `source`
    };
    std::vector<size_t> ptr;     // n_demes + 1
    std::vector<size_t> edge;    // edge ids, grouped by destination
    std::vector<size_t> source;  // source deme of each edge id
    std::vector<size_t> group_ptr;
    std::vector<Group> groups;
    // The same groups by source, each source's in ascending destination
    // order: out_ptr[d] .. out_ptr[d + 1] index out_groups, which holds
    // (destination, the group's edges [k0, k1) of `edge`, and whether the
    // source is the destination's first and its last). The edges are kept
    // here again so that a move going source by source reads one array.
    struct Out {
        size_t dest, k0, k1;
        bool first, last;
    };
    std::vector<size_t> out_ptr;
    std::vector<Out> out_groups;
    // Per source row: its weight sum (added in row order) and its first
    // negative weight's edge (SIZE_MAX: none).
    std::vector<double> row_sum;
    std::vector<size_t> first_negative;
    // The graph they were built from, which passed the graph's checks.
    bool built = false;
    struct Key {
        const int64_t* indptr = nullptr;
        const int64_t* dest = nullptr;
        const double* weights = nullptr;
        size_t n_indptr = 0, n_dest = 0, n_weights = 0;
    } key;
};

// What a move needs beside its state, kept from move to move by a landscape
// so that a move allocates nothing once one has run on the same graph and
// sizes. What it holds is never read before a move writes it.
struct MoveScratch {
    IncomingEdges incoming;
    std::vector<unsigned char> flags;  // per destination
    // Deterministic moves: per range of destinations, one source's moved
    // units and what it keeps, laid out for the adds.
    LineVector<double> moved;
    std::vector<unsigned char> sound;  // per range: its demes' rates and rows
    std::vector<double> slots;         // drawn moves: a block of sources' shares
    std::vector<size_t> cursor, refused;
    std::vector<double> placed, probs;  // drawn moves on one thread
    std::vector<SessionRng> rollback_streams;
};

// Where a migration computes: on the worker pool with the calling thread,
// or on the calling thread alone. Both give the same bytes and leave the
// streams in the same state.
enum class MigrationThreads { Pool, Caller };
Result<Migrated> migrate_csr_deterministic(std::span<const double> ind,
                                           std::span<const double> sperm, const CsrGraph& graph,
                                           std::span<const double> rate, uint64_t n_demes,
                                           uint64_t n_ages, uint64_t n_ztypes,
                                           MigrationThreads threads = MigrationThreads::Pool);
// Source deme d draws only from streams[d]. A female class storing more
// sperm than her count beyond the bound (for integer draws, beyond their
// rounding allowance) fails the move, naming her deme, age and genotype, with
// the streams as they were.
Result<Migrated> migrate_csr_stochastic_rngs(std::span<const double> ind,
                                             std::span<const double> sperm, const CsrGraph& graph,
                                             std::span<const double> rate, uint64_t n_demes,
                                             uint64_t n_ages, uint64_t n_ztypes,
                                             std::span<SessionRng> streams,
                                             bool continuous_sampling,
                                             MigrationThreads threads = MigrationThreads::Pool);
// Streams made by deme_streams(seed, n_demes).
Result<Migrated> migrate_csr_stochastic(std::span<const double> ind,
                                        std::span<const double> sperm, const CsrGraph& graph,
                                        std::span<const double> rate, uint64_t seed,
                                        bool continuous_sampling, uint64_t n_demes,
                                        uint64_t n_ages, uint64_t n_ztypes,
                                        MigrationThreads threads = MigrationThreads::Pool);
// A landscape's move: from the state (`ind`, `sperm`) into `out_ind` and
// `out_sperm` of the same sizes, which the move writes whole; the state is
// never written. Refuses what the moves above refuse, and a sum past the
// largest double (moved_counts_finite); a failure, or running out of memory,
// leaves the streams as they were.
Status migrate_csr_into(std::span<const double> ind, std::span<const double> sperm, const CsrGraph& graph,
                        std::span<const double> rate, uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                        std::span<SessionRng> streams, bool stochastic, bool continuous_sampling,
                        MigrationThreads threads, MoveScratch& scratch, std::span<double> out_ind,
                        std::span<double> out_sperm);

// The same moves written over the stacked arrays themselves, so a caller
// keeps one state: the move holds a transient buffer of the state's size
// only while it runs. The arrays are untouched when a check fails.
Status migrate_csr_deterministic_in_place(std::span<double> ind, std::span<double> sperm,
                                          const CsrGraph& graph, std::span<const double> rate,
                                          uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                          MigrationThreads threads = MigrationThreads::Pool);
Status migrate_csr_stochastic_rngs_in_place(std::span<double> ind, std::span<double> sperm,
                                            const CsrGraph& graph, std::span<const double> rate,
                                            uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                            std::span<SessionRng> streams, bool continuous_sampling,
                                            MigrationThreads threads = MigrationThreads::Pool);

// A move that adds past the largest double: the first count, then stored-
// sperm entry, of the first deme that is not finite fails the move, as
// "{deterministic|stochastic} migration: {cell} of deme {d} is not finite
// ({value})". Sound inputs are finite, so only a sum can make one.
Status moved_counts_finite(std::span<const double> ind, std::span<const double> sperm,
                           uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes, bool stochastic);

namespace detail {

// The ways a deterministic move can add what reaches each destination, each
// in the same order per destination and so to the same bytes. Tests force
// each one, whatever the sizes would choose.
enum class DeterministicPath {
    BySize,         // as the sizes and the threads choose
    Scatter,        // unit by unit onto every destination, on one thread
    BySource,       // source by source, each source's moved units made once
    ByDestination,  // a range per destination: each destination gathers its sources
    InRanges,       // ranges of about three destinations, as the pool takes them
};
// The width of the lanes the move's loops add in: the widest this processor
// has, or one forced that it has (lanes_supported; else the widest). Every
// width gives the same bytes.
enum class LaneWidth { Widest, Bits512, Bits256, Bits128 };
bool lanes_supported(LaneWidth width);

Result<Migrated> migrate_csr_deterministic_by(std::span<const double> ind, std::span<const double> sperm,
                                              const CsrGraph& graph, std::span<const double> rate,
                                              uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                              MigrationThreads threads, DeterministicPath path,
                                              LaneWidth width = LaneWidth::Widest);

}  // namespace detail

double sample_outbound(SessionRng& rng, bool continuous, double n, double p);
double distribute_csr_outbound(SessionRng& rng, std::span<const double> weights, size_t start,
                               size_t count, bool continuous, std::span<double> out,
                               std::span<double> probs, double n);

}  // namespace morva::spatial
