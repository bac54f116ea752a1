// The Python class HeterogeneousSpatialEngineSession over SpatialSession.
#include <string>
#include <unordered_set>

#include "base/text.hpp"
#include "binding/registry.hpp"
#include "hooks/hooks_py.hpp"
#include "hooks/interpreter.hpp"
#include "model/python.hpp"
#include "output/readers_py.hpp"
#include "sessions/single_session_py.hpp"
#include "sessions/spatial.hpp"
#include "sessions/spatial_channels_py.hpp"

namespace morva {

namespace {

using S = SpatialSession;
using binding::Args;
using binding::Borrow;
using binding::method;
namespace sp = session_py;
namespace ch = spatial_py;

// ---- construction ------------------------------------------------------------------

// A stacked array copied at once, in logical row-major order also when it
// lies in Fortran order.
void take_stacked(const np::ArrayView& v, StackedArray& out) {
    // Shape and contiguity are always recorded, but values are copied only for a contiguous array.
    // A non-contiguous one leaves values empty and contiguous false, and that flag is all the
    // consumer of StackedArray learns about it.
    out.shape = v.shape();
    out.contiguous = v.contiguous();
    // Cleared first so that a reused StackedArray never keeps the previous array's values under a
    // new shape.
    out.values.clear();
    if (out.contiguous) out.values = np::copy_row_major<double, LineVector<double>>(v);
}

// A column or bank array of any rank: its element type, then its layout;
// taken in logical row-major order.
template <class T>
bool read_column(PyObject* value, np::DType t, std::vector<T>& out) {
    np::ArrayView v;
    // Rank -1 lets any rank through. A wrong dtype or a non-contiguous layout leaves a Python
    // error set and returns false, which every caller turns into Error::python().
    if (!np::expect_array(value, t, -1, v) || !np::expect_contiguous(v)) return false;
    out = np::copy_row_major<T>(v);
    return true;
}

// Accepts only str keys: any other key raises through py::wrong_type, and a str that fails UTF-8
// conversion fails inside py::utf8.
bool read_key(PyObject* key, std::string& name) {
    if (!PyUnicode_Check(key)) {
        py::wrong_type(key, "PyString");
        return false;
    }
    return py::utf8(key, name);
}

// growth_mode is refused even if it is listed among the scalar fields. It is an integer column
// handled before this check, and scalar_column has no double vector for it.
bool is_scalar_column(std::string_view name) {
    for (std::string_view s : ECOLOGY_SCALAR_FIELDS)
        if (s == name && name != "growth_mode") return true;
    return false;
}

// Any name not matched falls through to external_expected_eggs, so the caller passes only names
// that is_scalar_column has already accepted.
std::vector<double>& scalar_column(EcologyParams& e, std::string_view name) {
    if (name == "carrying_capacity") return e.carrying_capacity;
    if (name == "eggs_per_female") return e.eggs_per_female;
    if (name == "sex_ratio") return e.sex_ratio;
    if (name == "sperm_displacement_rate") return e.sperm_displacement_rate;
    if (name == "low_density_growth_rate") return e.low_density_growth_rate;
    return e.external_expected_eggs;
}

// The `ecology_columns` dict, entry by entry in the dict's own order, onto
// a default table of n demes; then the table's own validation.
Result<EcologyParams> read_ecology_columns(PyObject* columns, uint64_t n, uint64_t n_ages) {
    // Every scalar column starts at a per-deme default that stands when the dict omits it:
    // sex_ratio 0.5, external_expected_eggs -1, growth_mode 0 and the others 0. No deme starts
    // declared at equilibrium, and each deme gets one empty slot map.
    const size_t nd = static_cast<size_t>(n);
    EcologyParams e;
    e.carrying_capacity.assign(nd, 0.0);
    e.eggs_per_female.assign(nd, 0.0);
    e.sex_ratio.assign(nd, 0.5);
    e.sperm_displacement_rate.assign(nd, 0.0);
    e.low_density_growth_rate.assign(nd, 0.0);
    e.growth_mode.assign(nd, 0);
    e.external_expected_eggs.assign(nd, -1.0);
    e.equilibrium_declared.assign(nd, false);
    e.custom_slots.assign(nd, CustomSlotMap{});
    e.n_demes = n;

    // Checked after the defaults are built; a non-dict fails with a Python error before any entry
    // is read.
    if (!PyDict_Check(columns)) {
        py::wrong_type(columns, "PyDict");
        return Error::python();
    }
    // Names already read. A second entry that decodes to the same name is refused rather than
    // overwriting the first.
    std::unordered_set<std::string> seen;
    // Kept aside and applied only after the loop, so equilibrium_declared overrides what an
    // equilibrium_distribution entry sets, whichever of the two comes first in the dict.
    std::optional<std::vector<int64_t>> declared;
    Py_ssize_t pos = 0;
    PyObject *key_raw, *value_raw;
    while (PyDict_Next(columns, &pos, &key_raw, &value_raw)) {
        // Nothing below runs Python code, but hold the pair regardless.
        py::Ref key = py::Ref::borrow(key_raw), value = py::Ref::borrow(value_raw);
        std::string name;
        if (!read_key(key.get(), name)) return Error::python();
        if (!seen.insert(name).second)
            return Error::value(format("duplicate ecology column {}", {debug_quoted(name)}));
        // The two integer columns are read as int64 and must hold exactly one value per deme.
        if (name == "growth_mode" || name == "equilibrium_declared") {
            std::vector<int64_t> values;
            if (!read_column(value.get(), np::DType::I64, values)) return Error::python();
            MORVA_TRY(EcologyParams::expect_column_len(name, n, values.size()));
            if (name == "growth_mode") {
                e.growth_mode = std::move(values);
            } else {
                // Each flag must be 0 or 1: for example [0, 1, 2] is refused because of the 2, and
                // the whole read fails.
                for (int64_t v : values)
                    if (v != 0 && v != 1) return Error::value("equilibrium_declared must contain 0 or 1");
                declared = std::move(values);
            }
            continue;
        }
        std::vector<double> values;
        if (!read_column(value.get(), np::DType::F64, values)) return Error::python();
        const uint64_t len = values.size();
        // Scalar float columns need exactly one value per deme; with 3 demes, a length-4 array
        // fails in expect_column_len.
        if (is_scalar_column(name)) {
            MORVA_TRY(EcologyParams::expect_column_len(name, n, len));
            scalar_column(e, name) = std::move(values);
            continue;
        }
        // A name that is neither scalar nor a known tensor column is a key error. Tensor columns
        // hold a whole number of per-deme blocks: 12 values over 4 demes give 3 per deme, while 10
        // values are refused.
        std::vector<double>* column = is_ecology_tensor(name) ? e.tensor_column(name) : nullptr;
        if (!column) return Error::key(format("unknown ecology column {}", {debug_quoted(name)}));
        // An empty optional column is skipped outright. It passes even with zero demes, and an
        // empty equilibrium_distribution does not mark the demes as declared.
        const bool optional = name == "equilibrium_distribution" || name == "migration_rate";
        if (optional && len == 0) continue;
        // n == 0 is tested first so the modulo never divides by zero; with zero demes, any
        // non-empty tensor column is refused.
        if (n == 0 || len % n != 0)
            return Error::value(format("ecology column {}: length {} is not a multiple of {} demes",
                                       {name, std::to_string(len), std::to_string(n)}));
        *column = std::move(values);
        // A supplied distribution marks every deme as declared. An equilibrium_declared column,
        // applied after the loop, can still clear individual demes.
        if (name == "equilibrium_distribution") e.equilibrium_declared.assign(nd, true);
    }
    // Given flags win over the distribution's, whatever the dict order.
    if (declared)
        for (size_t i = 0; i < nd; ++i) e.equilibrium_declared[i] = (*declared)[i] == 1;
    // The table's cross-column checks run once, on the finished table, against the blueprint's age
    // count.
    MORVA_TRY(e.validate(n_ages));
    return e;
}

// Any iterable of dicts from tensor name to a float64 array.
Result<std::vector<GeneticsTensors>> read_bank(PyObject* bank, const Blueprint& bp) {
    // Variants come out in iteration order, so a variant's index in the returned vector is its
    // position in tensor_bank.
    std::vector<GeneticsTensors> out;
    py::Ref it(PyObject_GetIter(bank));
    if (!it) return Error::python();
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* raw = PyIter_Next(it.get())) {
        // Owns the new reference PyIter_Next returned and releases it on every exit from this
        // iteration.
        py::Ref item(raw);
        if (!PyDict_Check(item.get())) {
            py::wrong_type(item.get(), "PyDict");
            return Error::python();
        }
        GeneticsTensors g;
        Py_ssize_t pos = 0;
        PyObject *key_raw, *value_raw;
        while (PyDict_Next(item.get(), &pos, &key_raw, &value_raw)) {
            py::Ref key = py::Ref::borrow(key_raw), value = py::Ref::borrow(value_raw);
            std::string name;
            if (!read_key(key.get(), name)) return Error::python();
            std::vector<double> values;
            // The value is converted before the name is checked, so a badly typed array reports
            // its type error even under an unknown name.
            if (!read_column(value.get(), np::DType::F64, values)) return Error::python();
            if (!is_genetics_tensor(name))
                return Error::key(format("unknown genetics tensor {}", {debug_quoted(name)}));
            // tensor_mut may still refuse a name that is_genetics_tensor accepted; its error is
            // returned unchanged.
            Result<std::vector<double>*> slot = g.tensor_mut(name);
            if (!slot) return slot.error();
            **slot = std::move(values);
        }
        // Each variant is validated against the blueprint on its own, before the next item is
        // pulled from the iterator.
        MORVA_TRY(g.validate(bp));
        out.push_back(std::move(g));
    }
    // Tells an iterator that raised apart from one that was simply exhausted.
    if (PyErr_Occurred()) return Error::python();
    if (out.empty()) return Error::value("tensor_bank must contain at least one genetics variant");
    return out;
}

// Positional arguments: 0 blueprint, 1 ecology_columns, 2 tensor_bank, 3 deme_variant_ids as 1-D
// int64, 4 and 5 the stacked counts and sperm storage as 4-D float64, then tick, model,
// stay_after_send and seed. Argument conversions return nullptr with their own Python error
// already set; every later failure goes through failed.
std::unique_ptr<S> make(Args& a) {
    // Sets the Python exception from an Error and yields the empty pointer that signals failure,
    // the same signal the early returns give.
    auto failed = [](const Error& e) {
        py::set_error(e);
        return std::unique_ptr<S>();
    };
    SpatialParts p;
    np::ArrayView ids, ind, sperm;
    // Each array is copied as soon as it is converted: later conversions and
    // the readers below run Python code that may change it.
    if (!a.array(3, np::DType::I64, 1, ids)) return nullptr;
    // A non-contiguous id array leaves variant_ids empty; only the flag tells assemble so.
    p.ids_contiguous = ids.contiguous();
    if (p.ids_contiguous) p.variant_ids = np::copy_row_major<int64_t>(ids);
    if (!a.array(4, np::DType::F64, 4, ind)) return nullptr;
    take_stacked(ind, p.ind);
    if (!a.array(5, np::DType::F64, 4, sperm)) return nullptr;
    take_stacked(sperm, p.sperm);
    // p.model keeps this value unless a.str writes argument 7 over it.
    p.model = "age_structured";
    bool stay_after_send = false;  // accepted and checked; nothing depends on it
    if (!a.i64(6, p.tick) || !a.str(7, p.model) || !a.boolean(8, stay_after_send) || !a.u64(9, p.seed))
        return nullptr;

    // Checked before the blueprint is converted, so a negative tick fails without reading
    // arguments 0 to 2.
    if (p.tick < 0) return failed(Error::value("state tick must be nonnegative"));
    // The blueprint is converted and validated first because both readers need it. The ecology
    // read takes its deme and age counts, and the bank validates each variant against it.
    Result<Blueprint> bp = Blueprint::from_python(a.obj(0));
    if (!bp) return failed(bp.error());
    Status st = bp->validate();
    if (!st) return failed(st.error());
    Result<EcologyParams> ecology = read_ecology_columns(a.obj(1), bp->n_demes, bp->ages());
    if (!ecology) return failed(ecology.error());
    Result<std::vector<GeneticsTensors>> bank = read_bank(a.obj(2), *bp);
    if (!bank) return failed(bank.error());
    // Moved into the parts only once all three reads have succeeded; assemble then checks them
    // together with the arrays copied above.
    p.blueprint = std::move(bp).value();
    p.ecology = std::move(ecology).value();
    p.bank = std::move(bank).value();
    Result<S> s = S::assemble(std::move(p));
    if (!s) return failed(s.error());
    return std::make_unique<S>(std::move(s).value());
}

// ---- state and snapshots ---------------------------------------------------------------

bool take_stacked_arg(Args& a, size_t i, StackedArray& out) {
    // Argument i must be a 4-D float64 array, and it is copied as soon as it is converted.
    np::ArrayView v;
    if (!a.array(i, np::DType::F64, 4, v)) return false;
    take_stacked(v, out);
    return true;
}

PyObject* set_state(S& self, Args& a) {
    StackedArray ind, sperm;
    int64_t tick = 0;
    // Both arrays are taken before the tick is read. Validation of shapes, values and the tick is
    // left to SpatialSession::set_state, whose error is raised as is.
    if (!take_stacked_arg(a, 0, ind) || !take_stacked_arg(a, 1, sperm) || !a.i64(2, tick)) return nullptr;
    Status st = self.set_state(std::move(ind), std::move(sperm), tick);
    if (!st) return py::fail(st.error());
    return py::none();
}

// Returns (tick, ind, sperm) with both arrays as new 1-D float64 copies. The "O" format adds its
// own references, so the Refs drop theirs on return, and a failed conversion leaves nothing
// behind.
PyObject* snapshot_tuple(int64_t tick, std::span<const double> ind, std::span<const double> sperm) {
    py::Ref i(np::new_f64_1d(ind));
    if (!i) return nullptr;
    py::Ref s(np::new_f64_1d(sperm));
    if (!s) return nullptr;
    return Py_BuildValue("(LOO)", static_cast<long long>(tick), i.get(), s.get());
}

PyObject* state_snapshot(S& self, Args&) { return snapshot_tuple(self.tick, self.ind, self.sperm); }

// The deme is range-checked before deme_ind and deme_sperm slice the stacked buffers, so only that
// deme's planes are copied.
PyObject* state_snapshot_deme(S& self, Args& a) {
    uint64_t deme = 0;
    if (!a.u64(0, deme)) return nullptr;
    Status st = self.check_deme(deme);
    if (!st) return py::fail(st.error());
    return snapshot_tuple(self.tick, self.deme_ind(deme), self.deme_sperm(deme));
}

// Range-checked the same way as state_snapshot_deme; the per-sex totals come from the session's
// counts and are packed by totals_tuple.
PyObject* counts(S& self, Args& a) {
    uint64_t deme = 0;
    if (!a.u64(0, deme)) return nullptr;
    Status st = self.check_deme(deme);
    if (!st) return py::fail(st.error());
    return sp::totals_tuple(self.counts(deme));
}

// Reads the selector arguments and a mask, which must be contiguous, projects the current counts
// through projection_array and returns (tick, observation).
PyObject* observe_current(S& self, Args& a) {
    np::ArrayView mask;
    std::vector<uint64_t> selected;
    bool collapse_age = false, aggregate = false;
    if (!extract_selector(a, mask, selected, collapse_age, aggregate) || !np::expect_contiguous(mask))
        return nullptr;
    const Blueprint& bp = self.blueprint;
    // The sizes come from the blueprint rather than from the stacked array, so projection_array
    // sees the deme, sex, age and ztype counts the blueprint declares.
    const Dimensions dims{bp.n_demes, static_cast<uint64_t>(bp.n_sexes), bp.ages(), bp.ztypes()};
    // A Fortran-ordered mask is taken in its logical order; a buffer-backed
    // one may start at any byte.
    std::vector<double> mask_storage;
    // mask_storage is declared before the call and lives to its end, because f64_values may hand
    // back values held in it.
    py::Ref observation(projection_array(self.ind, np::f64_values(mask, mask_storage), dims, selected,
                                         collapse_age, aggregate));
    if (!observation) return nullptr;
    return Py_BuildValue("(LO)", static_cast<long long>(self.tick), observation.get());
}

// ---- control -------------------------------------------------------------------------------

PyObject* reseed(S& self, Args& a) {
    uint64_t seed = 0;
    if (!a.u64(0, seed)) return nullptr;
    self.reseed(seed);
    return py::none();
}

// Parked exceptions taken out deme by deme; those not raised are dropped
// here, on the calling thread.
class PyParked final : public ParkedExceptions {
public:
    // Keeps an exception only when a callback bridge is installed and its raise_parked reports one
    // raised. The current exception is then taken out of the interpreter and stored together with
    // the deme.
    void take(uint64_t deme) override {
        const CallbackBridge* bridge = callback_bridge();
        if (!bridge || !bridge->raise_parked || !bridge->raise_parked()) return;
        kept_.emplace_back(deme, py::Ref(PyErr_GetRaisedException()));
    }
    // Re-raises the first kept exception for this deme, handing its reference back to the
    // interpreter. It returns false when that deme parked none, so the caller raises its own error
    // instead. A later entry for the same deme is never raised.
    bool raise(uint64_t deme) override {
        for (auto& [d, exc] : kept_) {
            if (d != deme || !exc) continue;
            PyErr_SetRaisedException(exc.release());
            return true;
        }
        return false;
    }

private:
    // Owned references, one per take. Whatever raise did not hand back is released when the object
    // goes out of scope.
    std::vector<std::pair<uint64_t, py::Ref>> kept_;
};

// parked lives for the whole call, so the tick can re-raise the failing deme's own exception
// before it is dropped. The return value is the tick after the call.
PyObject* run_tick(S& self, Args&) {
    PyParked parked;
    Result<int64_t> tick = self.run_tick(&parked);
    if (!tick) return py::fail(tick.error());
    return PyLong_FromLongLong(*tick);
}

// Returns (tick, stopped), where stopped is True when a tick came back unchanged. Starting at tick
// 10 with n_ticks 5, a hook stopping in the third tick gives (12, True); a full run gives (15,
// False).
PyObject* run_steps(S& self, Args& a) {
    int64_t n_ticks = 0, record_interval = 0;
    if (!a.i64(0, n_ticks) || !a.i64(1, record_interval)) return nullptr;
    PyParked parked;
    Result<std::pair<int64_t, bool>> r = self.run_steps(n_ticks, record_interval, &parked);
    if (!r) return py::fail(r.error());
    return Py_BuildValue("(LO)", static_cast<long long>(r->first), r->second ? Py_True : Py_False);
}

// The session refuses events above 3 and demes beyond the stack or the ecology columns; the
// returned int is the event's status.
PyObject* trigger_deme_event(S& self, Args& a) {
    uint64_t deme = 0, event = 0;
    if (!a.u64(0, deme) || !a.u64(1, event)) return nullptr;
    Result<int32_t> status = self.trigger_deme_event(deme, event);
    if (!status) return py::fail(status.error());
    return PyLong_FromLong(*status);
}

// ---- checkpoints ------------------------------------------------------------------------------

PyObject* capture_checkpoint(S& self, Args&) { return PyLong_FromLongLong(self.capture_checkpoint()); }

// None means no checkpoint was captured at exactly that tick. Otherwise the return value is the
// session's tick after the restore.
PyObject* restore_from_checkpoint(S& self, Args& a) {
    int64_t tick = 0;
    if (!a.i64(0, tick)) return nullptr;
    Result<bool> restored = self.restore_from_checkpoint(tick);
    if (!restored) return py::fail(restored.error());
    if (!*restored) return py::none();
    return PyLong_FromLongLong(self.tick);
}

PyObject* retain_checkpoints_from(S& self, Args& a) {
    int64_t from = 0;
    if (!a.i64(0, from)) return nullptr;
    self.retain_checkpoints_from(from);
    return py::none();
}

PyObject* truncate_checkpoints(S& self, Args& a) {
    int64_t until = 0;
    if (!a.i64(0, until)) return nullptr;
    self.truncate_checkpoints(until);
    return py::none();
}

// ---- journal ---------------------------------------------------------------------------------

PyObject* drain_eco_journal(S& self, Args&) {
    // The rows are swapped out first, so the journal is empty once they are handed over. On any
    // failure they are swapped back, so a failed drain loses no rows and the partly filled list is
    // dropped.
    std::vector<spatial::DemeEcoJournalRow> rows;
    rows.swap(self.eco_journal);
    py::Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) {
        self.eco_journal.swap(rows);  // nothing handed out: keep the rows
        return nullptr;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const spatial::DemeEcoJournalRow& r = rows[i];
        // The format codes match the casts: deme and param_id as unsigned long long, tick as long
        // long, then the old and new values as doubles.
        PyObject* t = Py_BuildValue("(KLKdd)", static_cast<unsigned long long>(r.deme),
                                    static_cast<long long>(r.tick),
                                    static_cast<unsigned long long>(r.param_id), r.old_value,
                                    r.new_value);
        if (!t) {
            self.eco_journal.swap(rows);
            return nullptr;
        }
        // PyList_SET_ITEM steals t's reference, so the tuple needs no separate release.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// ---- doc strings -------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "HeterogeneousSpatialEngineSession(blueprint, ecology_columns, tensor_bank, deme_variant_ids, "
    "individual_count_all, sperm_storage_all, tick, model=..., stay_after_send=False, seed=0)\n--\n\n"
    "Native session for heterogeneous spatial multi-deme runs.\n\n"
    "## Variant bank\n"
    "One shared blueprint, one columnised ecology set (per-deme ``EcologyParams``\n"
    "columns), a bank of shared genetics (``GeneticsTensors``) variants and a\n"
    "per-deme variant index. The blueprint, the ecology columns and the genetics\n"
    "are each stored once; no deme holds its own copy of the contracts.\n\n"
    "## Session ownership\n"
    "The session owns the stacked counts, the sperm storage, the tick and one\n"
    "persistent random stream per deme (``seed ^ deme``), which advances across\n"
    "ticks instead of being rebuilt every tick. ``run_tick`` takes control\n"
    "parameters only; within one call the lifecycle and then migration consume\n"
    "the same per-deme streams. Python reads state back through snapshots.";

// Each doc string opens with the signature, then a "--" line and a blank line: the form from which
// CPython takes a method's text signature.
constexpr const char* kTriggerDemeEventDoc =
    "trigger_deme_event($self, deme, event)\n--\n\n"
    "Execute one explicit event against a managed deme's native state.";

constexpr const char* kExecutionStateDoc =
    "execution_state($self)\n--\n\n"
    "Read native execution state and its within-tick phase cursor.";

constexpr const char* kCurrentTickDoc =
    "current_tick($self)\n--\n\n"
    "Read the authoritative shared tick without exporting state arrays.";

constexpr const char* kSetHookProgramDoc =
    "set_hook_program($self, program)\n--\n\n"
    "Replace the declarative CSR hook program used by deme ticks.\n\n"
    "## Parameters\n"
    "- `program`: Python CSR `HookProgram`.";

constexpr const char* kSetPythonCallbacksDoc =
    "set_python_callbacks($self, first, early, late, finish=None)\n--\n\n"
    "Register Python callables interleaved with the CSR hooks at the\n"
    "deme-tick event boundaries.\n\n"
    "Any callback-carrying program demotes the scheduler to a stable\n"
    "deme-order sequential loop so cross-deme callback order cannot\n"
    "depend on thread scheduling.  Each callable receives\n"
    "``(ind, sperm, tick, deme_id)`` copies; a nonzero return stops the\n"
    "run at that boundary.";

constexpr const char* kReseedDoc =
    "reseed($self, seed)\n--\n\n"
    "Reseed every per-deme RNG stream from the new base seed.\n\n"
    "## Parameters\n"
    "- `seed`: New base seed; deme *d* restarts from ``seed ^ d``.";

constexpr const char* kDrainEcoJournalDoc =
    "drain_eco_journal($self)\n--\n\n"
    "Drain the accumulated per-deme set_param audit journal.\n\n"
    "## Returns\n"
    "A list of ``(deme, tick, param_id, old, new)`` tuples (change-only\n"
    "rows, commit order), cleared by the drain.";

constexpr const char* kRunTickDoc =
    "run_tick($self)\n--\n\n"
    "Run one complete tick for all demes inside the engine.\n\n"
    "Per deme, the lifecycle (the \"first\" hook through aging) consumes the\n"
    "deme's persistent random stream, then migration consumes the same\n"
    "stream. The tick advances only when every hook let the tick complete; a\n"
    "stop keeps the modifications up to that boundary and freezes the tick.\n\n"
    "## Returns\n"
    "The tick after the call: tick + 1 on a completed tick, the unchanged\n"
    "tick after a stop.\n\n"
    "## Errors\n"
    "Raises `RuntimeError` for shape mismatches, kernel errors and hook\n"
    "parameter values outside their bounds.";

constexpr const char* kRunStepsDoc =
    "run_steps($self, n_ticks, record_interval)\n--\n\n"
    "Advance and retain spatial boundaries entirely inside the session.";

constexpr const char* kCaptureCheckpointDoc =
    "capture_checkpoint($self)\n--\n\n"
    "Capture one restorable boundary from the owned runtime.\n\n"
    "The Python adapter calls this at record-aligned ticks (raw history\n"
    "mode). Storing clones the full state, every per-deme RNG stream and the\n"
    "ecology columns; nothing is moved, so the current run is unaffected.";

constexpr const char* kRestoreFromCheckpointDoc =
    "restore_from_checkpoint($self, tick)\n--\n\n"
    "Restore the checkpoint recorded at exactly *tick*.\n\n"
    "Atomically replaces the owned state, all per-deme RNG streams and the\n"
    "ecology columns from the checkpoint, rewinds the tick and truncates the\n"
    "stored checkpoints newer than the restored boundary. Nothing changes when\n"
    "no checkpoint covers the tick.\n\n"
    "## Parameters\n"
    "- `tick`: Only a checkpoint captured exactly at this tick is restorable;\n"
    "  there is no nearest-earlier fallback.\n\n"
    "## Returns\n"
    "The restored tick, or ``None`` when no checkpoint covers the tick (the\n"
    "caller then falls back to its own restore path; the runtime is untouched).";

constexpr const char* kBindHistoryDoc =
    "bind_history($self, history)\n--\n\n"
    "Bind the native store owned by the public History adapter.";

constexpr const char* kRecordHistoryDoc =
    "record_history($self, continuation)\n--\n\n"
    "Record directly from native stacked state without Python snapshots.";

constexpr const char* kRetainCheckpointsFromDoc =
    "retain_checkpoints_from($self, from_tick)\n--\n\n"
    "Drop checkpoints older than *from_tick* (history eviction pair).";

constexpr const char* kTruncateCheckpointsDoc =
    "truncate_checkpoints($self, retain_until_tick)\n--\n\n"
    "Truncate checkpoints newer than *retain_until_tick*.";

constexpr const char* kClearCheckpointsDoc =
    "clear_checkpoints($self)\n--\n\nClear all checkpoints (history cleared).";

constexpr const char* kStateSnapshotDoc =
    "state_snapshot($self)\n--\n\n"
    "Snapshot the session-owned state for Python reads.\n\n"
    "## Returns\n"
    "``(tick, ind_flat, sperm_flat)`` \xe2\x80\x94 fresh copies; ``ind_flat`` is\n"
    "the stacked ``(n_demes, 2, n_ages, n_ztypes)`` counts flattened,\n"
    "``sperm_flat`` the stacked sperm storage flattened.";

constexpr const char* kStateSnapshotDemeDoc =
    "state_snapshot_deme($self, deme)\n--\n\n"
    "Copy one deme's state planes without exporting the whole stack.\n\n"
    "Single-deme readers stay O(deme): the session keeps the\n"
    "authoritative stacked state, and a slice read must not copy the\n"
    "other demes' planes.\n\n"
    "## Errors\n"
    "Raises `ValueError` when *deme* is out of range.";

constexpr const char* kCountsDoc =
    "counts($self, deme)\n--\n\n"
    "Sum one deme's live per-sex counts without exporting state arrays.\n\n"
    "Each sex plane of the deme's contiguous slice sums in NumPy's\n"
    "pairwise order and ``total`` is the pairwise sum of the whole\n"
    "deme slice, matching the retired per-deme NumPy reductions\n"
    "bitwise (P1 ``counts`` pattern applied to one spatial deme).\n\n"
    "## Errors\n"
    "Raises `ValueError` when *deme* is out of range.";

constexpr const char* kSetStateDoc =
    "set_state($self, individual_count_all, sperm_storage_all, tick)\n--\n\n"
    "Install a full stacked live state (build/import handoff).\n\n"
    "## Parameters\n"
    "- `individual_count_all`: Stacked ``(n_demes, 2, n_ages, n_ztypes)``.\n"
    "- `sperm_storage_all`: Stacked ``(n_demes, n_ages, n_ztypes, n_ztypes)``.\n"
    "- `tick`: The authoritative tick.\n\n"
    "## Errors\n"
    "Raises `ValueError` on shape mismatches, non-finite or negative state\n"
    "values, or a negative tick.";

std::vector<binding::MethodSpec> methods() {
    // Getters, snapshots, n_variants and execution_state are registered with the shared borrow.
    // Every other method, including drain_eco_journal and capture_checkpoint, uses the exclusive
    // one.
    constexpr Borrow kRead = Borrow::Shared;
    constexpr Borrow kWrite = Borrow::Exclusive;
    // The class's method order.
    return {
        method<&trigger_deme_event, kWrite>(kTriggerDemeEventDoc),
        method<&sp::execution_state<S>, kRead>(kExecutionStateDoc),
        method<&sp::stop<S>, kWrite>(sp::kStopDoc),
        method<&sp::current_tick<S>, kRead>(kCurrentTickDoc),
        method<&ch::refresh_deme_ecology, kWrite>(ch::kRefreshDemeEcologyDoc),
        method<&ch::refresh_variant_tensors, kWrite>(ch::kRefreshVariantTensorsDoc),
        method<&ch::refresh_deme_parameters, kWrite>(ch::kRefreshDemeParametersDoc),
        method<&ch::set_deme_custom_slots, kWrite>(ch::kSetDemeCustomSlotsDoc),
        method<&ch::get_deme_scalar, kRead>(ch::kGetDemeScalarDoc),
        method<&ch::get_deme_tensor, kRead>(ch::kGetDemeTensorDoc),
        method<&ch::get_deme_custom_slots, kRead>(ch::kGetDemeCustomSlotsDoc),
        method<&ch::apply_deme, kWrite>(ch::kApplyDemeDoc),
        method<&ch::tensor_write_deme, kWrite>(ch::kTensorWriteDemeDoc),
        method<&ch::n_variants, kRead>(ch::kNVariantsDoc),
        method<&ch::fork_variant, kWrite>(ch::kForkVariantDoc),
        method<&sp::set_hook_program<S>, kWrite>(kSetHookProgramDoc),
        method<&sp::clear_hook_program<S>, kWrite>(sp::kClearHookProgramDoc),
        method<&sp::set_python_callbacks<S>, kWrite>(kSetPythonCallbacksDoc),
        method<&sp::clear_python_callbacks<S>, kWrite>(sp::kClearPythonCallbacksDoc),
        method<&reseed, kWrite>(kReseedDoc),
        method<&drain_eco_journal, kWrite>(kDrainEcoJournalDoc),
        method<&ch::set_migration_rate, kWrite>(ch::kSetMigrationRateDoc),
        method<&run_tick, kWrite>(kRunTickDoc),
        method<&run_steps, kWrite>(kRunStepsDoc),
        method<&capture_checkpoint, kWrite>(kCaptureCheckpointDoc),
        method<&restore_from_checkpoint, kWrite>(kRestoreFromCheckpointDoc),
        method<&observe_current, kRead>(sp::kObserveCurrentDoc),
        method<&sp::bind_history<S>, kWrite>(kBindHistoryDoc),
        method<&sp::record_history<S>, kWrite>(kRecordHistoryDoc),
        method<&retain_checkpoints_from, kWrite>(kRetainCheckpointsFromDoc),
        method<&truncate_checkpoints, kWrite>(kTruncateCheckpointsDoc),
        method<&sp::clear_checkpoints<S>, kWrite>(kClearCheckpointsDoc),
        method<&ch::ecology_columns_snapshot, kRead>(ch::kEcologyColumnsSnapshotDoc),
        method<&state_snapshot, kRead>(kStateSnapshotDoc),
        method<&state_snapshot_deme, kRead>(kStateSnapshotDemeDoc),
        method<&counts, kRead>(kCountsDoc),
        method<&set_state, kWrite>(kSetStateDoc),
    };
}

}  // namespace

// Builds the Python class from the session's name, the class doc string, make as the constructor,
// the dealloc for S, the method table above and program_gc<S>().
PyTypeObject* heterogeneous_spatial_engine_session_class() {
    return binding::build_class(
        {S::kName, kClassDoc, &binding::CtorEntry<S, &make>::tp_new, &binding::CtorEntry<S, &make>::sig,
         &binding::dealloc<S>, nullptr, methods(), {}, program_gc<S>()},
        binding::ClassInfo<S>::type);
}

}  // namespace morva
