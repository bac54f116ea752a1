/*
 * Exposes the shared timeline to Python as ParameterLog. Rows arrive either as (tick, name, old,
 * new) tuples or as typed values converted by audit_value. Unchanged values are dropped before
 * anything is appended. mark and rollback form a cursor pair: mark returns the current length, and
 * rollback cuts the list back to it. snapshot and details copy entries under the lock and build
 * Python objects only after releasing it.
 */
#include "output/parameter_log_py.hpp"

#include "binding/registry.hpp"
#include "model/custom_fields_py.hpp"

namespace morva {

using binding::Args;
using binding::Borrow;

// The converted value lives in a local slot, so `out` is assigned only when slot_from_python
// succeeds. On failure `out` keeps its prior value and the exception stays set.
bool audit_value(PyObject* obj, TypedValue& out) {
    if (obj == Py_None) {
        out.reset();
        return true;
    }
    CustomSlot slot;
    if (!slot_from_python(obj, slot)) return false;
    out = std::move(slot);
    return true;
}

// Returns a new reference in both branches.
PyObject* audit_to_python(const TypedValue& value) {
    if (!value) return py::none();
    return slot_to_python(*value);
}

namespace {

// (tick, name, old, new)
struct LogRow {
    int64_t tick = 0;
    std::string name;
    double old_value = 0.0;
    double new_value = 0.0;
};

// Type and length are checked first, because PyTuple_GET_ITEM does no bounds check. Items then
// convert in tuple order and stop at the first failure.
bool read_log_row(PyObject* o, LogRow& out) {
    if (!PyTuple_Check(o)) {
        py::wrong_type(o, "PyTuple");
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n != 4) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %d, but got tuple of length %zd",
                     4, n);
        return false;
    }
    return binding::to_i64(PyTuple_GET_ITEM(o, 0), out.tick) &&
           binding::to_str(PyTuple_GET_ITEM(o, 1), out.name) &&
           binding::to_f64(PyTuple_GET_ITEM(o, 2), out.old_value) &&
           binding::to_f64(PyTuple_GET_ITEM(o, 3), out.new_value);
}

// fail_arg is reached only when read_log_row fails, with its exception already set.
bool extract_log_row(Args& a, size_t i, LogRow& out) {
    return read_log_row(a.obj(i), out) || a.fail_arg(i);
}

// An unordered pair counts as a change; 0.0 and -0.0 do not.
void append_if_changed(ParameterLog& self, LogRow row, std::string event, uint64_t deme) {
    if (!(row.old_value != row.new_value)) return;
    // Untyped entries carry no typed pair, so both snapshot and details report their double
    // values.
    log_append(*self.entries, LogEntry{row.tick, std::move(row.name), row.old_value,
                                       row.new_value, std::move(event), deme, std::nullopt});
}

// Each new ParameterLog starts a fresh shared list. Stores that bind it hold the same SharedLog.
std::unique_ptr<ParameterLog> make(Args&) {
    return std::make_unique<ParameterLog>(ParameterLog{new_log()});
}

PyObject* append(ParameterLog& self, Args& a) {
    LogRow row;
    if (!extract_log_row(a, 0, row)) return nullptr;
    // A plain append is recorded with event "update" and deme 0.
    append_if_changed(self, std::move(row), "update", 0);
    return py::none();
}

// The length at call time is the cursor that rollback later accepts.
PyObject* mark(ParameterLog& self, Args&) {
    return PyLong_FromSize_t(log_length(*self.entries));
}

// A position above the current size is rejected without touching the list, and a position equal to
// the size changes nothing. Example: mark returns 5, two appends bring the length to 7, and
// rollback(5) shrinks the list back to 5.
PyObject* rollback(ParameterLog& self, Args& a) {
    uint64_t position = 0;
    if (!a.u64(0, position)) return nullptr;
    bool valid = false;
    {
        auto entries = self.entries->lock();
        valid = position <= entries->size();
        if (valid) entries->resize(static_cast<size_t>(position));
    }
    // Raised after the lock is released: raising runs Python.
    if (!valid) return py::fail(Error::value("Invalid parameter log transaction mark"));
    return py::none();
}

