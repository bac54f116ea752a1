#include "kernels/migration.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/thread_pool.hpp"
#include "kernels/finite.hpp"
#include "kernels/migration_lanes.hpp"
#include "kernels/migration_move.hpp"
#include "kernels/rollback.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/stage_names.hpp"
#include "kernels/state.hpp"

namespace morva::spatial {
namespace {

// ---- migration -----------------------------------------------------------------

using namespace move_impl;

[[gnu::cold, gnu::noinline]] Error rate_error(size_t i, uint64_t n_ages, double r) {
    const size_t a = i % n_ages, sex = (i / n_ages) % 2, d = i / n_ages / 2;
    return stage::migration::rate_out_of_range(d, sex, a, r);
}

// The first rate outside [0, 1], in deme, sex and age order.
Status check_rates(std::span<const double> rate, uint64_t n_ages) {
    for (size_t i = 0; i < rate.size(); ++i)
        if (!rate_fits(rate[i])) return rate_error(i, n_ages, rate[i]);
    return {};
}

// Whether `incoming` was built from this very graph, which then passed the graph's
// checks (a landscape's graph never changes).
bool graph_known(const IncomingEdges& incoming, const CsrGraph& graph, size_t n_demes) {
    return incoming.built && incoming.key.indptr == graph.indptr.data() && incoming.key.dest == graph.dest_idx.data() &&
           incoming.key.weights == graph.weights.data() && incoming.key.n_indptr == graph.indptr.size() &&
           incoming.key.n_dest == graph.dest_idx.size() && incoming.key.n_weights == graph.weights.size() &&
           graph.indptr.size() == n_demes + 1;
}

// The lengths a migration checks itself, with their own messages, then the
// graph, then the values that would move NaN or negative counts.
Result<Dims> check_migration(std::span<const double> ind, std::span<const double> sperm,
                             const CsrGraph& graph, std::span<const double> rate, uint64_t n_demes,
                             uint64_t n_ages, uint64_t n_ztypes,
                             const std::span<SessionRng>* streams, bool known_graph = false,
                             bool rates_later = false) {
    const uint64_t rows = checked_add(n_demes, 1).value_or(std::numeric_limits<uint64_t>::max());
    if (graph.indptr.size() != rows)
        return stage::migration::row_pointer_length(graph.indptr.size(), rows);
    const uint64_t rate_len = saturating_size({n_demes, n_ages, 2});
    if (rate.size() != rate_len)
        return stage::migration::rate_length(rate.size(), rate_len);
    if (streams && streams->size() != n_demes)
        return stage::migration::stream_count(n_demes, streams->size());
    // A graph a landscape's scratch was built from passed these checks.
    if (!known_graph) MORVA_TRY(validate_csr_graph(graph, n_demes));

    // A landscape's deterministic move judges its rates with its rows as it
    // goes (judged_rates_fault), in the same order.
    if (!(known_graph && rates_later)) MORVA_TRY(check_rates(rate, n_ages));
    const auto used_edges = known_graph ? 0 : static_cast<size_t>(graph.indptr.back());
    for (size_t e = 0; e < used_edges; ++e) {
        if (!std::isfinite(graph.weights[e]))
            return stage::migration::weight_not_finite(e, graph.weights[e]);
    }

    // No deme: nothing to size, whatever the other dimensions say.
    if (n_demes == 0) {
        MORVA_CHECK(ind.empty() && sperm.empty(), "migration state of no deme holds values");
        return Dims{0, 0, 0, 0, 0};
    }
    const auto layout = StateLayout::make(n_ages, n_ztypes);
    MORVA_CHECK(layout, "migration state dimensions overflow");
    const auto counts_total = layout->stacked_counts_len(n_demes);
    const auto sperm_total = layout->stacked_sperm_len(n_demes);
    MORVA_CHECK(counts_total && *counts_total == ind.size(),
                "migration counts do not hold n_demes * 2 * n_ages * n_ztypes values");
    MORVA_CHECK(sperm_total && *sperm_total == sperm.size(),
                "migration sperm storage does not hold n_demes * n_ages * n_ztypes^2 values");
    return Dims{static_cast<size_t>(n_demes), layout->n_ages, layout->n_ztypes,
                layout->counts_len, layout->sperm_len};
}

// Visits every unit of every source deme in the migration order: per deme
// the female cells (virgins, then each stored-sperm entry), then the male
// cells. `unit(d, value, rate, count_offset, sperm_offset)` gets offsets
// within a deme's blocks; sperm_offset is npos for virgins and males.

template <class Unit>
void for_each_unit_of(const Dims& dims, size_t d, std::span<const double> ind,
                      std::span<const double> sperm, std::span<const double> rate, Unit&& unit) {
    const size_t A = dims.n_ages, Z = dims.n_ztypes;
    const double* cnt = ind.data() + d * dims.counts_len;
    const double* spm = sperm.data() + d * dims.sperm_len;
    for (size_t a = 0; a < A; ++a) {
        const double r = rate[(d * 2 + 0) * A + a];
        for (size_t z = 0; z < Z; ++z) {
            const size_t ci = a * Z + z;  // female block comes first
            const size_t row = (a * Z + z) * Z;
            unit(d, virgins_of(cnt[ci], spm + row, Z), r, ci, kNoSperm);
            for (size_t zm = 0; zm < Z; ++zm) unit(d, spm[row + zm], r, ci, row + zm);
        }
    }
    for (size_t a = 0; a < A; ++a) {
        const double r = rate[(d * 2 + 1) * A + a];
        for (size_t z = 0; z < Z; ++z) {
            const size_t ci = (A + a) * Z + z;
            unit(d, cnt[ci], r, ci, kNoSperm);
        }
    }
}

template <class Unit>
void for_each_unit(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                   std::span<const double> rate, Unit&& unit) {
    for (size_t d = 0; d < dims.n_demes; ++d) for_each_unit_of(dims, d, ind, sperm, rate, unit);
}

// The largest rate of deme d (0 when none is above 0) and where it sits in
// the deme's block of 2 x A rates ([sex][age]).
struct LargestRate {
    double value = 0.0;
    size_t at = 0;
};

LargestRate largest_rate(std::span<const double> rate, size_t d, size_t A) {
    LargestRate r;
    for (size_t i = 0; i < 2 * A; ++i) {
        if (rate[d * 2 * A + i] > r.value) {
            r.value = rate[d * 2 * A + i];
            r.at = i;
        }
    }
    return r;
}

// A negative weight on the row of a deme that sends anyone would write a
// count below zero: the deterministic move sends a negative share, and the
// draws split over a negative probability. Refused by every move.
Status check_no_negative_weight(const CsrGraph& graph, size_t d) {
    const auto e0 = static_cast<size_t>(graph.indptr[d]), e1 = static_cast<size_t>(graph.indptr[d + 1]);
    for (size_t e = e0; e < e1; ++e) {
        if (graph.weights[e] < 0.0)
            return stage::migration::negative_weight(d, graph.weights[e], e);
    }
    return {};
}

// Integer draws take a class's units rounded to an int64, which saturates
// at 2^63: a finite class of that size or more that moves (rate above 0) is
// refused (an infinite one, which no lifecycle leaves, stays infinite), the
// first in the migration order, before any draw. A class below it has
// virgins and, unless it is broken (refused on its own), stored entries
// below it too.
Status integer_draws_fit(const Dims& dims, std::span<const double> ind, std::span<const double> rate) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const size_t A = dims.n_ages, Z = dims.n_ztypes;
    for (size_t d = 0; d < dims.n_demes; ++d) {
        const double* cnt = ind.data() + d * dims.counts_len;
        for (size_t sex = 0; sex < 2; ++sex)
            for (size_t a = 0; a < A; ++a) {
                if (!(rate[(d * 2 + sex) * A + a] > 0.0)) continue;
                for (size_t z = 0; z < Z; ++z) {
                    const double n = cnt[(sex * A + a) * Z + z];
                    if (n >= kLimit && n < std::numeric_limits<double>::infinity())
                        return stage::count_too_large(stage::kStochasticMigration,
                                                      stage::of_deme(stage::count_cell(sex, a, z), d), n);
                }
            }
    }
    return {};
}

// What the samplers need beyond the common checks: no negative weight on
// the row of a deme with a rate above 0, shares that stay finite once a
// row's weights are normalised (finite weights can still overflow), and, for
// real-valued draws, finite units. Checked before any draw, so a refused
// call leaves the streams as they were.
Status check_draw_inputs(const Dims& dims, std::span<const double> ind,
                         std::span<const double> sperm, const CsrGraph& graph,
                         std::span<const double> rate, bool continuous) {
    for (size_t d = 0; d < dims.n_demes; ++d) {
        if (largest_rate(rate, d, dims.n_ages).value > 0.0) MORVA_TRY(check_no_negative_weight(graph, d));
        const auto e0 = static_cast<size_t>(graph.indptr[d]), e1 = static_cast<size_t>(graph.indptr[d + 1]);
        double wsum = 0.0;
        for (size_t e = e0; e < e1; ++e) wsum += graph.weights[e];
        if (!(wsum > 0.0)) continue;  // nothing is split on such a row
        const double inv = 1.0 / wsum;
        for (size_t e = e0; e < e1; ++e) {
            if (!std::isfinite(graph.weights[e] * inv))
                return stage::migration::shares_not_finite(d);
        }
    }
    if (!continuous) return integer_draws_fit(dims, ind, rate);
    size_t bad_deme = dims.n_demes;
    for_each_unit(dims, ind, sperm, rate, [&](size_t d, double unit, double, size_t, size_t) {
        if (!std::isfinite(unit) && d < bad_deme) bad_deme = d;
    });
    if (bad_deme < dims.n_demes)
        return stage::migration::continuous_counts_not_finite(bad_deme);
    return {};
}

// The deterministic move is unnormalised: each destination gets weight x
// rate x unit and the source keeps unit - rate x (weight sum) x unit. A
// negative weight, or a row whose weight sum times a rate of its deme
// exceeds 1, would therefore write counts below zero: refused, deme by deme,
// before anything moves. A deme whose rates are all 0 moves nothing along
// its row, and its largest rate is the one that bounds the row. Counts play
// no part, so the answer does not change from tick to tick.

Status check_deterministic_rows(const CsrGraph& graph, std::span<const double> rate,
                                uint64_t n_demes, uint64_t n_ages) {
    const size_t A = static_cast<size_t>(n_ages);
    for (size_t d = 0; d < n_demes; ++d) {
        const LargestRate r = largest_rate(rate, d, A);
        if (!(r.value > 0.0)) continue;
        MORVA_TRY(check_no_negative_weight(graph, d));
        const auto e0 = static_cast<size_t>(graph.indptr[d]), e1 = static_cast<size_t>(graph.indptr[d + 1]);
        double wsum = 0.0;
        for (size_t e = e0; e < e1; ++e) wsum += graph.weights[e];
        if (r.value * wsum > 1.0 + kRowSumTolerance)
            return stage::migration::row_sends_too_much(d, wsum, r.value, r.at / A, r.at % A);
    }
    return {};
}

// A move's transient buffer, released when the move returns. It is left
// uninitialised: every value is written before it is read.
class Transient {
public:
    explicit Transient(size_t n) : data_(new double[n]) {}
    double* get() const { return data_.get(); }

private:
    std::unique_ptr<double[]> data_;
};

struct Target {
    const Dims& dims;
    Out out;

