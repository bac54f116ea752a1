// The binding frame: every Python-facing method and function goes through
// `match` (arguments to parameters), the borrow of `self`, the converters of
// `Args` (in parameter order), the call, and the conversion of errors and
// internal faults. A declaration carries its doc string, whose first line is
// the text signature; the parameter names and defaults are parsed from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/numpy.hpp"
#include "binding/py.hpp"

namespace morva::binding {

constexpr size_t kMaxParams = 16;

struct Param {
    std::string name;
    bool optional = false;
    bool default_none = false;  // explicit None counts as missing
};

struct Signature {
    std::string name;      // "row"
    std::string display;   // "HistoryStore.row()" or "compute_offspring_tensor()"
    std::vector<Param> params;
    size_t n_required = 0;
};

// Parses "name($self, a, b=None)\n--\n\n..." (or "Class(a, b)" for a
// constructor). Faults on a malformed declaration.
Signature parse_signature(const char* doc, const char* class_name, bool is_ctor);

using Slots = std::array<PyObject*, kMaxParams>;

// Phase 1: arguments to parameters. Returns false with a TypeError set.
bool match(const Signature& sig, PyObject* const* args, size_t nargs, PyObject* kwnames,
           Slots& out);

// ---- borrows -------------------------------------------------------------

enum class Borrow { None, Shared, Exclusive };

// 0 free, -1 exclusively borrowed, n > 0 shared by n.
struct BorrowFlag {
    int64_t state = 0;
};

class BorrowGuard {
public:
    BorrowGuard() = default;
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    BorrowGuard(BorrowGuard&& o) noexcept : flag_(o.flag_), mode_(o.mode_) { o.flag_ = nullptr; }
    ~BorrowGuard() { release(); }
    // False with RuntimeError "Already borrowed" / "Already mutably borrowed".
    bool acquire(BorrowFlag& f, Borrow mode);
    void release();

private:
    BorrowFlag* flag_ = nullptr;
    Borrow mode_ = Borrow::None;
};

// ---- engine objects --------------------------------------------------------

struct ObjectBase {
    PyObject_HEAD
    BorrowFlag borrow;
    void* value;
};

template <class T>
struct ClassInfo {
    static inline PyTypeObject* type = nullptr;
};

template <class T>
T* value_of(PyObject* o) {
    return static_cast<T*>(reinterpret_cast<ObjectBase*>(o)->value);
}

// ---- argument conversion ---------------------------------------------------

// The converted arguments of one call. Every converter returns false with the
// Python exception set; a TypeError is already wrapped as
// "argument '{}': {}". Missing optional arguments leave `out` unchanged.
class Args {
public:
    Args(const Signature& sig, const Slots& slots) : sig_(sig), slots_(slots) {}

    const char* name(size_t i) const { return sig_.params[i].name.c_str(); }
    PyObject* obj(size_t i) const { return slots_[i]; }
    bool present(size_t i) const { return slots_[i] != nullptr; }

    bool f64(size_t i, double& out);
    bool i64(size_t i, int64_t& out);
    bool u64(size_t i, uint64_t& out);
    bool u64(size_t i, std::optional<uint64_t>& out);
    bool boolean(size_t i, bool& out);
    bool str(size_t i, std::string& out);
    bool array(size_t i, np::DType t, int ndim, np::ArrayView& out);
    bool array(size_t i, np::DType t, int ndim, std::optional<np::ArrayView>& out);

    // An instance of engine class T, borrowed shared for the call.
    template <class T>
    bool instance(size_t i, T*& out);

    // Python code may have run since argument `i` was converted to `view`
    // (a later argument's __index__, a sequence's __getitem__): the array
    // must still have the dtype and rank it was taken with.
    bool recheck_array(size_t i, const np::ArrayView& view, np::DType t, int ndim);

