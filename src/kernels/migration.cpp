#include "kernels/migration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/thread_pool.hpp"
#include "kernels/finite.hpp"
#include "kernels/rollback.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/stage_names.hpp"
#include "kernels/state.hpp"

namespace morva::spatial {
namespace {

// ---- migration -----------------------------------------------------------------

struct Dims {
    size_t n_demes, n_ages, n_ztypes;
    size_t counts_len, sperm_len;  // per deme
};

// NaN and both infinities fail one of the two comparisons.
bool rate_fits(double r) { return (r >= 0.0) & (r <= 1.0); }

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
constexpr size_t kNoSperm = std::numeric_limits<size_t>::max();

// A female cell's virgins: its count less the sum of its Z stored-sperm
// entries (added in order from 0.0). The lifecycle's sums can leave the
// stored sperm a few units in the last place above a large count, so a
// shortfall of less than 1e-9, or within the bound the lifecycle checks the
// store by, is rounding and taken as 0. A larger one passes on unchanged:
// the cell is broken.
// The virgins of a class of `count` females storing `s` in all.
constexpr double kVirginsRounding = 1e-9;
double virgins_from(double count, double s) {
    const double v = count - s;
    if (v < 0.0 && (-v < kVirginsRounding || -v <= sperm_tolerance(count, s))) [[unlikely]]
        return 0.0;
    return v;
}

double virgins_of(double count, const double* stored, size_t Z) {
    double s = 0.0;
    for (size_t zm = 0; zm < Z; ++zm) s += stored[zm];
    return virgins_from(count, s);
}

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
constexpr double kRowSumTolerance = 1e-9;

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

// Whether deme d's rates all fit and its row sends no more than it holds,
// from the row sums and first negative weights a landscape's scratch holds:
// check_migration's rates and check_deterministic_rows without a pass over
// the edges at every tick.
bool rates_and_row_sound(const IncomingEdges& incoming, std::span<const double> rate, size_t d, size_t A) {
    const double* r = rate.data() + d * 2 * A;
    double largest = 0.0;
    unsigned fit = 1;
    for (size_t i = 0; i < 2 * A; ++i) {
        fit &= rate_fits(r[i]);
        largest = r[i] > largest ? r[i] : largest;
    }
    return fit && !(largest > 0.0 &&
                    (incoming.first_negative[d] != kNoSperm || largest * incoming.row_sum[d] > 1.0 + kRowSumTolerance));
}

// What a move leaves of a class can be off by rounding alone when the class
// held no unit below zero before it and its deme was sent no share of one: a
// remainder falls a hair short when the shares sent sum to a hair above the
// unit (weights normalised by division can, and the row bound allows 1e-9;
// real-valued splits round too), or, in integer draws, by what rounding a
// fractional unit added; and once a class has sent everyone, the hairs its
// units leave can put more stored sperm than females in it. Such a class is
// mended, class by class: a count below zero is written as 0 and a female
// class takes its stored sperm to 0 with it; a stored-sperm entry below zero
// is written as 0; stored sperm above the females by more than the
// lifecycle's bound (sperm_tolerance) is scaled down to them. In integer
// draws, a class storing more than her females by no more than their
// rounding allowance is mended so only where the move left a value below
// zero. A class that held a unit below zero moves as it always did, and so
// does every class of a deme sent a share of one (the callers skip that
// deme); the drawn moves refuse a class storing more beyond that. Only such
// values change (NaN and -0.0 do not).
bool female_class_sound(double count, const double* stored, size_t Z) {
    if (virgins_of(count, stored, Z) < 0.0) return false;
    for (size_t zm = 0; zm < Z; ++zm)
        if (stored[zm] < 0.0) return false;
    return true;
}

// Whether a female class whose virgins came out below zero (virgins_of)
// stores more than her females beyond the bound: integer draws take an
// excess that the lifecycle's draws count as rounding (fits_integer_draws),
// so such a class still moves. A class storing nothing is no store's fault.
bool stores_beyond_count(double count, const double* stored, size_t Z, bool integer_draws) {
    const double total = stage::sum({stored, Z});
    if (!(total > 0.0)) return false;
    return !integer_draws || !stage::fits_integer_draws(count, total, {stored, Z});
}

// A female class within the integer draws' rounding allowance but above its
// count, none of its amounts below zero: it moves, and is mended only where
// the move left a value below zero.
bool within_integer_rounding(double count, const double* stored, size_t Z) {
    if (!(count >= 0.0)) return false;
    for (size_t zm = 0; zm < Z; ++zm)
        if (!(stored[zm] >= 0.0)) return false;
    return !stores_beyond_count(count, stored, Z, true);
}

// Female class ci's values as the move wrote them (`count`, its stored-sperm
// `row`); `cnt` and `spm` the class as it was before the move in its deme.
void mend_female(double& count, double* row, double cnt, const double* spm, size_t Z, bool integer_draws) {
    bool below = count < 0.0;
    double stored = 0.0;
    for (size_t zm = 0; zm < Z; ++zm) {
        below |= row[zm] < 0.0;
        stored += row[zm];
    }
    if (!below && !(stored - count > sperm_tolerance(count, stored))) return;
    if (!female_class_sound(cnt, spm, Z) && !(integer_draws && below && within_integer_rounding(cnt, spm, Z)))
        return;
    if (count < 0.0) {
        count = 0.0;
        std::fill_n(row, Z, 0.0);
        return;
    }
    for (size_t zm = 0; zm < Z; ++zm)
        if (row[zm] < 0.0) row[zm] = 0.0;
    stored = 0.0;
    for (size_t zm = 0; zm < Z; ++zm) stored += row[zm];
    if (!(stored - count > sperm_tolerance(count, stored)) || !std::isfinite(stored)) return;
    const double keep = count / stored;  // stored > count >= 0
    for (size_t zm = 0; zm < Z; ++zm) row[zm] *= keep;
}

void mend_male(double& count, double cnt) {
    if (count < 0.0 && !(cnt < 0.0)) count = 0.0;
}

// Whether the n weights w[at(i)] are one value, bit for bit: their products
// with a unit are then one product, made once.
template <class At>
[[gnu::always_inline]] inline bool one_weight(const double* w, size_t n, At&& at) {
    for (size_t i = 1; i < n; ++i)
        if (std::bit_cast<uint64_t>(w[at(i)]) != std::bit_cast<uint64_t>(w[at(0)])) return false;
    return true;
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

// Where a move writes: never over the arrays it reads.
struct Out {
    std::span<double> ind, sperm;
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

// Per destination: a value it holds is not finite.
constexpr unsigned char kNotFinite = 2;

// ---- deterministic move ------------------------------------------------------------
//
// Every value a move writes is a sum in the serial order: source by source,
// and within a source unit by unit (a female class's virgins, then each of
// its stored-sperm entries), each unit's share along every edge into the
// destination in row order, then, at the source itself, what the unit keeps.
// The scatter adds in that order by construction. The other paths make each
// source's units, moved units and what they keep once, laid out so that each
// of those sums is a lane of eight-wide vector operations (no lane depends
// on another, so every vector width gives the same bits), and push them into
// the destinations of a range in ascending source order, a run of classes at
// a time so that what a run touches stays in cache. A destination's first
// source writes it from 0.0 and its last mends and checks it, while its
// block is in cache. With one range each source is made once; on the pool
// each worker takes ranges of destinations, and a source feeding several
// ranges is made again for each.

// One source's units of a run of `n` female classes (and the male classes
// of the same ages and genotypes) as the adds read them: `by_unit` holds
// (Z + 1) rows of n values, row 0 the virgins of each class and row 1 + zm
// each class's stored entry zm, so that a class's count adds its units in
// the migration order row by row; `stored` holds the stored entries again in
// the sperm block's layout, and `male` the male classes.
struct UnitRows {
    double* by_unit;
    double* stored;
    double* male;
};

// Classes a source's units are made and pushed in at a time: a few
// kilobytes of each array, so that a source's run and the destination runs
// it adds to stay in the first-level cache.
size_t run_classes(const Dims& dims) {
    const size_t per_age = dims.n_ztypes * (dims.n_ztypes + 2);
    if (per_age == 0) return 1;  // no genotype: no class to run
    return std::max<size_t>(1, 384 / per_age) * dims.n_ztypes;
}

// Doubles a range's scratch takes: the units and the moved units (UnitRows
// each) and the rates of a run of classes.
size_t unit_rows_len(const Dims& dims) {
    const size_t n = run_classes(dims), Z = dims.n_ztypes;
    return n * (Z + 1) + n * Z + n;
}
size_t range_scratch_len(const Dims& dims) { return 2 * unit_rows_len(dims) + 2 * run_classes(dims); }

// Lines of the state asked for ahead of the work that reads them, a few at
// every block of lanes the work adds: asked for all at once, they would
// stall the work until most had arrived.
struct Ahead {
    static constexpr size_t kRanges = 8, kPerStep = 2;
    const double* from[kRanges];
    size_t lines[kRanges];
    size_t ranges = 0, range = 0, line = 0;

    // `count` doubles from p (a range past the eighth is not asked for).
    void add(const double* p, size_t count) {
        if (ranges == kRanges || count == 0) return;
        from[ranges] = p;
        lines[ranges++] = (count + 7) / 8;
    }
    [[gnu::always_inline]] void step(size_t k = kPerStep) {
        for (; k > 0 && range < ranges; --k) {
            __builtin_prefetch(from[range] + 8 * line);
            if (++line == lines[range]) {
                line = 0;
                ++range;
            }
        }
    }
    // The lines not asked for yet.
    void rest() { step(std::numeric_limits<size_t>::max()); }
};

// What add_lanes does, for the few lanes [i0, n) left after the blocks of
// eight, one by one (w[edge[k]], or w[k] without `edge`): out of the loops,
// as it seldom runs.
[[gnu::noinline, gnu::cold]] void add_tail(double* to, bool first, const double* from, size_t rows, size_t stride,
                                           const double* w, const size_t* edge, size_t k0, size_t k1, size_t i0,
                                           size_t n) {
    for (size_t i = i0; i < n; ++i) {
        double acc = first ? 0.0 : to[i];
        for (size_t j = 0; j < rows; ++j)
            for (size_t k = k0; k < k1; ++k) acc += w[edge ? edge[k] : k] * from[j * stride + i];
        to[i] = acc;
    }
}

// add_own_lanes for the lanes [i0, n) left after the blocks of eight.
[[gnu::noinline, gnu::cold]] void add_own_tail(double* to, bool first, const double* from, const double* unit,
                                               size_t rows, size_t stride, const double* w, const size_t* edge,
                                               size_t k0, size_t k1, size_t r0, size_t r1, size_t i0, size_t n) {
    for (size_t i = i0; i < n; ++i) {
        double acc = first ? 0.0 : to[i];
        for (size_t j = 0; j < rows; ++j) {
            const double f = from[j * stride + i];
            for (size_t k = k0; k < k1; ++k) acc += w[edge[k]] * f;
            double total = 0.0;
            for (size_t e = r0; e < r1; ++e) total += w[e] * f;
            acc += unit[j * stride + i] - total;
        }
        to[i] = acc;
    }
}

// What a move reads and writes, whatever the width of its lanes.
struct PassInputs {
    const Dims& dims;
    std::span<const double> ind, sperm, rate;
    const CsrGraph& graph;
    const IncomingEdges& incoming;
    Out out;
    std::span<unsigned char> flags;
};

// Eight lanes of doubles: each operation acts lane by lane, as the scalar
// one would, so every width gives the same bits. A width's traits (X512,
// X256, X128) hold eight lanes in the processor's own registers and give
// what the move's loops need beyond + - * and comparisons.
//
// Whatever takes or returns lanes inside the move's loops is inlined into
// them (lambdas too): a function of its own would be compiled for the
// baseline processor, which passes lanes otherwise than the wider entries.
// So no lanes cross a call, and the compiler's note on how they would is
// moot.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight lanes in one register: processors with 512-bit vectors.
struct X512 {
    using Lanes = double __attribute__((vector_size(64)));
    using LanesAt = double __attribute__((vector_size(64), aligned(8), may_alias));

    [[gnu::always_inline]] static Lanes load(const double* p) { return *reinterpret_cast<const LanesAt*>(p); }
    [[gnu::always_inline]] static void store(double* p, const Lanes& v) { *reinterpret_cast<LanesAt*>(p) = v; }
    [[gnu::always_inline]] static Lanes splat(double x) { return Lanes{} + x; }
    template <class Verdicts>
    [[gnu::always_inline]] static Lanes select(const Verdicts& m, const Lanes& a, const Lanes& b) {
        return m ? a : b;
    }
    [[gnu::always_inline]] static double lane(const Lanes& v, size_t l) { return v[l]; }

    // Eight rows of eight doubles, row l at p + l * stride, as the eight
    // columns: col[k][l] = p[l * stride + k]. The stored entries of eight
    // classes come in rows; their sums and moves take them as lanes.
    [[gnu::always_inline]] static void transpose8(const double* p, size_t stride, Lanes col[8]) {
        Lanes r[8], t[8], h[8];
        for (size_t l = 0; l < 8; ++l) r[l] = load(p + l * stride);
        for (size_t q = 0; q < 8; q += 2) {
            t[q] = __builtin_shufflevector(r[q], r[q + 1], 0, 8, 2, 10, 4, 12, 6, 14);
            t[q + 1] = __builtin_shufflevector(r[q], r[q + 1], 1, 9, 3, 11, 5, 13, 7, 15);
        }
        // h[4g + k]: columns k and k + 4 of rows 4g to 4g + 3.
        for (size_t g = 0; g < 8; g += 4) {
            h[g] = __builtin_shufflevector(t[g], t[g + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            h[g + 1] = __builtin_shufflevector(t[g + 1], t[g + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            h[g + 2] = __builtin_shufflevector(t[g], t[g + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            h[g + 3] = __builtin_shufflevector(t[g + 1], t[g + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        for (size_t k = 0; k < 4; ++k) {
            col[k] = __builtin_shufflevector(h[k], h[4 + k], 0, 1, 2, 3, 8, 9, 10, 11);
            col[k + 4] = __builtin_shufflevector(h[k], h[4 + k], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }

    // The same for eight rows of four.
    [[gnu::always_inline]] static void transpose8x4(const double* p, size_t stride, Lanes col[4]) {
        using Half = double __attribute__((vector_size(32)));
        using HalfAt = double __attribute__((vector_size(32), aligned(8), may_alias));
        auto half = [](const double* q)
                        __attribute__((always_inline)) { return Half(*reinterpret_cast<const HalfAt*>(q)); };
        Lanes r[4];  // rows 2q and 2q + 1
        for (size_t q = 0; q < 4; ++q)
            r[q] = __builtin_shufflevector(half(p + 2 * q * stride), half(p + (2 * q + 1) * stride), 0, 1, 2, 3, 4,
                                           5, 6, 7);
        // Columns 0 and 1, then 2 and 3, of rows 0 to 3 and of rows 4 to 7.
        const Lanes a = __builtin_shufflevector(r[0], r[1], 0, 4, 8, 12, 1, 5, 9, 13);
        const Lanes b = __builtin_shufflevector(r[0], r[1], 2, 6, 10, 14, 3, 7, 11, 15);
        const Lanes c = __builtin_shufflevector(r[2], r[3], 0, 4, 8, 12, 1, 5, 9, 13);
        const Lanes d = __builtin_shufflevector(r[2], r[3], 2, 6, 10, 14, 3, 7, 11, 15);
        col[0] = __builtin_shufflevector(a, c, 0, 1, 2, 3, 8, 9, 10, 11);
        col[1] = __builtin_shufflevector(a, c, 4, 5, 6, 7, 12, 13, 14, 15);
        col[2] = __builtin_shufflevector(b, d, 0, 1, 2, 3, 8, 9, 10, 11);
        col[3] = __builtin_shufflevector(b, d, 4, 5, 6, 7, 12, 13, 14, 15);
    }

    // Column zm of eight rows `stride` apart, one by one.
    [[gnu::always_inline]] static Lanes column(const double* p, size_t stride) {
        Lanes v;
        for (size_t l = 0; l < 8; ++l) v[l] = p[l * stride];
        return v;
    }

    // Whether a lane is below 0 (NaN is not).
    [[gnu::always_inline]] static bool any_below_zero(const Lanes& v) {
        // The lanes' verdicts or-ed in halves, in vector registers.
        using Verdicts = int64_t __attribute__((vector_size(64)));
        using Half = int64_t __attribute__((vector_size(32)));
        using Quarter = int64_t __attribute__((vector_size(16)));
        const Verdicts m = v < Lanes{};
        const Half h = __builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7);
        const Quarter q = __builtin_shufflevector(h, h, 0, 1) | __builtin_shufflevector(h, h, 2, 3);
        return (q[0] | q[1]) != 0;
    }
};

// Eight lanes as 8 / W vectors of W doubles, for processors whose widest
// vectors are narrower: a vector type wider than the processor's lives in
// memory, and each operation on it goes through memory, which made the move
// five to nine times slower than in registers.
template <class V>
struct Pieces {
    static constexpr size_t W = sizeof(V) / sizeof(double), K = 8 / W;
    struct Verdicts {
        decltype(V{} < V{}) p[K];
    };
    V p[K];

    // Operands by reference, as everywhere lanes are passed: the compiler
    // notes lanes passed by value, though none is once inlined.
    [[gnu::always_inline]] friend Pieces operator+(const Pieces& a, const Pieces& b) {
        Pieces r = a;
        return r += b;
    }
    [[gnu::always_inline]] friend Pieces operator-(const Pieces& a, const Pieces& b) {
        Pieces r = a;
        return r -= b;
    }
    [[gnu::always_inline]] friend Pieces operator*(const Pieces& a, const Pieces& b) {
        Pieces r;
        for (size_t k = 0; k < K; ++k) r.p[k] = a.p[k] * b.p[k];
        return r;
    }
    [[gnu::always_inline]] friend Pieces operator*(double s, const Pieces& a) {
        Pieces r;
        for (size_t k = 0; k < K; ++k) r.p[k] = s * a.p[k];
        return r;
    }
    [[gnu::always_inline]] friend Pieces operator-(const Pieces& a) {
        Pieces r;
        for (size_t k = 0; k < K; ++k) r.p[k] = -a.p[k];
        return r;
    }
    [[gnu::always_inline]] Pieces& operator+=(const Pieces& b) {
        for (size_t k = 0; k < K; ++k) p[k] += b.p[k];
        return *this;
    }
    [[gnu::always_inline]] Pieces& operator-=(const Pieces& b) {
        for (size_t k = 0; k < K; ++k) p[k] -= b.p[k];
        return *this;
    }
    [[gnu::always_inline]] friend Verdicts operator<(const Pieces& a, const Pieces& b) {
        Verdicts m;
        for (size_t k = 0; k < K; ++k) m.p[k] = a.p[k] < b.p[k];
        return m;
    }
    [[gnu::always_inline]] friend Verdicts operator>(const Pieces& a, const Pieces& b) { return b < a; }
};

template <class V>
struct XPieces {
    using Lanes = Pieces<V>;
    static constexpr size_t W = Lanes::W, K = Lanes::K;

    [[gnu::always_inline]] static V piece_at(const double* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[gnu::always_inline]] static Lanes load(const double* p) {
        Lanes v;
        for (size_t k = 0; k < K; ++k) v.p[k] = piece_at(p + k * W);
        return v;
    }
    [[gnu::always_inline]] static void store(double* p, const Lanes& v) {
        for (size_t k = 0; k < K; ++k) std::memcpy(p + k * W, &v.p[k], sizeof(V));
    }
    [[gnu::always_inline]] static Lanes splat(double x) {
        Lanes v;
        for (size_t k = 0; k < K; ++k) v.p[k] = V{} + x;
        return v;
    }
    [[gnu::always_inline]] static Lanes select(const typename Lanes::Verdicts& m, const Lanes& a, const Lanes& b) {
        Lanes v;
        for (size_t k = 0; k < K; ++k) v.p[k] = m.p[k] ? a.p[k] : b.p[k];
        return v;
    }
    [[gnu::always_inline]] static double lane(const Lanes& v, size_t l) { return v.p[l / W][l % W]; }

    // Rows r[0..W) of W doubles as their W columns.
    [[gnu::always_inline]] static void transpose_block(const V* r, V* c) {
        if constexpr (W == 4) {
            const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
            const V t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
            const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
            const V t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
            c[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
            c[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            c[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
            c[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        } else {
            static_assert(W == 2);
            c[0] = __builtin_shufflevector(r[0], r[1], 0, 2);
            c[1] = __builtin_shufflevector(r[0], r[1], 1, 3);
        }
    }
    // Eight rows of C doubles as the C columns, block by block: rows
    // [bW, bW + W) of a column are its piece b.
    template <size_t C>
    [[gnu::always_inline]] static void transpose(const double* p, size_t stride, Lanes* col) {
        for (size_t b = 0; b < K; ++b)
            for (size_t c0 = 0; c0 < C; c0 += W) {
                V r[W], c[W];
                for (size_t q = 0; q < W; ++q) r[q] = piece_at(p + (b * W + q) * stride + c0);
                transpose_block(r, c);
                for (size_t q = 0; q < W; ++q) col[c0 + q].p[b] = c[q];
            }
    }
    [[gnu::always_inline]] static void transpose8(const double* p, size_t stride, Lanes col[8]) {
        transpose<8>(p, stride, col);
    }
    [[gnu::always_inline]] static void transpose8x4(const double* p, size_t stride, Lanes col[4]) {
        transpose<4>(p, stride, col);
    }
    [[gnu::always_inline]] static Lanes column(const double* p, size_t stride) {
        Lanes v;
        for (size_t l = 0; l < 8; ++l) v.p[l / W][l % W] = p[l * stride];
        return v;
    }
    [[gnu::always_inline]] static bool any_below_zero(const Lanes& v) {
        auto m = v.p[0] < V{};
        for (size_t k = 1; k < K; ++k) m |= v.p[k] < V{};
        int64_t any = 0;
        for (size_t l = 0; l < W; ++l) any |= m[l];
        return any != 0;
    }
};

// Processors with 256-bit vectors (AVX2), and the baseline's 128-bit ones.
using X256 = XPieces<double __attribute__((vector_size(32)))>;
using X128 = XPieces<double __attribute__((vector_size(16)))>;

// The move's loops at the width of T's lanes.
template <class T>
struct Lanewise {
    using Lanes = typename T::Lanes;

    // f(zm, column zm) for each of the Z columns of eight rows of Z doubles, in
    // column order.
    template <class F>
    [[gnu::always_inline]] static void for_each_column(const double* rows, size_t Z, F&& f) {
        size_t zm = 0;
        for (; zm + 8 <= Z; zm += 8) {
            Lanes col[8];
            T::transpose8(rows + zm, Z, col);
            for (size_t k = 0; k < 8; ++k) f(zm + k, col[k]);
        }
        for (; zm + 4 <= Z; zm += 4) {
            Lanes col[4];
            T::transpose8x4(rows + zm, Z, col);
            for (size_t k = 0; k < 4; ++k) f(zm + k, col[k]);
        }
        for (; zm < Z; ++zm) f(zm, T::column(rows + zm, Z));
    }

    // Whether one of `n` values is below 0, without a branch per value.
    [[gnu::always_inline]] static bool any_below_zero(const double* v, size_t n) {
        // The least of each lane, from 0.0; then the few left one by one.
        Lanes least{};
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const Lanes x = T::load(v + i);
            least = T::select(x < least, x, least);
        }
        bool below = T::any_below_zero(least);
        for (; i < n; ++i) below |= v[i] < 0.0;
        return below;
    }

    // sperm_tolerance(count, stored), lane by lane.
    [[gnu::always_inline]] static Lanes sperm_tolerance_lanes(const Lanes& count, const Lanes& stored) {
        Lanes m = T::splat(1.0);
        m = T::select(count > m, count, m);
        m = T::select(stored > m, stored, m);
        return kSpermTolerance * m;
    }

    // virgins_from, lane by lane. Mated classes whose virgins come out a hair
    // below 0 are common, not rare: the lanes take the rule in the same pass.
    // Rounding is 0 < short_by <= the larger of the two bounds (short_by below
    // kVirginsRounding is short_by <= the double below it), asked one comparison
    // at a time: the compiler makes and-ed comparisons of lanes one lane at a
    // time.
    [[gnu::always_inline]] static Lanes virgins_from_lanes(const Lanes& count, const Lanes& stored) {
        constexpr double kBelowRounding = std::bit_cast<double>(std::bit_cast<uint64_t>(kVirginsRounding) - 1);
        const Lanes v = count - stored, short_by = -v;
        const Lanes tol = sperm_tolerance_lanes(count, stored), below = T::splat(kBelowRounding);
        const Lanes bound = T::select(tol > below, tol, below);
        const Lanes beyond = T::select(short_by > bound, T::splat(-1.0), short_by);
        return T::select(beyond > Lanes{}, Lanes{}, v);
    }

    // Deme t's block as the move wrote it (`to_ind`, `to_sperm`); `ind` and
    // `sperm` hold the deme's units as they were before the move.
    [[gnu::always_inline]] static void mend_rounding(const Dims& dims, size_t t, std::span<const double> ind,
                       std::span<const double> sperm, double* to_ind, double* to_sperm,
                       bool integer_draws = false) {
        const size_t Z = dims.n_ztypes, females = dims.n_ages * Z;
        const double* cnt = ind.data() + t * dims.counts_len;
        const double* spm = sperm.data() + t * dims.sperm_len;
        // mend_female's own first look, eight classes side by side (each sum in
        // entry order, as mend_female makes it): a lane above 0 may need
        // mending, and mend_female looks again. Nearly always none does, so the
        // run is looked at whole first, lane by lane only when one may.
        auto look = [&](size_t ci) __attribute__((always_inline)) {
            const Lanes count = T::load(to_ind + ci);
            // The least entry of each lane, from 0.0 (NaN and -0.0 never below it).
            Lanes stored{}, least{};
            for_each_column(to_sperm + ci * Z, Z, [&](size_t, const Lanes& v) __attribute__((always_inline)) {
                stored += v;
                least = T::select(v < least, v, least);
            });
            // Below 0 when the count or an entry is; never NaN.
            const Lanes bad = T::select(count < least, count, least);
            // Above 0 when the store exceeds the count beyond the bound (a
            // difference above 0 exactly when the first amount is the larger).
            const Lanes excess = (stored - count) - sperm_tolerance_lanes(count, stored);
            const Lanes short_of = -bad;
            return T::select(excess > short_of, excess, short_of);
        };
        const size_t whole = females / 8 * 8;
        Lanes most{};
        for (size_t ci = 0; ci < whole; ci += 8) {
            const Lanes key = look(ci);
            most = T::select(key > most, key, most);
        }
        if (T::any_below_zero(-most)) [[unlikely]]
            for (size_t ci = 0; ci < whole; ci += 8) {
                const Lanes key = look(ci);
                for (size_t l = 0; l < 8; ++l)
                    if (T::lane(key, l) > 0.0)
                        mend_female(to_ind[ci + l], to_sperm + (ci + l) * Z, cnt[ci + l], spm + (ci + l) * Z, Z,
                                    integer_draws);
            }
        size_t ci = whole;
        for (; ci < females; ++ci) mend_female(to_ind[ci], to_sperm + ci * Z, cnt[ci], spm + ci * Z, Z, integer_draws);
        // A male class below 0 is as rare.
        if (any_below_zero(to_ind + females, females)) [[unlikely]]
            for (ci = females; ci < 2 * females; ++ci) mend_male(to_ind[ci], cnt[ci]);
    }

    // Lanes [i, i + 8·B) of `to`: to[i] (0.0 when `first`) plus, for each of
    // `rows` rows of `from` (`stride` apart), w[edge[k]] · from[i] for k in
    // [k0, k1). Each lane adds its terms in that order, held in a register
    // through them; B blocks of lanes side by side, as each lane's sum is a
    // chain of dependent additions.
    template <size_t B>
    [[gnu::always_inline]] static void add_blocks(double* to, bool first, const double* from, size_t rows,
                                                  size_t stride, const double* w, const size_t* edge, size_t k0,
                                                  size_t k1, size_t i) {
        Lanes acc[B];
        for (size_t b = 0; b < B; ++b) acc[b] = first ? Lanes{} : Lanes(T::load(to + i + 8 * b));
        for (size_t j = 0; j < rows; ++j) {
            const double* f = from + j * stride + i;
            for (size_t k = k0; k < k1; ++k) {
                const double wk = w[edge[k]];
                for (size_t b = 0; b < B; ++b) acc[b] += wk * T::load(f + 8 * b);
            }
        }
        for (size_t b = 0; b < B; ++b) T::store(to + i + 8 * b, acc[b]);
    }

    // add_blocks over lanes [0, n), the last few one by one.
    [[gnu::always_inline]] static void add_lanes(double* to, bool first, const double* from, size_t rows,
                                                 size_t stride, const double* w, const size_t* edge, size_t k0,
                                                 size_t k1, size_t n, Ahead& ahead) {
        size_t i = 0;
        for (; i + 32 <= n; i += 32, ahead.step()) add_blocks<4>(to, first, from, rows, stride, w, edge, k0, k1, i);
        for (; i + 16 <= n; i += 16, ahead.step()) add_blocks<2>(to, first, from, rows, stride, w, edge, k0, k1, i);
        for (; i + 8 <= n; i += 8) add_blocks<1>(to, first, from, rows, stride, w, edge, k0, k1, i);
        if (i < n) [[unlikely]]
            add_tail(to, first, from, rows, stride, w, edge, k0, k1, i, n);
    }

    // At a source itself, one row of units `unit` in a row of one weight whose
    // share is `share`: acc[b] plus the share once per edge to the source itself
    // (`self` of them), then what the unit keeps, unit less the share summed from
    // 0.0 over the row's `row` edges.
    template <size_t B>
    [[gnu::always_inline]] static void add_kept(Lanes* acc, const Lanes* share, const double* unit, size_t self,
                                                size_t row) {
        Lanes total[B] = {};
        for (size_t k = 0; k < self; ++k)
            for (size_t b = 0; b < B; ++b) acc[b] += share[b];
    #pragma GCC unroll 8
        for (size_t e = 0; e < row; ++e)
            for (size_t b = 0; b < B; ++b) total[b] += share[b];
        for (size_t b = 0; b < B; ++b) acc[b] += T::load(unit + 8 * b) - total[b];
    }

    // The source's own run when add_blocks_to adds to it with the others: its
    // run `to` (taken as 0.0 when `first`), its units `unit` (as the rows of
    // moved units), the row's edges [k0, k1) of `edge` to the source itself and
    // the row's edges [r0, r1) (of one weight).
    struct OwnRun {
        double* to;
        bool first;
        const double* unit;
        size_t k0, k1, r0, r1;
    };

    // Lanes [i, i + 8·B) of each of G destination runs to[g]: to[g][i] (0.0
    // when first[g]) plus wt[g] · from[i] for each of `rows` rows of `from`
    // (`stride` apart) in order. One edge into each, from another deme: the G
    // sums are chains of their own, run side by side, and each row is read once
    // for all of them.
    // `Same`: the G weights are one (one_weight), each row's share made once.
    // `Own`: the source's row is of that one weight, and its own run `own`
    // takes in the same pass what add_own_blocks would add to it.
    template <size_t G, size_t B, bool Same, bool Own = false>
    [[gnu::always_inline]] static void add_blocks_to(double* const* to, const bool* first, const double* wt,
                                                     const double* from, size_t rows, size_t stride, const OwnRun* own,
                                                     size_t i) {
        static_assert(Same || !Own);
        // Held in registers through the loops, whatever the stores may touch.
        const OwnRun o = Own ? *own : OwnRun{};
        Lanes acc[G][B], kept[B];
        for (size_t g = 0; g < G; ++g)
            for (size_t b = 0; b < B; ++b) acc[g][b] = first[g] ? Lanes{} : Lanes(T::load(to[g] + i + 8 * b));
        if constexpr (Own)
            for (size_t b = 0; b < B; ++b) kept[b] = o.first ? Lanes{} : Lanes(T::load(o.to + i + 8 * b));
        for (size_t j = 0; j < rows; ++j) {
            Lanes f[B];
            for (size_t b = 0; b < B; ++b) f[b] = T::load(from + j * stride + i + 8 * b);
            if constexpr (Same) {
                Lanes share[B];
                for (size_t b = 0; b < B; ++b) share[b] = wt[0] * f[b];
                for (size_t g = 0; g < G; ++g)
                    for (size_t b = 0; b < B; ++b) acc[g][b] += share[b];
                if constexpr (Own) add_kept<B>(kept, share, o.unit + j * stride + i, o.k1 - o.k0, o.r1 - o.r0);
            } else {
                for (size_t g = 0; g < G; ++g)
                    for (size_t b = 0; b < B; ++b) acc[g][b] += wt[g] * f[b];
            }
        }
        for (size_t g = 0; g < G; ++g)
            for (size_t b = 0; b < B; ++b) T::store(to[g] + i + 8 * b, acc[g][b]);
        if constexpr (Own)
            for (size_t b = 0; b < B; ++b) T::store(o.to + i + 8 * b, kept[b]);
    }

    // Lanes [i, i + 8·B) of `to` at a source itself: to[i] (0.0 when `first`)
    // plus, for each of `rows` rows of moved units `from` and of units `unit`
    // (`stride` apart): w[edge[k]] · from[i] for each edge k in [k0, k1) (the
    // source's edges to itself), then what the unit keeps, unit[i] less the sum
    // from 0.0 of w[e] · from[i] over its row's edges [r0, r1) in order.
    // `Same`: the row's weights are one (one_weight), its edges to the source
    // among them.
    template <size_t B, bool Same>
    [[gnu::always_inline]] static void add_own_blocks(double* to, bool first, const double* from, const double* unit,
                                                      size_t rows, size_t stride, const double* w, const size_t* edge,
                                                      size_t k0, size_t k1, size_t r0, size_t r1, size_t i) {
        Lanes acc[B];
        for (size_t b = 0; b < B; ++b) acc[b] = first ? Lanes{} : Lanes(T::load(to + i + 8 * b));
        for (size_t j = 0; j < rows; ++j) {
            Lanes f[B];
            for (size_t b = 0; b < B; ++b) f[b] = T::load(from + j * stride + i + 8 * b);
            if constexpr (Same) {
                Lanes share[B];
                for (size_t b = 0; b < B; ++b) share[b] = w[r0] * f[b];
                add_kept<B>(acc, share, unit + j * stride + i, k1 - k0, r1 - r0);
            } else {
                Lanes total[B] = {};
                for (size_t k = k0; k < k1; ++k) {
                    const double wk = w[edge[k]];
                    for (size_t b = 0; b < B; ++b) acc[b] += wk * f[b];
                }
                for (size_t e = r0; e < r1; ++e)
                    for (size_t b = 0; b < B; ++b) total[b] += w[e] * f[b];
                for (size_t b = 0; b < B; ++b) acc[b] += T::load(unit + j * stride + i + 8 * b) - total[b];
            }
        }
        for (size_t b = 0; b < B; ++b) T::store(to + i + 8 * b, acc[b]);
    }

    // add_own_blocks over lanes [0, n), the last few one by one.
    template <bool Same>
    [[gnu::always_inline]] static void add_own_lanes_as(double* to, bool first, const double* from, const double* unit,
                                                        size_t rows, size_t stride, const double* w, const size_t* edge,
                                                        size_t k0, size_t k1, size_t r0, size_t r1, size_t n,
                                                        Ahead& ahead) {
        size_t i = 0;
        for (; i + 32 <= n; i += 32, ahead.step())
            add_own_blocks<4, Same>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, i);
        for (; i + 16 <= n; i += 16, ahead.step())
            add_own_blocks<2, Same>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, i);
        for (; i + 8 <= n; i += 8)
            add_own_blocks<1, Same>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, i);
        if (i < n) [[unlikely]]
            add_own_tail(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, i, n);
    }

    [[gnu::always_inline]] static void add_own_lanes(double* to, bool first, const double* from, const double* unit,
                                                     size_t rows, size_t stride, const double* w, const size_t* edge,
                                                     size_t k0, size_t k1, size_t r0, size_t r1, size_t n,
                                                     Ahead& ahead) {
        // A row of one weight (its edges to the source are edges of the row).
        if (r1 > r0 && one_weight(w, r1 - r0, [r0](size_t e) { return r0 + e; }))
            add_own_lanes_as<true>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, n, ahead);
        else
            add_own_lanes_as<false>(to, first, from, unit, rows, stride, w, edge, k0, k1, r0, r1, n, ahead);
    }

    // add_blocks_to over lanes [0, n), the last few one by one; with the
    // source's own run `own` when Own (its row of the G weights' one weight).
    template <size_t G, bool Own>
    [[gnu::always_inline]] static void add_lanes_to(double* const* to, const bool* first, const double* wt,
                                                    const double* from, size_t rows, size_t stride, size_t n,
                                                    const double* w, const size_t* edge, const OwnRun* own,
                                                    Ahead& ahead) {
        size_t i = 0;
        if constexpr (Own) {
            // As many lines asked for as the passes this one stands for would.
            constexpr size_t kSteps = Ahead::kPerStep * (1 + (G + 3) / 4);
            for (; i + 16 <= n; i += 16, ahead.step(kSteps))
                add_blocks_to<G, 2, true, true>(to, first, wt, from, rows, stride, own, i);
            for (; i + 8 <= n; i += 8) add_blocks_to<G, 1, true, true>(to, first, wt, from, rows, stride, own, i);
        } else if (one_weight(wt, G, [](size_t g) { return g; })) {
            for (; i + 16 <= n; i += 16, ahead.step())
                add_blocks_to<G, 2, true>(to, first, wt, from, rows, stride, nullptr, i);
            for (; i + 8 <= n; i += 8) add_blocks_to<G, 1, true>(to, first, wt, from, rows, stride, nullptr, i);
        } else {
            for (; i + 16 <= n; i += 16, ahead.step())
                add_blocks_to<G, 2, false>(to, first, wt, from, rows, stride, nullptr, i);
            for (; i + 8 <= n; i += 8) add_blocks_to<G, 1, false>(to, first, wt, from, rows, stride, nullptr, i);
        }
        if (i < n) [[unlikely]] {
            for (size_t g = 0; g < G; ++g) add_tail(to[g], first[g], from, rows, stride, &wt[g], nullptr, 0, 1, i, n);
            if constexpr (Own)
                add_own_tail(own->to, own->first, from, own->unit, rows, stride, w, edge, own->k0, own->k1, own->r0,
                             own->r1, i, n);
        }
    }

    struct SourcePass : PassInputs {
        struct Scratch {
            UnitRows units, moved;
            double *female_rate, *male_rate;  // of each class of the run
            Ahead* ahead;                     // the next run's lines, asked for through this one's adds
        };
        Scratch scratch_at(double* p) const {
            const size_t n = run_classes(dims), Z = dims.n_ztypes, len = unit_rows_len(dims);
            auto rows = [&](double* q) { return UnitRows{q, q + n * (Z + 1), q + n * (Z + 1) + n * Z}; };
            return {rows(p), rows(p + len), p + 2 * len, p + 2 * len + n, nullptr};
        }

        // The units of source d's classes [c0, c0 + n), and their moved units
        // (unit times its rate), into `sc`. Returns whether a moved unit is
        // below 0.
        [[gnu::always_inline]] bool moved_of(size_t d, size_t c0, size_t n, const Scratch& sc) const {
            const size_t A = dims.n_ages, Z = dims.n_ztypes, AZ = A * Z;
            const double* cnt = ind.data() + d * dims.counts_len + c0;
            const double* male = cnt + AZ;
            const double* spm = sperm.data() + d * dims.sperm_len + c0 * Z;
            const double* r = rate.data() + d * 2 * A;  // [sex][age]
            // A run holds whole ages.
            const size_t a0 = c0 / Z, a1 = (c0 + n) / Z;
            for (size_t a = a0; a < a1; ++a) {
                std::fill_n(sc.female_rate + (a - a0) * Z, Z, r[a]);
                std::fill_n(sc.male_rate + (a - a0) * Z, Z, r[A + a]);
            }
            // Each class's stored entries as lanes, summed from 0.0 in entry
            // order into its virgins.
            const UnitRows &u = sc.units, &mv = sc.moved;
            // The least moved unit of each lane, from 0.0.
            Lanes least{};
            size_t ci = 0;
            for (; ci + 8 <= n; ci += 8) {
                const Lanes rate_of = T::load(sc.female_rate + ci);
                Lanes stored{};
                auto entry = [&](size_t zm, const Lanes& v) __attribute__((always_inline)) {
                    T::store(u.by_unit + (1 + zm) * n + ci, v);
                    stored += v;
                    const Lanes m = v * rate_of;
                    T::store(mv.by_unit + (1 + zm) * n + ci, m);
                    least = T::select(m < least, m, least);
                };
                for_each_column(spm + ci * Z, Z, entry);
                const Lanes v = virgins_from_lanes(T::load(cnt + ci), stored);
                T::store(u.by_unit + ci, v);
                const Lanes m = v * rate_of;
                T::store(mv.by_unit + ci, m);
                least = T::select(m < least, m, least);
            }
            const size_t whole = ci;
            bool negative = false;
            for (ci = whole; ci < n; ++ci) {
                double stored = 0.0;
                for (size_t zm = 0; zm < Z; ++zm) {
                    const double v = spm[ci * Z + zm];
                    u.by_unit[(1 + zm) * n + ci] = v;
                    stored += v;
                    mv.by_unit[(1 + zm) * n + ci] = v * sc.female_rate[ci];
                    negative |= mv.by_unit[(1 + zm) * n + ci] < 0.0;
                }
                u.by_unit[ci] = virgins_from(cnt[ci], stored);
                mv.by_unit[ci] = u.by_unit[ci] * sc.female_rate[ci];
                negative |= mv.by_unit[ci] < 0.0;
            }
            negative |= T::any_below_zero(least);
            // The stored entries' moved units again in the store's own layout:
            // the same products, which cost less to make twice than to transpose.
            for (size_t a = a0; a < a1; ++a) {
                const size_t i0 = (a - a0) * Z * Z;
                for (size_t i = i0; i < i0 + Z * Z; ++i) mv.stored[i] = spm[i] * r[a];
            }
            for (size_t ci = 0; ci < n; ++ci) mv.male[ci] = male[ci] * sc.male_rate[ci];
            return negative || any_below_zero(mv.male, n);
        }

        // Adds the units of one source's classes [c0, c0 + n) along incoming
        // edges [k0, k1) of `edge`, then, at the source itself (`own`), what each
        // unit keeps; onto destination runs taken as 0.0 when `first`.
        [[gnu::always_inline]] void add(const Scratch& sc, size_t d, bool own, bool first, size_t k0, size_t k1,
                                        size_t c0, size_t n, double* to_ind, double* to_sperm) const {
            const size_t Z = dims.n_ztypes, AZ = dims.n_ages * Z;
            const double* w = graph.weights.data();
            const size_t* edge = incoming.edge.data();
            const UnitRows &u = sc.units, &mv = sc.moved;
            Ahead& ahead = *sc.ahead;
            if (!own) {
                add_lanes(to_ind + c0, first, mv.by_unit, Z + 1, n, w, edge, k0, k1, n, ahead);
                add_lanes(to_sperm + c0 * Z, first, mv.stored, 1, 0, w, edge, k0, k1, n * Z, ahead);
                add_lanes(to_ind + AZ + c0, first, mv.male, 1, 0, w, edge, k0, k1, n, ahead);
                return;
            }
            // What each unit keeps after its whole row, made as it is added.
            const auto r0 = static_cast<size_t>(graph.indptr[d]), r1 = static_cast<size_t>(graph.indptr[d + 1]);
            const double* male = ind.data() + d * dims.counts_len + AZ + c0;
            const double* spm = sperm.data() + d * dims.sperm_len + c0 * Z;
            add_own_lanes(to_ind + c0, first, mv.by_unit, u.by_unit, Z + 1, n, w, edge, k0, k1, r0, r1, n, ahead);
            add_own_lanes(to_sperm + c0 * Z, first, mv.stored, spm, 1, 0, w, edge, k0, k1, r0, r1, n * Z, ahead);
            add_own_lanes(to_ind + AZ + c0, first, mv.male, male, 1, 0, w, edge, k0, k1, r0, r1, n, ahead);
        }

        // A few destinations that each take one edge from another deme, added
        // to side by side (add_lanes_to): the runs of classes [c0, c0 + n); and
        // the source's own run with them (`own`) when its row is of one weight.
        struct OneEdge {
            static constexpr size_t kMax = 8;
            static constexpr size_t kOthers = 4;  // without the source's own run
            double* ind[kMax];
            double* sperm[kMax];
            bool first[kMax];
            double w[kMax];
            size_t size = 0;
            bool own = false, own_first = false;
            double *own_ind = nullptr, *own_sperm = nullptr;
            size_t k0 = 0, k1 = 0;  // the own group's edges
        };
        template <size_t G, bool Own>
        [[gnu::always_inline]] void add_one_edge(const Scratch& sc, size_t d, const OneEdge& to, size_t c0,
                                                 size_t n) const {
            const size_t Z = dims.n_ztypes, AZ = dims.n_ages * Z;
            double* ind_at[G];
            double* sperm_at[G];
            double* male_at[G];
            for (size_t g = 0; g < G; ++g) {
                ind_at[g] = to.ind[g] + c0;
                sperm_at[g] = to.sperm[g] + c0 * Z;
                male_at[g] = to.ind[g] + AZ + c0;
            }
            const double* w = graph.weights.data();
            const size_t* edge = incoming.edge.data();
            const UnitRows &u = sc.units, &mv = sc.moved;
            Ahead& ahead = *sc.ahead;
            OwnRun own[3];
            if constexpr (Own) {
                const auto r0 = static_cast<size_t>(graph.indptr[d]), r1 = static_cast<size_t>(graph.indptr[d + 1]);
                own[0] = {to.own_ind + c0, to.own_first, u.by_unit, to.k0, to.k1, r0, r1};
                own[1] = {to.own_sperm + c0 * Z, to.own_first, sperm.data() + d * dims.sperm_len + c0 * Z,
                          to.k0, to.k1, r0, r1};
                own[2] = {to.own_ind + AZ + c0, to.own_first, ind.data() + d * dims.counts_len + AZ + c0,
                          to.k0, to.k1, r0, r1};
            }
            add_lanes_to<G, Own>(ind_at, to.first, to.w, mv.by_unit, Z + 1, n, n, w, edge, &own[0], ahead);
            add_lanes_to<G, Own>(sperm_at, to.first, to.w, mv.stored, 1, 0, n * Z, w, edge, &own[1], ahead);
            add_lanes_to<G, Own>(male_at, to.first, to.w, mv.male, 1, 0, n, w, edge, &own[2], ahead);
        }
        [[gnu::always_inline]] void add_one_edge(const Scratch& sc, size_t d, const OneEdge& to, size_t c0,
                                                 size_t n) const {
            // Only with_own makes more than kOthers, and always with the own run.
            if (to.own) {
                switch (to.size) {
                    case 8: add_one_edge<8, true>(sc, d, to, c0, n); break;
                    case 7: add_one_edge<7, true>(sc, d, to, c0, n); break;
                    case 6: add_one_edge<6, true>(sc, d, to, c0, n); break;
                    case 5: add_one_edge<5, true>(sc, d, to, c0, n); break;
                    case 4: add_one_edge<4, true>(sc, d, to, c0, n); break;
                    case 3: add_one_edge<3, true>(sc, d, to, c0, n); break;
                    case 2: add_one_edge<2, true>(sc, d, to, c0, n); break;
                    case 1: add_one_edge<1, true>(sc, d, to, c0, n); break;
                    default: break;
                }
                return;
            }
            static_assert(OneEdge::kOthers == 4);
            switch (to.size) {
                case 4: add_one_edge<4, false>(sc, d, to, c0, n); break;
                case 3: add_one_edge<3, false>(sc, d, to, c0, n); break;
                case 2: add_one_edge<2, false>(sc, d, to, c0, n); break;
                case 1: add_one_edge<1, false>(sc, d, to, c0, n); break;
                default: break;
            }
        }

        // Source d's groups [o0, o1) as one OneEdge with its own run, when they
        // are that: its own group and up to eight of one edge, its row of one
        // weight. The same for every run of the source's classes.
        [[gnu::always_inline]] bool with_own(size_t d, const IncomingEdges::Out* o0, const IncomingEdges::Out* o1,
                                             OneEdge& all) const {
            all.size = 0;
            all.own = false;
            const double* w = graph.weights.data();
            const auto r0 = static_cast<size_t>(graph.indptr[d]), r1 = static_cast<size_t>(graph.indptr[d + 1]);
            if (r1 == r0 || static_cast<size_t>(o1 - o0) > OneEdge::kMax + 1 ||
                !one_weight(w, r1 - r0, [r0](size_t e) { return r0 + e; }))
                return false;
            for (const auto* o = o0; o != o1; ++o) {
                const size_t t = o->dest;
                double* to_ind = out.ind.data() + t * dims.counts_len;
                double* to_sperm = out.sperm.data() + t * dims.sperm_len;
                if (t == d) {
                    all.own = true;
                    all.own_ind = to_ind;
                    all.own_sperm = to_sperm;
                    all.own_first = o->first;
                    all.k0 = o->k0;
                    all.k1 = o->k1;
                    continue;
                }
                if (o->k1 != o->k0 + 1 || all.size == OneEdge::kMax) return false;
                all.ind[all.size] = to_ind;
                all.sperm[all.size] = to_sperm;
                all.first[all.size] = o->first;
                all.w[all.size++] = w[r0];
            }
            return all.own && all.size > 0;
        }

        // Adds source d's units of classes [c0, c0 + n) to each of its groups
        // [o0, o1): all at once when with_own found them so (`at_once`), else
        // those of one edge from another deme four at a time.
        [[gnu::always_inline]] void add_to_groups(const Scratch& sc, size_t d, const IncomingEdges::Out* o0,
                                                  const IncomingEdges::Out* o1, const OneEdge* at_once, size_t c0,
                                                  size_t n) const {
            if (at_once) return add_one_edge(sc, d, *at_once, c0, n);
            OneEdge chunk;
            const double* w = graph.weights.data();
            const size_t* edge = incoming.edge.data();
            for (const auto* o = o0; o != o1; ++o) {
                const size_t t = o->dest;
                double* to_ind = out.ind.data() + t * dims.counts_len;
                double* to_sperm = out.sperm.data() + t * dims.sperm_len;
                if (t == d || o->k1 != o->k0 + 1) {
                    add(sc, d, t == d, o->first, o->k0, o->k1, c0, n, to_ind, to_sperm);
                    continue;
                }
                chunk.ind[chunk.size] = to_ind;
                chunk.sperm[chunk.size] = to_sperm;
                chunk.first[chunk.size] = o->first;
                chunk.w[chunk.size] = w[edge[o->k0]];
                if (++chunk.size == OneEdge::kOthers) {
                    add_one_edge(sc, d, chunk, c0, n);
                    chunk.size = 0;
                }
            }
            add_one_edge(sc, d, chunk, c0, n);
        }

        // Plans to ask for source d's run of classes, and for the destination
        // runs it is the first to write, while the source before it is at work:
        // the state is read once and in order, but its blocks are wider than
        // what the processor fetches ahead on its own.
        [[gnu::always_inline]] void plan_run(Ahead& ahead, size_t d, size_t c0, size_t n, size_t t0, size_t t1) const {
            const size_t Z = dims.n_ztypes, AZ = dims.n_ages * Z;
            ahead.add(ind.data() + d * dims.counts_len + c0, n);
            ahead.add(ind.data() + d * dims.counts_len + AZ + c0, n);
            ahead.add(sperm.data() + d * dims.sperm_len + c0 * Z, n * Z);
            // Only this range's: another thread writes the rest.
            for (size_t i = incoming.out_ptr[d]; i < incoming.out_ptr[d + 1]; ++i) {
                const IncomingEdges::Out& o = incoming.out_groups[i];
                const size_t t = o.dest;
                if (!o.first || t < t0 || t >= t1) continue;
                ahead.add(out.ind.data() + t * dims.counts_len + c0, n);
                ahead.add(out.ind.data() + t * dims.counts_len + AZ + c0, n);
                ahead.add(out.sperm.data() + t * dims.sperm_len + c0 * Z, n * Z);
            }
        }

        // Writes destinations [t0, t1) whole, with `scratch` of
        // range_scratch_len doubles. Judges the rates and row of each source in
        // [t0, t1) on the way (rates_and_row_sound): `sound` is whether all are.
        [[gnu::always_inline]] void run_range(size_t t0, size_t t1, double* scratch, unsigned char& sound) const {
            Scratch sc = scratch_at(scratch);
            const auto& groups = incoming.groups;
            // The sources of the range, all between its first destination's first
            // source and its last sources.
            size_t s0 = groups[incoming.group_ptr[t0]].source, s1 = s0;
            for (size_t t = t0; t < t1; ++t) {
                s0 = std::min(s0, groups[incoming.group_ptr[t]].source);
                s1 = std::max(s1, groups[incoming.group_ptr[t + 1] - 1].source);
            }
            const double* w = graph.weights.data();
            const size_t* edge = incoming.edge.data();
            const size_t AZ = dims.n_ages * dims.n_ztypes, run = run_classes(dims);
            const auto* out_groups = incoming.out_groups.data();
            // A few sources at a time go run by run: a run of classes of each,
            // then the next run. Neighbouring sources share destinations, whose
            // runs so take the adds of all of them while in the first-level
            // cache; source by source, a wide deme's whole blocks pass through
            // between them. More sources would touch more pages per run than the
            // first-level address cache holds. Each destination still takes its
            // sources in ascending order, run by run. A deme of one run goes
            // whole, source by source.
            constexpr size_t kBand = 4;
            const size_t band_size = AZ > run ? kBand : 1;
            struct Band {
                size_t d;
                const IncomingEdges::Out *o0, *o1;  // its groups into the range
                bool negative;                      // a moved unit below 0
                bool at_once;                       // all its groups in `all` (with_own)
                OneEdge all;
            } band[kBand];
            // Every deme of the range is a source of its own group in it.
            bool all_sound = true;
            for (size_t d = s0; d <= s1;) {
                size_t k = 0;
                for (; d <= s1 && k < band_size; ++d) {
                    // Source d's groups into the range, in ascending destination order.
                    const auto* o0 = std::lower_bound(out_groups + incoming.out_ptr[d],
                                                      out_groups + incoming.out_ptr[d + 1], t0,
                                                      [](const IncomingEdges::Out& o, size_t t) { return o.dest < t; });
                    const auto* o1 = o0;
                    while (o1 != out_groups + incoming.out_ptr[d + 1] && o1->dest < t1) ++o1;
                    if (o0 == o1) continue;
                    if (d >= t0 && d < t1) all_sound &= rates_and_row_sound(incoming, rate, d, dims.n_ages);
                    Band& b = band[k++];
                    b.d = d;
                    b.o0 = o0;
                    b.o1 = o1;
                    b.negative = false;
                    b.at_once = with_own(d, o0, o1, b.all);
                }
                for (size_t c0 = 0; c0 < AZ; c0 += run) {
                    const size_t n = std::min(run, AZ - c0);
                    for (size_t i = 0; i < k; ++i) {
                        // The next source's run, or the next run's first source.
                        Ahead ahead;
                        if (i + 1 < k)
                            plan_run(ahead, band[i + 1].d, c0, n, t0, t1);
                        else if (c0 + run < AZ)
                            plan_run(ahead, band[0].d, c0 + run, std::min(run, AZ - c0 - run), t0, t1);
                        else if (d <= s1)
                            plan_run(ahead, d, 0, std::min(run, AZ), t0, t1);
                        sc.ahead = &ahead;
                        band[i].negative |= moved_of(band[i].d, c0, n, sc);
                        add_to_groups(sc, band[i].d, band[i].o0, band[i].o1, band[i].at_once ? &band[i].all : nullptr,
                                      c0, n);
                        ahead.rest();
                    }
                }
                for (const Band& b : std::span(band, k))
                    for (const auto* o = b.o0; o != b.o1; ++o) {
                        const size_t t = o->dest;
                        if (o->first) flags[t] = 0;
                        if (b.negative && t != b.d)
                            for (size_t e = o->k0; e < o->k1; ++e) flags[t] |= w[edge[e]] > 0.0 ? 1 : 0;
                        // Complete once its last source is in: mended and checked.
                        if (!o->last) continue;
                        double* to_ind = out.ind.data() + t * dims.counts_len;
                        double* to_sperm = out.sperm.data() + t * dims.sperm_len;
                        if (flags[t] == 0) mend_rounding(dims, t, ind, sperm, to_ind, to_sperm);
                        flags[t] = (any_not_finite(to_ind, dims.counts_len) | any_not_finite(to_sperm, dims.sperm_len))
                                       ? kNotFinite
                                       : 0;
                    }
            }
            sound = all_sound;
        }
    };
};

// The move's loops for each width, each compiled for the processors that
// have it; the widest this processor has unless a width it has is forced.
using RangeMove = void (*)(const PassInputs&, size_t, size_t, double*, unsigned char&);
template <class T>
[[gnu::always_inline]] inline void run_range_as(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                                unsigned char& sound) {
    const typename Lanewise<T>::SourcePass pass{in};
    pass.run_range(t0, t1, scratch, sound);
}
[[gnu::target("avx512f")]] void run_range_512(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                              unsigned char& sound) {
    run_range_as<X512>(in, t0, t1, scratch, sound);
}
[[gnu::target("avx2")]] void run_range_256(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                           unsigned char& sound) {
    run_range_as<X256>(in, t0, t1, scratch, sound);
}
void run_range_128(const PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound) {
    run_range_as<X128>(in, t0, t1, scratch, sound);
}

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
        if (sc.flags[t] == 0) Lanewise<X128>::mend_rounding(dims, t, ind, sperm, to_ind, to_sperm);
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
                        MoveScratch& sc, Out out, detail::DeterministicPath path, detail::LaneWidth width,
                        size_t ranges) {
    if (path == detail::DeterministicPath::Scatter)
        return scatter_deterministic(dims, ind, sperm, graph, rate, sc, out);
    const PassInputs pass{dims, ind, sperm, rate, graph, sc.incoming, out, sc.flags};
    const RangeMove run_range = range_move(width);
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
        Lanewise<X128>::mend_rounding(dims, t, ind, sperm, to_ind, to_sperm, !continuous);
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
            Lanewise<X128>::mend_rounding(dims, t, ind, sperm, to_ind, to_sperm, !continuous);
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
                                  detail::LaneWidth width = detail::LaneWidth::Widest) {
    // The scatter needs no ranges' scratch, and judges no rates.
    const size_t ranges = path == detail::DeterministicPath::Scatter ? 0 : ranges_for(dims, threads, path);
    MORVA_CHECK(!judge_rates || ranges > 0, "a scatter cannot judge the rates");
    prepare(dims, graph, false, 0, 0, sc, ranges);
    move_deterministic(dims, ind, sperm, graph, rate, threads, sc, out, path, width, ranges);
    // What the move wrote is dropped: unsound rates fail it as the checks
    // before it would have.
    if (judge_rates && std::find(sc.sound.begin(), sc.sound.begin() + ranges, 0) != sc.sound.begin() + ranges)
        return judged_rates_fault(dims, graph, rate);
    if (refuse_not_finite && any_flag(sc, dims.n_demes, kNotFinite)) return not_finite_error(dims, out, false);
    return {};
}

}  // namespace

bool detail::lanes_supported(LaneWidth width) {
    __builtin_cpu_init();
    switch (width) {
        case LaneWidth::Bits512: return __builtin_cpu_supports("avx512f");
        case LaneWidth::Bits256: return __builtin_cpu_supports("avx2");
        default: return true;
    }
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
    auto dims = check_migration(ind, sperm, graph, rate, n_demes, n_ages, n_ztypes, nullptr);
    if (!dims) return dims.error();
    MORVA_TRY(check_deterministic_rows(graph, rate, n_demes, n_ages));
    // Every value of `out` is written by the move.
    Migrated out{std::vector<double>(ind.size()), std::vector<double>(sperm.size())};
    MoveScratch sc;
    if (dims->n_demes > 0)
        MORVA_TRY(move_deterministic_checked(*dims, ind, sperm, graph, rate, threads, false, sc,
                                             Out{out.ind, out.sperm}, path, false, width));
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
