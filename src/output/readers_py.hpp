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

// The items of any sequence but a str, converted one by one in iteration
// order by `convert(PyObject*, T&)`. The reported length only pre-sizes the
// list: a failing or absurd one is not trusted.
template <class T, class Convert>
bool read_sequence(PyObject* obj, Convert&& convert, std::vector<T>& out) {
    if (!expect_sequence(obj)) return false;
    std::vector<T> items;
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) PyErr_Clear();
    else if (hint <= (Py_ssize_t{1} << 20)) items.reserve(static_cast<size_t>(hint));
    py::Ref it(PyObject_GetIter(obj));
    if (!it) return false;
    while (PyObject* raw = PyIter_Next(it.get())) {
        py::Ref item(raw);
        T v{};
        if (!convert(item.get(), v)) return false;
        items.push_back(v);
    }
    if (PyErr_Occurred()) return false;
    out = std::move(items);
    return true;
}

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
