/*
 * Turns each binding declaration's doc string into a Signature and runs the per-call steps the
 * entry templates rely on. `prepare` and `build_class` parse a signature once into the static
 * Signature of its entry. On each call, `match` lays the fast-call arguments into fixed Slots, and
 * the `Args` converters read those slots, leaving a missing argument's output untouched. Borrow
 * guards count holders in each object's BorrowFlag for the length of a call. Internal faults
 * become an exception deriving from BaseException, and classes and functions get method tables
 * that are never freed.
 */
#include "binding/frame.hpp"

#include <cstdio>
#include <cstring>

namespace morva::binding {

// ---- signatures --------------------------------------------------------------

Signature parse_signature(const char* doc, const char* class_name, bool is_ctor) {
    // The name is the text before the first '(', so "row($self, a, b=None)\n--\n\n..." gives
    // "row", and the parameter list is everything up to the first ')'.
    std::string d(doc);
    size_t open = d.find('(');
    size_t close = d.find(')');
    MORVA_CHECK(open != std::string::npos && close != std::string::npos && close > open,
                "malformed text signature");
    Signature sig;
    sig.name = d.substr(0, open);
    // For a class "HistoryStore" the display is "HistoryStore.row()", or "HistoryStore.__new__()"
    // for a constructor; every TypeError that `match` raises starts with it.
    if (is_ctor) sig.display = sig.name + ".__new__()";
    else if (class_name) sig.display = std::string(class_name) + "." + sig.name + "()";
    else sig.display = sig.name + "()";
    // "$self, a, b=None" yields a as required and b as optional with default_none; "()" yields no
    // parameters.
    std::string list = d.substr(open + 1, close - open - 1);
    size_t pos = 0;
    // The empty-list guard keeps "()" from producing an item, and the break after the last comma
    // ends the loop.
    while (pos <= list.size() && !list.empty()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty() && item != "$self") {
            Param p;
            size_t eq = item.find('=');
            if (eq != std::string::npos) {
                p.name = item.substr(0, eq);
                p.optional = true;
                // Only a literal "=None" sets default_none; for "b=0" the parameter is optional,
                // but an explicit None is passed on as None.
                p.default_none = item.substr(eq + 1) == "None";
            } else {
                // `match` checks only the first n_required slots for presence, so every required
                // parameter must come before the optional ones.
                MORVA_CHECK(sig.n_required == sig.params.size(),
                            "required parameter after an optional one");
                p.name = item;
                ++sig.n_required;
            }
            sig.params.push_back(std::move(p));
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // Slots is a fixed array of kMaxParams entries, so a longer list could not be laid out.
    MORVA_CHECK(sig.params.size() <= kMaxParams, "too many parameters");
    return sig;
}

// ---- matching ----------------------------------------------------------------

namespace {

// ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// Returns false so that callers can `return type_error(...)` in one step.
bool type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

}  // namespace

bool match(const Signature& sig, PyObject* const* args, size_t nargs, PyObject* kwnames,
           Slots& out) {
    // A null slot means the argument was not given; later steps and every Args converter rely on
    // this.
    out.fill(nullptr);
    const size_t np = sig.params.size();
    // With np=2, n_required=1 and nargs=3, the message is "f() takes from 1 to 2 positional
    // arguments but 3 were given".
    if (nargs > np) {
        std::string verb = nargs == 1 ? "was" : "were";
        if (sig.n_required == np)
            return type_error(sig.display + " takes " + std::to_string(np) +
                              " positional arguments but " + std::to_string(nargs) + " " + verb +
                              " given");
        return type_error(sig.display + " takes from " + std::to_string(sig.n_required) + " to " +
                          std::to_string(np) + " positional arguments but " +
                          std::to_string(nargs) + " " + verb + " given");
    }
    for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        // In the fast-call layout, the keyword values follow the positional ones in `args`, so the
        // value for name k sits at nargs + k.
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::string name;
            if (!py::utf8(key, name)) return false;
            size_t idx = np;
            for (size_t i = 0; i < np; ++i)
                if (sig.params[i].name == name) idx = i;
            // If the loop found no parameter with this name, idx is still np.
            if (idx == np)
                return type_error(sig.display + " got an unexpected keyword argument '" + name + "'");
            // A keyword naming a slot that was already filled, either positionally or by an
            // earlier keyword, is rejected.
            if (out[idx])
                return type_error(sig.display + " got multiple values for argument '" + name + "'");
            out[idx] = args[nargs + static_cast<size_t>(k)];
        }
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < sig.n_required; ++i)
        if (!out[i]) missing.push_back(sig.params[i].name);
    if (!missing.empty())
        return type_error(sig.display + " missing " + std::to_string(missing.size()) +
                          " required positional " +
                          (missing.size() == 1 ? "argument" : "arguments") + ": " +
                          quoted_list(missing));
    // Turning an explicit None into nullptr makes the converters treat it as missing, so the
    // caller's default stays in place.
    for (size_t i = 0; i < np; ++i)
        if (out[i] == Py_None && sig.params[i].default_none) out[i] = nullptr;
    return true;
}