    // Wraps a pending TypeError with this parameter's name.
    bool fail_arg(size_t i) const {
        py::wrap_arg_error(name(i));
        return false;
    }

private:
    const Signature& sig_;
    const Slots& slots_;
    std::vector<BorrowGuard> borrows_;
};

// Plain conversions of one object, without the argument prefix.
bool to_f64(PyObject* o, double& out);
bool to_i64(PyObject* o, int64_t& out);
bool to_u64(PyObject* o, uint64_t& out);
bool to_bool(PyObject* o, bool& out);
bool to_str(PyObject* o, std::string& out);

// ---- fault handling ----------------------------------------------------------

// Raises the internal-fault exception and reports the fault on stderr.
void raise_internal_fault(const InternalFault& f);
PyObject* internal_fault_type();

// Runs `f` and turns escaping C++ exceptions into Python exceptions.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    using R = decltype(f());
    try {
        return f();
    } catch (const InternalFault& e) {
        raise_internal_fault(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_fault(InternalFault{e.what(), __FILE__, __LINE__});
    }
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return R(-1);
}

template <class T>
bool Args::instance(size_t i, T*& out) {
    PyObject* o = slots_[i];
    if (!ClassInfo<T>::type || !PyObject_TypeCheck(o, ClassInfo<T>::type)) {
        py::wrong_type(o, T::kName);
        return fail_arg(i);
    }
    BorrowGuard g;
    if (!g.acquire(reinterpret_cast<ObjectBase*>(o)->borrow, Borrow::Shared)) return false;
    borrows_.push_back(std::move(g));
    out = value_of<T>(o);
    return true;
}

// ---- declarations -------------------------------------------------------------

template <class F>
struct MethodTraits;
template <class T>
struct MethodTraits<PyObject* (*)(T&, Args&)> {
    using Self = T;
};

// One method of class T: `PyObject* impl(T& self, Args& a)`.
template <auto Impl, Borrow Mode>
struct MethodEntry {
    using T = typename MethodTraits<decltype(Impl)>::Self;
    static inline Signature sig;

    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            Slots slots{};
            if (!match(sig, args, static_cast<size_t>(PyVectorcall_NARGS(nargs)), kwnames, slots))
                return nullptr;
            if (!PyObject_TypeCheck(self, ClassInfo<T>::type))
                return py::wrong_type(self, T::kName);
            BorrowGuard g;
            if (!g.acquire(reinterpret_cast<ObjectBase*>(self)->borrow, Mode)) return nullptr;
            Args a(sig, slots);
            return Impl(*value_of<T>(self), a);
        });
    }
};

// A module function: `PyObject* impl(Args& a)`.
template <auto Impl>
struct FunctionEntry {
    static inline Signature sig;

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            Slots slots{};
            if (!match(sig, args, static_cast<size_t>(PyVectorcall_NARGS(nargs)), kwnames, slots))
                return nullptr;
            Args a(sig, slots);
            return Impl(a);
        });
    }
};

struct MethodSpec {
    const char* doc;
    PyCFunction fn;
    Signature* sig;
};

template <auto Impl, Borrow Mode>
MethodSpec method(const char* doc) {
    return {doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&MethodEntry<Impl, Mode>::call)),
            &MethodEntry<Impl, Mode>::sig};
}

template <auto Impl>
MethodSpec function(const char* doc) {
    return {doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FunctionEntry<Impl>::call)),
            &FunctionEntry<Impl>::sig};
}

// A read/write property: getter `PyObject* get(T&)` under a shared borrow,
// setter `bool set(T&, Args&)` (one parameter named "value") under an
// exclusive one. Deleting raises AttributeError "can't delete attribute".
struct PropertySpec {
    const char* name;
    getter get;
    setter set;
};

template <class T, PyObject* (*Get)(T&), bool (*Set)(T&, Args&)>
PropertySpec property(const char* name) {
    struct Entry {
        static PyObject* get(PyObject* self, void*) {
            return guarded([&]() -> PyObject* {
                BorrowGuard g;
                if (!g.acquire(reinterpret_cast<ObjectBase*>(self)->borrow, Borrow::Shared))
                    return nullptr;
                return Get(*value_of<T>(self));
            });
        }
        static int set(PyObject* self, PyObject* value, void*) {
            return guarded([&]() -> int {
                if (!value) {
                    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
                    return -1;
                }
                static const Signature sig{"value", "value", {Param{"value", false, false}}, 1};
                Slots slots{};
                slots[0] = value;
                BorrowGuard g;
                if (!g.acquire(reinterpret_cast<ObjectBase*>(self)->borrow, Borrow::Exclusive))
                    return -1;
                Args a(sig, slots);
                return Set(*value_of<T>(self), a) ? 0 : -1;
            });
        }
    };
    return {name, &Entry::get, &Entry::set};
}

