// The items the module registers, each provided by its own subsystem.
#pragma once

#include "binding/frame.hpp"

namespace morva {

// Classes: build (once per process) and return the class object, or nullptr
// with the exception set.
PyTypeObject* history_store_class();
PyTypeObject* parameter_log_class();
PyTypeObject* engine_session_class();
PyTypeObject* discrete_engine_session_class();
PyTypeObject* heterogeneous_spatial_engine_session_class();

// Functions.
binding::MethodSpec project_observation_function();
binding::MethodSpec equilibrium_metrics_function();
binding::MethodSpec equilibrium_metrics_flat_function();
binding::MethodSpec migrate_csr_deterministic_function();
binding::MethodSpec migrate_csr_stochastic_function();
binding::MethodSpec compute_offspring_tensor_function();

}  // namespace morva
