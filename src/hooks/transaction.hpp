// The engine side of hook transactions: the one mapping through which every
// session turns a failed tick, triggered event or migration into the Python
// exception its caller sees. The transaction object itself is Python-facing
// (transaction_py.hpp).
#pragma once

#include "base/error.hpp"

namespace morva {

// The exception parked by the last failed callback on this thread (taken,
// and then already pending: Error::python()), else a RuntimeError with the
// text. An error whose exception is already pending passes through.
Error map_error(const Error& e);

}  // namespace morva
