// Python-facing reads of the model's tensors.
#pragma once

#include <string_view>

#include "binding/py.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva {

// A new 1-D float64 array: a genetics name copies that tensor of `genetics`,
// any other name the whole ecology column (EcologyParams::get_tensor's
// errors). Null with the exception set on failure.
PyObject* session_get_tensor(const EcologyParams& ecology, const GeneticsTensors& genetics,
                             std::string_view name);

}  // namespace morva
