/*
 * Converts custom slots between Python objects and the C++ variant. A single value is matched by
 * its Python type, and anything that is not a bool, int or float must be a float64 array, which is
 * copied out in row-major order. Reading a dict builds a fresh map and replaces the caller's only
 * when every entry converts. Writing builds a new dict and returns null, with the Python exception
 * set, at the first entry that cannot be converted.
 */
#include "model/custom_fields_py.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/numeric.hpp"
#include "binding/numpy.hpp"

namespace morva {

bool slot_from_python(PyObject* value, CustomSlot& out) {
    // Bool is tested before PyLong_Check because a Python bool also passes that check and would
    // otherwise become an Int.
    if (PyBool_Check(value)) {
        out = value == Py_True;
        return true;
    }
    if (PyLong_Check(value)) {
        long long v = PyLong_AsLongLong(value);
        // -1 is also a valid integer, so only a pending exception marks failure, such as the
        // OverflowError for values outside the int64 range.
        if (v == -1 && PyErr_Occurred()) return false;
        out = static_cast<int64_t>(v);
        return true;
    }
    if (PyFloat_Check(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    np::ArrayView v;
    // A dimension count of -1 accepts any number of dimensions. A value that is not a float64
    // array fails here with the reader's error already set.
    if (!np::expect_array(value, np::DType::F64, -1, v)) return false;
    if (v.ndim() > static_cast<int>(kMaxSlotDims))
        MORVA_FAULT("custom slot array has more than 32 dimensions");
    SlotArray a;
    for (int64_t d : v.shape()) a.shape.push_back(static_cast<uint64_t>(d));
    a.data = np::copy_row_major<double>(v);
    out = std::move(a);
    return true;
}

PyObject* slot_to_python(const CustomSlot& s) {
    switch (s.index()) {
        case 0: return PyBool_FromLong(std::get<0>(s));
        case 1: return PyLong_FromLongLong(std::get<1>(s));
        case 2: return PyFloat_FromDouble(std::get<2>(s));
        default: {
            const SlotArray& a = std::get<3>(s);
            // The array is filled from `data` by the shape's element count, so
            // a shape that does not fit its data is refused, never over-read.
            std::optional<uint64_t> n = checked_mul(std::span<const uint64_t>(a.shape));
            bool fits = n && *n == a.data.size();
            // Each dimension must also fit a signed size, because the shape is passed on as int64.
            for (uint64_t d : a.shape) fits = fits && d <= static_cast<uint64_t>(PTRDIFF_MAX);
            if (!fits) {
                std::string dims = "(";
                for (size_t i = 0; i < a.shape.size(); ++i)
                    dims += (i ? ", " : "") + std::to_string(a.shape[i]);
                // The shape is written the way Python writes tuples, with a trailing comma for one
                // dimension, as in "(7,)".
                dims += a.shape.size() == 1 ? ",)" : ")";
                PyErr_Format(PyExc_ValueError, "cannot reshape array of size %zu into shape %s",
                             a.data.size(), dims.c_str());
                return nullptr;
            }
            std::vector<int64_t> shape(a.shape.begin(), a.shape.end());
            return np::new_f64(shape, a.data.data());
        }
    }
}

bool custom_slots_from_python(PyObject* value, CustomSlotMap& out) {
    if (!PyDict_Check(value)) {
        py::wrong_type(value, "PyDict");
        return false;
    }
    CustomSlotMap map;
    // Keys and values are held strongly: a value's conversion cannot run
    // Python code, but the walk must not depend on that.
    py::Ref items(PyDict_Items(value));
    if (!items) return false;
    // PyDict_Items returns a new list of (key, value) tuples, which is held by items for the whole
    // loop, so the unchecked list and tuple macros read from owned objects.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* val = PyTuple_GET_ITEM(pair, 1);
        if (!PyUnicode_Check(key)) {
            py::wrong_type(key, "PyString");
            return false;
        }
        std::string name;
        if (!py::utf8(key, name)) return false;
        CustomSlot slot;
        // A failed value returns with out untouched, because map is moved into out only after the
        // loop ends.
        if (!slot_from_python(val, slot)) return false;
        map.insert_or_assign(std::move(name), std::move(slot));
    }
    out = std::move(map);
    return true;
}

bool extract_custom_slots(PyObject* params, CustomSlotMap& out) {
    py::Ref attr(PyObject_GetAttrString(params, "custom_slots"));
    if (!attr) return false;
    return custom_slots_from_python(attr.get(), out);
}

PyObject* custom_slots_to_python(const CustomSlotMap& map) {
    // py::Ref releases the dict on every early return, so a failure yields nullptr with no partly
    // filled dict left behind.
    py::Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, slot] : map) {
        py::Ref key = py::str(name);
        py::Ref val(slot_to_python(slot));
        // A null key or value means its conversion has already set the Python exception; a failed
        // SetItem sets its own.
        if (!key || !val || PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return nullptr;
    }
    return dict.release();
}

}  // namespace morva
