/*
 * Converts Python values and attributes into native numbers, bools, vectors and string lists, each
 * reader returning false with the Python exception set. Scalar readers try a binding conversion
 * and then the same conversion of value.item(); array readers take only contiguous NumPy arrays of
 * the exact element type and copy them in memory order. The extract_ functions fetch an attribute
 * and pass it to the matching reader. extract_writes reads a str-to-number dict into ScalarWrites
 * and treats any change to the dict during iteration as a fault.
 */
#include "model/python.hpp"

#include "binding/frame.hpp"
#include "binding/numpy.hpp"

namespace morva {
namespace {

// A NumPy array of element type `t`, any rank, contiguous in either order.
bool contiguous_array(PyObject* value, np::DType t, np::ArrayView& view) {
    if (!np::expect_array(value, t, -1, view)) return false;
    return np::expect_contiguous(view);
}

template <class F>
bool with_attr(PyObject* obj, const char* attr, F&& read) {
    // py::Ref owns the fetched attribute, so it is released after read returns.
    py::Ref v(PyObject_GetAttrString(obj, attr));
    if (!v) return false;
    return read(v.get());
}

}  // namespace

py::Ref call_item(PyObject* value) {
    // Interned once and reused by every later call.
    static PyObject* name = PyUnicode_InternFromString("item");
    if (!name) return py::Ref();
    return py::Ref(PyObject_CallMethodNoArgs(value, name));
}

namespace {

// `convert`, else the same conversion of `value.item()`.
template <class T>
bool with_item_fallback(PyObject* value, T& out, bool (*convert)(PyObject*, T&)) {
    if (convert(value, out)) return true;
    // The first conversion's error is never reported: the fallback's is.
    PyErr_Clear();
    py::Ref item = call_item(value);
    if (!item) return false;
    return convert(item.get(), out);
}

}  // namespace

bool read_f64(PyObject* value, double& out) {
    return with_item_fallback(value, out, &binding::to_f64);
}

bool read_i64(PyObject* value, int64_t& out) {
    return with_item_fallback(value, out, &binding::to_i64);
}

// No item() fallback here, unlike the numeric readers.
bool read_bool(PyObject* value, bool& out) { return binding::to_bool(value, out); }

bool read_f64_vec(PyObject* value, std::vector<double>& out) {
    np::ArrayView v;
    if (!contiguous_array(value, np::DType::F64, v)) return false;
    out = np::copy_memory_order<double>(v);
    return true;
}

bool read_i64_vec(PyObject* value, std::vector<int64_t>& out) {
    np::ArrayView v;
    if (!contiguous_array(value, np::DType::I64, v)) return false;
    out = np::copy_memory_order<int64_t>(v);
    return true;
}

bool read_bool_vec(PyObject* value, std::vector<bool>& out) {
    np::ArrayView v;
    if (!contiguous_array(value, np::DType::Bool, v)) return false;
    // Elements are copied as bytes, any nonzero byte reading as true; std::vector<bool> has no
    // contiguous storage to copy into.
    std::vector<uint8_t> raw = np::copy_memory_order<uint8_t>(v);
    out.assign(raw.size(), false);
    for (size_t i = 0; i < raw.size(); ++i) out[i] = raw[i] != 0;
    return true;
}

bool read_string_vec(PyObject* value, std::vector<std::string>& out) {
    // A str is a sequence of one-character strs, so it is refused first; otherwise "ab" would read
    // as ["a", "b"].
    if (PyUnicode_Check(value)) {
        py::wrong_type(value, "Vec");
        return false;
    }
    if (!PySequence_Check(value)) {
        py::wrong_type(value, "Sequence");
        return false;
    }
    py::Ref it(PyObject_GetIter(value));
    if (!it) return false;
    std::vector<std::string> names;
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells them apart.
    while (py::Ref item{PyIter_Next(it.get())}) {
        if (!PyUnicode_Check(item.get())) {
            py::wrong_type(item.get(), "PyString");
            return false;
        }
        std::string s;
        if (!py::utf8(item.get(), s)) return false;
        names.push_back(std::move(s));
    }
    if (PyErr_Occurred()) return false;
    // out is replaced only after every item has been read.
    out = std::move(names);
    return true;
}

bool extract_f64(PyObject* obj, const char* attr, double& out) {
    return with_attr(obj, attr, [&](PyObject* v) { return read_f64(v, out); });
}
bool extract_i64(PyObject* obj, const char* attr, int64_t& out) {
    return with_attr(obj, attr, [&](PyObject* v) { return read_i64(v, out); });
}
bool extract_bool(PyObject* obj, const char* attr, bool& out) {
    return with_attr(obj, attr, [&](PyObject* v) { return read_bool(v, out); });
}
bool extract_f64_vec(PyObject* obj, const char* attr, std::vector<double>& out) {
    return with_attr(obj, attr, [&](PyObject* v) { return read_f64_vec(v, out); });
}
bool extract_i64_vec(PyObject* obj, const char* attr, std::vector<int64_t>& out) {
    return with_attr(obj, attr, [&](PyObject* v) { return read_i64_vec(v, out); });
}
bool extract_bool_vec(PyObject* obj, const char* attr, std::vector<bool>& out) {
    return with_attr(obj, attr, [&](PyObject* v) { return read_bool_vec(v, out); });
}
bool extract_string_vec(PyObject* obj, const char* attr, std::vector<std::string>& out) {
    return with_attr(obj, attr, [&](PyObject* v) { return read_string_vec(v, out); });
}

bool extract_writes(PyObject* value, ScalarWrites& out) {
    // Each failure goes through wrap_arg_error before returning false.
    auto fail = [] {
        py::wrap_arg_error("writes");
        return false;
    };
    if (!PyDict_Check(value)) {
        py::wrong_type(value, "PyDict");
        return fail();
    }
    const Py_ssize_t size = PyDict_GET_SIZE(value);
    ScalarWrites map;
    map.reserve(static_cast<size_t>(size));
    Py_ssize_t pos = 0;
    Py_ssize_t visited = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(value, &pos, &k, &v)) {
        // More entries than the dict had means keys were replaced while the
        // size stayed the same.
        if (++visited > size) MORVA_FAULT("dictionary keys changed during iteration");
        // A value's __float__ may run arbitrary code: hold both strongly.
        py::Ref key = py::Ref::borrow(k), val = py::Ref::borrow(v);
        if (!PyUnicode_Check(key.get())) {
            py::wrong_type(key.get(), "PyString");
            return fail();
        }
        std::string name;
        double x = 0.0;
        // binding::to_f64 directly, so unlike read_f64 there is no item() fallback.
        if (!py::utf8(key.get(), name) || !binding::to_f64(val.get(), x)) return fail();
        // Checked after the conversion, since a value's __float__ may have added or removed keys,
        // and PyDict_Next may not continue over a resized dict.
        if (PyDict_GET_SIZE(value) != size) MORVA_FAULT("dictionary changed size during iteration");
        map.insert_or_assign(std::move(name), x);
    }
    if (PyDict_GET_SIZE(value) != size) MORVA_FAULT("dictionary changed size during iteration");
    // On any failure out is left as it was.
    out = std::move(map);
    return true;
}

}  // namespace morva
