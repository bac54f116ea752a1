// Reading a compiled hook program from its Python object, all or nothing.
#include "binding/frame.hpp"
#include "hooks/hooks_py.hpp"
#include "sessions/age_structured_py.hpp"

namespace morva {

Result<std::unique_ptr<HookProgram>> HookProgram::from_python(_object* obj) {
    auto p = std::make_unique<HookProgram>();
    const Error pending = Error::python();

    if (!extract_i64_scalar(obj, "n_hooks", p->n_hooks)) return pending;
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
            return Error::value(
                "hook program is missing 'python_callback_slots'; rebuild the population program "
                "with the current morva version");
        p->python_callback_slots.clear();
    }
    if (static_cast<int64_t>(p->python_callback_slots.size()) != p->n_hooks)
        return Error::value("python_callback_slots has " + std::to_string(p->python_callback_slots.size()) +
                            " entries but n_hooks is " + std::to_string(p->n_hooks));
    if (!extract_i64_array(obj, "sp_every", p->sp_every)) return pending;
    for (size_t o = 0; o < p->sp_every.size(); ++o)
        if (p->sp_every[o] <= 0)
            return Error::value("sp_every must be positive, got " + std::to_string(p->sp_every[o]) +
                                " at operation " + std::to_string(o));
    if (!extract_i64_scalar(obj, "n_events", p->n_events)) return pending;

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
