// Readers from Python objects to native values. Each returns false with the
// Python exception set; none adds a message of its own or names the
// attribute, and none keeps a reference to what it read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/py.hpp"
#include "model/validation.hpp"

namespace morva {

// ---- one value ---------------------------------------------------------------

// `value.item()`, or null with the lookup's or the call's exception.
py::Ref call_item(PyObject* value);

// An exact float, else the interpreter's float conversion, else the same
// conversion of `value.item()` (whose error is then the one reported).
bool read_f64(PyObject* value, double& out);
// The interpreter's int64 conversion (index protocol), else that of `item()`.
bool read_i64(PyObject* value, int64_t& out);
// A Python bool or a NumPy boolean scalar; integers are refused.
bool read_bool(PyObject* value, bool& out);
// A NumPy array of any rank with that element type, C- or Fortran-contiguous,
// copied in memory order.
bool read_f64_vec(PyObject* value, std::vector<double>& out);
bool read_i64_vec(PyObject* value, std::vector<int64_t>& out);
bool read_bool_vec(PyObject* value, std::vector<bool>& out);
// Any sequence but a str, every item a str.
bool read_string_vec(PyObject* value, std::vector<std::string>& out);

// ---- one attribute -------------------------------------------------------------

bool extract_f64(PyObject* obj, const char* attr, double& out);
bool extract_i64(PyObject* obj, const char* attr, int64_t& out);
bool extract_bool(PyObject* obj, const char* attr, bool& out);
bool extract_f64_vec(PyObject* obj, const char* attr, std::vector<double>& out);
bool extract_i64_vec(PyObject* obj, const char* attr, std::vector<int64_t>& out);
bool extract_bool_vec(PyObject* obj, const char* attr, std::vector<bool>& out);
bool extract_string_vec(PyObject* obj, const char* attr, std::vector<std::string>& out);

// The `writes` argument of the apply methods: a dict of str to number. A
// TypeError comes back as "argument 'writes': {}".
bool extract_writes(PyObject* value, ScalarWrites& out);

}  // namespace morva
