// Readers of the structured arguments shared by the recording classes and
// the sessions. Each returns false with the Python exception set; a TypeError
// is already wrapped as "argument '{name}': {message}".
#pragma once

#include <cstdint>
#include <vector>

#include "binding/frame.hpp"
#include "output/observation.hpp"

namespace morva {

// Refuses a str (or subclass) and anything that fails the interpreter's
// sequence check, with the unprefixed TypeError.
bool expect_sequence(PyObject* obj);

// A deme selection: any sequence but a str, each item an unsigned integer.
bool extract_selected(PyObject* obj, const char* name, std::vector<uint64_t>& out);

// [n_demes, n_sexes, n_ages, n_ztypes]: a sequence of exactly four unsigned
// integers.
bool extract_dimensions(PyObject* obj, const char* name, Dimensions& out);

inline bool recheck_array(binding::Args& a, size_t i, const np::ArrayView& view, np::DType t,
                          int ndim) {
    return a.recheck_array(i, view, t, ndim);
}

}  // namespace morva
