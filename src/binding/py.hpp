// Thin RAII helpers over the CPython C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace morva::py {

// An owned (strong) reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Sets the Python exception that an engine error value stands for, with the
// error's notes added to it (to the pending exception for ErrKind::Python).
void set_error(const Error& e);

// Returns nullptr after setting the exception of `e`: `return py::fail(err);`
inline PyObject* fail(const Error& e) {
    set_error(e);
    return nullptr;
}

// Type name of an object as Python prints it ("int", "numpy.ndarray" -> "ndarray").
std::string type_name(PyObject* o);
std::string type_name_of(PyTypeObject* t);

// "'{}' object cannot be converted to '{}'" as a TypeError.
PyObject* wrong_type(PyObject* o, std::string_view expected);

// Re-raises a pending TypeError as "argument '{name}': {msg}" with the original
// as its cause; other exception kinds are left as they are.
void wrap_arg_error(const char* name);

// UTF-8 of a str (or subclass); nullopt-like false with the interpreter's error.
bool utf8(PyObject* s, std::string& out);

Ref str(std::string_view s);

// A new list of Python ints.
template <class T>
PyObject* int_list(std::span<const T> values) {
    static_assert(std::is_integral_v<T>);
    Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* v;
        if constexpr (std::is_signed_v<T>) v = PyLong_FromLongLong(static_cast<long long>(values[i]));
        else v = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(values[i]));
        if (!v) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list.release();
}

// Result conversion helpers.
PyObject* none();
PyObject* from_bool(bool b);

}  // namespace morva::py
