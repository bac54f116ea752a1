/*
 * Builds and runs the bookkeeping of a multi-deme landscape whose counts and sperm stores are
 * stacked per deme into flat arrays. `assemble` validates the deme variant ids, the model name and
 * the stacked arrays, then builds one random stream per deme. Per-deme views slice the flat arrays
 * by deme index. History recording pairs each recorded raw row with a full checkpoint and then
 * prunes checkpoints older than the oldest retained row. Restoring from a checkpoint prepares
 * every copy and the history cut before it changes anything, so it is all or nothing.
 */
#include "sessions/spatial.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "base/text.hpp"
#include "kernels/discrete_generation.hpp"
#include "kernels/state_reduce.hpp"
#include "sessions/checkpoint.hpp"

namespace morva {

namespace {

// A negative dimension is refused before the unsigned comparison. For example, shape (3, 2, 4, 5)
// matches {3, 2, 4, 5}, and (3, 2, 4) fails on the rank alone.
bool shape_is(const std::vector<int64_t>& shape, std::initializer_list<uint64_t> want) {
    if (shape.size() != want.size()) return false;
    size_t i = 0;
    for (uint64_t w : want) {
        if (shape[i] < 0 || static_cast<uint64_t>(shape[i]) != w) return false;
        ++i;
    }
    return true;
}

// -0.0 passes; NaN, infinities and negative values do not.
bool finite_nonnegative(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(),
                       [](double v) { return std::isfinite(v) && !(v < 0.0); });
}

// Contiguity is checked before the values, so a non-contiguous array reports layout and not
// content.
Result<LineVector<double>> take_stacked(StackedArray array, const char* name) {
    if (!array.contiguous) return Error::value("The given array is not contiguous");
    if (!finite_nonnegative(array.values))
        return Error::value(std::string(name) + " must contain finite nonnegative values");
    return std::move(array.values);
}

std::string u(uint64_t v) { return std::to_string(v); }

// Keeps the capture order of the checkpoints that survive.
template <class Keep>
void keep_checkpoints(std::vector<SpatialTickCheckpoint>& checkpoints, Keep keep) {
    std::erase_if(checkpoints, [&](const SpatialTickCheckpoint& c) { return !keep(c.tick); });
}

}  // namespace

Status check_discrete_sperm(std::span<const double> sperm) {
    // -0.0 is zero.
    if (std::any_of(sperm.begin(), sperm.end(), [](double v) { return v != 0.0; }))
        return Error::value("a discrete-generation landscape stores no sperm: sperm_storage_all must be all zero");
    return {};
}

// Counts are [deme][sex][age][ztype]. For 3 demes, 4 ages and 5 ztypes the expected shape is (3,
// 2, 4, 5), which is 120 values.
Result<LineVector<double>> validate_stacked_ind(StackedArray array, const Blueprint& bp, uint64_t n_demes) {
    const uint64_t a = bp.ages(), z = bp.ztypes();
    if (!shape_is(array.shape, {n_demes, 2, a, z}))
        return Error::value(format("individual_count_all must have shape ({}, 2, {}, {}), got {}",
                                   {u(n_demes), u(a), u(z), fmt_shape(array.shape)}));
    return take_stacked(std::move(array), "individual_count_all");
}

Result<LineVector<double>> validate_stacked_sperm(StackedArray array, uint64_t n_ages, uint64_t n_ztypes,
                                                  uint64_t n_demes) {
    if (!shape_is(array.shape, {n_demes, n_ages, n_ztypes, n_ztypes})) {
        // The expected dimensions are unsigned; print them as such.
        const std::string expected =
            format("[{}, {}, {}, {}]", {u(n_demes), u(n_ages), u(n_ztypes), u(n_ztypes)});
        return Error::value(format("sperm_storage_all must have shape {}, got {}",
                                   {expected, fmt_shape(array.shape)}));
    }
    return take_stacked(std::move(array), "sperm_storage_all");
}

