// Module root: creation of `morva._engine_rs` and registration of its classes
// and functions, in a fixed order.
#include <atomic>

#include "base/per_thread.hpp"
#include "binding/registry.hpp"

namespace morva {
namespace {

struct Step {
    const char* name;
    PyTypeObject* (*cls)();
    binding::MethodSpec (*fn)();
};

// Registration order; `__all__` follows it.
const Step kSteps[] = {
    {"HistoryStore", &history_store_class, nullptr},
    {"ParameterLog", &parameter_log_class, nullptr},
    {"project_observation", nullptr, &project_observation_function},
    {"EngineSession", &engine_session_class, nullptr},
    {"DiscreteEngineSession", &discrete_engine_session_class, nullptr},
    {"HeterogeneousSpatialEngineSession", &heterogeneous_spatial_engine_session_class, nullptr},
    {"equilibrium_metrics", nullptr, &equilibrium_metrics_function},
    {"equilibrium_metrics_flat", nullptr, &equilibrium_metrics_flat_function},
    {"migrate_csr_deterministic", nullptr, &migrate_csr_deterministic_function},
    {"migrate_csr_stochastic", nullptr, &migrate_csr_stochastic_function},
    {"compute_offspring_tensor", nullptr, &compute_offspring_tensor_function},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_engine_rs", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // set at most once, never freed

int add_to_all(PyObject* module, PyObject* name) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");  // may not exist yet
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return -1;
        }
    }
    int rc = PyList_Append(all, name);
    Py_DECREF(all);
    return rc;
}

int run_body(PyObject* module) {
    for (const Step& s : kSteps) {
        if (s.cls) {
            PyTypeObject* t = s.cls();
            if (!t) return -1;
            py::Ref name = py::str(s.name);
            if (!name || add_to_all(module, name.get()) < 0) return -1;
            if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(t)) < 0) return -1;
        } else {
            py::Ref f(binding::make_function(s.fn(), module));
            if (!f) return -1;
            py::Ref name(PyObject_GetAttrString(f.get(), "__name__"));
            if (!name || add_to_all(module, name.get()) < 0) return -1;
            if (PyObject_SetAttr(module, name.get(), f.get()) < 0) return -1;
        }
    }
    return 0;
}

PyObject* init() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    int64_t expected = -1;
    if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "morva._engine_rs does not support sub-interpreters; import it in the "
                        "main interpreter only");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    // The importing thread, which most often runs the engine, gets its
    // scratch and the C++ runtime's per-thread data now, while memory is
    // there: not getting them fails the import rather than a later call.
    make_thread_objects();
    PyObject* m = PyModule_Create(&g_def);
    if (!m) return nullptr;
    if (run_body(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    if (g_module) {  // another initialisation finished first
        Py_DECREF(m);
        return Py_NewRef(g_module);
    }
    g_module = Py_NewRef(m);
    return m;
}

}  // namespace
}  // namespace morva

PyMODINIT_FUNC PyInit__engine_rs(void) {
    return morva::binding::guarded([]() -> PyObject* { return morva::init(); });
}
