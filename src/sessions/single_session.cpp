#include "sessions/single_session.hpp"

#include <algorithm>
#include <string>

#include "kernels/discrete_generation.hpp"
#include "kernels/state_reduce.hpp"
#include "model/validation.hpp"

namespace morva {

namespace {

Error length_error(const char* what, size_t expected, size_t given) {
    return Error::value(std::string(what) + " must contain " + std::to_string(expected) +
                        " values, got " + std::to_string(given));
}

}  // namespace

Result<SingleSession> SingleSession::create(Blueprint bp, EcologyParams ecology, GeneticsTensors genetics,
                                            uint64_t seed, bool discrete) {
    MORVA_TRY(bp.validate());
    MORVA_TRY(ecology.validate(bp.ages()));
    MORVA_TRY(genetics.validate(bp));
    if (discrete) MORVA_TRY(validate_discrete_shape(bp));

    SingleSession s;
    s.ind = bp.initial_individual_count;  // its length was validated
    if (!discrete) {
        // The blueprint may leave the sperm storage out; it then starts empty.
        const uint64_t sperm_len = bp.sperm_len();
        if (bp.initial_sperm_storage.size() == sperm_len) s.sperm = bp.initial_sperm_storage;
        else s.sperm.assign(static_cast<size_t>(sperm_len), 0.0);
    }
    s.blueprint = std::move(bp);
    s.ecology = std::move(ecology);
    s.genetics = std::move(genetics);
    s.program = std::make_unique<HookProgram>();
    s.rng = new_rng(seed);
    return s;
}

Status SingleSession::set_execution_flags(bool stochastic, bool continuous_sampling,
                                          bool fixed_egg_count, int64_t extreme_speed_mode) {
    if (extreme_speed_mode < 0 || extreme_speed_mode > 3)
        return Error::value("extreme_speed_mode must be between 0 and 3");
    blueprint.stochastic = stochastic;
    blueprint.continuous_sampling = continuous_sampling;
    blueprint.fixed_egg_count = fixed_egg_count;
    blueprint.extreme_speed_mode = extreme_speed_mode;
    return {};
}

Status SingleSession::set_state(std::vector<double> new_ind, std::optional<std::vector<double>> new_sperm,
                                int64_t new_tick) {
    const uint64_t counts_len = blueprint.counts_len();
    if (new_ind.size() != counts_len)
        return length_error("ind_flat", static_cast<size_t>(counts_len), new_ind.size());
    if (new_sperm) {
        const uint64_t sperm_len = blueprint.sperm_len();
        if (new_sperm->size() != sperm_len)
            return length_error("sperm_flat", static_cast<size_t>(sperm_len), new_sperm->size());
    }
    std::span<const double> sperm_view;
    if (new_sperm) sperm_view = *new_sperm;
    MORVA_TRY(validate_state_values(new_ind, sperm_view, new_tick));
    ind = std::move(new_ind);
    if (new_sperm) sperm = std::move(*new_sperm);
    tick = new_tick;
    phase_cursor = 0;
    state = ExecutionState::Ready;
    return {};
}

Status SingleSession::check_restore(int64_t new_tick, const RestoreArray& new_ind,
                                    const RestoreArray* new_sperm, size_t n_words) const {
    if (n_words != 4)
        return Error::value("rng_words must contain 4 state words, got " + std::to_string(n_words));
    if (!new_ind.contiguous || (new_sperm && !new_sperm->contiguous))
        return Error::value("The given array is not contiguous");
    if (new_sperm) {
        if (new_ind.values.size() != ind.size() || new_sperm->values.size() != sperm.size())
            return Error::value("checkpoint arrays do not match the live state size");
    } else if (new_ind.values.size() != ind.size()) {
        return Error::value("checkpoint array does not match the live state size");
    }
    std::span<const double> sperm_view;
    if (new_sperm) sperm_view = new_sperm->values;
    return validate_state_values(new_ind.values, sperm_view, new_tick);
}

void SingleSession::commit_restore(int64_t new_tick, std::span<const double> new_ind,
                                   std::span<const double> new_sperm, const SessionRng::Words& words) {
    MORVA_CHECK(new_ind.size() == ind.size() && new_sperm.size() == sperm.size(),
                "restore of an unchecked state");
    std::copy(new_ind.begin(), new_ind.end(), ind.begin());
    std::copy(new_sperm.begin(), new_sperm.end(), sperm.begin());
    tick = new_tick;
    state = ExecutionState::Ready;
    phase_cursor = 0;
    rng = SessionRng::from_words(words);
}

Totals SingleSession::counts() const {
    const std::span<const double> all(ind);
    const size_t plane = all.size() / 2;
    const double female = numpy_pairwise_sum(all.subspan(0, plane));
    const double male = numpy_pairwise_sum(all.subspan(plane, plane));
    // Not female + male: one pass over the whole array groups the additions
    // as NumPy's sum of the whole array does.
    return {numpy_pairwise_sum(all), female, male};
}

Totals SingleSession::adult_counts() const {
    const std::span<const double> all(ind);
    const size_t plane = all.size() / 2;
    // A first adult age at or past the last age, negative, or so large that
    // the offset overflows, leaves no adults.
    size_t start = plane;
    if (blueprint.new_adult_age >= 0) {
        uint64_t offset = 0;
        if (!__builtin_mul_overflow(static_cast<uint64_t>(blueprint.new_adult_age), blueprint.ztypes(),
                                    &offset))
            start = static_cast<size_t>(std::min<uint64_t>(offset, plane));
    }
    const double female = numpy_pairwise_sum(all.subspan(start, plane - start));
    const double male = numpy_pairwise_sum(all.subspan(plane + start, plane - start));
    return {female + male, female, male};
}

}  // namespace morva
