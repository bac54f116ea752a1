// Per-deme ecology channels and the genetics variant bank of the spatial
// session: the Python methods and their doc strings, listed by the class in
// its own method order.
#pragma once

#include "binding/frame.hpp"
#include "sessions/spatial.hpp"

namespace morva::spatial_py {

using binding::Args;

// Handlers for the session's per-deme channels and its variant bank. Each takes the session and
// its converted call arguments. methods() in spatial_py.cpp registers the three getters,
// n_variants and ecology_columns_snapshot with the shared borrow, and every other handler here
// with the exclusive one.
PyObject* refresh_deme_ecology(SpatialSession& self, Args& a);
PyObject* refresh_variant_tensors(SpatialSession& self, Args& a);
PyObject* refresh_deme_parameters(SpatialSession& self, Args& a);
PyObject* set_deme_custom_slots(SpatialSession& self, Args& a);
PyObject* get_deme_scalar(SpatialSession& self, Args& a);
PyObject* get_deme_tensor(SpatialSession& self, Args& a);
PyObject* get_deme_custom_slots(SpatialSession& self, Args& a);
PyObject* apply_deme(SpatialSession& self, Args& a);
PyObject* tensor_write_deme(SpatialSession& self, Args& a);
PyObject* n_variants(SpatialSession& self, Args& a);
PyObject* fork_variant(SpatialSession& self, Args& a);
PyObject* set_migration_rate(SpatialSession& self, Args& a);
PyObject* ecology_columns_snapshot(SpatialSession& self, Args& a);

// One doc string per handler above, declared in the same order. methods() passes each one beside
// its handler.
extern const char* const kRefreshDemeEcologyDoc;
extern const char* const kRefreshVariantTensorsDoc;
extern const char* const kRefreshDemeParametersDoc;
extern const char* const kSetDemeCustomSlotsDoc;
extern const char* const kGetDemeScalarDoc;
extern const char* const kGetDemeTensorDoc;
extern const char* const kGetDemeCustomSlotsDoc;
extern const char* const kApplyDemeDoc;
extern const char* const kTensorWriteDemeDoc;
extern const char* const kNVariantsDoc;
extern const char* const kForkVariantDoc;
extern const char* const kSetMigrationRateDoc;
extern const char* const kEcologyColumnsSnapshotDoc;

}  // namespace morva::spatial_py
