// Density regulation of the youngest age class: the factor by which juvenile
// survival is scaled for how crowded the juveniles are.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace morva {

// The factor of growth mode 0 to 4 for competition strength `strength`
// against the expected strength `target`, with the deme's low-density growth
// rate and the expected (equilibrium) survival rate:
//   0: 1;  1: min(target / strength, 1) when strength > 0, else 1;
//   2: s * max(0, r - x * (r - 1));  3: s * (r / (x * (r - 1) + 1));
//   4: s * r^(1 - x);  with x = strength / target, and 0 when target <= 0
//   (or NaN) for modes 2 to 4.
// Any other mode is a ValueError. Pure; no allocation but the message.
Result<double> regulation_scaling(int64_t growth_mode, double strength, double target,
                                  double low_density_growth_rate, double expected_survival);

}  // namespace morva
