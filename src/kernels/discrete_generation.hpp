// Discrete-generation populations: exactly two age classes, no sperm storage.
#pragma once

#include "binding/error.hpp"
#include "model/blueprint.hpp"

namespace morva {

// ValueError unless the blueprint has exactly two age classes.
Status validate_discrete_shape(const Blueprint& bp);

}  // namespace morva
