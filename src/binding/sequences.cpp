/*
 * Reads sequence arguments into vectors, refusing str up front.
 */
#include "binding/sequences.hpp"

namespace morva::binding {

bool expect_sequence(PyObject* obj) {
    // Checked first because a str passes PySequence_Check.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a 'str' is not read as a sequence of items");
        return false;
    }
    if (!PySequence_Check(obj)) {
        py::wrong_type(obj, "Sequence");
        return false;
    }
    return true;
}

namespace {

bool read_f64_sequence(PyObject* obj, std::vector<double>& out) {
    // A float64 vector converts item by item to exactly its own values.
    if (np::is_array_of(obj, np::DType::F64)) {
        np::ArrayView v(obj, np::DType::F64);
        // Only 1-d float64 arrays take the direct copy; any other array is read item by item.
        if (v.ndim() == 1) {
            out = np::copy_row_major<double>(v);
            return true;
        }
    }
    return read_sequence<double>(obj, to_f64, out);
}

}  // namespace

bool extract_f64_sequence(Args& a, size_t i, std::vector<double>& out) {
    // fail_arg(i) runs only when reading failed.
    return read_f64_sequence(a.obj(i), out) || a.fail_arg(i);
}

}  // namespace morva::binding
