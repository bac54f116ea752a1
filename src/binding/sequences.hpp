// Readers of sequence arguments: any sequence but a str, its items converted
// one by one. Each returns false with the Python exception set.
#pragma once

#include <cstddef>
#include <vector>

#include "binding/frame.hpp"

namespace morva::binding {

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

// Any sequence but a str, each item converted to a float; the TypeError
// names argument `i`.
bool extract_f64_sequence(Args& a, size_t i, std::vector<double>& out);

}  // namespace morva::binding