// Only entries with a plain numeric view are exported. The rows are copied under the lock, and the
// tuples are built after it is released.
PyObject* snapshot(ParameterLog& self, Args&) {
    std::vector<LogRow> rows;
    {
        auto entries = self.entries->lock();
        for (const LogEntry& e : *entries)
            if (has_scalar_view(e)) rows.push_back({e.tick, e.name, e.old_value, e.new_value});
    }
    py::Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The name is passed with its explicit length, so the Python str holds every byte of the
        // std::string.
        PyObject* t = Py_BuildValue("(Ls#dd)", static_cast<long long>(rows[i].tick),
                                    rows[i].name.data(),
                                    static_cast<Py_ssize_t>(rows[i].name.size()),
                                    rows[i].old_value, rows[i].new_value);
        if (!t) return nullptr;
        // SET_ITEM takes ownership of `t`. If a later tuple fails, releasing `list` frees the
        // tuples already placed.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

PyObject* append_detail(ParameterLog& self, Args& a) {
    LogRow row;
    std::string event;
    uint64_t deme = 0;
    // Event and deme are read from positions 1 and 2, after the row tuple at position 0.
    if (!extract_log_row(a, 0, row) || !a.str(1, event) || !a.u64(2, deme)) return nullptr;
    append_if_changed(self, std::move(row), std::move(event), deme);
    return py::none();
}

PyObject* append_value(ParameterLog& self, Args& a) {
    int64_t tick = 0;
    std::string name, event;
    uint64_t deme = 0;
    if (!a.i64(0, tick) || !a.str(1, name) || !a.str(4, event) || !a.u64(5, deme)) return nullptr;
    TypedValue old_value, new_value;
    // Old and new values are converted only after the tick, name, event and deme arguments have
    // all been read.
    if (!audit_value(a.obj(2), old_value) || !audit_value(a.obj(3), new_value)) return nullptr;
    // An unchanged typed pair records nothing and still returns None.
    if (!typed_values_differ(old_value, new_value)) return py::none();
    // The numeric views are stored beside the typed pair, so code reading old_value and new_value
    // still sees numbers.
    const double old_view = typed_numeric_view(old_value);
    const double new_view = typed_numeric_view(new_value);
    log_append(*self.entries,
               LogEntry{tick, std::move(name), old_view, new_view, std::move(event), deme,
                        std::make_pair(std::move(old_value), std::move(new_value))});
    return py::none();
}

// Python objects are built from a copy, outside the list's lock: building
// them may run the garbage collector, and a finalizer may use this log.
PyObject* details(ParameterLog& self, Args&) {
    // The lock guard is a temporary that is released at the end of this statement, once the
    // entries are copied.
    std::vector<LogEntry> copy = *self.entries->lock();
    py::Ref list(PyList_New(static_cast<Py_ssize_t>(copy.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < copy.size(); ++i) {
        const LogEntry& e = copy[i];
        py::Ref old_obj, new_obj;
        // Typed entries give back their original Python types. Untyped ones come back as floats.
        if (e.typed) {
            old_obj = py::Ref(audit_to_python(e.typed->first));
            if (!old_obj) return nullptr;
            new_obj = py::Ref(audit_to_python(e.typed->second));
        } else {
            old_obj = py::Ref(PyFloat_FromDouble(e.old_value));
            if (!old_obj) return nullptr;
            new_obj = py::Ref(PyFloat_FromDouble(e.new_value));
        }
        if (!new_obj) return nullptr;
        // The tuple order is (tick, event, deme, name, old, new), unlike snapshot's (tick, name,
        // old, new). With "O", the tuple takes its own references, so the Refs still release
        // theirs.
        PyObject* t = Py_BuildValue("(Ls#Ks#OO)", static_cast<long long>(e.tick), e.event.data(),
                                    static_cast<Py_ssize_t>(e.event.size()),
                                    static_cast<unsigned long long>(e.deme), e.name.data(),
                                    static_cast<Py_ssize_t>(e.name.size()), old_obj.get(),
                                    new_obj.get());
        if (!t) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// Cutting to 0 empties the list. A mark taken earlier, such as 3, is then above the size, and
// rollback(3) raises.
PyObject* clear(ParameterLog& self, Args&) {
    log_cut(*self.entries, 0);
    return py::none();
}

}  // namespace

// Every method borrows the object shared, because mutation goes through the list's own lock.
PyTypeObject* parameter_log_class() {
    // Every method only reads the Python object: the list has its own lock,
    // so a hook callback may use a log that a running session has bound.
    constexpr Borrow kRead = Borrow::Shared;
    return binding::build_class(
        {"ParameterLog",
         "ParameterLog()\n--\n\nNative append-only parameter timeline, truncated by checkpoint "
         "cursors.",
         &binding::CtorEntry<ParameterLog, &make>::tp_new,
         &binding::CtorEntry<ParameterLog, &make>::sig,
         &binding::dealloc<ParameterLog>,
         nullptr,
         {
             binding::method<&append, kRead>(
                 "append($self, row)\n--\n\nAppend an actual successful parameter change."),
             binding::method<&mark, kRead>(
                 "mark($self)\n--\n\nMark a callback transaction without copying the "
                 "accumulated log."),
             binding::method<&rollback, kRead>(
                 "rollback($self, position)\n--\n\nRoll back only the entries added after a "
                 "callback transaction mark."),
             binding::method<&snapshot, kRead>("snapshot($self)\n--\n\nCopy the current valid timeline."),
             binding::method<&append_detail, kRead>(
                 "append_detail($self, row, event, deme)\n--\n\nCommit a change with the "
                 "responsible event and spatial deme."),
             binding::method<&append_value, kRead>(
                 "append_value($self, tick, name, old, new, event, deme)\n--\n\nAppend typed "
                 "scalar, tensor, or custom commits after native validation."),
             binding::method<&details, kRead>(
                 "details($self)\n--\n\nExport complete provenance; tensor values are "
                 "independent native copies."),
             binding::method<&clear, kRead>(
                 "clear($self)\n--\n\nRemove all entries without changing the owning session."),
         },
         {}},
        binding::ClassInfo<ParameterLog>::type);
}

}  // namespace morva
