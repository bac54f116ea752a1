// Readers of the hook program object's columns and counts: one attribute
// each, its kind checked, an owned copy returned. Each returns false with the
// Python exception set and changes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/py.hpp"

namespace morva {

// A 1-D int64 array, or a 1-D int32 one widened with its sign; ValueError
// "{name} must be an int32 or int64 array" for anything else.
bool extract_i64_array(PyObject* obj, const char* name, std::vector<int64_t>& out);
// A 1-D float64 array; the array conversion's TypeError otherwise.
bool extract_f64_array(PyObject* obj, const char* name, std::vector<double>& out);
// A 1-D bool array, else a 1-D float64 one (nonzero, NaN included, is
// true); ValueError "{name} must be a bool or float64 array" otherwise.
bool extract_bool_array(PyObject* obj, const char* name, std::vector<bool>& out);
// An integer through the index protocol, else through `item()`.
bool extract_i64_scalar(PyObject* obj, const char* name, int64_t& out);

}  // namespace morva
