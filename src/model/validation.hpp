// Parameter name tables, the bounds of the hook-writable scalars, and the
// value checks every Python-facing write channel runs before it writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"

namespace morva {

// Index = parameter id of hook programs, journals and eco_value.
inline constexpr std::array<std::string_view, 5> HOOK_SCALAR_FIELDS = {
    "carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
    "low_density_growth_rate"};

struct ScalarBounds {
    double low;
    double high;
};

// Inclusive at both ends; indexed like HOOK_SCALAR_FIELDS.
inline constexpr std::array<ScalarBounds, 5> SCALAR_BOUNDS = {{
    {0.0, 1e12},
    {0.0, 1e6},
    {0.0, 1.0},
    {0.0, 1.0},
    {1.0, 1e6},
}};

// Column order of EcologyParams; also the order of snapshot words and of the
// ecology dict's keys.
inline constexpr std::array<std::string_view, 7> ECOLOGY_SCALAR_FIELDS = {
    "carrying_capacity",       "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
    "low_density_growth_rate", "growth_mode",     "external_expected_eggs"};

inline constexpr std::array<std::string_view, 7> ECOLOGY_TENSOR_FIELDS = {
    "survival_rates", "mating_rates",  "reproduction_rates",      "fertility",
    "competition_weights", "equilibrium_distribution", "migration_rate"};

// A batch of scalar writes as read from a Python `writes` dict. Its iteration
// order is unspecified and nothing may depend on it.
using ScalarWrites = std::unordered_map<std::string, double>;

bool is_ecology_tensor(std::string_view name);
std::optional<size_t> hook_scalar_id(std::string_view name);

// `name` is one of the seven scalar columns (callers resolve it first).
Status validate_scalar_value(std::string_view name, double value);
Status validate_tensor_values(std::string_view name, std::span<const double> values);
Status validate_state_values(std::span<const double> counts, std::span<const double> sperm,
                             int64_t tick);

// "'{}' requires a value in [{}, {}], got {}" for hook scalar `id`; shared
// with the hook commit, which applies the same bounds.
Error scalar_bounds_error(size_t id, double value);

}  // namespace morva
