// project_observation and the argument readers it shares with the history
// store and the sessions.
#include <span>

#include "binding/registry.hpp"
#include "binding/sequences.hpp"
#include "output/observation.hpp"
#include "output/readers_py.hpp"

namespace morva {

namespace {

// Unprefixed reader for the deme list. extract_selected adds the argument name to its error;
// read_selected itself only fills `out` through the shared sequence reader.
bool read_selected(PyObject* obj, std::vector<uint64_t>& out) {
    return binding::read_sequence<uint64_t>(obj, binding::to_u64, out);
}

// Fills a local array and assigns `out` only after all four items convert. A failure at any item
// leaves the caller's dimensions untouched.
bool read_dimensions(PyObject* obj, Dimensions& out) {
    if (!PySequence_Check(obj)) {
        py::wrong_type(obj, "Sequence");
        return false;
    }
    Py_ssize_t n = PySequence_Size(obj);
    // A negative size means PySequence_Size raised, so the exception is already set.
    if (n < 0) return false;
    if (n != 4) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length %d (got %zd)", 4, n);
        return false;
    }
    Dimensions dims{};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        py::Ref item(PySequence_GetItem(obj, i));
        if (!item || !binding::to_u64(item.get(), dims[static_cast<size_t>(i)])) return false;
    }
    out = dims;
    return true;
}

}  // namespace

// The reader's message is rewrapped with `name`, so the Python error points at the argument that
// failed.
bool extract_selected(PyObject* obj, const char* name, std::vector<uint64_t>& out) {
    if (read_selected(obj, out)) return true;
    py::wrap_arg_error(name);
    return false;
}

// Order matters. Converting `selected` and the two booleans may run Python code, so the mask
// converted first at position 0 is rechecked last, after every other conversion.
bool extract_selector(binding::Args& a, np::ArrayView& mask, std::vector<uint64_t>& selected,
                      bool& collapse_age, bool& aggregate) {
    return a.array(0, np::DType::F64, 1, mask) &&
           extract_selected(a.obj(1), a.name(1), selected) && a.boolean(2, collapse_age) &&
           a.boolean(3, aggregate) && a.recheck_array(0, mask, np::DType::F64, 1);
}

bool extract_dimensions(PyObject* obj, const char* name, Dimensions& out) {
    if (read_dimensions(obj, out)) return true;
    py::wrap_arg_error(name);
    return false;
}

namespace {

PyObject* project_observation(binding::Args& a) {
    np::ArrayView ind, mask;
    Dimensions dims{};
    std::vector<uint64_t> selected;
    bool collapse_age = false, aggregate = false;
    if (!a.array(0, np::DType::F64, 1, ind) || !a.array(1, np::DType::F64, 1, mask) ||
        !extract_dimensions(a.obj(2), a.name(2), dims) ||
        !extract_selected(a.obj(3), a.name(3), selected) || !a.boolean(4, collapse_age) ||
        !a.boolean(5, aggregate))
        return nullptr;
    // The readers above may have run Python code that changed the arrays.
    if (!a.recheck_array(0, ind, np::DType::F64, 1) || !a.recheck_array(1, mask, np::DType::F64, 1))
        return nullptr;
    // The projection reads each array as one flat span, so a strided view is refused here rather
    // than read as if it were dense.
    if (!np::expect_contiguous(ind) || !np::expect_contiguous(mask)) return nullptr;
    // Both are read in place (copied only when unaligned).
    std::vector<double> ind_copy, mask_copy;
    // Each span points into its array, or into the local copy when the data is unaligned. The
    // copies live until this call returns.
    return projection_array(np::f64_values(ind, ind_copy), np::f64_values(mask, mask_copy), dims,
                            selected, collapse_age, aggregate);
}

}  // namespace

// The length is computed first, so a layout mismatch raises before any array is allocated. The
// same arguments then fill exactly `*len` cells of the uninitialized array.
PyObject* projection_array(std::span<const double> ind, std::span<const double> mask,
                           const Dimensions& dims, DemeSelection selected, bool collapse_age,
                           bool aggregate) {
    auto len = projected_length(ind.size(), mask.size(), dims, selected, collapse_age, aggregate);
    if (!len) return py::fail(len.error());
    double* out = nullptr;
    py::Ref arr(np::new_f64_uninit({static_cast<int64_t>(*len)}, &out));
    if (!arr) return nullptr;
    project_into(ind, mask, dims, selected, collapse_age, aggregate, std::span<double>(out, *len));
    return arr.release();
}

// Registers project_observation as a module function, with the text signature Python shows.
binding::MethodSpec project_observation_function() {
    return binding::function<&project_observation>(
        "project_observation(ind, mask, dimensions, selected, collapse_age, aggregate)\n--\n\n"
        "Apply the same native projection to a current-state snapshot.");
}

}  // namespace morva
