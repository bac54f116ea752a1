// Python callbacks of hook programs: the bridge the interpreter calls them
// through (legacy and transaction mode), the per-thread parked exception of
// a failed callback, and the HookTransaction class handed to transaction
// callbacks.
#include <cmath>
#include <cstring>

#include "binding/frame.hpp"
#include "binding/sequences.hpp"
#include "hooks/eco_context.hpp"
#include "hooks/hooks_py.hpp"
#include "hooks/operations.hpp"
#include "kernels/samplers.hpp"
#include "model/custom_fields_py.hpp"
#include "model/ecology_py.hpp"
#include "model/ecology_snapshot_py.hpp"
#include "model/python.hpp"

namespace morva {

namespace {

using binding::Args;
using binding::Borrow;

// The exception of the last failed callback on this thread, until map_error
// takes it.
// Initial-exec: in the block glibc sets up with the thread, never allocated
// lazily on first use (which aborts the process when memory is short).
[[gnu::tls_model("initial-exec")]] thread_local PyObject* CALLBACK_ERROR = nullptr;

// Parks the pending exception (replacing one parked before) and reports the
// failure as the interpreter's error text.
Error park_pending() {
    // PyErr_GetRaisedException takes and clears the pending exception. When there is none, a
    // SystemError is raised and taken instead, so the slot never receives null.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "callback failed without an exception");
        exc = PyErr_GetRaisedException();
    }
    // The replaced exception is released only after the slot holds the new one, so code run by
    // that release never finds the slot pointing at a freed object.
    PyObject* old = CALLBACK_ERROR;
    CALLBACK_ERROR = exc;
    Py_XDECREF(old);
    // The error carries only kCallbackFailed. The exception itself reaches Python through
    // CALLBACK_ERROR and raise_parked.
    return Error::runtime(kCallbackFailed);
}

// Sets `e` as the pending Python exception, then parks it like any other callback failure.
Error park(const Error& e) {
    py::set_error(e);
    return park_pending();
}

// PyErr_SetRaisedException takes over the parked reference and the slot is emptied, so a second
// call returns false until another failure is parked.
bool raise_parked() {
    PyObject* exc = CALLBACK_ERROR;
    if (!exc) return false;
    CALLBACK_ERROR = nullptr;
    PyErr_SetRaisedException(exc);
    return true;
}

constexpr const char* kBadState = "Hook state must preserve shape and contain finite nonnegative counts";

// The state arrays a callback may have edited in place: both must still be
// contiguous, then hold native float64 values of the deme's element counts
// (checked before anything is read: Python can change an array's dtype or
// shape in place), then finite, nonnegative values (-0.0 passes). Reads
// only; false with the exception set.
bool check_state_arrays(PyObject* ind_obj, size_t n_ind, PyObject* sperm_obj, size_t n_sperm) {
    PyObject* arrays[2] = {ind_obj, sperm_obj};
    const size_t lengths[2] = {n_ind, n_sperm};
    // First pass: both objects must be arrays and contiguous before any dtype or length is
    // compared. expect_contiguous sets its own exception.
    for (PyObject* a : arrays) {
        if (!np::is_array(a)) {
            PyErr_SetString(PyExc_ValueError, kBadState);
            return false;
        }
        if (!np::expect_contiguous(np::ArrayView(a, np::DType::F64))) return false;
    }
    // Second pass: each array must be float64 with exactly the length of the deme's span, so the
    // memcpy in copy_state_arrays stays in bounds.
    for (int i = 0; i < 2; ++i) {
        if (!np::is_array_of(arrays[i], np::DType::F64) ||
            np::ArrayView(arrays[i], np::DType::F64).size() != lengths[i]) {
            PyErr_SetString(PyExc_ValueError, kBadState);
            return false;
        }
    }
    // scan_counts rejects NaN, infinities and negatives, while -0.0 passes. Example: a single -1.0
    // among the values fails the whole call.
    for (int i = 0; i < 2; ++i) {
        const np::ArrayView v(arrays[i], np::DType::F64);
        std::vector<double> storage;
        if (!hook_ops::scan_counts(np::f64_values(v, storage)).all_counts) {
            PyErr_SetString(PyExc_ValueError, kBadState);
            return false;
        }
    }
    return true;
}

// Copies checked state arrays into the deme's state, in memory order.
void copy_state_arrays(PyObject* ind_obj, PyObject* sperm_obj, std::span<double> ind,
                       std::span<double> sperm) {
    // Call this only after check_state_arrays has passed: the copy sizes come from the spans, not
    // from the arrays. An empty span skips its memcpy.
    const np::ArrayView i(ind_obj, np::DType::F64), s(sperm_obj, np::DType::F64);
    if (!ind.empty()) std::memcpy(ind.data(), i.data(), ind.size() * sizeof(double));
    if (!sperm.empty()) std::memcpy(sperm.data(), s.data(), sperm.size() * sizeof(double));
}

// A callback's result as a signed 32-bit status.
bool status_of(PyObject* result, int32_t& out) {
    // PyLong_AsInt returns -1 both for a real -1 and for an error, so PyErr_Occurred tells them
    // apart. A value outside int range fails with OverflowError.
    const int v = PyLong_AsInt(result);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// ---- HookTransaction ------------------------------------------------------------

struct HookTransaction {
    static constexpr const char* kName = "HookTransaction";

    // Only the model's dimensions, all that the candidates' writes and checks
    // read: a landscape's deme graph is not copied for every deme's callback.
    Blueprint blueprint;
    // Holds one deme only: either the clone of a single-deme ecology or the row cut out for the
    // calling deme.
    EcologyParams ecology;  // one deme
    GeneticsTensors genetics;
    std::vector<double> ind;
    std::vector<double> sperm;
    // A placeholder: invoke_transaction overwrites it with a copy of the deme's stream before
    // Python sees the object.
    SessionRng rng = new_rng(0);
    // Null until state_arrays() is first called. Later calls return the same pair, so edits Python
    // makes through either call accumulate in one place.
    py::Ref state_ind;  // the arrays of the first state_arrays() call
    py::Ref state_sperm;
    // Set to false once the callback returns. Every method checks it through expired() before
    // touching the candidates.
    bool alive = true;
    bool params_changed = false;

    bool expired() const {
        if (alive) return false;
        PyErr_SetString(PyExc_RuntimeError, "Hook context has expired");
        return true;
    }

    // The edited state, when Python asked for it, passes its checks; false
    // with the exception set.
    bool check_candidate_state() const {
        // When Python never asked for the state, there is nothing edited to check, so this passes.
        return !state_ind || check_state_arrays(state_ind.get(), ind.size(), state_sperm.get(), sperm.size());
    }
};

PyObject* fail(const Error& e) { return py::fail(e); }

// params_changed is set only after a successful apply, so the commit validates and takes the
// candidates only when something was actually written.
PyObject* t_apply(HookTransaction& t, Args& a) {
    ScalarWrites writes;
    if (!extract_writes(a.obj(0), writes)) return nullptr;
    if (t.expired()) return nullptr;
    Status st = t.ecology.apply(writes);
    if (!st) return fail(st.error());
    t.params_changed = true;
    return py::none();
}

constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;

PyObject* t_sample(HookTransaction& t, Args& a) {
    std::string kind;
    double x = 0.0, y = 0.0;
    if (!a.str(0, kind) || !a.f64(1, x) || !a.f64(2, y)) return nullptr;
    if (t.expired()) return nullptr;
    // Both arguments must be finite, whatever the distribution.
    if (!std::isfinite(x) || !std::isfinite(y)) return fail(Error::value("sampling arguments must be finite"));
    const Error invalid = Error::value("invalid distribution or sampling arguments");
    const auto whole = [](double v) { return std::trunc(v) == v; };
    double r = 0.0;
    if (kind == "normal") {
        if (!(y >= 0.0)) return fail(invalid);
        // With y == 0 the result is x and nothing is drawn, so the stream does not advance.
        r = y == 0.0 ? x : x + y * standard_normal(t.rng);
    } else if (kind == "uniform") {
        // With y == x one unit draw is still taken, and the result is x.
        if (!(y >= x)) return fail(invalid);
        const double u = t.rng.unit_f64();
        r = x + u * (y - x);
    } else if (kind == "integers") {
        // Both bounds must be whole, with y > x, and lie within ±2^53, where doubles still hold
        // every integer, so the int64 casts are exact.
        if (!(whole(x) && y > x && y <= kTwo53 && x >= -kTwo53 && whole(y))) return fail(invalid);
        r = static_cast<double>(uniform_i64(t.rng, static_cast<int64_t>(x), static_cast<int64_t>(y)));
    } else if (kind == "binomial") {
        // The trial count must be whole and in [0, 2^63), so its cast to int64 is defined, and the
        // probability must lie in [0, 1].
        if (!(whole(x) && x >= 0.0 && x < kTwo63 && y >= 0.0 && y <= 1.0)) return fail(invalid);
        r = binomial(t.rng, static_cast<int64_t>(x), y);
    } else {
        return fail(invalid);
    }
    return PyFloat_FromDouble(r);
}

PyObject* t_ecology(HookTransaction& t, Args&) {
    if (t.expired()) return nullptr;
    return ecology_snapshot(t.ecology);
}

PyObject* t_get_scalar(HookTransaction& t, Args& a) {
    std::string name;
    if (!a.str(0, name)) return nullptr;
    if (t.expired()) return nullptr;
    Result<double> v = t.ecology.get_scalar(name);
    if (!v) return fail(v.error());
    return PyFloat_FromDouble(*v);
}

PyObject* t_get_tensor(HookTransaction& t, Args& a) {
    std::string name;
    if (!a.str(0, name)) return nullptr;
    if (t.expired()) return nullptr;
    return session_get_tensor(t.ecology, t.genetics, name);
}

// Both arrays are built from copies of the candidate state before either is stored, so a failure
// part way leaves neither stored.
PyObject* t_state_arrays(HookTransaction& t, Args&) {
    if (t.expired()) return nullptr;
    if (!t.state_ind) {
        py::Ref i(np::new_f64_1d(t.ind));
        if (!i) return nullptr;
        py::Ref s(np::new_f64_1d(t.sperm));
        if (!s) return nullptr;
        t.state_ind = std::move(i);
        t.state_sperm = std::move(s);
    }
    return PyTuple_Pack(2, t.state_ind.get(), t.state_sperm.get());
}

PyObject* t_tensor_write(HookTransaction& t, Args& a) {
    std::string name;
    std::vector<double> values;
    if (!a.str(0, name) || !binding::extract_f64_sequence(a, 1, values)) return nullptr;
    if (t.expired()) return nullptr;
    // Genetics tensors are checked against the full dimension copy; all other tensors only need
    // the age count.
    Status st = is_genetics_tensor(name)
                    ? t.genetics.tensor_write(t.blueprint, name, std::move(values))
                    : t.ecology.tensor_write(t.blueprint.ages(), name, std::move(values));
    if (!st) return fail(st.error());
    t.params_changed = true;
    return py::none();
}

PyObject* t_refresh_params(HookTransaction& t, Args& a) {
    std::vector<std::string> fields;
    // A failure to read the field names is reported against argument 0.
    if (!read_string_vec(a.obj(0), fields)) {
        a.fail_arg(0);
        return nullptr;
    }
    if (t.expired()) return nullptr;
    // Row 0 is used because the candidate ecology holds only the calling deme.
    Status st = t.ecology.pull_fields(t.blueprint, 0, fields, a.obj(1), &t.genetics);
    if (!st) return fail(st.error());
    t.params_changed = true;
    return py::none();
}

PyObject* t_validate_state(HookTransaction& t, Args&) {
    if (t.expired()) return nullptr;
    if (!t.check_candidate_state()) return nullptr;
    return py::none();
}

PyObject* t_get_custom_slots(HookTransaction& t, Args&) {
    if (t.expired()) return nullptr;
    // Slot 0 is the only deme the candidate ecology holds.
    return custom_slots_to_python(t.ecology.custom_slots.at(0));
}

PyObject* t_set_custom_slots(HookTransaction& t, Args& a) {
    // Here expiry is checked before the source is parsed, unlike the other write methods.
    if (t.expired()) return nullptr;
    CustomSlotMap slots;
    if (!custom_slots_from_python(a.obj(0), slots)) {
        a.fail_arg(0);
        return nullptr;
    }
    // The whole map is replaced, and only after the entire source has parsed.
    t.ecology.custom_slots.at(0) = std::move(slots);
    t.params_changed = true;
    return py::none();
}

constexpr const char* kTransactionDoc =
    "Owned transaction for exactly one Python callback. Its RNG is a candidate\n"
    "of the current engine stream and is committed with parameters and state on success.";

PyTypeObject* transaction_class() {
    using binding::method;
    // Read methods are registered with a shared borrow and write methods with an exclusive one.
    // The commit in invoke_transaction also takes an exclusive borrow, so it fails while any
    // method still holds the object.
    constexpr Borrow kRead = Borrow::Shared;
    constexpr Borrow kWrite = Borrow::Exclusive;
    return binding::build_class(
        {HookTransaction::kName, kTransactionDoc, nullptr, nullptr, &binding::dealloc<HookTransaction>,
         nullptr,
         {
             method<&t_apply, kWrite>("apply($self, writes)\n--\n\nValidate and apply one scalar transaction."),
             method<&t_sample, kWrite>(
                 "sample($self, kind, a, b)\n--\n\n"
                 "Sample using the event's candidate of the owning deme's engine stream."),
             method<&t_ecology, kRead>(
                 "ecology($self)\n--\n\nRead current candidate ecology, detached from the session."),
             method<&t_get_scalar, kRead>("get_scalar($self, name)\n--\n\nRead one scalar candidate value."),
             method<&t_get_tensor, kRead>("get_tensor($self, name)\n--\n\nRead one isolated tensor candidate."),
             method<&t_state_arrays, kWrite>(
                 "state_arrays($self)\n--\n\n"
                 "Materialize detached NumPy state only on the callback's first state read."),
             method<&t_tensor_write, kWrite>(
                 "tensor_write($self, name, values)\n--\n\nReplace one tensor candidate after validation."),
             method<&t_refresh_params, kWrite>(
                 "refresh_params($self, fields, source)\n--\n\n"
                 "Import explicitly changed compiled fields into this candidate."),
             method<&t_validate_state, kRead>(
                 "validate_state($self)\n--\n\n"
                 "Check the candidate before Python publishes its buffered audit metadata."),
             method<&t_get_custom_slots, kRead>(
                 "get_custom_slots($self)\n--\n\nRead isolated custom values from this event candidate."),
             method<&t_set_custom_slots, kWrite>(
                 "set_custom_slots($self, source)\n--\n\n"
                 "Validate and replace the complete event custom-slot candidate."),
         },
         {}},
        binding::ClassInfo<HookTransaction>::type);
}

// A new HookTransaction owning `value`; null with the exception set.
PyObject* new_transaction(std::unique_ptr<HookTransaction> value) {
    PyTypeObject* type = transaction_class();
    if (!type) return nullptr;
    // If tp_alloc fails, `value` still owns the transaction and frees it on return.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* base = reinterpret_cast<binding::ObjectBase*>(self);
    base->borrow = binding::BorrowFlag{};
    // From here the object owns the transaction, and dealloc<HookTransaction> frees it.
    base->value = value.release();
    return self;
}

// ---- the bridge ------------------------------------------------------------------

bool transaction_mode(PyObject* callable) {
    // The attribute name is interned once, on the first call.
    static PyObject* name = PyUnicode_InternFromString("__morva_transaction__");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    // The optional lookup does not build an AttributeError for the usual
    // callable without the flag.
    PyObject* raw = nullptr;
    // PyObject_GetOptionalAttr returns 1 when the attribute is found, 0 when it is absent and -1
    // on error. Both 0 and -1 select legacy mode, with any error cleared.
    if (PyObject_GetOptionalAttr(callable, name, &raw) <= 0) {
        PyErr_Clear();
        return false;
    }
    py::Ref flag(raw);
    bool on = false;
    // A flag whose truth value cannot be taken also selects legacy mode.
    if (!binding::to_bool(flag.get(), on)) {
        PyErr_Clear();
        return false;
    }
    return on;
}

Result<CallbackOutcome> invoke_legacy(const CallbackCall& c) {
    // The callable receives fresh float64 copies of the state along with the tick and the deme.
    // Any failure here is parked and leaves c.ind and c.sperm untouched.
    py::Ref ind(np::new_f64_1d(c.ind));
    if (!ind) return park_pending();
    py::Ref sperm(np::new_f64_1d(c.sperm));
    if (!sperm) return park_pending();
    py::Ref tick(PyLong_FromLongLong(c.tick));
    if (!tick) return park_pending();
    py::Ref deme(PyLong_FromLongLong(static_cast<long long>(c.deme)));
    if (!deme) return park_pending();
    PyObject* args[] = {ind.get(), sperm.get(), tick.get(), deme.get()};
    py::Ref result(PyObject_Vectorcall(c.callable, args, 4, nullptr));
    CallbackOutcome out;
    if (!result || !status_of(result.get(), out.status)) return park_pending();
    // The state is copied back only when the result is an int and both arrays still pass their
    // checks.
    if (!check_state_arrays(ind.get(), c.ind.size(), sperm.get(), c.sperm.size())) return park_pending();
    copy_state_arrays(ind.get(), sperm.get(), c.ind, c.sperm);
    return out;
}

Result<CallbackOutcome> invoke_transaction(const CallbackCall& c) {
    // Transaction mode needs the session context; without it the call fails before anything is
    // built.
    if (!c.ctx) return park(Error::runtime("callback requires a session transaction"));
    const EcoCtx& ctx = *c.ctx;
    py::Ref tick(PyLong_FromLongLong(c.tick));
    if (!tick) return park_pending();
    py::Ref deme(PyLong_FromLongLong(static_cast<long long>(c.deme)));
    if (!deme) return park_pending();
    auto value = std::make_unique<HookTransaction>();
    // Only the model's dimensions are copied, as the member comment explains.
    value->blueprint.n_ages = ctx.blueprint.n_ages;
    value->blueprint.n_ztypes = ctx.blueprint.n_ztypes;
    value->blueprint.n_gtypes = ctx.blueprint.n_gtypes;
    // A single-deme ecology is cloned whole; otherwise only the calling deme's row is cut out.
    value->ecology = ctx.ecology.n_demes == 1 ? ctx.ecology.clone() : ctx.ecology.single_deme(ctx.deme_row);
    value->genetics = ctx.genetics_in_force().clone();
    value->ind.assign(c.ind.begin(), c.ind.end());
    value->sperm.assign(c.sperm.begin(), c.sperm.end());
    // The stream is a copy: the deme's stream moves on only if the outcome's rng is committed.
    value->rng = *c.rng;
    py::Ref txn(new_transaction(std::move(value)));
    if (!txn) return park_pending();
    HookTransaction& t = *binding::value_of<HookTransaction>(txn.get());
    // The state is not passed as arguments (None in its place); the callable reaches it through
    // the transaction's state_arrays().
    PyObject* args[] = {Py_None, Py_None, tick.get(), deme.get(), txn.get()};
    py::Ref result(PyObject_Vectorcall(c.callable, args, 5, nullptr));
    t.alive = false;  // whatever happened: later calls find it expired
    CallbackOutcome out;
    if (!result || !status_of(result.get(), out.status)) return park_pending();
    // A method that passed its expiry check may still be running (on another
    // thread, its Python code having let go of the interpreter): the
    // candidates are its to change, so the callback fails and nothing of
    // them is taken.
    binding::BorrowGuard commit;
    // acquire fails while any method still holds a borrow of the object, so a method still running
    // makes the callback fail.
    if (!commit.acquire(reinterpret_cast<binding::ObjectBase*>(txn.get())->borrow, Borrow::Exclusive))
        return park_pending();

    // The state Python edited is checked before any candidate is taken.
    if (!t.check_candidate_state()) return park_pending();
    // Parameters are validated and moved into the outcome only when some method changed them;
    // otherwise out.ecology and out.genetics are not set here.
    if (t.params_changed) {
        Status st = t.ecology.validate(t.blueprint.ages());
        if (st) st = t.genetics.validate(t.blueprint);
        if (!st) return park(st.error());
        // Expired: nothing can read the candidates any more.
        out.ecology = std::move(t.ecology);
        out.genetics = std::move(t.genetics);
    }
    // The stream is committed even without parameter changes, because sample() draws advance it.
    out.rng = t.rng;
    // Nothing can fail from here on: the interpreter commits the rest.
    if (t.state_ind) copy_state_arrays(t.state_ind.get(), t.state_sperm.get(), c.ind, c.sperm);
    return out;
}

Result<CallbackOutcome> invoke(const CallbackCall& c) {
    // The calling thread holds the interpreter lock already; taking it only nests.
    const PyGILState_STATE gil = PyGILState_Ensure();
    // The mode is chosen anew on every call from the callable's flag.
    Result<CallbackOutcome> r = transaction_mode(c.callable) ? invoke_transaction(c) : invoke_legacy(c);
    PyGILState_Release(gil);
    return r;
}

// The bridge invokes callables through `invoke` and raises parked exceptions through
// `raise_parked`.
const CallbackBridge kBridge{&invoke, &raise_parked};

}  // namespace

bool read_callback_list(PyObject* seq, std::vector<CallbackRef>& out) {
    std::vector<py::Ref> items;
    const auto take = [](PyObject* item, py::Ref& ref) {
        ref = py::Ref::borrow(item);
        return true;
    };
    if (!binding::read_sequence<py::Ref>(seq, take, items)) return false;
    std::vector<CallbackRef> refs;
    refs.reserve(items.size());
    // Each CallbackRef owns one reference, released by its Py_DECREF deleter. `out` is replaced
    // only after the whole sequence has been read.
    for (py::Ref& item : items) refs.emplace_back(item.release(), [](_object* o) { Py_DECREF(o); });
    out = std::move(refs);
    return true;
}

bool read_callback_args(Args& a, std::vector<std::vector<CallbackRef>>& lists) {
    // The four lists are filled by position; any argument not present leaves its list empty.
    std::vector<std::vector<CallbackRef>> read(4);
    for (size_t i = 0; i < 4; ++i) {
        if (!a.present(i)) continue;  // finish omitted or None
        if (!read_callback_list(a.obj(i), read[i])) return a.fail_arg(i);
    }
    lists = std::move(read);
    return true;
}

void install_python_callbacks(HookProgram& program, std::vector<std::vector<CallbackRef>> lists) {
    // The bridge is installed before the lists, so the program never holds callables without a
    // bridge installed to call them.
    install_callback_bridge(&kBridge);
    program.install_callback_lists(std::move(lists));
}

// Py_VISIT returns from this function as soon as `visit` returns nonzero.
int visit_callbacks(const HookProgram& program, visitproc visit, void* arg) {
    for (const std::vector<CallbackRef>& list : program.python_callbacks)
        for (const CallbackRef& ref : list) Py_VISIT(ref.get());
    return 0;
}

// The moved-from vector is cleared to a known empty state, and every slot becomes -1. Unlike
// clear_callbacks, this leaves no lists at all rather than four empty ones.
std::vector<std::vector<CallbackRef>> take_callbacks(HookProgram& program) {
    std::vector<std::vector<CallbackRef>> taken = std::move(program.python_callbacks);
    program.python_callbacks.clear();
    std::fill(program.python_callback_slots.begin(), program.python_callback_slots.end(), -1);
    return taken;
}

}  // namespace morva
