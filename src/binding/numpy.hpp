// The strided array view and the NumPy conversions. NumPy's C API is loaded on
// first use; only numpy.cpp includes NumPy's headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "binding/py.hpp"

namespace morva::np {

enum class DType { F64, I64, Bool, I32 };

const char* dtype_name(DType t);

// Loads NumPy's array API on first use. A failure raises the internal fault
// (and is retried on the next call).
void ensure_loaded();

// A borrowed NumPy array of a known element type. Shape, strides and data are
// read from the array object at each access, so a view never outlives changes
// made by Python code that ran since it was taken.
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(PyObject* arr, DType t) : obj_(arr), dtype_(t) {}

    PyObject* object() const { return obj_; }
    DType dtype() const { return dtype_; }
    int ndim() const;
    int64_t dim(int i) const;
    int64_t stride(int i) const;  // in bytes
    std::vector<int64_t> shape() const;
    char* data() const;
    size_t size() const;  // number of elements
    bool c_contiguous() const;
    bool f_contiguous() const;
    bool contiguous() const { return c_contiguous() || f_contiguous(); }
    // Still an array of the dtype and rank it was taken with.
    bool still(DType t, int ndim) const;

    template <class T>
    const T* ptr() const { return reinterpret_cast<const T*>(data()); }

private:
    PyObject* obj_ = nullptr;
    DType dtype_ = DType::F64;
};

bool is_array(PyObject* o);
// NumPy array whose dtype is equivalent to `t`.
bool is_array_of(PyObject* o, DType t);
// A NumPy array (not a scalar) of dtype `t` with exactly `ndim` dimensions
// (ndim < 0: any); else the wrong-type TypeError. Returns false with it set.
bool expect_array(PyObject* o, DType t, int ndim, ArrayView& out);
// C- or Fortran-contiguous; else TypeError "The given array is not
// contiguous". Returns false with it set.
bool expect_contiguous(const ArrayView& v);

// Elements copied, into a vector of type Out, in memory order (C or Fortran
// contiguous arrays only) ...
template <class T, class Out = std::vector<T>>
Out copy_memory_order(const ArrayView& v);
// ... or in logical row-major order, whatever the strides.
template <class T, class Out = std::vector<T>>
Out copy_row_major(const ArrayView& v);

// The elements of a float64 array in row-major order: read in place when it
// is C-contiguous and aligned, copied into `storage` otherwise (a
// buffer-backed array may start at any byte).
std::span<const double> f64_values(const ArrayView& v, std::vector<double>& storage);

// New C-ordered arrays owning a copy of the data.
PyObject* new_f64(const std::vector<int64_t>& shape, const double* src);
PyObject* new_f64_1d(std::span<const double> v);
PyObject* new_f64_2d(int64_t rows, int64_t cols, const double* src);
PyObject* new_i64_1d(std::span<const int64_t> v);
// New C-ordered array with uninitialised elements, to be filled in place
// through `*data` before it is handed out.
PyObject* new_f64_uninit(const std::vector<int64_t>& shape, double** data);

// A NumPy boolean scalar (type named "bool_" or "bool" of module "numpy").
bool is_numpy_bool(PyObject* o);

}  // namespace morva::np
