// Migration between the demes of a spatial population along a directed graph
// in compressed-sparse-row form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

double sample_outbound(SessionRng& rng, bool continuous, double n, double p);
double distribute_csr_outbound(SessionRng& rng, std::span<const double> weights, size_t start,
                               size_t count, bool continuous, std::span<double> out,
                               std::span<double> probs, double n);

}  // namespace morva::spatial
