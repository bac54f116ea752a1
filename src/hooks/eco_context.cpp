#include "hooks/eco_context.hpp"

#include <cmath>
#include <string>

#include "kernels/stage_names.hpp"
#include "model/validation.hpp"

namespace morva {

Status EcoCtx::commit(std::span<const double, 5> pending) {
    for (size_t id = 0; id < pending.size(); ++id) {
        const double v = pending[id];
        const ScalarBounds b = SCALAR_BOUNDS[id];
        // Written so that NaN and infinities fail; -0.0 passes a low bound of 0.
        if (!(std::isfinite(v) && b.low <= v && v <= b.high)) {
            return stage::hooks::set_param_out_of_bounds(scalar_bounds_error(id, v).message, tick);
        }
    }
    for (size_t id = 0; id < pending.size(); ++id) {
        const double current = ecology.eco_value(id, deme_row);
        // NaN on either side counts as a change.
        if (!(current == pending[id])) journal.push_back({tick, id, current, pending[id], phase});
        ecology.set_eco_value(id, deme_row, pending[id]);
    }
    return {};
}

HookScalars read_hook_scalars(const EcologyParams& ecology, uint64_t deme) {
    HookScalars scalars{};
    for (size_t id = 0; id < scalars.size(); ++id) scalars[id] = ecology.eco_value(id, deme);
    return scalars;
}

}  // namespace morva
