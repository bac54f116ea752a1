// Readers of the structured arguments shared by the recording classes and
// the sessions. Each returns false with the Python exception set; a TypeError
// is already wrapped as "argument '{name}': {message}".
#pragma once

#include <cstdint>
#include <vector>

#include "binding/frame.hpp"
#include "output/observation.hpp"

namespace morva {

// The observation selector arguments (mask, selected, collapse_age,
// aggregate) at positions 0 to 3, the mask re-checked after `selected` ran
// Python code. The mask's contiguity is left to the caller.
bool extract_selector(binding::Args& a, np::ArrayView& mask, std::vector<uint64_t>& selected,
                      bool& collapse_age, bool& aggregate);

// A deme selection: any sequence but a str, each item an unsigned integer.
bool extract_selected(PyObject* obj, const char* name, std::vector<uint64_t>& out);

// [n_demes, n_sexes, n_ages, n_ztypes]: a sequence of exactly four unsigned
// integers.
bool extract_dimensions(PyObject* obj, const char* name, Dimensions& out);

}  // namespace morva