Result<SpatialSession> SpatialSession::assemble(SpatialParts p) {
    // The checks run in this order: id layout, id range, model name, then the two arrays. The
    // first failure is the one reported.
    if (!p.ids_contiguous) return Error::value("The given array is not contiguous");
    std::vector<uint64_t> ids;
    ids.reserve(p.variant_ids.size());
    for (size_t i = 0; i < p.variant_ids.size(); ++i) {
        // Held bit for bit: a negative id is a huge index, out of range.
        const uint64_t id = static_cast<uint64_t>(p.variant_ids[i]);
        // For example, with a bank of 2 entries, id 2 is refused, and so is id -1, which is read
        // as 2^64 − 1.
        if (id >= p.bank.size())
            return Error::value(format("deme {} variant id {} out of range for a bank of {} entries",
                                       {u(i), u(id), u(p.bank.size())}));
        ids.push_back(id);
    }
    // The number of variant ids fixes the number of demes that both arrays must match.
    const uint64_t d = ids.size();

    bool discrete = false;
    if (p.model == "discrete_generation") discrete = true;
    else if (p.model != "age_structured")
        return Error::value(format(
            "unknown spatial model {} (expected \"age_structured\" or \"discrete_generation\")",
            {debug_quoted(p.model)}));

    const Blueprint& bp = p.blueprint;
    Result<LineVector<double>> ind = validate_stacked_ind(std::move(p.ind), bp, d);
    if (!ind) return ind.error();
    Result<LineVector<double>> sperm = validate_stacked_sperm(std::move(p.sperm), bp.ages(), bp.ztypes(), d);
    if (!sperm) return sperm.error();

    // The model-specific checks come after the shared shape checks. A discrete landscape must also
    // carry all-zero sperm, while an age-structured one needs its adult age in [1, n_ages].
    if (discrete) {
        MORVA_TRY(validate_discrete_shape(bp));
        if (bp.n_ztypes == 0) return Error::value("n_ages and n_ztypes must be positive");
        MORVA_TRY(check_discrete_sperm(*sperm));
    } else {
        if (bp.n_ages == 0 || bp.n_ztypes == 0)
            return Error::value("n_ages and n_ztypes must be positive");
        if (bp.new_adult_age < 1 || bp.new_adult_age > bp.n_ages)
            return Error::value(format("new_adult_age must be in [1, {}], got {}",
                                       {std::to_string(bp.n_ages), std::to_string(bp.new_adult_age)}));
    }

    SpatialSession s;
    // One stream per deme, all derived from the single seed that is also stored for reseeding.
    s.rngs = deme_streams(p.seed, static_cast<size_t>(d));
    s.blueprint = std::move(p.blueprint);
    s.ecology = std::move(p.ecology);
    s.tensor_bank = std::move(p.bank);
    s.deme_variant_ids = std::move(ids);
    s.program = std::make_unique<HookProgram>();
    s.ind = std::move(ind).value();
    s.sperm = std::move(sperm).value();
    s.seed = p.seed;
    s.tick = p.tick;
    s.is_discrete = discrete;
    return s;
}

std::span<const double> SpatialSession::deme_ind(uint64_t deme) const {
    const size_t len = deme_ind_len();
    // No range check here; check_deme is the range test. For deme 2 of planes with 40 values, the
    // view is values 80 to 119.
    return std::span<const double>(ind).subspan(static_cast<size_t>(deme) * len, len);
}

std::span<const double> SpatialSession::deme_sperm(uint64_t deme) const {
    const size_t len = deme_sperm_len();
    return std::span<const double>(sperm).subspan(static_cast<size_t>(deme) * len, len);
}

Status SpatialSession::check_deme(uint64_t deme) const {
    if (deme >= n_demes())
        return Error::value(format("deme {} out of range for {} demes", {u(deme), u(n_demes())}));
    return {};
}

Status SpatialSession::set_state(StackedArray new_ind, StackedArray new_sperm, int64_t new_tick) {
    // Everything is validated before anything is installed: tick, count shape and values, sperm
    // shape and values, then zero sperm for a discrete landscape. A rejection keeps the old state.
    if (new_tick < 0) return Error::value("state tick must be nonnegative");
    Result<LineVector<double>> i = validate_stacked_ind(std::move(new_ind), blueprint, n_demes());
    if (!i) return i.error();
    Result<LineVector<double>> s =
        validate_stacked_sperm(std::move(new_sperm), blueprint.ages(), blueprint.ztypes(), n_demes());
    if (!s) return s.error();
    if (is_discrete) MORVA_TRY(check_discrete_sperm(*s));
    ind = std::move(i).value();
    sperm = std::move(s).value();
    tick = new_tick;
    // An accepted install always leaves the landscape "Ready" with a cleared phase cursor,
    // whatever state it was in.
    state = ExecutionState::Ready;
    phase_cursor = 0;
    return {};
}

Totals SpatialSession::counts(uint64_t deme) const {
    const std::span<const double> plane = deme_ind(deme);
    // Each plane is [sex][age][ztype], so the first half holds females and the second half males.
    // For example, with 4 ages and 5 ztypes, a 40-value plane splits at 20.
    const size_t half = plane.size() / 2;
    const double female = numpy_pairwise_sum(plane.subspan(0, half));
    const double male = numpy_pairwise_sum(plane.subspan(half, half));
    // Not female + male: NumPy's sum of the whole plane groups the additions
    // differently.
    return {numpy_pairwise_sum(plane), female, male};
}

void SpatialSession::reseed(uint64_t new_seed) {
    seed = new_seed;
    // Every deme's stream is rebuilt from the new seed. The counts, tick and checkpoints are kept.
    rngs = deme_streams(new_seed, static_cast<size_t>(n_demes()));
}

void SpatialSession::place_genetics(uint64_t deme, GeneticsTensors genetics) {
    // Equal genetics share one bank entry. When there is no match, the iterator is end(), so
    // `index` equals the old size, which is where push_back puts the new entry. For example, a
    // bank of 3 gives index 3.
    auto same = std::find(tensor_bank.begin(), tensor_bank.end(), genetics);
    uint64_t index = static_cast<uint64_t>(same - tensor_bank.begin());
    if (same == tensor_bank.end()) tensor_bank.push_back(std::move(genetics));
    MORVA_CHECK(deme < deme_variant_ids.size(), "genetics placed for a deme past the variant ids");
    deme_variant_ids[deme] = index;
}

