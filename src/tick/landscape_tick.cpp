#include "tick/landscape_tick.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/thread_pool.hpp"
#include "kernels/migration.hpp"

namespace morva::spatial {

namespace {

// A stream worked on as a local copy and written back however the work
// ends, so the stream is where the draws left it, as if used in place.
struct StreamCopy {
    SessionRng& stream;
    SessionRng copy;
    explicit StreamCopy(SessionRng& s) : stream(s), copy(s) {}
    ~StreamCopy() { stream = copy; }
    StreamCopy(const StreamCopy&) = delete;
    StreamCopy& operator=(const StreamCopy&) = delete;
};

// Single-thread nanoseconds per deme and per state value of a deme's
// lifecycle and of its migration, rounded down from measurements of models
// of 2 to 10 ages and 3 to 64 genotypes: a wrong guess keeps a tick on the
// calling thread rather than sending it to the pool.
struct FormCost {
    double deme, life, move;
};

FormCost form_cost(const Blueprint& bp) {
    if (!bp.stochastic) return {300.0, 2.0, 3.0};
    if (bp.continuous_sampling) return {300.0, 25.0, 10.0};
    return {300.0, 50.0, 20.0};
}

// The graph a landscape migrates along. A one-deme blueprint may give the
// empty graph (no row pointer and no edges; its weights are not read): a
// deme without edges, whose row pointer is [0, 0].
CsrGraph migration_graph(const Blueprint& bp) {
    static constexpr int64_t kNoEdges[2] = {0, 0};
    if (bp.n_demes == 1 && bp.migration_indptr.empty()) return {kNoEdges, {}, {}};
    return {bp.migration_indptr, bp.migration_dest_idx, bp.migration_weights};
}

// Deme d's tick on the given slices of its state, its five hook scalars
// read into `row` first (the discrete model keeps no stored sperm).
DemeTickOutcome tick_deme(const SpatialTickShared& shared, bool is_discrete, size_t d, SessionRng& rng,
                          std::span<double> counts, std::span<double> stored, std::span<double> row) {
    for (size_t p = 0; p < row.size(); ++p) row[p] = shared.ecology.eco_value(p, d);
    return is_discrete ? run_spatial_tick_discrete(shared, d, rng, counts, row)
                       : run_spatial_tick_heterogeneous(shared, d, rng, counts, stored, row);
}

// The deme holding the most individuals (the first of equals; 0 when all
// are empty).
size_t most_populous(const LandscapeSlices& state, size_t n) {
    size_t busiest = 0;
    double most = 0.0;
    for (size_t d = 0; d < n; ++d) {
        double total = 0.0;
        for (size_t k = 0; k < state.ind_block; ++k) total += state.ind[d * state.ind_block + k];
        if (total > most) {
            most = total;
            busiest = d;
        }
    }
    return busiest;
}

// Every pool thread runs one deme's tick on copies of its state, stream and
// scalars before a landscape's demes first go to the pool: each thread's
// scratch is then as large as the demes need, so that a later tick
// allocates nothing on any thread, where a worker's first deme could
// otherwise come ticks later. The deme is the most populous one, whose tick
// takes the paths that allocate (an empty deme's has nobody to mate). The
// rehearsal changes nothing the tick can see: it writes only its copies,
// and the phases its deme queued are taken out again. Done once per
// landscape, pool and program; one that runs out of memory is dropped, so
// that the tick's own demes take what they need and report their own
// failures, and is tried again at the next tick.
void size_thread_scratch(const SpatialTickShared& shared, bool is_discrete, const LandscapeSlices& state,
                         size_t n, ThreadsSized& sized) {
    if (sized.program != shared.program.serial) sized = {0, shared.program.serial};
    // The first thread there finds the deme, once, for all of them, and
    // notes the phases queued before any rehearsal could queue one. Only a
    // rehearsal that runs comes this far: a sized landscape's tick takes no
    // lock here.
    std::mutex found_mutex;
    std::optional<size_t> found, queued;
    auto rehearse = [&](size_t) {
        size_t d;
        {
            std::lock_guard<std::mutex> g(found_mutex);
            if (!found) {
                queued = shared.program.phase_queue.lock()->size();
                found = most_populous(state, n);
            }
            d = *found;
        }
        const auto block = [&](std::span<double> all, size_t len) {
            const auto from = all.begin() + static_cast<ptrdiff_t>(d * len);
            return std::vector<double>(from, from + static_cast<ptrdiff_t>(len));
        };
        std::vector<double> counts = block(state.ind, state.ind_block);
        std::vector<double> stored = is_discrete ? std::vector<double>() : block(state.sperm, state.sperm_block);
        double row[5];
        SessionRng rng = state.rngs[d];
        tick_deme(shared, is_discrete, d, rng, counts, stored, row);
    };
    const std::function<void(size_t)> body = std::ref(rehearse);
    try {
        pool::each_thread_once(sized.pool, body);
    } catch (const std::bad_alloc&) {
    }
    if (!queued) return;
    auto queue = shared.program.phase_queue.lock();
    queue->erase(queue->begin() + static_cast<ptrdiff_t>(*queued), queue->end());
}

}  // namespace

TickWork tick_work(const Blueprint& bp, size_t n_demes, size_t values_per_deme) {
    constexpr double kPoolMinNanos = 200e3;
    // A piece of the lifecycle carries at least this much, so claiming it
    // costs next to nothing beside its work.
    constexpr double kPieceNanos = 20e3;
    const FormCost c = form_cost(bp);
    const double values = static_cast<double>(values_per_deme);
    const double per_deme = c.deme + c.life * values;
    const double demes = static_cast<double>(n_demes);
    TickWork w;
    w.pool_lifecycle = n_demes > 1 && demes * per_deme >= kPoolMinNanos;
    w.pool_migration = n_demes > 1 && demes * c.move * values >= kPoolMinNanos;
    w.piece = static_cast<size_t>(kPieceNanos / per_deme) + 1;
    // Asked only now: a landscape too small for the pool never starts it.
    if ((w.pool_lifecycle || w.pool_migration) && pool::worker_count() < 2)
        w.pool_lifecycle = w.pool_migration = false;
    return w;
}

void run_deme_ticks(const SpatialTickShared& shared, bool is_discrete, const TickWork& work,
                    const LandscapeSlices& state, ParkedExceptions* parked,
                    std::span<DemeTickOutcome> outcomes, ThreadsSized& sized) {
    const size_t n = outcomes.size();
    auto one = [&](size_t d) {
        // Neighbouring streams share a cache line: a deme draws on
        // its own copy, so threads on adjacent demes do not fight
        // over the line at every draw.
        StreamCopy rng(state.rngs[d]);
        outcomes[d] = tick_deme(shared, is_discrete, d, rng.copy, state.ind.subspan(d * state.ind_block, state.ind_block),
                                is_discrete ? std::span<double>() : state.sperm.subspan(d * state.sperm_block, state.sperm_block),
                                state.scalars.subspan(d * 5, 5));
    };
    if (has_callables(shared.program)) {
        // Callbacks run Python: in deme order, on this thread. A deme that
        // throws after its callback parked an exception still hands it
        // over, so that it does not outlive the tick on this thread.
        for (size_t d = 0; d < n; ++d) {
            try {
                one(d);
            } catch (...) {
                if (parked) parked->take(d);
                throw;
            }
            if (parked) parked->take(d);
        }
    } else {
        // One piece of all demes keeps the tick on this thread, with
        // the pool's rule for a deme that throws: the others still run.
        // By reference: a std::function holding the lambda itself would
        // allocate at every tick.
        if (work.pool_lifecycle) size_thread_scratch(shared, is_discrete, state, n, sized);
        const std::function<void(size_t)> body = std::ref(one);
        pool::parallel_for(n, body, work.pool_lifecycle ? work.piece : n);
    }
}

Status migrate_landscape(const Blueprint& bp, std::span<const double> rate, uint64_t n_demes,
                         const TickWork& work, LineVector<double>& ind, LineVector<double>& sperm,
                         std::span<SessionRng> rngs, LandscapeBuffers& buffers) {
    const bool migrate = std::any_of(rate.begin(), rate.end(), [](double r) { return !(r <= 0.0); });
    if (!migrate) return {};
    const CsrGraph graph = migration_graph(bp);
    const auto threads = work.pool_migration ? MigrationThreads::Pool : MigrationThreads::Caller;
    // Moved into the kept next state, which is taken only once the move
    // succeeded: a failure leaves the state as the lifecycles left it.
    buffers.next_ind.resize(ind.size());
    buffers.next_sperm.resize(sperm.size());
    MORVA_TRY(migrate_csr_into(ind, sperm, graph, rate, n_demes, bp.ages(), bp.ztypes(), rngs, bp.stochastic,
                               bp.continuous_sampling, threads, buffers.move, buffers.next_ind,
                               buffers.next_sperm));
    ind.swap(buffers.next_ind);
    sperm.swap(buffers.next_sperm);
    return {};
}

}  // namespace morva::spatial
