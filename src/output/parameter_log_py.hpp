// The Python ParameterLog class, and the typed-value conversions of its
// entries.
#pragma once

#include "binding/frame.hpp"
#include "output/parameter_log.hpp"

namespace morva {

struct ParameterLog {
    static constexpr const char* kName = "ParameterLog";
    SharedLog entries;
};

// None -> absent; anything else classified as one custom-slot value. Errors
// are raised unprefixed; returns false with the exception set.
bool audit_value(PyObject* obj, TypedValue& out);

// Absent -> None; else a new bool, int, float or owned float64 array.
PyObject* audit_to_python(const TypedValue& value);

}  // namespace morva
