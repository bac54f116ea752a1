/*
 * Converts between NumPy arrays and the engine's plain buffers, loading NumPy's C API the first
 * time a check or constructor needs it. ArrayView holds a borrowed array pointer and a dtype, and
 * re-reads rank, shape, strides and data from the object on every call. Arguments are validated
 * with expect_array and expect_contiguous, then copied (copy_memory_order, copy_row_major) or, for
 * aligned C-contiguous float64 data, read in place through f64_values. The new_* functions
 * allocate fresh C-ordered arrays and fill them from engine memory.
 */
#include "binding/numpy.hpp"

#include <cstring>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include "base/aligned.hpp"

namespace morva::np {
namespace {

// Set only after a successful import, so a failed import is attempted again on the next call.
bool g_loaded = false;

PyArrayObject* arr(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

// NumPy type number of a DType; the return after the switch is reached only by a DType value
// outside the listed enumerators.
int typenum(DType t) {
    switch (t) {
        case DType::F64: return NPY_FLOAT64;
        case DType::I64: return NPY_INT64;
        case DType::Bool: return NPY_BOOL;
        case DType::I32: return NPY_INT32;
    }
    return NPY_FLOAT64;
}

// Bytes per element: 1 for Bool, 4 for I32, 8 for F64 and I64; the copy templates compare it with
// sizeof(T).
size_t itemsize(DType t) {
    switch (t) {
        case DType::Bool: return 1;
        case DType::I32: return 4;
        default: return 8;
    }
}

}  // namespace

const char* dtype_name(DType t) {
    switch (t) {
        case DType::F64: return "float64";
        case DType::I64: return "int64";
        case DType::Bool: return "bool";
        case DType::I32: return "int32";
    }
    return "?";
}

void ensure_loaded() {
    if (g_loaded) return;
    // NumPy's own loader: imports numpy._core._multiarray_umath, reads its
    // _ARRAY_API capsule and checks the ABI.
    if (_import_array() < 0) {
        // The import error is cleared so that no Python exception stays pending when the internal
        // fault is raised.
        PyErr_Clear();
        MORVA_FAULT("Failed to access NumPy array API capsule");
    }
    g_loaded = true;
}

// Each accessor re-reads the array object; dim and stride expect 0 <= i < ndim().
int ArrayView::ndim() const { return PyArray_NDIM(arr(obj_)); }
int64_t ArrayView::dim(int i) const { return PyArray_DIM(arr(obj_), i); }
int64_t ArrayView::stride(int i) const { return PyArray_STRIDE(arr(obj_), i); }
char* ArrayView::data() const { return PyArray_BYTES(arr(obj_)); }
size_t ArrayView::size() const { return static_cast<size_t>(PyArray_SIZE(arr(obj_))); }
bool ArrayView::c_contiguous() const { return PyArray_IS_C_CONTIGUOUS(arr(obj_)); }
bool ArrayView::f_contiguous() const { return PyArray_IS_F_CONTIGUOUS(arr(obj_)); }

std::vector<int64_t> ArrayView::shape() const {
    std::vector<int64_t> s(static_cast<size_t>(ndim()));
    for (int i = 0; i < ndim(); ++i) s[static_cast<size_t>(i)] = dim(i);
    return s;
}

bool ArrayView::still(DType t, int nd) const {
    return is_array_of(obj_, t) && (nd < 0 || ndim() == nd);
}

bool is_array(PyObject* o) {
    // PyArray_Check goes through NumPy's API table, so the API is loaded first.
    ensure_loaded();
    return PyArray_Check(o);
}

bool is_array_of(PyObject* o, DType t) {
    if (!is_array(o)) return false;
    // DescrFromType returns a new reference, released right after the comparison; descriptors are
    // compared by equivalence, not identity.
    PyArray_Descr* want = PyArray_DescrFromType(typenum(t));
    bool eq = PyArray_EquivTypes(PyArray_DESCR(arr(o)), want);
    Py_DECREF(want);
    return eq;
}

bool expect_array(PyObject* o, DType t, int nd, ArrayView& out) {
    // Non-arrays, wrong dtypes and wrong ranks share one message: F64 with nd 2 expects
    // 'numpy.ndarray[float64, 2-d]', with nd -1 just 'numpy.ndarray[float64]'.
    if (!is_array_of(o, t) || (nd >= 0 && PyArray_NDIM(arr(o)) != nd)) {
        std::string want = std::string("numpy.ndarray[") + dtype_name(t);
        if (nd >= 0) want += ", " + std::to_string(nd) + "-d";
        want += "]";
        py::wrong_type(o, want);
        return false;
    }
    out = ArrayView(o, t);
    return true;
}

bool expect_contiguous(const ArrayView& v) {
    if (v.contiguous()) return true;
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
    return false;
}

template <class T, class Out>
Out copy_memory_order(const ArrayView& v) {
    // An F-contiguous array comes out in its column-major memory order, not in row-major order.
    MORVA_CHECK(sizeof(T) == itemsize(v.dtype()) && v.contiguous(), "array copy of a wrong layout");
    Out out(v.size());
    if (!out.empty()) std::memcpy(out.data(), v.data(), out.size() * sizeof(T));
    return out;
}

template <class T, class Out>
Out copy_row_major(const ArrayView& v) {
    MORVA_CHECK(sizeof(T) == itemsize(v.dtype()), "array copy of a wrong element type");
    if (v.c_contiguous()) return copy_memory_order<T, Out>(v);
    Out out(v.size());
    if (out.empty()) return out;
    const int nd = v.ndim();
    std::vector<int64_t> idx(static_cast<size_t>(nd), 0);
    const char* base = v.data();
    for (size_t k = 0; k < out.size(); ++k) {
        int64_t off = 0;
        for (int d = 0; d < nd; ++d) off += idx[static_cast<size_t>(d)] * v.stride(d);
        // Copying through memcpy tolerates element addresses that are not aligned for T.
        std::memcpy(&out[k], base + off, sizeof(T));
        for (int d = nd - 1; d >= 0; --d) {
            if (++idx[static_cast<size_t>(d)] < v.dim(d)) break;
            idx[static_cast<size_t>(d)] = 0;
        }
    }
    return out;
}

// Only these instantiations are available to other files, since the template bodies live here;
// int32 has a memory-order copy only.
template std::vector<double> copy_memory_order<double>(const ArrayView&);
template std::vector<int64_t> copy_memory_order<int64_t>(const ArrayView&);
template std::vector<uint8_t> copy_memory_order<uint8_t>(const ArrayView&);
template std::vector<int32_t> copy_memory_order<int32_t>(const ArrayView&);
template std::vector<double> copy_row_major<double>(const ArrayView&);
template std::vector<int64_t> copy_row_major<int64_t>(const ArrayView&);
template std::vector<uint8_t> copy_row_major<uint8_t>(const ArrayView&);
template LineVector<double> copy_row_major<double, LineVector<double>>(const ArrayView&);

std::span<const double> f64_values(const ArrayView& v, std::vector<double>& storage) {
    MORVA_CHECK(v.dtype() == DType::F64, "in-place read of a non-float64 array");
    const size_t n = v.size();
    // An empty array gives an empty span and leaves storage untouched.
    if (n == 0) return {};
    if (!v.c_contiguous()) {  // callers check layout first; stay safe regardless
        storage = copy_row_major<double>(v);
        return storage;
    }
    const char* p = v.data();
    // Aligned data is returned as a span into the array's own buffer, valid only while that buffer
    // lives; storage is untouched.
    if (reinterpret_cast<uintptr_t>(p) % alignof(double) == 0)
        return {reinterpret_cast<const double*>(p), n};
    // Unaligned data is copied byte-wise into storage, which then backs the returned span.
    storage.resize(n);
    std::memcpy(storage.data(), p, n * sizeof(double));
    return storage;
}

// src must hold as many doubles as the product of shape; returns a new reference, or nullptr with
// NumPy's error set.
PyObject* new_f64(const std::vector<int64_t>& shape, const double* src) {
    ensure_loaded();
    std::vector<npy_intp> dims(shape.begin(), shape.end());
    PyObject* a = PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_FLOAT64);
    if (!a) return nullptr;
    size_t n = static_cast<size_t>(PyArray_SIZE(arr(a)));
    // A zero-sized array copies nothing, so src may then be null.
    if (n) std::memcpy(PyArray_DATA(arr(a)), src, n * sizeof(double));
    return a;
}

PyObject* new_f64_1d(std::span<const double> v) {
    return new_f64({static_cast<int64_t>(v.size())}, v.data());
}

PyObject* new_f64_2d(int64_t rows, int64_t cols, const double* src) {
    return new_f64({rows, cols}, src);
}

PyObject* new_i64_1d(std::span<const int64_t> v) {
    ensure_loaded();
    npy_intp n = static_cast<npy_intp>(v.size());
    PyObject* a = PyArray_SimpleNew(1, &n, NPY_INT64);
    if (!a) return nullptr;
    if (n) std::memcpy(PyArray_DATA(arr(a)), v.data(), v.size() * sizeof(int64_t));
    return a;
}

// *data is written only when allocation succeeds, and points at product-of-shape doubles in C
// order.
PyObject* new_f64_uninit(const std::vector<int64_t>& shape, double** data) {
    ensure_loaded();
    std::vector<npy_intp> dims(shape.begin(), shape.end());
    PyObject* a = PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_FLOAT64);
    if (!a) return nullptr;
    *data = static_cast<double*>(PyArray_DATA(arr(a)));
    return a;
}

// A missing __module__ counts as not a NumPy bool, with the lookup error cleared; a non-str
// __module__ also gives false.
bool is_numpy_bool(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    py::Ref mod(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(mod.get()) || PyUnicode_CompareWithASCIIString(mod.get(), "numpy") != 0)
        return false;
    const char* n = t->tp_name;
    const char* dot = std::strrchr(n, '.');
    // The part after the last dot of tp_name, so "numpy.bool" and "bool" both yield "bool".
    std::string name = dot ? dot + 1 : n;
    return name == "bool_" || name == "bool";
}

}  // namespace morva::np