    void add(size_t deme, size_t ci, size_t si, double amount) {
        out.ind[deme * dims.counts_len + ci] += amount;
        if (si != kNoSperm) out.sperm[deme * dims.sperm_len + si] += amount;
    }
};

constexpr size_t kPoolMinUnits = size_t{1} << 16;

bool use_pool(MigrationThreads threads, size_t n_demes) {
    return threads == MigrationThreads::Pool && n_demes > 1 && pool::worker_count() > 1;
}

// Runs body(i) for i in [0, n), on the pool in pieces of at least `piece`
// or on this thread. The body is handed over by reference: a std::function
// made from a lambda that captures more than two pointers would allocate.
template <class Body>
void for_each_index(bool pooled, size_t n, size_t piece, Body& body) {
    if (!pooled) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    const std::function<void(size_t)> f = std::ref(body);
    pool::parallel_for(n, f, piece);
}

// Walks what reaches destination t from the sources in [s0, s1), in the
// serial order: `from(d, g0, g1, own)` adds source d's units over its
// incoming edges incoming.edge[g0, g1), each unit's remainder after them when
// `own` (d == t). cursor is the first incoming edge of t not yet walked.
template <class From>
void walk_incoming(const IncomingEdges& incoming, size_t& cursor, size_t t, size_t s0, size_t s1, From&& from) {
    const size_t end = incoming.ptr[t + 1];
    size_t i = cursor;
    bool own_done = t < s0 || t >= s1;
    for (;;) {
        const size_t next = i < end ? incoming.source[incoming.edge[i]] : std::numeric_limits<size_t>::max();
        const bool own = !own_done && t <= next;
        if (!own && next >= s1) break;
        const size_t d = own ? t : next;
        size_t j = i;
        while (j < end && incoming.source[incoming.edge[j]] == d) ++j;
        from(d, i, j, own);
        own_done = own_done || own;
        i = j;
    }
    cursor = i;
}

// The edges into every destination in ascending edge order, which is
// ascending source order with each source's edges in row order; and, per
// destination, what reaches it grouped by source in the serial order (its
// own units at their place among the sources, after its own edges).
void build_incoming(const CsrGraph& graph, size_t n_demes, IncomingEdges& incoming) {
    if (graph_known(incoming, graph, n_demes)) return;
    const auto used = static_cast<size_t>(graph.indptr[n_demes]);
    incoming.built = false;
    incoming.row_sum.assign(n_demes, 0.0);
    incoming.first_negative.assign(n_demes, kNoSperm);
    for (size_t d = 0; d < n_demes; ++d) {
        const auto e0 = static_cast<size_t>(graph.indptr[d]), e1 = static_cast<size_t>(graph.indptr[d + 1]);
        double wsum = 0.0;
        for (size_t e = e0; e < e1; ++e) {
            wsum += graph.weights[e];
            if (graph.weights[e] < 0.0 && incoming.first_negative[d] == kNoSperm) incoming.first_negative[d] = e;
        }
        incoming.row_sum[d] = wsum;
    }
    incoming.ptr.assign(n_demes + 1, 0);
    incoming.edge.resize(used);
    incoming.source.resize(used);
    for (size_t d = 0; d < n_demes; ++d) {
        const auto e1 = static_cast<size_t>(graph.indptr[d + 1]);
        for (auto e = static_cast<size_t>(graph.indptr[d]); e < e1; ++e) {
            incoming.source[e] = d;
            ++incoming.ptr[static_cast<size_t>(graph.dest_idx[e]) + 1];
        }
    }
    for (size_t t = 0; t < n_demes; ++t) incoming.ptr[t + 1] += incoming.ptr[t];
    std::vector<size_t> next(incoming.ptr.begin(), incoming.ptr.end() - 1);
    for (size_t e = 0; e < used; ++e) incoming.edge[next[static_cast<size_t>(graph.dest_idx[e])]++] = e;
    incoming.group_ptr.assign(n_demes + 1, 0);
    incoming.groups.clear();
    incoming.groups.reserve(used + n_demes);
    for (size_t t = 0; t < n_demes; ++t) {
        size_t cursor = incoming.ptr[t];
        walk_incoming(incoming, cursor, t, 0, n_demes,
                      [&](size_t d, size_t g0, size_t g1, bool) { incoming.groups.push_back({d, g0, g1}); });
        incoming.group_ptr[t + 1] = incoming.groups.size();
    }
    // By source, destinations ascending (every destination has a group of
    // its own, its first and its last source among them).
    const size_t n_groups = incoming.groups.size();
    incoming.out_ptr.assign(n_demes + 1, 0);
    for (const auto& g : incoming.groups) ++incoming.out_ptr[g.source + 1];
    for (size_t d = 0; d < n_demes; ++d) incoming.out_ptr[d + 1] += incoming.out_ptr[d];
    incoming.out_groups.resize(n_groups);
    std::copy(incoming.out_ptr.begin(), incoming.out_ptr.end() - 1, next.begin());
    for (size_t t = 0; t < n_demes; ++t) {
        const size_t g0 = incoming.group_ptr[t], g1 = incoming.group_ptr[t + 1];
        for (size_t g = g0; g < g1; ++g)
            incoming.out_groups[next[incoming.groups[g].source]++] = {t, incoming.groups[g].k0, incoming.groups[g].k1,
                                                                      g == g0, g + 1 == g1};
    }
    incoming.key = {graph.indptr.data(), graph.dest_idx.data(), graph.weights.data(), graph.indptr.size(),
              graph.dest_idx.size(), graph.weights.size()};
    incoming.built = true;
}

// The units of a deme (migration order, as for_each_unit_of) and where each
// lands: `slot(ci, si)` with offsets within a deme's blocks.
size_t units_per_deme(const Dims& dims) {
    return dims.n_ages * dims.n_ztypes * (dims.n_ztypes + 2);
}

template <class Slot>
void for_each_slot(const Dims& dims, Slot&& slot) {
    const size_t A = dims.n_ages, Z = dims.n_ztypes;
    for (size_t ci = 0; ci < A * Z; ++ci) {
        slot(ci, kNoSperm);
        for (size_t zm = 0; zm < Z; ++zm) slot(ci, ci * Z + zm);
    }
    for (size_t ci = A * Z; ci < 2 * A * Z; ++ci) slot(ci, kNoSperm);
}

// The move's loops for each width, each compiled for the processors that
// have it; the widest this processor has unless a width it has is forced.
RangeMove range_move(detail::LaneWidth width) {
    using detail::LaneWidth, detail::lanes_supported;
    static const LaneWidth widest = lanes_supported(LaneWidth::Bits512)   ? LaneWidth::Bits512
                                    : lanes_supported(LaneWidth::Bits256) ? LaneWidth::Bits256
                                                                          : LaneWidth::Bits128;
    switch (width == LaneWidth::Widest || !lanes_supported(width) ? widest : width) {
        case LaneWidth::Bits512: return run_range_512;
        case LaneWidth::Bits256: return run_range_256;
        default: return run_range_128;
    }
}

// The serial move unit by unit, each unit's shares scattered onto its
// destinations in the migration order: no move takes it unless forced; it is
// the plain form the tests hold the other paths to, bit for bit.
// A scatter of shares of sum zero adds a signed zero to a sum that started at
// +0.0, which no addition makes -0.0: skipping or adding it changes no bit.
// So the scatter skips a unit that moves nothing, and the other paths add it.
void scatter_deterministic(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                           const CsrGraph& graph, std::span<const double> rate, MoveScratch& sc, Out out) {
    std::fill(out.ind.begin(), out.ind.end(), 0.0);
    std::fill(out.sperm.begin(), out.sperm.end(), 0.0);
    // Per deme: another deme sent it a share of a negative unit.
    std::fill_n(sc.flags.begin(), dims.n_demes, static_cast<unsigned char>(0));
    Target target{dims, out};
    for_each_unit(dims, ind, sperm, rate, [&](size_t d, double unit, double r, size_t ci, size_t si) {
        const double moved = unit * r;
        double total = 0.0;
        if (moved != 0.0) {
            const auto e0 = static_cast<size_t>(graph.indptr[d]);
            const auto e1 = static_cast<size_t>(graph.indptr[d + 1]);
            for (size_t e = e0; e < e1; ++e) {
                const double amount = graph.weights[e] * moved;
                target.add(static_cast<size_t>(graph.dest_idx[e]), ci, si, amount);
                total += amount;
            }
            if (moved < 0.0)
                for (size_t e = e0; e < e1; ++e) {
                    const auto to = static_cast<size_t>(graph.dest_idx[e]);
                    if (graph.weights[e] > 0.0 && to != d) sc.flags[to] = 1;
                }
        }
        const double rest = unit - total;
        if (rest != 0.0) target.add(d, ci, si, rest);
    });
    for (size_t t = 0; t < dims.n_demes; ++t) {
        double* to_ind = out.ind.data() + t * dims.counts_len;
        double* to_sperm = out.sperm.data() + t * dims.sperm_len;
        if (sc.flags[t] == 0) MendLanes<X128>::mend_rounding(dims, t, ind, sperm, to_ind, to_sperm);
        sc.flags[t] = (any_not_finite(to_ind, dims.counts_len) | any_not_finite(to_sperm, dims.sperm_len))
                          ? kNotFinite
                          : 0;
    }
}

// Ranges of destinations a pooled move splits into: one per thread. A range
// makes again the moved units of every source it shares with its
// neighbours, so the longer the ranges the less work is done twice; more of
// them, for balance, cost more than they save (a tenth and more on small
// landscapes of wide demes).
size_t pool_ranges(const Dims& dims) { return std::min(dims.n_demes, pool::worker_count()); }

size_t ranges_for(const Dims& dims, MigrationThreads threads, detail::DeterministicPath path) {
    if (path == detail::DeterministicPath::ByDestination) return dims.n_demes;
    if (path == detail::DeterministicPath::BySource) return 1;
    if (path == detail::DeterministicPath::InRanges) return (dims.n_demes + 2) / 3;
    // A small landscape moves in less time than waking the workers takes.
    const bool pooled = use_pool(threads, dims.n_demes) && dims.n_demes * units_per_deme(dims) >= kPoolMinUnits;
    return pooled ? pool_ranges(dims) : 1;
}

// Fills sc.flags[t] for every destination, in `ranges` ranges of
// destinations; sc.moved holds range_scratch_len doubles per range, and
// sc.sound a verdict per range (prepare), which every path but the scatter
// sets.
void move_deterministic(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                        const CsrGraph& graph, std::span<const double> rate, MigrationThreads threads,
                        MoveScratch& sc, Out out, detail::DeterministicPath path, RangeMove run_range,
                        size_t ranges) {
    if (path == detail::DeterministicPath::Scatter)
        return scatter_deterministic(dims, ind, sperm, graph, rate, sc, out);
    const PassInputs pass{dims, ind, sperm, rate, graph, sc.incoming, out, sc.flags};
    const size_t n = dims.n_demes, per_range = range_scratch_len(dims);
    auto body = [&](size_t i) {
        run_range(pass, i * n / ranges, (i + 1) * n / ranges, sc.moved.data() + i * per_range, sc.sound[i]);
    };
    for_each_index(ranges > 1 && use_pool(threads, n), ranges, 1, body);
}

// ---- stochastic move -----------------------------------------------------------------
//
// Serially, each unit's draws are scattered as they are made. On the pool,
// sources are taken in blocks: the workers make each source's draws on its
// own stream into per-unit slots (each edge's share, then what stays); then
// each destination adds the slots that reach it, in the serial order.

// The slots of one block (16 MiB), which a landscape keeps from move to
// move: a block holds as many whole sources as fit in it, whatever the
// worker count, so what it keeps for its draws never grows with the workers.
constexpr size_t kDrawScratchValues = size_t{1} << 21;

// The first female class, in the migration order, that stores more sperm
// than her females beyond the bound: her draws would leave her deme a count
// below zero. The draws find her on the pass they make anyway (her virgins
// come out below zero), and the move is then undone whole.
struct Refused {
    size_t deme = kNoSperm;
    size_t ci = 0;
    explicit operator bool() const { return deme != kNoSperm; }
};

// Whether unit (ci, si) of deme d, of value `unit` below zero, moving at
// rate r, is the virgins of such a class. Only a unit below zero needs the
// look (the callers test that inline); a class that does not move (rate 0)
// stays as it was, and passes.
[[gnu::cold, gnu::noinline]] bool refuses(const Dims& dims, std::span<const double> ind,
                                          std::span<const double> sperm, bool continuous, size_t d,
                                          double r, size_t ci, size_t si) {
    if (!(r > 0.0) || si != kNoSperm || ci >= dims.n_ages * dims.n_ztypes) return false;
    return stores_beyond_count(ind[d * dims.counts_len + ci],
                               sperm.data() + d * dims.sperm_len + ci * dims.n_ztypes,
                               dims.n_ztypes, !continuous);
}

[[gnu::cold, gnu::noinline]] Error refused_error(const Dims& dims, std::span<const double> ind,
                                                 std::span<const double> sperm, Refused r) {
    const size_t Z = dims.n_ztypes;
    const double count = ind[r.deme * dims.counts_len + r.ci];
    const double stored = stage::sum(sperm.subspan(r.deme * dims.sperm_len + r.ci * Z, Z));
    return stage::migration::stores_more_than_count(r.deme, r.ci / Z, r.ci % Z, stored, count);
}

// Sources per block: as many as fit in kDrawScratchValues with their slots
// and split probabilities (draw_in_blocks' layout); 0, and the serial move
// serves, when fewer than four would.
size_t draw_block(const Dims& dims, size_t widest) {
    const auto slots = checked_mul({units_per_deme(dims), widest + 1});
    if (!slots || *slots == 0) return 0;
    const size_t per_deme = static_cast<size_t>(*slots) + widest;  // widest < *slots: no wrap
    if (per_deme > kDrawScratchValues / 4) return 0;
    return std::min(dims.n_demes, kDrawScratchValues / per_deme);
}

// Fills sc.flags[t] for every destination.
Refused draw_serially(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                      const CsrGraph& graph, std::span<const double> rate,
                      std::span<SessionRng> streams, bool continuous, MoveScratch& sc, Out out) {
    std::fill(out.ind.begin(), out.ind.end(), 0.0);
    std::fill(out.sperm.begin(), out.sperm.end(), 0.0);
    Target target{dims, out};
    Refused refused;
    for_each_unit(dims, ind, sperm, rate, [&](size_t d, double unit, double r, size_t ci, size_t si) {
        if (unit < 0.0 && !refused && refuses(dims, ind, sperm, continuous, d, r, ci, si)) refused = {d, ci};
        SessionRng& rng = streams[d];
        const double moved = sample_outbound(rng, continuous, unit, r);
        const auto start = static_cast<size_t>(graph.indptr[d]);
        const size_t count = static_cast<size_t>(graph.indptr[d + 1]) - start;
        const double placed = distribute_csr_outbound(rng, graph.weights, start, count, continuous,
                                                      sc.placed, sc.probs, moved);
        for (size_t i = 0; i < count; ++i)
            target.add(static_cast<size_t>(graph.dest_idx[start + i]), ci, si, sc.placed[i]);
        target.add(d, ci, si, unit - placed);
    });
    if (refused) return refused;
    // Draws never send a negative share: only a deme's own units decide.
    for (size_t t = 0; t < dims.n_demes; ++t) {
        double* to_ind = out.ind.data() + t * dims.counts_len;
        double* to_sperm = out.sperm.data() + t * dims.sperm_len;
        MendLanes<X128>::mend_rounding(dims, t, ind, sperm, to_ind, to_sperm, !continuous);
        sc.flags[t] = (any_not_finite(to_ind, dims.counts_len) | any_not_finite(to_sperm, dims.sperm_len))
                          ? kNotFinite
                          : 0;
    }
    return {};
}

Refused draw_in_blocks(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                       const CsrGraph& graph, std::span<const double> rate,
                       std::span<SessionRng> streams, bool continuous, size_t widest, size_t block,
                       MoveScratch& sc, Out out) {
    // A deme's slots, then its split probabilities.
    const size_t slot = widest + 1, slots = units_per_deme(dims) * slot, per_deme = slots + widest;
    double* const scratch = sc.slots.data();
    const IncomingEdges& incoming = sc.incoming;
    std::copy(incoming.ptr.begin(), incoming.ptr.end() - 1, sc.cursor.begin());
    size_t b0 = 0, b1 = 0;
    auto draw = [&](size_t k) {
        const size_t d = b0 + k;
        const auto start = static_cast<size_t>(graph.indptr[d]);
        const size_t count = static_cast<size_t>(graph.indptr[d + 1]) - start;
        double* s = scratch + k * per_deme;
        const std::span<double> probs(s + slots, count);
        // Neighbouring streams share a cache line: drawn on a copy, so
        // threads on adjacent sources do not fight over it at every draw.
        SessionRng rng = streams[d];
        size_t first_refused = kNoSperm;
        for_each_unit_of(dims, d, ind, sperm, rate, [&](size_t, double unit, double r, size_t ci, size_t si) {
            if (unit < 0.0 && first_refused == kNoSperm && refuses(dims, ind, sperm, continuous, d, r, ci, si))
                first_refused = ci;
            const double moved = sample_outbound(rng, continuous, unit, r);
            const double placed = distribute_csr_outbound(
                rng, graph.weights, start, count, continuous, {s, count}, probs, moved);
            s[widest] = unit - placed;
            s += slot;
        });
        streams[d] = rng;
        sc.refused[k] = first_refused;
    };
    auto gather = [&](size_t t) {
        double* to_ind = out.ind.data() + t * dims.counts_len;
        double* to_sperm = out.sperm.data() + t * dims.sperm_len;
        if (b0 == 0) {
            std::fill_n(to_ind, dims.counts_len, 0.0);
            std::fill_n(to_sperm, dims.sperm_len, 0.0);
        }
        walk_incoming(incoming, sc.cursor[t], t, b0, b1, [&](size_t d, size_t g0, size_t g1, bool own) {
            const auto start = static_cast<size_t>(graph.indptr[d]);
            const double* s = scratch + (d - b0) * per_deme;
            for_each_slot(dims, [&](size_t ci, size_t si) {
                for (size_t k = g0; k < g1; ++k) {
                    const double amount = s[incoming.edge[k] - start];
                    to_ind[ci] += amount;
                    if (si != kNoSperm) to_sperm[si] += amount;
                }
                if (own) {
                    to_ind[ci] += s[widest];
                    if (si != kNoSperm) to_sperm[si] += s[widest];
                }
                s += slot;
            });
        });
        // Complete once the last block is in: mended and checked while the
        // block is still at hand.
        if (b1 == dims.n_demes) {
            MendLanes<X128>::mend_rounding(dims, t, ind, sperm, to_ind, to_sperm, !continuous);
            sc.flags[t] = (any_not_finite(to_ind, dims.counts_len) | any_not_finite(to_sperm, dims.sperm_len))
                              ? kNotFinite
                              : 0;
        }
    };
    for (b0 = 0; b0 < dims.n_demes; b0 = b1) {
        b1 = std::min(dims.n_demes, b0 + block);
        for_each_index(true, b1 - b0, 1, draw);
        // Earlier blocks held none: the first here is the first of all.
        for (size_t k = 0; k < b1 - b0; ++k)
            if (sc.refused[k] != kNoSperm) return {b0 + k, sc.refused[k]};
        for_each_index(true, dims.n_demes, 1, gather);
    }
    return {};
}

// The first value of `out` that is not finite, as moved_counts_finite names it.
[[gnu::cold, gnu::noinline]] Error not_finite_error(const Dims& dims, Out out, bool stochastic) {
    return moved_counts_finite(out.ind, out.sperm, dims.n_demes, dims.n_ages, dims.n_ztypes, stochastic)
        .error();
}

bool any_flag(const MoveScratch& sc, size_t n, unsigned char flag) {
    for (size_t t = 0; t < n; ++t)
        if (sc.flags[t] & flag) return true;
    return false;
}

// Sizes everything the move uses before its first write or draw, so that
// running out of memory leaves the streams and the arrays as they were.
void prepare(const Dims& dims, const CsrGraph& graph, bool stochastic, size_t widest, size_t block,
             MoveScratch& sc, size_t ranges = 0) {
    build_incoming(graph, dims.n_demes, sc.incoming);
    sc.flags.resize(dims.n_demes);
    if (!stochastic) {
        sc.moved.resize(ranges * range_scratch_len(dims));
        sc.sound.resize(ranges);
        return;
    }
    if (block > 0) {
        const size_t per_deme = units_per_deme(dims) * (widest + 1) + widest;
        sc.slots.resize(block * per_deme);
        sc.cursor.resize(dims.n_demes);
        sc.refused.resize(block);
    } else {
        sc.placed.resize(widest);
        sc.probs.resize(widest);
    }
    sc.rollback_streams.reserve(dims.n_demes);
}

// `out` never overlaps the input arrays. Fills sc.flags; a refused class
// fails the move with the streams put back and `out` partly written.
Status move_stochastic(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                       const CsrGraph& graph, std::span<const double> rate,
                       std::span<SessionRng> streams, bool continuous, MigrationThreads threads,
                       bool refuse_not_finite, MoveScratch& sc, Out out) {
    size_t widest = 0;
    for (size_t d = 0; d < dims.n_demes; ++d)
        widest = std::max(widest, static_cast<size_t>(graph.indptr[d + 1] - graph.indptr[d]));
    const size_t block = use_pool(threads, dims.n_demes) ? draw_block(dims, widest) : 0;
    prepare(dims, graph, true, widest, block, sc);
    // The streams go back unless the move succeeds: a refusal or running out
    // of memory leaves them as they were (the arrays are only read).
    Rollback rollback;
    rollback.keep(streams, sc.rollback_streams);
    const Refused refused =
        block > 0 ? draw_in_blocks(dims, ind, sperm, graph, rate, streams, continuous, widest, block, sc, out)
                  : draw_serially(dims, ind, sperm, graph, rate, streams, continuous, sc, out);
    if (refused) return refused_error(dims, ind, sperm, refused);
    if (refuse_not_finite && any_flag(sc, dims.n_demes, kNotFinite)) return not_finite_error(dims, out, true);
    rollback.commit();
    return {};
}

// The first fault in check_migration's rates, then check_deterministic_rows,
// once a move judged some deme's rates or row unsound (rates_and_row_sound).
[[gnu::cold, gnu::noinline]] Status judged_rates_fault(const Dims& dims, const CsrGraph& graph,
                                                        std::span<const double> rate) {
    MORVA_TRY(check_rates(rate, dims.n_ages));
    MORVA_TRY(check_deterministic_rows(graph, rate, dims.n_demes, dims.n_ages));
    MORVA_FAULT("a move judged rates unsound that the checks pass");
}

Status move_deterministic_checked(const Dims& dims, std::span<const double> ind, std::span<const double> sperm,
                                  const CsrGraph& graph, std::span<const double> rate, MigrationThreads threads,
                                  bool refuse_not_finite, MoveScratch& sc, Out out,
                                  detail::DeterministicPath path = detail::DeterministicPath::BySize,
                                  bool judge_rates = false,
                                  RangeMove run_range = range_move(detail::LaneWidth::Widest)) {
    // The scatter needs no ranges' scratch, and judges no rates.
    const size_t ranges = path == detail::DeterministicPath::Scatter ? 0 : ranges_for(dims, threads, path);
    MORVA_CHECK(!judge_rates || ranges > 0, "a scatter cannot judge the rates");
    prepare(dims, graph, false, 0, 0, sc, ranges);
    move_deterministic(dims, ind, sperm, graph, rate, threads, sc, out, path, run_range, ranges);
    // What the move wrote is dropped: unsound rates fail it as the checks
    // before it would have.
    if (judge_rates && std::find(sc.sound.begin(), sc.sound.begin() + ranges, 0) != sc.sound.begin() + ranges)
        return judged_rates_fault(dims, graph, rate);
    if (refuse_not_finite && any_flag(sc, dims.n_demes, kNotFinite)) return not_finite_error(dims, out, false);
    return {};
}

}  // namespace