// Lays a tuple/dict call out as a fast call (positional values, then the
// keyword values, with their names in `kwnames`).
bool flatten_call(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& flat, py::Ref& kwnames);

// Constructor of class T: `std::unique_ptr<T> make(Args&)`, nullptr with an
// exception set on failure.
template <class T, std::unique_ptr<T> (*Make)(Args&)>
struct CtorEntry {
    static inline Signature sig;

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            std::vector<PyObject*> flat;
            py::Ref kwnames;
            if (!flatten_call(args, kwargs, flat, kwnames)) return nullptr;
            Slots slots{};
            size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
            if (!match(sig, flat.data(), nargs, kwnames.get(), slots)) return nullptr;
            Args a(sig, slots);
            std::unique_ptr<T> value = Make(a);
            if (!value) return nullptr;
            PyObject* self = type->tp_alloc(type, 0);
            if (!self) return nullptr;
            auto* base = reinterpret_cast<ObjectBase*>(self);
            base->borrow = BorrowFlag{};
            base->value = value.release();
            return self;
        });
    }
};

template <class T>
void dealloc(PyObject* self) {
    auto* base = reinterpret_cast<ObjectBase*>(self);
    // Out of the collector's sight before the value (and what it refers to) goes.
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    delete static_cast<T*>(base->value);
    base->value = nullptr;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ---- garbage collection ---------------------------------------------------------
//
// A class whose values hold Python references that can lead back to the
// object (a session's callables closing over the session) takes part in the
// cyclic garbage collector. `Visit(const T&, visitproc, void*)` reports each
// reference it holds, once; `Take(T&)` moves them all out, without calling
// into Python, and returns them in a holder whose destruction drops them.
struct GcSlots {
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

template <class T, auto Visit, auto Take>
GcSlots gc_slots() {
    struct Entry {
        static int traverse(PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));  // a heap type is referenced by its instances
            const void* value = reinterpret_cast<ObjectBase*>(self)->value;
            return value ? Visit(*static_cast<const T*>(value), visit, arg) : 0;
        }
        static int clear(PyObject* self) {
            auto* base = reinterpret_cast<ObjectBase*>(self);
            // A running method keeps what it uses; the cycle then stays.
            if (!base->value || base->borrow.state != 0) return 0;
            // Dropped only after the value is consistent again: their
            // finalisers may call methods of this very object.
            auto dropped = Take(*static_cast<T*>(base->value));
            (void)dropped;
            return 0;
        }
    };
    return {&Entry::traverse, &Entry::clear};
}

// Everything needed to build a class object.
struct ClassSpec {
    const char* name;
    const char* doc;         // "Name(a, b=None)\n--\n\ntext", or the text alone without a constructor
    newfunc tp_new;          // nullptr: "No constructor defined for {}"
    Signature* ctor_sig;     // nullptr without a constructor
    destructor tp_dealloc;
    lenfunc length = nullptr;
    std::vector<MethodSpec> methods;
    std::vector<PropertySpec> properties;
    GcSlots gc{};  // set: the class takes part in garbage collection
};

// Builds the heap type once per process and keeps it in `slot` (reused by
// later imports). Returns nullptr with RuntimeError "An error occurred while
// initializing class {}" (cause: the underlying error) on failure.
PyTypeObject* build_class(const ClassSpec& spec, PyTypeObject*& slot);

// Length slot under a shared borrow: `size_t len(T&)`.
template <class T, size_t (*Len)(T&)>
Py_ssize_t length_slot(PyObject* self) {
    return guarded([&]() -> Py_ssize_t {
        BorrowGuard g;
        if (!g.acquire(reinterpret_cast<ObjectBase*>(self)->borrow, Borrow::Shared)) return -1;
        return static_cast<Py_ssize_t>(Len(*value_of<T>(self)));
    });
}

// Creates the function object of `spec`, bound to `module`.
PyObject* make_function(const MethodSpec& spec, PyObject* module);

// Parses the signatures of `specs` once per process.
void prepare(const MethodSpec& spec, const char* class_name);

}  // namespace morva::binding
