// EcologyParams: construction from a parameter object, the reading half of
// the refresh channel, and the tensor read handed to Python.
#include "model/ecology_py.hpp"

#include "base/text.hpp"
#include "binding/numpy.hpp"
#include "model/custom_fields_py.hpp"
#include "model/python.hpp"

namespace morva {
namespace {

// The attribute as a float64 array of exactly `want` elements (or none, when
// `may_be_empty`), copied in memory order. The count is checked before the
// layout, so a wrong size wins over a non-contiguous array.
Status read_sized_tensor(PyObject* source, std::string_view name, uint64_t want, bool may_be_empty,
                         const char* what, std::vector<double>& out) {
    // Builds the attribute name as a Python string first, so a failure to create it is reported
    // like any other Python error.
    py::Ref key = py::str(name);
    if (!key) return Error::python();
    py::Ref value(PyObject_GetAttr(source, key.get()));
    if (!value) return Error::python();
    np::ArrayView view;
    if (!np::expect_array(value.get(), np::DType::F64, -1, view)) return Error::python();
    // The check below uses the whole element count. For example, with want 6 and may_be_empty set,
    // an array of 0 elements passes and leaves `out` empty, while 5 elements fail with the
    // caller's `what` message.
    const size_t count = view.size();
    if (count != want && !(count == 0 && may_be_empty))
        return Error::value(format(what, {name, std::to_string(want), std::to_string(count)}));
    if (!np::expect_contiguous(view)) return Error::python();
    // `out` is only overwritten after both checks pass, so a failed read leaves the caller's
    // vector as it was.
    out = np::copy_memory_order<double>(view);
    return {};
}

}  // namespace

Result<EcologyParams> EcologyParams::from_python(PyObject* params) {
    EcologyParams e;
    // Locals for the seven scalars. Each later becomes the single entry of its one-deme column.
    double cc = 0, epf = 0, sr = 0, sdr = 0, ldg = 0, eee = 0;
    int64_t gm = 0;
    CustomSlotMap slots;
    // The reads run left to right and `&&` stops at the first failure, so later attributes are not
    // read once one fails.
    const bool ok = extract_f64_vec(params, "survival_rates", e.survival_rates) &&
                    extract_f64_vec(params, "mating_rates", e.mating_rates) &&
                    extract_f64_vec(params, "reproduction_rates", e.reproduction_rates) &&
                    extract_f64_vec(params, "fertility", e.fertility) &&
                    extract_f64_vec(params, "competition_weights", e.competition_weights) &&
                    extract_f64_vec(params, "equilibrium_distribution", e.equilibrium_distribution) &&
                    extract_f64(params, "carrying_capacity", cc) &&
                    extract_f64(params, "eggs_per_female", epf) &&
                    extract_f64(params, "sex_ratio", sr) &&
                    extract_f64(params, "sperm_displacement_rate", sdr) &&
                    extract_f64(params, "low_density_growth_rate", ldg) &&
                    extract_i64(params, "growth_mode", gm) &&
                    extract_f64(params, "external_expected_eggs", eee) &&
                    extract_f64_vec(params, "migration_rate", e.migration_rate) &&
                    extract_custom_slots(params, slots);
    if (!ok) return Error::python();
    e.carrying_capacity = {cc};
    e.eggs_per_female = {epf};
    e.sex_ratio = {sr};
    e.sperm_displacement_rate = {sdr};
    e.low_density_growth_rate = {ldg};
    e.growth_mode = {gm};
    e.external_expected_eggs = {eee};
    // A deme counts as declaring an equilibrium exactly when the attribute gave a non-empty array.
    e.equilibrium_declared = {!e.equilibrium_distribution.empty()};
    // custom_slots gets one map, matching n_demes = 1.
    e.custom_slots.push_back(std::move(slots));
    e.n_demes = 1;
    return e;
}

Status EcologyParams::pull_fields(const Blueprint& bp, uint64_t deme, const std::vector<std::string>& names,
                                  PyObject* source, GeneticsTensors* genetics) {
    // Nothing is written to the table while reading. Every early return below leaves it unchanged,
    // and only commit_fields writes.
    StagedFields staged;
    bool want_slots = false;
    for (const std::string& name : names) {
        if (name == "custom_slots") {
            // Slots are read after the loop, whatever position the name has in `names`.
            want_slots = true;  // read after every other name
        } else if (is_genetics_tensor(name)) {
            // Genetics names are refused only when no genetics tensors were passed.
            if (!genetics)
                return Error::key(format("{} is a genetics tensor; this channel carries ecology only",
                                         {debug_quoted(name)}));
            std::vector<double> values;
            MORVA_TRY(read_sized_tensor(source, name, GeneticsTensors::expected_len(bp, name).value(), false,
                                        "genetics {}: expected {} elements, got {}", values));
            staged.genetics.emplace_back(name, std::move(values));
        } else if (is_ecology_tensor(name)) {
            // Only these two columns accept an empty array in place of a full per-deme block. For
            // example, with A = 3 a migration_rate of 0 or 6 elements is taken, and 4 elements is
            // refused.
            const bool optional = name == "equilibrium_distribution" || name == "migration_rate";
            std::vector<double> values;
            MORVA_TRY(read_sized_tensor(source, name, per_deme_len(bp.ages(), name).value(), optional,
                                        "Params.{}: expected {} elements, got {}", values));
            staged.tensors.emplace_back(name, std::move(values));
        } else {
            // scalar_ref is used only to check the deme and the name. An unknown name or a deme
            // out of range fails here, before the attribute is read. The staged value is written
            // later by commit_fields.
            Result<ScalarRef> cell = scalar_ref(name, deme);
            if (!cell) return cell.error();
            double value = 0.0;
            if (!extract_f64(source, name.c_str(), value)) return Error::python();
            staged.scalars.emplace_back(name, value);
        }
    }
    if (want_slots) {
        CustomSlotMap slots;
        if (!extract_custom_slots(source, slots)) return Error::python();
        staged.custom_slots = std::move(slots);
    }
    // Hands the staged values over by move; checking against the table and writing happen there.
    return commit_fields(bp, deme, std::move(staged), genetics);
}

PyObject* session_get_tensor(const EcologyParams& ecology, const GeneticsTensors& genetics,
                             std::string_view name) {
    // Genetics names bypass the ecology column lookup entirely.
    if (is_genetics_tensor(name)) return np::new_f64_1d(genetics.field_slice(name).value());
    Result<std::span<const double>> col = ecology.get_tensor(name);
    // Converts the lookup error into a Python exception and a null return.
    if (!col) return py::fail(col.error());
    return np::new_f64_1d(*col);
}

}  // namespace morva
