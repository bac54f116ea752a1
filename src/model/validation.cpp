/*
 * Checks values before they are written: hook scalars against the inclusive SCALAR_BOUNDS, the
 * other scalar columns by their own rules, and tensor elements and state counts as finite and
 * nonnegative. Each check returns an empty Status on success or a value error.
 */
#include "model/validation.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace morva {

bool is_ecology_tensor(std::string_view name) {
    return std::find(ECOLOGY_TENSOR_FIELDS.begin(), ECOLOGY_TENSOR_FIELDS.end(), name) !=
           ECOLOGY_TENSOR_FIELDS.end();
}

// The position found is the parameter id that indexes SCALAR_BOUNDS.
std::optional<size_t> hook_scalar_id(std::string_view name) {
    for (size_t i = 0; i < HOOK_SCALAR_FIELDS.size(); ++i)
        if (HOOK_SCALAR_FIELDS[i] == name) return i;
    return std::nullopt;
}

Error scalar_bounds_error(size_t id, double value) {
    const ScalarBounds& b = SCALAR_BOUNDS[id];
    return Error::value(format("'{}' requires a value in [{}, {}], got {}",
                               {HOOK_SCALAR_FIELDS[id], fmt_f64(b.low), fmt_f64(b.high),
                                fmt_f64(value)}));
}

Status validate_scalar_value(std::string_view name, double value) {
    if (auto id = hook_scalar_id(name)) {
        const ScalarBounds& b = SCALAR_BOUNDS[*id];
        // Written so that NaN fails: every comparison with NaN is false.
        if (std::isfinite(value) && value >= b.low && value <= b.high) return {};
        return scalar_bounds_error(*id, value);
    }
    auto invalid = [&] {
        return Error::value(format("Invalid value for {}: {}", {name, fmt_f64(value)}));
    };
    if (!std::isfinite(value)) return invalid();
    if (name == "growth_mode") {
        // growth_mode must be a whole number from 0 to 4: 2.0 passes, 2.5 and 5.0 fail.
        if (std::trunc(value) != value || value < 0.0 || value > 4.0) return invalid();
    } else if (name == "external_expected_eggs") {
        // -1 is the one negative value allowed; any other non-hook name needs only to be finite.
        if (!(value >= 0.0 || value == -1.0)) return invalid();
    }
    return {};
}

Status validate_tensor_values(std::string_view name, std::span<const double> values) {
    for (double v : values) {
        // -0.0 passes: it compares equal to 0.
        if (!std::isfinite(v) || v < 0.0)
            return Error::value(format("{} requires finite nonnegative values", {name}));
    }
    return {};
}

Status validate_state_values(std::span<const double> counts, std::span<const double> sperm,
                             int64_t tick) {
    // The tick is checked before the counts, so it is the error reported when both are bad.
    if (tick < 0) return Error::value("tick must be nonnegative");
    // -0.0 passes and NaN fails through isfinite, as in validate_tensor_values.
    auto bad = [](double v) { return !std::isfinite(v) || v < 0.0; };
    if (std::any_of(counts.begin(), counts.end(), bad) ||
        std::any_of(sperm.begin(), sperm.end(), bad))
        return Error::value("state counts must be finite and nonnegative");
    return {};
}

}  // namespace morva
