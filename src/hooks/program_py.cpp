// Reading a compiled hook program from its Python object, all or nothing.
#include "binding/frame.hpp"
#include "binding/numpy.hpp"
#include "hooks/hooks_py.hpp"
#include "kernels/stage_names.hpp"
#include "model/python.hpp"

namespace morva {

// Readers of the hook program object's columns: one attribute each, its
// kind checked, an owned copy returned. Each returns false with the Python
// exception set and changes nothing.
namespace {

// Copies `value` into `out` when it is a rank-1 array of element type `t`
// (stored as T): 1 when copied, 0 (no error set) when it is no such array,
// -1 with the TypeError when its one axis is strided.
template <class T>
int take_rank1(PyObject* value, np::DType t, std::vector<T>& out) {
    if (!np::is_array_of(value, t)) return 0;
    const np::ArrayView v(value, t);
    if (v.ndim() != 1) return 0;
    if (v.size() >= 2 && v.stride(0) != static_cast<int64_t>(sizeof(T))) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
        return -1;
    }
    out = np::copy_memory_order<T>(v);
    return 1;
}

// `values` as flags: nonzero (NaN included) is true, -0.0 is not.
template <class T>
std::vector<bool> flags_of(const std::vector<T>& values) {
    std::vector<bool> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] != T(0);
    return out;
}

// A 1-D int64 array, or a 1-D int32 one widened with its sign; ValueError
// "{name} must be an int32 or int64 array" for anything else.
bool extract_i64_array(PyObject* obj, const char* name, std::vector<int64_t>& out) {
    py::Ref value(PyObject_GetAttrString(obj, name));
    if (!value) return false;
    int r = take_rank1(value.get(), np::DType::I64, out);
    if (r != 0) return r > 0;
    std::vector<int32_t> narrow;
    r = take_rank1(value.get(), np::DType::I32, narrow);
    if (r > 0) out.assign(narrow.begin(), narrow.end());  // widened with the sign
    if (r != 0) return r > 0;
    PyErr_Format(PyExc_ValueError, "%s must be an int32 or int64 array", name);
    return false;
}

// A 1-D float64 array; the array conversion's TypeError otherwise.
bool extract_f64_array(PyObject* obj, const char* name, std::vector<double>& out) {
    py::Ref value(PyObject_GetAttrString(obj, name));
    if (!value) return false;
    np::ArrayView v;
    // The conversion's own TypeError for anything but a rank-1 float64 array.
    if (!np::expect_array(value.get(), np::DType::F64, 1, v)) return false;
    return take_rank1(value.get(), np::DType::F64, out) > 0;
}

// A 1-D bool array, else a 1-D float64 one (nonzero, NaN included, is
// true); ValueError "{name} must be a bool or float64 array" otherwise.
bool extract_bool_array(PyObject* obj, const char* name, std::vector<bool>& out) {
    py::Ref value(PyObject_GetAttrString(obj, name));
    if (!value) return false;
    std::vector<uint8_t> raw;
    int r = take_rank1(value.get(), np::DType::Bool, raw);
    if (r > 0) out = flags_of(raw);
    if (r != 0) return r > 0;
    std::vector<double> numbers;
    r = take_rank1(value.get(), np::DType::F64, numbers);
    if (r > 0) out = flags_of(numbers);
    if (r != 0) return r > 0;
    PyErr_Format(PyExc_ValueError, "%s must be a bool or float64 array", name);
    return false;
}

}  // namespace

Result<std::unique_ptr<HookProgram>> HookProgram::from_python(_object* obj) {
    auto p = std::make_unique<HookProgram>();
    const Error pending = Error::python();

    if (!extract_i64(obj, "n_hooks", p->n_hooks)) return pending;
    if (!extract_i64_array(obj, "op_types_data", p->op_types_data)) return pending;
    {
        py::Ref flag(PyObject_GetAttrString(obj, "has_set_param"));
        if (!flag || !binding::to_bool(flag.get(), p->has_set_param)) return pending;
        for (int64_t op : p->op_types_data)
            if (op == 10) p->has_set_param = true;
    }
    if (!extract_i64_array(obj, "python_callback_slots", p->python_callback_slots)) {
        PyErr_Clear();
        if (p->n_hooks != 0)
            return Error::value(std::string(stage::hooks::kCallbackSlotsMissing));
        p->python_callback_slots.clear();
    }
    if (static_cast<int64_t>(p->python_callback_slots.size()) != p->n_hooks)
        return Error::value(stage::hooks::callback_slots_mismatch(p->python_callback_slots.size(), p->n_hooks));
    if (!extract_i64_array(obj, "sp_every", p->sp_every)) return pending;
    for (size_t o = 0; o < p->sp_every.size(); ++o)
        if (p->sp_every[o] <= 0)
            return Error::value(stage::hooks::sp_every_not_positive(p->sp_every[o], o));
    if (!extract_i64(obj, "n_events", p->n_events)) return pending;

    struct Column {
        const char* name;
        std::vector<int64_t>* out;
    };
    const auto read_ints = [&](std::initializer_list<Column> cols) {
        for (const Column& c : cols)
            if (!extract_i64_array(obj, c.name, *c.out)) return false;
        return true;
    };
    if (!read_ints({{"hook_offsets", &p->hook_offsets},
                    {"op_offsets", &p->op_offsets},
                    {"zidx_offsets_data", &p->zidx_offsets_data},
                    {"zidx_data", &p->zidx_data},
                    {"age_offsets_data", &p->age_offsets_data},
                    {"age_data", &p->age_data}}))
        return pending;
    if (!extract_bool_array(obj, "sex_masks_data", p->sex_masks_data)) return pending;
    if (!extract_f64_array(obj, "params_data", p->params_data)) return pending;
    if (!read_ints({{"condition_offsets_data", &p->condition_offsets_data},
                    {"condition_types_data", &p->condition_types_data},
                    {"condition_params_data", &p->condition_params_data},
                    {"deme_selector_types", &p->deme_selector_types},
                    {"deme_selector_offsets", &p->deme_selector_offsets},
                    {"deme_selector_data", &p->deme_selector_data},
                    {"sp_param_ids", &p->sp_param_ids},
                    {"sp_start", &p->sp_start},
                    {"rpn_offsets", &p->rpn_offsets},
                    {"rpn_kinds", &p->rpn_kinds},
                    {"rpn_payload", &p->rpn_payload}}))
        return pending;
    if (!extract_f64_array(obj, "sp_literals", p->sp_literals)) return pending;
    if (!read_ints({{"convert_source_z", &p->convert_source_z},
                    {"convert_target_z", &p->convert_target_z},
                    {"convert_offsets", &p->convert_offsets},
                    {"convert_source_coords", &p->convert_source_coords},
                    {"convert_target_coords", &p->convert_target_coords},
                    {"clear_offsets", &p->clear_offsets},
                    {"clear_coords", &p->clear_coords}}))
        return pending;

    // The interpreter indexes the columns without tests of its own.
    MORVA_TRY(p->validate_shape());
    return p;
}

}  // namespace morva