// ---- borrows -----------------------------------------------------------------

bool BorrowGuard::acquire(BorrowFlag& f, Borrow mode) {
    // A guard holds at most one borrow; taking a second one through the same guard is a fault.
    MORVA_CHECK(!flag_, "borrow guard reused");
    // No flag is recorded, so release() does nothing for this guard.
    if (mode == Borrow::None) return true;
    if (mode == Borrow::Exclusive) {
        // An exclusive borrow needs the flag to be free, with neither shared holders nor an
        // exclusive one.
        if (f.state != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return false;
        }
        f.state = -1;
    } else {
        // Shared borrows stack, counting holders; only an exclusive holder (-1) blocks them.
        if (f.state < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return false;
        }
        ++f.state;
    }
    flag_ = &f;
    mode_ = mode;
    return true;
}

// Clearing flag_ makes a second release, for example the destructor after an explicit call, do
// nothing.
void BorrowGuard::release() {
    if (!flag_) return;
    if (mode_ == Borrow::Exclusive) flag_->state = 0;
    else --flag_->state;
    flag_ = nullptr;
}

// ---- conversions -------------------------------------------------------------

bool to_f64(PyObject* o, double& out) {
    // Exact floats skip the call; for other objects a -1.0 result is an error only when an
    // exception is set, since -1.0 is also a valid value.
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_i64(PyObject* o, int64_t& out) {
    // PyNumber_Index rejects a float with TypeError, and an int outside int64 raises
    // OverflowError.
    py::Ref idx(PyNumber_Index(o));
    if (!idx) return false;
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_u64(PyObject* o, uint64_t& out) {
    py::Ref idx(PyNumber_Index(o));
    if (!idx) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // A negative int raises OverflowError here, so the all-ones result counts as an error only
    // when an exception is set.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_bool(PyObject* o, bool& out) {
    // Only bool and numpy's bool are accepted; an int such as 1 gets the wrong-type error.
    if (PyBool_Check(o)) {
        out = o == Py_True;
        return true;
    }
    if (np::is_numpy_bool(o)) {
        // The type's own truth-value slot, never a length or other fallback.
        PyTypeObject* t = Py_TYPE(o);
        if (!t->tp_as_number || !t->tp_as_number->nb_bool) {
            PyErr_Format(PyExc_TypeError,
                         "object of type '%s' does not define a '__bool__' conversion", t->tp_name);
            return false;
        }
        int r = t->tp_as_number->nb_bool(o);
        if (r < 0) return false;
        out = r != 0;
        return true;
    }
    py::wrong_type(o, "PyBool");
    return false;
}

bool to_str(PyObject* o, std::string& out) {
    // Subclasses of str pass this check as well.
    if (!PyUnicode_Check(o)) {
        py::wrong_type(o, "PyString");
        return false;
    }
    return py::utf8(o, out);
}

bool Args::f64(size_t i, double& out) {
    // A missing argument returns true with `out` unchanged, so a value set before the call acts as
    // the default.
    if (!slots_[i]) return true;
    // fail_arg runs only when the conversion failed; it adds the parameter name to the pending
    // TypeError and returns false.
    return to_f64(slots_[i], out) || fail_arg(i);
}
bool Args::i64(size_t i, int64_t& out) {
    if (!slots_[i]) return true;
    return to_i64(slots_[i], out) || fail_arg(i);
}
bool Args::u64(size_t i, uint64_t& out) {
    if (!slots_[i]) return true;
    return to_u64(slots_[i], out) || fail_arg(i);
}
// `out` is set only for a present argument, so a None passed to a default_none parameter leaves it
// nullopt.
bool Args::u64(size_t i, std::optional<uint64_t>& out) {
    if (!slots_[i]) return true;
    uint64_t v = 0;
    if (!to_u64(slots_[i], v)) return fail_arg(i);
    out = v;
    return true;
}
bool Args::boolean(size_t i, bool& out) {
    if (!slots_[i]) return true;
    return to_bool(slots_[i], out) || fail_arg(i);
}
bool Args::str(size_t i, std::string& out) {
    if (!slots_[i]) return true;
    return to_str(slots_[i], out) || fail_arg(i);
}
bool Args::array(size_t i, np::DType t, int ndim, np::ArrayView& out) {
    if (!slots_[i]) return true;
    return np::expect_array(slots_[i], t, ndim, out) || fail_arg(i);
}
bool Args::array(size_t i, np::DType t, int ndim, std::optional<np::ArrayView>& out) {
    if (!slots_[i]) return true;
    np::ArrayView v;
    if (!np::expect_array(slots_[i], t, ndim, v)) return fail_arg(i);
    out = v;
    return true;
}

bool Args::recheck_array(size_t i, const np::ArrayView& view, np::DType t, int ndim) {
    // When the quick check fails, the full check runs on the same object, so the error it sets
    // matches the one a first conversion would give.
    if (view.still(t, ndim)) return true;
    np::ArrayView again;
    if (!np::expect_array(view.object(), t, ndim, again)) return fail_arg(i);
    return true;
}

// ---- faults --------------------------------------------------------------------

PyObject* internal_fault_type() {
    // The type is created on the first fault and cached for the process; its BaseException base
    // means `except Exception` does not catch it.
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "morva._engine_rs.EngineFault",
            "A broken internal invariant of the engine. Not an Exception subclass.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_internal_fault(const InternalFault& f) {
    // The report goes to stderr first, so it still appears if creating the type or the message
    // fails.
    std::fprintf(stderr, "morva engine internal fault at %s:%d: %s\n", f.file, f.line,
                 f.message.c_str());
    std::fflush(stderr);
    PyObject* t = internal_fault_type();
    if (!t) return;  // the exception of the failed creation stays set
    py::Ref msg = py::str(f.message);
    // If the message string cannot be made, the error from that attempt stays set.
    if (msg) PyErr_SetObject(t, msg.get());
}

// ---- classes and functions -----------------------------------------------------

void prepare(const MethodSpec& spec, const char* class_name) {
    // An empty name marks a signature that has not been parsed yet, so each shared static
    // Signature is parsed only once.
    if (spec.sig->name.empty()) *spec.sig = parse_signature(spec.doc, class_name, false);
}

bool flatten_call(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& flat,
                  py::Ref& kwnames) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    // `flat` holds borrowed pointers that stay valid only while `args` and `kwargs` live.
    for (Py_ssize_t i = 0; i < n; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return true;
    kwnames = py::Ref(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // Stops if the dict grew during iteration, since the tuple was sized from its earlier
        // length.
        MORVA_CHECK(k < PyTuple_GET_SIZE(kwnames.get()), "keyword dict changed size");
        // PyTuple_SET_ITEM steals a reference, so the key gets its own reference first.
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), k++, key);
        flat.push_back(value);
    }
    return true;
}