bool detail::lanes_supported(LaneWidth width) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (width) {
        case LaneWidth::Bits512: return __builtin_cpu_supports("avx512f");
        case LaneWidth::Bits256: return __builtin_cpu_supports("avx2");
        default: return true;
    }
#else
    // Elsewhere the wider loops are built for the baseline's own vectors and
    // would only split each vector in two: the baseline's loops serve.
    return width != LaneWidth::Bits512 && width != LaneWidth::Bits256;
#endif
}

Status moved_counts_finite(std::span<const double> ind, std::span<const double> sperm,
                           uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes, bool stochastic) {
    if (all_finite(ind) && all_finite(sperm)) return {};
    const auto A = static_cast<size_t>(n_ages), Z = static_cast<size_t>(n_ztypes);
    const size_t counts_len = 2 * A * Z, sperm_len = A * Z * Z;
    const std::string_view name = stochastic ? stage::kStochasticMigration : stage::kDeterministicMigration;
    for (size_t d = 0; d < n_demes; ++d) {
        for (size_t i = 0; i < counts_len; ++i) {
            const double n = ind[d * counts_len + i];
            if (!std::isfinite(n))
                return stage::non_finite_count(
                    name, stage::of_deme(stage::count_cell(i / (A * Z), i / Z % A, i % Z), d), n);
        }
        for (size_t j = 0; j < sperm_len; ++j) {
            const double x = sperm[d * sperm_len + j];
            if (!std::isfinite(x))
                return stage::non_finite_count(
                    name, stage::of_deme(stage::stored_cell(j / (Z * Z), j / Z % Z, j % Z), d), x);
        }
    }
    MORVA_FAULT("moved_counts_finite found no value that is not finite");
}

