/*
 * Turns a table's ecology into a Python dict and back. ecology_snapshot fills the dict in three
 * passes: each listed scalar as a float, each tensor column as a 1-D float64 array, and deme 0's
 * custom slots. restore_ecology reads the same keys in the same order into a clone of the table.
 * It assigns the clone back only after every key has been read and restored, so any failure leaves
 * the table as it was.
 */
#include "binding/frame.hpp"
#include "binding/numpy.hpp"
#include "model/custom_fields_py.hpp"
#include "model/ecology_snapshot_py.hpp"

namespace morva {
namespace {

// Takes ownership of owned_value even when it is null or the insertion fails. A null value from
// the producing call therefore turns into a false return with no leak.
bool set_item(PyObject* dict, std::string_view key, PyObject* owned_value) {
    py::Ref value(owned_value);
    py::Ref k = py::str(key);
    return value && k && PyDict_SetItem(dict, k.get(), value.get()) == 0;
}

py::Ref get_item(PyObject* source, std::string_view key) {
    py::Ref k = py::str(key);
    if (!k) return k;
    // Uses mapping access, so `source` may be any object that supports subscripting by a string
    // key.
    return py::Ref(PyObject_GetItem(source, k.get()));
}

}  // namespace

PyObject* ecology_snapshot(const EcologyParams& ecology) {
    py::Ref dict(PyDict_New());
    // On any later failure the Ref drops the partly filled dict and null is returned.
    if (!dict) return nullptr;
    for (std::string_view name : ECOLOGY_SCALAR_FIELDS) {
        Result<double> v = ecology.get_scalar(name);
        if (!v) return py::fail(v.error());
        if (!set_item(dict.get(), name, PyFloat_FromDouble(*v))) return nullptr;
    }
    for (std::string_view name : ECOLOGY_TENSOR_FIELDS) {
        std::span<const double> col = ecology.get_tensor(name).value();
        if (!set_item(dict.get(), name, np::new_f64_1d(col)))
            return nullptr;
    }
    // Slots exist per deme, so a table with no demes has none to snapshot.
    if (ecology.custom_slots.empty())
        return py::fail(Error::value("params column is empty (n_demes == 0)"));
    if (!set_item(dict.get(), "custom_slots", custom_slots_to_python(ecology.custom_slots[0])))
        return nullptr;
    return dict.release();
}

Status restore_ecology(EcologyParams& ecology, uint64_t n_ages, PyObject* source) {
    // All restores go into this copy; `ecology` is touched only by the final move.
    EcologyParams copy = ecology.clone();
    for (std::string_view name : ECOLOGY_SCALAR_FIELDS) {
        py::Ref item = get_item(source, name);
        if (!item) return Error::python();
        double value = 0.0;
        if (!binding::to_f64(item.get(), value)) return Error::python();
        MORVA_TRY(copy.restore_scalar(name, value));
    }
    for (std::string_view name : ECOLOGY_TENSOR_FIELDS) {
        py::Ref item = get_item(source, name);
        if (!item) return Error::python();
        np::ArrayView view;
        if (!np::expect_array(item.get(), np::DType::F64, 1, view)) return Error::python();
        if (!np::expect_contiguous(view)) return Error::python();
        // A restore installs what a snapshot captured, so an empty
        // migration_rate empties the column rather than being refused.
        MORVA_TRY(copy.restore_tensor(n_ages, name, np::copy_memory_order<double>(view)));
    }
    py::Ref slots_obj = get_item(source, "custom_slots");
    if (!slots_obj) return Error::python();
    CustomSlotMap slots;
    if (!custom_slots_from_python(slots_obj.get(), slots)) return Error::python();
    // Only deme 0's slots are replaced; other demes' maps stay as they were in the copy.
    if (copy.custom_slots.empty()) return Error::value("params column is empty (n_demes == 0)");
    copy.custom_slots[0] = std::move(slots);
    ecology = std::move(copy);
    return {};
}

}  // namespace morva
