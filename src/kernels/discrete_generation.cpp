#include "kernels/discrete_generation.hpp"

#include <string>

namespace morva {

Status validate_discrete_shape(const Blueprint& bp) {
    if (bp.n_ages != 2)
        return Error::value("discrete blueprint must have n_ages == 2, got " + std::to_string(bp.n_ages));
    return {};
}

}  // namespace morva