Status validate_csr_graph(const CsrGraph& graph, uint64_t n_demes) {
    const size_t edges = graph.dest_idx.size();
    if (graph.weights.size() != edges)
        return stage::migration::edge_lists_differ(edges, graph.weights.size());
    if (graph.indptr.empty() || graph.indptr[0] != 0)
        return stage::migration::row_pointer_not_from_zero();
    for (size_t i = 1; i < graph.indptr.size(); ++i) {
        const int64_t prev = graph.indptr[i - 1], cur = graph.indptr[i];
        if (cur < prev)
            return stage::migration::row_pointer_decreases(prev, cur, i);
        if (static_cast<uint64_t>(cur) > edges)
            return stage::migration::row_pointer_past_edges(cur, edges);
    }
    // Edges past the last row are never read, so only used ones are checked.
    const auto used = static_cast<size_t>(graph.indptr.back());
    for (size_t e = 0; e < used; ++e) {
        const int64_t dest = graph.dest_idx[e];
        if (dest < 0 || static_cast<uint64_t>(dest) >= n_demes)
            return stage::migration::destination_out_of_range(dest, e, n_demes);
    }
    return {};
}

Status migrate_csr_into(std::span<const double> ind, std::span<const double> sperm, const CsrGraph& graph,
                        std::span<const double> rate, uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                        std::span<SessionRng> streams, bool stochastic, bool continuous_sampling,
                        MigrationThreads threads, MoveScratch& scratch, std::span<double> out_ind,
                        std::span<double> out_sperm) {
    const bool known = graph_known(scratch.incoming, graph, static_cast<size_t>(n_demes));
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, stochastic ? &streams : nullptr,
                                known, !stochastic);
    if (!dims) return dims.error();
    // Built once for the graph, before anything moves.
    if (dims->n_demes > 0) build_incoming(graph, dims->n_demes, scratch.incoming);
    // A graph the scratch was built from has its rows' sums and signs at
    // hand: the move judges each deme's rates and row as it takes the deme,
    // rather than in a pass of its own over every rate.
    if (stochastic) MORVA_TRY(check_draw_inputs(*dims, ind, sperm, graph, rate, continuous_sampling));
    else if (!known) MORVA_TRY(check_deterministic_rows(graph, rate, n_demes, n_ages));
    MORVA_CHECK(out_ind.size() == ind.size() && out_sperm.size() == sperm.size(),
                "a move's output does not match its state");
    if (dims->n_demes == 0) return {};
    const Out out{out_ind, out_sperm};
    return stochastic ? move_stochastic(*dims, ind, sperm, graph, rate, streams, continuous_sampling, threads, true,
                                        scratch, out)
                      : move_deterministic_checked(*dims, ind, sperm, graph, rate, threads, true, scratch, out,
                                                   detail::DeterministicPath::BySize, known);
}

