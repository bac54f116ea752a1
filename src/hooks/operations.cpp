#include "hooks/operations.hpp"

#include <cmath>
#include <vector>

#include "base/per_thread.hpp"
#include "kernels/rollback.hpp"
#include "kernels/samplers.hpp"
#include "kernels/stage_inputs.hpp"
#include "kernels/stage_names.hpp"

namespace morva::hook_ops {

namespace {

// Per thread, reused from operation to operation: what a cell edit or a
// move keeps to put back (its Rollback's store), the moves a conversion
// draws before it writes them, and the amounts a coordinate conversion
// draws from.
struct EditScratch {
    std::vector<double> rollback_store;
    std::vector<double> moves;
    std::vector<double> before;
};

using stage::hooks::kConvert;
using stage::hooks::kTargetEdit;

// Whether an integer draw keeping or moving a share p of `amount` would
// take an amount past what a draw counts, and so come out wrong. A share of
// 0 is exactly nothing, and nothing is drawn from an amount not above 0.
bool draws_integers(Mode mode, double p) { return mode.stochastic && !mode.continuous && p > 0.0; }
bool too_large_to_draw(Mode mode, double p, double amount) {
    return draws_integers(mode, p) && amount > 0.0 && !stage::fits_draw_count(amount);
}

// One count, as a span to keep.
std::span<double> one(double& v) { return {&v, 1}; }

using thinning::continuous_not_finite;
using thinning::failed_draw;
using thinning::round_half_away;

// A move out of a live amount: never negative, never more than it holds.
double cap_move(double moved, double live) {
    if (!(moved > 0.0)) return 0.0;
    const double held = floor0(live);
    return moved < held ? moved : held;
}

// A live source less what left it, below zero by rounding holding nothing.
double less_moved(double live, double moved) {
    const double left = live - moved;
    return left < 0.0 ? 0.0 : left;
}

double row_sum(std::span<const double> row) {
    double s = 0.0;
    for (double v : row) s += v;
    return s;
}

// Two finite counts can still sum past the largest double.
Status check_target_count(double dst_cell) {
    if (std::isfinite(dst_cell)) return {};
    return stage::non_finite_count(kConvert, stage::hooks::kTargetCellCount, dst_cell);
}

// Whether a female cell of `count` stores `stored` (her row `row`) beyond
// the bound the lifecycle refuses her by: sperm_tolerance, and for integer
// draws also their rounding allowance.
bool store_beyond_bound(Mode mode, double count, double stored, std::span<const double> row) {
    if (!(count - stored < -sperm_tolerance(count, stored))) return false;
    return !mode.stochastic || mode.continuous || !stage::fits_integer_draws(count, stored, row);
}

// A source left with fewer females keeps what is left of each stored entry:
// the excess a store held over her count within the bound (the lifecycle's
// rounding), and what cancellation of large amounts leaves, both stay whole
// while her count shrinks, and can then exceed the bound relative to it. Her
// store is then scaled down to her count. Only a cell that held her store
// within the bound before the move is mended: a broken one is the caller's.
void keep_store_within_count(Mode mode, double count, std::span<double> row) {
    const double stored = row_sum(row);
    if (!store_beyond_bound(mode, count, stored, row)) return;
    const double keep = count / stored;  // stored > count >= 0
    for (double& s : row) s *= keep;
}

// A cell as the errors name it.
struct CellAt {
    size_t sex, age, z;
};

Error convert_too_large(const CellAt& from, double count) {
    return stage::count_too_large(kConvert, stage::count_cell(from.sex, from.age, from.z), count);
}

// The memory every move of a conversion uses, taken before its first move
// writes anything.
EditScratch& convert_scratch(size_t Z) {
    EditScratch& scratch = per_thread<EditScratch>();
    scratch.moves.resize(Z);
    scratch.rollback_store.reserve(2 + 2 * Z);
    return scratch;
}

// `move()`, undone if it fails: a drawn move keeps what it may write, both
// cells, both rows and the stream (its draws come before its checks). An
// expected move finds its outcome before it writes: it has nothing to put
// back.
template <class Move>
Status undone_on_failure(SessionRng& rng, Mode mode, double& src_cell, std::span<double> src_row,
                         double& dst_cell, std::span<double> dst_row, EditScratch& scratch, Move&& move) {
    if (!mode.stochastic) return move();
    Rollback rollback(scratch.rollback_store);
    rollback.keep(one(src_cell));
    rollback.keep(one(dst_cell));
    rollback.keep(src_row);
    rollback.keep(dst_row);
    rollback.keep(rng);
    MORVA_TRY(move());
    rollback.commit();
    return {};
}

// One female source with a sperm store: her row entries, then her virgins,
// move to the target cell (and, for a female target, to its row). `copy_*`
// are the amounts the draws are made from. Every move is drawn and the
// target checked before anything is written. The target may be the source
// itself (a genotype converted to itself): each amount then ends as
// (amount - moved) + moved.
Status apply_female_move(SessionRng& rng, Mode mode, double p, const CellAt& from, double copy_count,
                         std::span<const double> copy_row, double& src_cell, std::span<double> src_row,
                         double& dst_cell, std::span<double> dst_row, EditScratch& scratch) {
    // `copy_row` may be her live row: read whole before anything is written.
    const double live_stored = row_sum(src_row);
    const double live_virgins = floor0(src_cell - live_stored);
    const double virgins = floor0(copy_count - row_sum(copy_row));
    const bool within_before = !store_beyond_bound(mode, src_cell, live_stored, src_row);
    MORVA_CHECK(scratch.moves.size() >= copy_row.size(), "convert scratch not made for the rows");
    const std::span<double> moves(scratch.moves.data(), copy_row.size());
    if (draws_integers(mode, p)) {
        for (double s : copy_row)
            if (too_large_to_draw(mode, p, s)) return convert_too_large(from, copy_count);
        if (too_large_to_draw(mode, p, virgins)) return convert_too_large(from, copy_count);
    }
    double moved_rows = 0.0;
    for (size_t j = 0; j < copy_row.size(); ++j) {
        const double m = convert_count(rng, mode, copy_row[j], p);
        if (failed_draw(mode, m)) return continuous_not_finite();
        moves[j] = cap_move(m, src_row[j]);
        moved_rows += moves[j];
    }
    const double mv = convert_count(rng, mode, virgins, p);
    if (failed_draw(mode, mv)) return continuous_not_finite();
    const double moved = moved_rows + cap_move(mv, live_virgins);

    const bool same_cell = &src_cell == &dst_cell;
    const double src_after = less_moved(src_cell, moved);
    const double dst_after = (same_cell ? src_after : dst_cell) + moved;
    MORVA_TRY(check_target_count(dst_after));
    const bool same_row = dst_row.data() == src_row.data();
    if (!dst_row.empty() && !same_row) {
        for (size_t j = 0; j < moves.size(); ++j)
            if (!std::isfinite(dst_row[j] + moves[j]))
                return stage::non_finite_count(kConvert, stage::hooks::kTargetCellStored, dst_row[j] + moves[j]);
    }
    for (size_t j = 0; j < moves.size(); ++j) {
        src_row[j] = less_moved(src_row[j], moves[j]);
        if (!dst_row.empty()) dst_row[j] += moves[j];
    }
    src_cell = src_after;
    dst_cell = dst_after;
    if (within_before && !same_cell) keep_store_within_count(mode, src_cell, src_row);
    return {};
}

Status move_female(SessionRng& rng, Mode mode, double p, const CellAt& from, double copy_count,
                   std::span<const double> copy_row, double& src_cell, std::span<double> src_row,
                   double& dst_cell, std::span<double> dst_row, EditScratch& scratch) {
    return undone_on_failure(rng, mode, src_cell, src_row, dst_cell, dst_row, scratch, [&] {
        return apply_female_move(rng, mode, p, from, copy_count, copy_row, src_cell, src_row, dst_cell, dst_row,
                                 scratch);
    });
}

// A cell without a sperm store; checked before it is written, as above.
Status apply_plain_move(SessionRng& rng, Mode mode, double p, const CellAt& from, double copy_count,
                        double& src_cell, double& dst_cell) {
    if (too_large_to_draw(mode, p, copy_count)) return convert_too_large(from, copy_count);
    const double m = convert_count(rng, mode, copy_count, p);
    if (failed_draw(mode, m)) return continuous_not_finite();
    const double moved = cap_move(m, src_cell);
    const double src_after = less_moved(src_cell, moved);
    const double dst_after = (&src_cell == &dst_cell ? src_after : dst_cell) + moved;
    MORVA_TRY(check_target_count(dst_after));
    src_cell = src_after;
    dst_cell = dst_after;
    return {};
}

Status move_plain(SessionRng& rng, Mode mode, double p, const CellAt& from, double copy_count,
                  double& src_cell, double& dst_cell, EditScratch& scratch) {
    return undone_on_failure(rng, mode, src_cell, {}, dst_cell, {}, scratch, [&] {
        return apply_plain_move(rng, mode, p, from, copy_count, src_cell, dst_cell);
    });
}

Status check_fraction(double p) {
    if (std::isfinite(p)) return {};
    return stage::hooks::convert_fraction_not_finite(p);
}

bool in_range(int64_t v, size_t bound) { return v >= 0 && static_cast<uint64_t>(v) < bound; }

// Whether an integer draw keeping a share f of a cell of (rounded) count xr,
// her row `row`, would draw from an amount past what a draw counts: the
// cell without a row, else an entry of her row or her virgins.
bool decrease_too_large(Mode mode, double f, double xr, std::span<const double> row) {
    if (!draws_integers(mode, f)) return false;
    if (row.empty()) return too_large_to_draw(mode, f, xr);
    for (double s : row)
        if (too_large_to_draw(mode, f, s)) return true;
    // Her virgins are at most her count.
    return too_large_to_draw(mode, f, xr) && too_large_to_draw(mode, f, stage::rounded_virgins(xr, row));
}

}  // namespace

TargetEdit::TargetEdit(Mode mode, Target op, double p, size_t row_len) : mode_(mode), op_(op), p_(p) {
    // An expected edit finds its outcome before it writes: it has nothing to
    // put back.
    if (!mode.stochastic) return;
    rollback_store_ = &per_thread<EditScratch>().rollback_store;
    rollback_store_->reserve(1 + row_len);
}

Error TargetEdit::not_finite(size_t sex, size_t age, size_t z, double value) {
    return stage::non_finite_count(kTargetEdit, stage::count_cell(sex, age, z), value);
}

Status TargetEdit::apply_drawn(SessionRng& rng, size_t sex, size_t age, size_t z, double& cell,
                               std::span<double> row) {
    const double x = cell;
    const double T = target_value(op_, p_, x);
    // Integer draws take a rounded count.
    const double xr = mode_.continuous ? x : round_half_away(x);
    // An increase (or no change) is exact, without a draw.
    if (T >= xr) {
        if (!std::isfinite(T)) return not_finite(sex, age, z, T);
        cell = T;
        return {};
    }
    if (xr <= 0.0) {
        for (double& s : row) s = 0.0;
        cell = 0.0;
        return {};
    }
    const double f = keep_fraction(T / xr);
    if (!row.empty()) {
        const double S = row_sum(row);
        const double v = xr - S;
        // A row above the count by rounding only is no break: relative to the
        // amounts compared, and for integer draws also as the draws take them.
        if (v < -sperm_tolerance(xr, S) && x - S < -sperm_tolerance(x, S) &&
            (mode_.continuous || !stage::fits_integer_draws(x, S, row))) {
            return stage::hooks::edit_virgins_below_zero(v, xr, S);
        }
    }
    if (decrease_too_large(mode_, f, xr, row))
        return stage::count_too_large(kTargetEdit, stage::count_cell(sex, age, z), x);
    Rollback rollback(*rollback_store_);
    rollback.keep(one(cell));
    rollback.keep(row);
    rollback.keep(rng);
    double kept = 0.0;
    if (row.empty()) {
        kept = convert_count(rng, mode_, xr, f);
        if (failed_draw(mode_, kept)) return continuous_not_finite();
    } else {
        MORVA_TRY_ASSIGN(thinned, thin_female(rng, mode_, f, xr, row));
        kept = thinned;
    }
    if (!std::isfinite(kept)) return not_finite(sex, age, z, kept);
    cell = kept;
    rollback.commit();
    return {};
}

namespace {

// The cells of pair k; false when a coordinate lies outside the state.
struct Pair {
    size_t src_sex, src_age, src_z, dst_sex, dst_age, dst_z;
};

bool pair_at(const StateLayout& lay, std::span<const int64_t> source_coords,
             std::span<const int64_t> target_coords, size_t k, Pair& out) {
    const int64_t* s = &source_coords[3 * k];
    const int64_t* t = &target_coords[3 * k];
    if (!in_range(s[0], 2) || !in_range(t[0], 2) || !in_range(s[1], lay.n_ages) ||
        !in_range(t[1], lay.n_ages) || !in_range(s[2], lay.n_ztypes) || !in_range(t[2], lay.n_ztypes))
        return false;
    out = {static_cast<size_t>(s[0]), static_cast<size_t>(s[1]), static_cast<size_t>(s[2]),
           static_cast<size_t>(t[0]), static_cast<size_t>(t[1]), static_cast<size_t>(t[2])};
    return true;
}

}  // namespace

Status convert_coords(SessionRng& rng, Mode mode, const StateLayout& lay, double p,
                      std::span<const int64_t> source_coords, std::span<const int64_t> target_coords,
                      size_t first, size_t last, std::span<double> ind, std::span<double> sperm) {
    MORVA_TRY(check_fraction(p));
    const size_t Z = lay.n_ztypes;
    EditScratch& scratch = convert_scratch(Z);
    // The amounts the moves are drawn from, as they stand before the
    // operation: per move its source count, then a female source's
    // stored-sperm row. Only these are kept, not a copy of the whole state.
    std::vector<double>& before = scratch.before;
    before.clear();
    for (size_t k = first; k < last; ++k) {
        Pair c;
        if (!pair_at(lay, source_coords, target_coords, k, c)) break;  // the moves end there
        const size_t src = lay.count_index(c.src_sex, c.src_age, c.src_z);
        if (src == lay.count_index(c.dst_sex, c.dst_age, c.dst_z)) continue;
        before.push_back(ind[src]);
        if (c.src_sex == kMale || sperm.empty()) continue;
        const std::span<const double> row = sperm.subspan(lay.sperm_row(c.src_age, c.src_z), Z);
        before.insert(before.end(), row.begin(), row.end());
    }
    size_t at = 0;
    for (size_t k = first; k < last; ++k) {
        Pair c;
        if (!pair_at(lay, source_coords, target_coords, k, c))
            return Error::runtime(std::string(stage::hooks::kConvertSelectorOutside));
        const size_t src = lay.count_index(c.src_sex, c.src_age, c.src_z);
        const size_t dst = lay.count_index(c.dst_sex, c.dst_age, c.dst_z);
        if (src == dst) continue;
        const CellAt from{c.src_sex, c.src_age, c.src_z};
        const double count0 = before[at++];
        if (c.src_sex == kMale || sperm.empty()) {
            MORVA_TRY(move_plain(rng, mode, p, from, count0, ind[src], ind[dst], scratch));
            continue;
        }
        const std::span<const double> row0(before.data() + at, Z);
        at += Z;
        std::span<double> dst_row;
        if (c.dst_sex == kFemale) dst_row = sperm.subspan(lay.sperm_row(c.dst_age, c.dst_z), Z);
        MORVA_TRY(move_female(rng, mode, p, from, count0, row0, ind[src],
                              sperm.subspan(lay.sperm_row(c.src_age, c.src_z), Z), ind[dst], dst_row,
                              scratch));
    }
    return {};
}

Status convert_genotype(SessionRng& rng, Mode mode, const StateLayout& lay, double p, int64_t zs,
                        int64_t zt, std::span<double> ind, std::span<double> sperm) {
    MORVA_TRY(check_fraction(p));
    const size_t Z = lay.n_ztypes;
    if (lay.n_ages == 0 || !in_range(zs, Z) || !in_range(zt, Z)) return {};
    EditScratch& scratch = convert_scratch(Z);
    const size_t s = static_cast<size_t>(zs), t = static_cast<size_t>(zt);
    for (size_t a = 0; a < lay.n_ages; ++a) {
        {
            double& src = ind[lay.count_index(kMale, a, s)];
            MORVA_TRY(move_plain(rng, mode, p, {kMale, a, s}, src, src, ind[lay.count_index(kMale, a, t)],
                                 scratch));
        }
        double& src = ind[lay.count_index(kFemale, a, s)];
        double& dst = ind[lay.count_index(kFemale, a, t)];
        if (sperm.empty()) {
            MORVA_TRY(move_plain(rng, mode, p, {kFemale, a, s}, src, src, dst, scratch));
            continue;
        }
        // Each amount is read just before it changes, so the live row and
        // count serve as the amounts the draws are made from.
        std::span<double> src_row = sperm.subspan(lay.sperm_row(a, s), Z);
        std::span<double> dst_row = sperm.subspan(lay.sperm_row(a, t), Z);
        MORVA_TRY(move_female(rng, mode, p, {kFemale, a, s}, src, src_row, src, src_row, dst, dst_row,
                              scratch));
    }
    return {};
}

void clear_sperm(const StateLayout& lay, std::span<const int64_t> coords, size_t first, size_t last,
                 std::span<double> sperm) {
    if (sperm.empty()) return;
    for (size_t k = first; k < last; ++k) {
        const int64_t kind = coords[3 * k], age = coords[3 * k + 1], z = coords[3 * k + 2];
        if (kind != 0 || !in_range(age, lay.n_ages) || !in_range(z, lay.n_ztypes)) continue;
        const size_t row = lay.sperm_row(static_cast<size_t>(age), static_cast<size_t>(z));
        std::fill(sperm.begin() + static_cast<ptrdiff_t>(row),
                  sperm.begin() + static_cast<ptrdiff_t>(row + lay.n_ztypes), 0.0);
    }
}

}  // namespace morva::hook_ops