namespace {

PyObject* no_ctor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", py::type_name_of(type).c_str());
    return nullptr;
}

}  // namespace

PyTypeObject* build_class(const ClassSpec& spec, PyTypeObject*& slot) {
    // A type built once is returned as it is by every later call, including those from later
    // imports.
    if (slot) return slot;
    // Method and property tables must outlive the type, which lives for the
    // process: they are kept in leaked storage.
    auto* methods = new std::vector<PyMethodDef>();
    for (const MethodSpec& m : spec.methods) {
        prepare(m, spec.name);
        methods->push_back(PyMethodDef{m.sig->name.c_str(), m.fn,
                                       METH_FASTCALL | METH_KEYWORDS, m.doc});
    }
    // The zero entry ends the table, as CPython requires.
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    auto* getsets = new std::vector<PyGetSetDef>();
    for (const PropertySpec& p : spec.properties)
        getsets->push_back(PyGetSetDef{p.name, p.get, p.set, nullptr, nullptr});
    getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    // The constructor's parameters come from the class doc's own first line, parsed with is_ctor.
    if (spec.ctor_sig && spec.ctor_sig->name.empty())
        *spec.ctor_sig = parse_signature(spec.doc, spec.name, true);

    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : &no_ctor_new)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.tp_dealloc)});
    slots.push_back({Py_tp_methods, methods->data()});
    if (!spec.properties.empty()) slots.push_back({Py_tp_getset, getsets->data()});
    if (spec.length) slots.push_back({Py_mp_length, reinterpret_cast<void*>(spec.length)});
    unsigned long flags = Py_TPFLAGS_DEFAULT;
    // GC instances are allocated by the collector, so tp_free must be PyObject_GC_Del to match.
    if (spec.gc.traverse) {
        flags |= Py_TPFLAGS_HAVE_GC;
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.gc.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.gc.clear)});
        slots.push_back({Py_tp_free, reinterpret_cast<void*>(&PyObject_GC_Del)});
    }
    slots.push_back({0, nullptr});

    // No module of our own: the full name is "builtins.<Name>", so __module__
    // is "builtins". No BASETYPE flag, no __dict__, no weakref slot.
    auto* full_name = new std::string(std::string("builtins.") + spec.name);
    // Every instance is exactly an ObjectBase: the header, the borrow flag and the value pointer.
    PyType_Spec ts{full_name->c_str(), static_cast<int>(sizeof(ObjectBase)), 0, static_cast<unsigned int>(flags),
                   slots.data()};
    PyObject* t = PyType_FromSpec(&ts);
    if (!t) {
        // The original error becomes the __cause__ of the RuntimeError raised in its place.
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", spec.name);
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetCause(exc, cause);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    slot = reinterpret_cast<PyTypeObject*>(t);
    return slot;
}

PyObject* make_function(const MethodSpec& spec, PyObject* module) {
    prepare(spec, nullptr);
    // The function object keeps a pointer to its definition, so the definition is never freed.
    auto* def = new PyMethodDef{spec.sig->name.c_str(), spec.fn, METH_FASTCALL | METH_KEYWORDS,
                                spec.doc};
    // The module's name becomes the function's __module__.
    py::Ref modname(PyModule_GetNameObject(module));
    if (!modname) return nullptr;
    return PyCFunction_NewEx(def, module, modname.get());
}

}  // namespace morva::binding