Status migrate_csr_deterministic_in_place(std::span<double> ind, std::span<double> sperm,
                                          const CsrGraph& graph, std::span<const double> rate,
                                          uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                          MigrationThreads threads) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, nullptr);
    if (!dims) return dims.error();
    MORVA_TRY(check_deterministic_rows(graph, rate, n_demes, n_ages));
    if (dims->n_demes == 0) return {};
    // The move reads the state as it was while it writes over it: a
    // transient copy, gone when the move returns.
    const Transient copy(ind.size() + sperm.size());
    std::copy(ind.begin(), ind.end(), copy.get());
    std::copy(sperm.begin(), sperm.end(), copy.get() + ind.size());
    MoveScratch sc;
    return move_deterministic_checked(*dims, {copy.get(), ind.size()}, {copy.get() + ind.size(), sperm.size()},
                                      graph, rate, threads, false, sc, Out{ind, sperm});
}

Result<Migrated> migrate_csr_deterministic(std::span<const double> ind,
                                           std::span<const double> sperm, const CsrGraph& graph,
                                           std::span<const double> rate, uint64_t n_demes,
                                           uint64_t n_ages, uint64_t n_ztypes,
                                           MigrationThreads threads) {
    return detail::migrate_csr_deterministic_by(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, threads,
                                                detail::DeterministicPath::BySize);
}

