/*
 * Turns engine Error values into pending Python exceptions with their notes, builds the TypeErrors
 * for wrong argument types, and relabels a pending TypeError with its argument name.
 */
#include "binding/py.hpp"

#include <cstring>

namespace morva::py {

namespace {

// The error's notes added to the exception now pending. A note that cannot be
// added (no memory) is dropped: the exception itself matters more.
void add_notes(const Error& e) {
    if (e.notes.empty() || !PyErr_Occurred()) return;
    // The exception is taken out so the add_note calls run with nothing pending, then restored
    // unchanged at the end.
    PyObject* exc = PyErr_GetRaisedException();
    for (const std::string& note : e.notes) {
        Ref text(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
        Ref added = text ? Ref(PyObject_CallMethod(exc, "add_note", "O", text.get())) : Ref();
        // A failed decode or add_note is cleared so later notes and the restore still run.
        if (!added) PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

}  // namespace

void set_error(const Error& e) {
    PyObject* kind = nullptr;
    switch (e.kind) {
        case ErrKind::Value: kind = PyExc_ValueError; break;
        case ErrKind::Key: kind = PyExc_KeyError; break;
        case ErrKind::Runtime: kind = PyExc_RuntimeError; break;
        case ErrKind::Type: kind = PyExc_TypeError; break;
        case ErrKind::Overflow: kind = PyExc_OverflowError; break;
        case ErrKind::Python:
            // ErrKind::Python expects the exception already raised by Python code; if none is
            // pending a SystemError stands in, so a nullptr return still carries one.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "engine error without a Python exception");
            add_notes(e);
            return;
    }
    Ref msg(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()),
                                 "replace"));
    // If the message cannot be built, the decode's own error stays pending and no notes are added.
    if (!msg) return;
    // SetObject keeps the message as args[0] for every kind, KeyError included.
    PyErr_SetObject(kind, msg.get());
    add_notes(e);
}

std::string type_name(PyObject* o) { return type_name_of(Py_TYPE(o)); }

std::string type_name_of(PyTypeObject* t) {
    const char* n = t->tp_name;
    const char* dot = std::strrchr(n, '.');
    return dot ? std::string(dot + 1) : std::string(n);
}

PyObject* wrong_type(PyObject* o, std::string_view expected) {
    // Appended piece by piece: GCC 12 warns (wrongly) about the chain of
    // operator+ on a temporary.
    std::string msg = "'";
    msg += type_name(o);
    msg += "' object cannot be converted to '";
    msg += expected;
    msg += "'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return nullptr;
}

void wrap_arg_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    // On each failure below, the original is dropped and the error of the failed step is left
    // pending instead.
    PyObject* cause = PyErr_GetRaisedException();
    Ref text(PyObject_Str(cause));
    if (!text) {
        Py_DECREF(cause);
        return;
    }
    Ref msg(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!msg) {
        Py_DECREF(cause);
        return;
    }
    Ref exc(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    if (!exc) {
        Py_DECREF(cause);
        return;
    }
    PyException_SetCause(exc.get(), cause);  // steals `cause`
    PyErr_SetRaisedException(exc.release());
}

bool utf8(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    // Fails for a non-str or a string that cannot be encoded; the size is kept, so embedded NUL
    // bytes survive.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) return false;
    out.assign(p, static_cast<size_t>(n));
    return true;
}

Ref str(std::string_view s) {
    return Ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Both return new references.
PyObject* none() { Py_RETURN_NONE; }
PyObject* from_bool(bool b) { return PyBool_FromLong(b); }

}  // namespace morva::py
