#include "kernels/density_regulation.hpp"

#include <cmath>
#include <string>

namespace morva {

// The comparisons are written out rather than left to std::min/std::max, whose
// NaN results depend on argument order.
Result<double> regulation_scaling(int64_t growth_mode, double strength, double target,
                                  double low_density_growth_rate, double expected_survival) {
    const double r = low_density_growth_rate;
    const double s = expected_survival;
    switch (growth_mode) {
        case 0:
            return 1.0;
        case 1: {
            if (!(strength > 0.0)) return 1.0;
            const double q = target / strength;
            if (std::isnan(q)) return 1.0;
            return q < 1.0 ? q : 1.0;
        }
        case 2:
        case 3:
        case 4: {
            // Also false for a NaN target: every juvenile dies rather than
            // the factor turning NaN.
            if (!(target > 0.0)) return 0.0;
            // The operation order is fixed so that results are reproducible.
            const double ratio = strength / target;
            if (growth_mode == 2) {
                const double v = r - ratio * (r - 1.0);
                return s * (v > 0.0 ? v : 0.0);  // NaN and -0.0 give +0
            }
            if (growth_mode == 3) return s * (r / (ratio * (r - 1.0) + 1.0));
            return s * std::pow(r, 1.0 - ratio);
        }
        default:
            return Error::value("unrecognized growth mode " + std::to_string(growth_mode) +
                                " (built-ins are 0-4; ids >= 5 are reserved and have no "
                                "registry)");
    }
}

}  // namespace morva