// ---- checkpoints and history ------------------------------------------------------

Status SpatialSession::record_history(bool continuation) {
    // Without a bound history, the call fails before it locks anything or builds a checkpoint.
    if (!history) return Error::value("History is not initialized");
    bool has_rows = false;
    int64_t oldest = 0;
    {
        auto h = history->lock();
        // The checkpoint is built, and room made for it, first: a raw row is
        // never stored without the checkpoint that makes it restorable, not
        // even when memory runs out.
        std::optional<SpatialTickCheckpoint> checkpoint;
        if (h->raw) {
            checkpoint = checkpoint_now();
            make_room_for_checkpoint(checkpoints);
        }
        // The discrete model's rows hold its counts only.
        std::span<const double> sperm_row;
        if (!is_discrete) sperm_row = sperm;
        // The bool tells whether a row was actually stored. Only then are the boundary stamped and
        // the checkpoint kept.
        Result<bool> r = h->record(tick, ind, sperm_row, continuation);
        if (!r) return r.error();
        if (*r && !h->boundaries.empty()) {
            BoundaryRecord& b = h->boundaries.back();
            b.phase_cursor = phase_cursor;
            b.state = std::string(execution_state_name(state));
        }
        if (*r && checkpoint) checkpoints.push_back(std::move(*checkpoint));
        has_rows = !h->rows.empty();
        if (has_rows) oldest = row_tick(h->rows.front());
    }
    // Pruning runs after the history lock is released, using the tick of the oldest row that is
    // still stored.
    if (has_rows) retain_checkpoints_from(oldest);
    return {};
}

// A full copy: the arrays, streams and a clone of the ecology, so later changes to the live
// landscape leave it untouched.
SpatialTickCheckpoint SpatialSession::checkpoint_now() const {
    SpatialTickCheckpoint c;
    c.ind = ind;
    c.sperm = sperm;
    c.rngs = rngs;
    c.ecology = ecology.clone();
    c.phase_cursor = phase_cursor;
    c.tick = tick;
    c.state = state;
    return c;
}

// Returns the tick the checkpoint was taken at.
int64_t SpatialSession::capture_checkpoint() {
    checkpoints.push_back(checkpoint_now());
    return tick;
}

Result<bool> SpatialSession::restore_from_checkpoint(int64_t wanted) {
    // Searched from the back, so when several checkpoints share a tick, the newest one wins.
    auto found = std::find_if(checkpoints.rbegin(), checkpoints.rend(),
                              [wanted](const SpatialTickCheckpoint& c) { return c.tick == wanted; });
    if (found == checkpoints.rend()) return false;
    const SpatialTickCheckpoint& record = *found;
    // Every checkpoint is of this landscape's size: the state is copied in place.
    MORVA_CHECK(record.ind.size() == ind.size() && record.sperm.size() == sperm.size() &&
                    record.rngs.size() == rngs.size(),
                "checkpoint arrays do not match the live state size");

    // Every allocation and every check first, so that a failure (running out
    // of memory included) changes nothing: the ecology's copy, then the
    // history's cut.
    EcologyParams restored = record.ecology.clone();
    Result<TimelineRestore> timeline = TimelineRestore::prepare(history, wanted);
    if (!timeline) return timeline.error();

    // Nothing from here on allocates or fails.
    static_assert(std::is_nothrow_move_assignable_v<EcologyParams>);
    timeline->commit();
    // The newest match is kept; everything captured after it goes. Erasing a
    // tail moves nothing, so `record` stays valid.
    checkpoints.erase(found.base(), checkpoints.end());
    // Copied into the existing storage, whose sizes were checked equal above, so nothing here
    // allocates.
    std::copy(record.ind.begin(), record.ind.end(), ind.begin());
    std::copy(record.sperm.begin(), record.sperm.end(), sperm.begin());
    std::copy(record.rngs.begin(), record.rngs.end(), rngs.begin());
    ecology = std::move(restored);
    tick = record.tick;
    // The execution state and phase cursor come back as they were captured, which need not be
    // "Ready".
    state = record.state;
    phase_cursor = record.phase_cursor;
    return true;
}

void SpatialSession::retain_checkpoints_from(int64_t from_tick) {
    // Keeps every checkpoint at or after `from_tick`; for example, from 10, ticks 10 and 12 stay
    // and 8 goes.
    keep_checkpoints(checkpoints, [from_tick](int64_t t) { return t >= from_tick; });
}

void SpatialSession::truncate_checkpoints(int64_t until_tick) {
    // Keeps every checkpoint at or before `until_tick`; for example, until 10, ticks 8 and 10 stay
    // and 12 goes.
    keep_checkpoints(checkpoints, [until_tick](int64_t t) { return t <= until_tick; });
}

}  // namespace morva