Result<Migrated> detail::migrate_csr_deterministic_by(std::span<const double> ind, std::span<const double> sperm,
                                                      const CsrGraph& graph, std::span<const double> rate,
                                                      uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                                      MigrationThreads threads, DeterministicPath path,
                                                      LaneWidth width) {
    return move_impl::migrate_deterministic_with(range_move(width), ind, sperm, graph, rate, n_demes, n_ages,
                                                 n_ztypes, threads, path);
}

Result<Migrated> move_impl::migrate_deterministic_with(RangeMove run_range, std::span<const double> ind,
                                                       std::span<const double> sperm, const CsrGraph& graph,
                                                       std::span<const double> rate, uint64_t n_demes,
                                                       uint64_t n_ages, uint64_t n_ztypes, MigrationThreads threads,
                                                       detail::DeterministicPath path) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, nullptr);
    if (!dims) return dims.error();
    MORVA_TRY(check_deterministic_rows(graph, rate, n_demes, n_ages));
    // Every value of `out` is written by the move.
    Migrated out{std::vector<double>(ind.size()), std::vector<double>(sperm.size())};
    MoveScratch sc;
    if (dims->n_demes > 0)
        MORVA_TRY(move_deterministic_checked(*dims, ind, sperm, graph, rate, threads, false, sc,
                                             Out{out.ind, out.sperm}, path, false, run_range));
    return out;
}

