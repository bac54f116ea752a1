/*
 * Python entry points for the spatial session's per-deme channels. Each reads its positional
 * arguments through Args and returns null at once when one cannot be converted. It then calls the
 * checked read or edit in spatial:: or the ecology table, and turns the resulting Status or value
 * into a Python object or a raised exception. Ecology edits work on one deme's column. Genetics
 * edits work on the shared variant bank: a deme write forks through copy-on-write, while a variant
 * refresh writes an entry seen by every deme pointing at it.
 */
#include "sessions/spatial_channels_py.hpp"

#include <string>
#include <vector>

#include "binding/numpy.hpp"
#include "model/custom_fields_py.hpp"
#include "model/ecology_py.hpp"
#include "model/python.hpp"
#include "sessions/single_session_py.hpp"
#include "sessions/spatial_channels.hpp"

namespace morva::spatial_py {
namespace {

// A failed Status becomes a raised Python exception with a null return; success returns None.
PyObject* done(const Status& st) {
    if (!st) return py::fail(st.error());
    return py::none();
}

// `fields`: any sequence of str but a str itself.
bool field_names(Args& a, size_t i, std::vector<std::string>& out) {
    // When conversion fails, fail_arg reports the argument at position i and its result is what
    // the caller tests.
    return read_string_vec(a.obj(i), out) || a.fail_arg(i);
}

}  // namespace

// ---- ecology of one deme ------------------------------------------------------------

PyObject* refresh_deme_ecology(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    std::vector<std::string> fields;
    if (!a.u64(0, deme) || !field_names(a, 1, fields)) return nullptr;
    // Only the ecology bound is checked, since this path writes no variant ids; pull_fields then
    // writes column `deme` of the session's own table directly, without a one-deme copy.
    Status st = spatial::check_ecology_deme(self, deme);
    if (!st) return py::fail(st.error());
    return done(self.ecology.pull_fields(self.blueprint, deme, fields, a.obj(2), nullptr));
}

PyObject* set_deme_custom_slots(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    if (!a.u64(0, deme)) return nullptr;
    // The deme is checked before the dict is looked at.
    Status st = spatial::check_deme(self, deme);
    if (!st) return py::fail(st.error());
    // The dict is converted into a local map in full before the deme's entry is replaced, so a
    // dict that fails conversion leaves the old slots in place.
    CustomSlotMap slots;
    if (!custom_slots_from_python(a.obj(1), slots)) {
        a.fail_arg(1);
        return nullptr;
    }
    self.ecology.custom_slots.at(deme) = std::move(slots);
    return py::none();
}

PyObject* get_deme_scalar(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    std::string name;
    if (!a.u64(0, deme) || !a.str(1, name)) return nullptr;
    Result<double> v = spatial::deme_scalar(self, deme, name);
    if (!v) return py::fail(v.error());
    return PyFloat_FromDouble(*v);
}

PyObject* get_deme_tensor(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    std::string name;
    if (!a.u64(0, deme) || !a.str(1, name)) return nullptr;
    Status st = spatial::check_deme(self, deme);
    if (!st) return py::fail(st.error());
    // The result is built from a one-deme copy of the ecology and the deme's bank entry, so it
    // describes this deme only.
    EcologyParams copy = self.ecology.single_deme(deme);
    // The one-deme copy hides the distribution of a deme whose own flag is
    // clear; this reader shows the deme's block of a declared column anyway.
    const std::vector<double>& dist = self.ecology.equilibrium_distribution;
    if (name == "equilibrium_distribution" && !dist.empty() && self.ecology.n_demes > 0) {
        // Extent is the per-deme block length: with 3 demes and a distribution of 12 values,
        // extent is 4 and deme 2 gets values 8 through 11.
        const size_t extent = dist.size() / self.ecology.n_demes;
        copy.equilibrium_distribution.assign(dist.begin() + deme * extent,
                                             dist.begin() + (deme + 1) * extent);
    }
    // Genetics names are answered from the bank entry the deme points at, which other demes may
    // share.
    return session_get_tensor(copy, spatial::deme_genetics(self, deme), name);
}

PyObject* get_deme_custom_slots(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    if (!a.u64(0, deme)) return nullptr;
    Status st = spatial::check_deme(self, deme);
    if (!st) return py::fail(st.error());
    return custom_slots_to_python(self.ecology.custom_slots.at(deme));
}

PyObject* apply_deme(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    ScalarWrites writes;
    // The writes are converted before the deme is checked, so a malformed writes object fails even
    // for an out-of-range deme.
    if (!a.u64(0, deme) || !extract_writes(a.obj(1), writes)) return nullptr;
    return done(spatial::apply_deme(self, deme, writes));
}

PyObject* set_migration_rate(SpatialSession& self, Args& a) {
    np::ArrayView view;
    // A one-dimensional float64 array is required; its length is checked against the spatial
    // extent later, in spatial::set_migration_rate.
    if (!a.array(0, np::DType::F64, 1, view)) return nullptr;
    if (!view.contiguous()) return py::fail(Error::value("The given array is not contiguous"));
    // Storage must outlive the span that f64_values returns; set_migration_rate copies from that
    // span into the column before this function returns.
    std::vector<double> storage;
    return done(spatial::set_migration_rate(self, np::f64_values(view, storage)));
}

PyObject* ecology_columns_snapshot(SpatialSession& self, Args&) {
    const EcologyParams& e = self.ecology;
    // The list is owned by py::Ref, so any false return below drops it.
    py::Ref list(PyList_New(0));
    if (!list) return nullptr;
    // Add takes ownership of the array at once, so a null from a failed array build is caught here
    // without a leak; the && chain below stops at the first failure.
    auto add = [&](std::string_view name, PyObject* array) {
        py::Ref arr(array);
        if (!arr) return false;
        py::Ref key = py::str(name);
        if (!key) return false;
        py::Ref pair(PyTuple_Pack(2, key.get(), arr.get()));
        return pair && PyList_Append(list.get(), pair.get()) == 0;
    };
    // The declared flags are copied into int64 values so they can be exported through new_i64_1d,
    // as growth_mode is.
    std::vector<int64_t> declared(e.equilibrium_declared.begin(), e.equilibrium_declared.end());
    const bool ok = add("carrying_capacity", np::new_f64_1d(e.carrying_capacity)) &&
                    add("eggs_per_female", np::new_f64_1d(e.eggs_per_female)) &&
                    add("sex_ratio", np::new_f64_1d(e.sex_ratio)) &&
                    add("sperm_displacement_rate", np::new_f64_1d(e.sperm_displacement_rate)) &&
                    add("low_density_growth_rate", np::new_f64_1d(e.low_density_growth_rate)) &&
                    add("growth_mode", np::new_i64_1d(e.growth_mode)) &&
                    add("equilibrium_declared", np::new_i64_1d(declared)) &&
                    add("external_expected_eggs", np::new_f64_1d(e.external_expected_eggs)) &&
                    add("survival_rates", np::new_f64_1d(e.survival_rates)) &&
                    add("mating_rates", np::new_f64_1d(e.mating_rates)) &&
                    add("reproduction_rates", np::new_f64_1d(e.reproduction_rates)) &&
                    add("fertility", np::new_f64_1d(e.fertility)) &&
                    add("competition_weights", np::new_f64_1d(e.competition_weights)) &&
                    add("equilibrium_distribution", np::new_f64_1d(e.equilibrium_distribution)) &&
                    add("migration_rate", np::new_f64_1d(e.migration_rate));
    if (!ok) return nullptr;
    // Release hands the list's reference to the caller.
    return list.release();
}

// ---- the genetics variant bank ---------------------------------------------------------

PyObject* tensor_write_deme(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    std::string name;
    std::vector<double> values;
    // The values are read into a plain vector before any deme check or edit, so a bad sequence is
    // rejected with the session unchanged.
    if (!a.u64(0, deme) || !a.str(1, name) || !binding::extract_f64_sequence(a, 2, values))
        return nullptr;
    // Genetics names fork through copy-on-write inside spatial::tensor_write_deme; any other name
    // writes the deme's ecology block.
    return done(spatial::tensor_write_deme(self, deme, name, std::move(values)));
}

PyObject* refresh_deme_parameters(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    std::vector<std::string> fields;
    if (!a.u64(0, deme) || !field_names(a, 1, fields)) return nullptr;
    PyObject* source = a.obj(2);
    const Blueprint& bp = self.blueprint;
    // The copy is one deme: nothing can fail after its first write, so the
    // edit is all or nothing.
    return done(spatial::edit_deme(self, deme, [&](EcologyParams& one, GeneticsTensors& g) {
        // Deme index 0 because `one` holds just this deme's column; g is the cloned variant, so
        // genetics fields land in the clone and reach the bank only through place_genetics.
        return one.pull_fields(bp, 0, fields, source, &g);
    }));
}

PyObject* refresh_variant_tensors(SpatialSession& self, Args& a) {
    uint64_t variant = 0;
    std::vector<std::string> fields;
    if (!a.u64(0, variant) || !field_names(a, 1, fields)) return nullptr;
    Status st = spatial::check_variant_refresh(self, variant, fields);
    if (!st) return py::fail(st.error());
    // Every name is a genetics tensor, so the refresh reads and checks them
    // all, then writes them into the entry in place through its stamped
    // writes; the scratch table is never touched.
    EcologyParams untouched;
    // The entry is written in place, so every deme whose variant id equals `variant` sees the new
    // values; fork_variant is how a deme first gets an entry of its own.
    return done(untouched.pull_fields(self.blueprint, 0, fields, a.obj(2), &self.tensor_bank[variant]));
}

// Counts every bank entry, including ones no deme points at after forks or edits re-pointed their
// demes.
PyObject* n_variants(SpatialSession& self, Args&) { return PyLong_FromSize_t(self.tensor_bank.size()); }

PyObject* fork_variant(SpatialSession& self, Args& a) {
    uint64_t deme = 0;
    if (!a.u64(0, deme)) return nullptr;
    Result<uint64_t> id = spatial::fork_variant(self, deme);
    if (!id) return py::fail(id.error());
    return PyLong_FromUnsignedLongLong(*id);
}

// ---- doc strings ---------------------------------------------------------------------------

const char* const kRefreshDemeEcologyDoc =
    "refresh_deme_ecology($self, deme, fields, source)\n--\n\n"
    "Pull exactly the named ecology fields for one deme.\n\n"
    "## Parameters\n"
    "- `deme`: Deme whose ecology column is written.\n"
    "- `fields`: Contract field names to pull.\n"
    "- `source`: A ``morva.contracts.Params`` carrying current values.\n\n"
    "## Errors\n"
    "Raises `ValueError` when `deme` is out of range, and `KeyError` or\n"
    "`ValueError` on unknown names (genetics tensor names included: they\n"
    "belong to `refresh_variant_tensors`) or a size mismatch; nothing is\n"
    "written then.";

// Each doc string opens with "name($self, ...)" and a "--" line, which CPython reads as the
// method's text signature; the rest is shown as help.
const char* const kRefreshVariantTensorsDoc =
    "refresh_variant_tensors($self, variant_id, fields, source)\n--\n\n"
    "Pull exactly the named genetics tensors for one bank variant.\n\n"
    "## Parameters\n"
    "- `variant_id`: Index into the genetics variant bank.\n"
    "- `fields`: Genetics tensor names to pull.\n"
    "- `source`: A ``morva.contracts.Params`` carrying current values.\n\n"
    "## Errors\n"
    "Raises `ValueError` when `variant_id` is out of range, and `KeyError`\n"
    "or `ValueError` on non-genetics names or a size mismatch; nothing is\n"
    "written then.";

const char* const kRefreshDemeParametersDoc =
    "refresh_deme_parameters($self, deme, fields, source)\n--\n\n"
    "Validate and atomically merge an explicit compiled deme update.";

const char* const kSetDemeCustomSlotsDoc =
    "set_deme_custom_slots($self, deme, source)\n--\n\n"
    "Validate custom values before replacing the selected deme candidate.";

const char* const kGetDemeScalarDoc =
    "get_deme_scalar($self, deme, name)\n--\n\n"
    "Read one current scalar from the selected deme's native column.";

const char* const kGetDemeTensorDoc =
    "get_deme_tensor($self, deme, name)\n--\n\n"
    "Read a detached ecology or genetics tensor for one deme.";

const char* const kGetDemeCustomSlotsDoc =
    "get_deme_custom_slots($self, deme)\n--\n\n"
    "Read detached custom values for a managed deme.";

const char* const kApplyDemeDoc =
    "apply_deme($self, deme, writes)\n--\n\n"
    "Validate one deme's scalar candidates before replacing its column.";

const char* const kTensorWriteDemeDoc =
    "tensor_write_deme($self, deme, name, values)\n--\n\n"
    "Commit a validated whole tensor, forking only changed genetic values.";

const char* const kNVariantsDoc =
    "n_variants($self)\n--\n\n"
    "Number of genetics variants in the bank (read-only introspection).";

const char* const kForkVariantDoc =
    "fork_variant($self, deme)\n--\n\n"
    "Fork the genetics variant of one deme into a private bank entry.\n\n"
    "The deme's current variant table is cloned, appended to the bank,\n"
    "and the deme is re-pointed at the new entry; every other deme keeps\n"
    "sharing the original tables.  Returns the new variant id, which the\n"
    "caller can then write through ``refresh_variant_tensors``.\n\n"
    "## Parameters\n"
    "- `deme`: Deme whose genetics diverge.\n\n"
    "## Returns\n"
    "The id of the freshly forked private variant.\n\n"
    "## Errors\n"
    "Raises `ValueError` when `deme` is out of range.";

const char* const kSetMigrationRateDoc =
    "set_migration_rate($self, values)\n--\n\n"
    "Replace the live migration-rate column used by the migration stage.\n\n"
    "The rate column is runtime-mutable through the spatial params view;\n"
    "without this push a session-owned column would silently diverge\n"
    "from the Python-side contract array.\n\n"
    "## Parameters\n"
    "- `values`: Flat ``(n_demes * 2 * n_ages)`` rate column, row-major\n"
    "  ``(n_demes, 2, n_ages)``.\n\n"
    "## Errors\n"
    "Raises `ValueError` when the length does not match the spatial\n"
    "extent; the column is left untouched.";

const char* const kEcologyColumnsSnapshotDoc =
    "ecology_columns_snapshot($self)\n--\n\n"
    "Export the current ecology columns for Python-side rollback.\n\n"
    "## Returns\n"
    "A mapping of ecology column name to a flat copy of the column\n"
    "(scalar columns length ``n_demes``, vector columns ``n_demes``\n"
    "times their per-deme extent, ``growth_mode`` int64, plus the\n"
    "``migration_rate`` column).";

}  // namespace morva::spatial_py
