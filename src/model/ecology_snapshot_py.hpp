// The ecology dict: the Python form of a single-population table's ecology
// (every scalar and tensor column and deme 0's custom slots, no genetics).
#pragma once

#include <cstdint>

#include "binding/py.hpp"
#include "model/ecology.hpp"

namespace morva {

// A new dict with the fifteen keys in table order, "custom_slots" last. Null
// with the exception set on failure.
PyObject* ecology_snapshot(const EcologyParams& ecology);

// Reads the fifteen keys of `source` by item access and installs them on a
// copy of `ecology` with the restore forms (the checks of construction, not
// the write bounds); the copy replaces `ecology` only when every key was read
// and accepted. Other keys are ignored.
Status restore_ecology(EcologyParams& ecology, uint64_t n_ages, PyObject* source);

}  // namespace morva