Status migrate_csr_stochastic_rngs_in_place(std::span<double> ind, std::span<double> sperm,
                                            const CsrGraph& graph, std::span<const double> rate,
                                            uint64_t n_demes, uint64_t n_ages, uint64_t n_ztypes,
                                            std::span<SessionRng> streams, bool continuous_sampling,
                                            MigrationThreads threads) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, &streams);
    if (!dims) return dims.error();
    MORVA_TRY(check_draw_inputs(*dims, ind, sperm, graph, rate, continuous_sampling));
    if (dims->n_demes == 0) return {};
    const Transient copy(ind.size() + sperm.size());
    std::copy(ind.begin(), ind.end(), copy.get());
    std::copy(sperm.begin(), sperm.end(), copy.get() + ind.size());
    const std::span<const double> ind0(copy.get(), ind.size()), sperm0(copy.get() + ind.size(), sperm.size());
    MoveScratch sc;
    Status st = move_stochastic(*dims, ind0, sperm0, graph, rate, streams, continuous_sampling, threads, false, sc,
                                Out{ind, sperm});
    if (!st) {
        std::copy(ind0.begin(), ind0.end(), ind.begin());
        std::copy(sperm0.begin(), sperm0.end(), sperm.begin());
    }
    return st;
}

Result<Migrated> migrate_csr_stochastic_rngs(std::span<const double> ind,
                                             std::span<const double> sperm, const CsrGraph& graph,
                                             std::span<const double> rate, uint64_t n_demes,
                                             uint64_t n_ages, uint64_t n_ztypes,
                                             std::span<SessionRng> streams,
                                             bool continuous_sampling, MigrationThreads threads) {
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, &streams);
    if (!dims) return dims.error();
    MORVA_TRY(check_draw_inputs(*dims, ind, sperm, graph, rate, continuous_sampling));
    Migrated out{std::vector<double>(ind.size()), std::vector<double>(sperm.size())};
    MoveScratch sc;
    if (dims->n_demes > 0)
        MORVA_TRY(move_stochastic(*dims, ind, sperm, graph, rate, streams, continuous_sampling, threads, false, sc,
                                  Out{out.ind, out.sperm}));
    return out;
}

