#include "kernels/thinning.hpp"

#include "kernels/stage_inputs.hpp"

namespace morva::thinning {

namespace {

// One stored-sperm entry thinned with probability f in a stochastic mode;
// NaN as convert_count gives it.
double thin_entry(SessionRng& rng, Mode mode, double s, double f) {
    if (mode.continuous) return s > 0.0 ? convert_count(rng, mode, s, f) : 0.0;
    const double r = round_half_away(s);
    if (!(r > 0.0)) return 0.0;
    return binomial(rng, round_count(r), f);
}

}  // namespace

Result<double> thin_female(SessionRng& rng, Mode mode, double f, double count,
                           std::span<double> row) {
    // Taken before the draws write over the entries.
    double virgins = 0.0;
    if (mode.continuous) {
        virgins = count - stage::sum(row);
        virgins = virgins > 0.0 ? virgins : 0.0;
    } else {
        virgins = stage::rounded_virgins(count, row);
    }
    double thinned = 0.0;
    for (double& s : row) {
        const double t = thin_entry(rng, mode, s, f);
        if (failed_draw(mode, t)) return continuous_not_finite();
        s = t;
        thinned += s;
    }
    const double kept = convert_count(rng, mode, virgins, f);
    if (failed_draw(mode, kept)) return continuous_not_finite();
    return kept + thinned;
}

}  // namespace morva::thinning