Result<Migrated> migrate_csr_stochastic(std::span<const double> ind,
                                        std::span<const double> sperm, const CsrGraph& graph,
                                        std::span<const double> rate, uint64_t seed,
                                        bool continuous_sampling, uint64_t n_demes,
                                        uint64_t n_ages, uint64_t n_ztypes,
                                        MigrationThreads threads) {
    // n_demes is trusted for the streams only once the row pointer, which
    // holds one entry per deme, has confirmed it; otherwise that check fails
    // first and no stream is needed.
    const bool rows_fit = graph.indptr.size() == checked_add(n_demes, 1).value_or(0);
    std::vector<SessionRng> streams = deme_streams(seed, rows_fit ? n_demes : 0);
    return migrate_csr_stochastic_rngs(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes,
                                       streams, continuous_sampling, threads);
}

double sample_outbound(SessionRng& rng, bool continuous, double n, double p) {
    if (n <= 0.0 || p <= 0.0) return 0.0;
    if (p >= 1.0) return n;
    if (continuous) return continuous_binomial(rng, n, p);
    return binomial(rng, round_count(n), p);
}

double distribute_csr_outbound(SessionRng& rng, std::span<const double> weights, size_t start,
                               size_t count, bool continuous, std::span<double> out,
                               std::span<double> probs, double n) {
    MORVA_CHECK(out.size() >= count && probs.size() >= count && start <= weights.size() &&
                    count <= weights.size() - start,
                "outbound split past its buffers or its edges");
    for (double& o : out) o = 0.0;
    if (count == 0 || n <= 0.0) return 0.0;
    double wsum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        probs[i] = weights[start + i];
        wsum += probs[i];
    }
    if (wsum <= 0.0) return 0.0;
    const double inv = 1.0 / wsum;
    for (size_t i = 0; i < count; ++i) probs[i] *= inv;
    const std::span<const double> p(probs.data(), count);
    const std::span<double> o(out.data(), count);
    if (continuous) continuous_multinomial(rng, p, o, n);
    else multinomial(rng, round_count(n), p, o);
    double placed = -0.0;
    for (size_t i = 0; i < count; ++i) placed += out[i];
    return placed;
}

}  // namespace morva::spatial
