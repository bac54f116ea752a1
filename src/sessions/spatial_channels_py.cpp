#include "sessions/spatial_channels_py.hpp"

namespace morva::spatial_py {

namespace {

PyObject* not_built() {
    PyErr_SetString(PyExc_RuntimeError, "not built");
    return nullptr;
}

}  // namespace

PyObject* refresh_deme_ecology(SpatialSession&, Args&) { return not_built(); }
PyObject* refresh_variant_tensors(SpatialSession&, Args&) { return not_built(); }
PyObject* refresh_deme_parameters(SpatialSession&, Args&) { return not_built(); }
PyObject* set_deme_custom_slots(SpatialSession&, Args&) { return not_built(); }
PyObject* get_deme_scalar(SpatialSession&, Args&) { return not_built(); }
PyObject* get_deme_tensor(SpatialSession&, Args&) { return not_built(); }
PyObject* get_deme_custom_slots(SpatialSession&, Args&) { return not_built(); }
PyObject* apply_deme(SpatialSession&, Args&) { return not_built(); }
PyObject* tensor_write_deme(SpatialSession&, Args&) { return not_built(); }
PyObject* n_variants(SpatialSession&, Args&) { return not_built(); }
PyObject* fork_variant(SpatialSession&, Args&) { return not_built(); }
PyObject* set_migration_rate(SpatialSession&, Args&) { return not_built(); }
PyObject* ecology_columns_snapshot(SpatialSession&, Args&) { return not_built(); }

const char* const kRefreshDemeEcologyDoc =
    "refresh_deme_ecology($self, deme, fields, source)\n--\n\n"
    "Pull the named ecology fields of one deme from a params object.";
const char* const kRefreshVariantTensorsDoc =
    "refresh_variant_tensors($self, variant_id, fields, source)\n--\n\n"
    "Pull the named genetics tensors into one bank entry, in place.";
const char* const kRefreshDemeParametersDoc =
    "refresh_deme_parameters($self, deme, fields, source)\n--\n\n"
    "Validated, all-or-nothing merge of named ecology and genetics fields into one deme.";
const char* const kSetDemeCustomSlotsDoc =
    "set_deme_custom_slots($self, deme, source)\n--\n\n"
    "Validate and replace one deme's custom slots.";
const char* const kGetDemeScalarDoc =
    "get_deme_scalar($self, deme, name)\n--\n\n"
    "Read one scalar column value of one deme.";
const char* const kGetDemeTensorDoc =
    "get_deme_tensor($self, deme, name)\n--\n\n"
    "Read a copy of one ecology or genetics tensor of one deme.";
const char* const kGetDemeCustomSlotsDoc =
    "get_deme_custom_slots($self, deme)\n--\n\n"
    "Return one deme's custom slots as a new dict.";
const char* const kApplyDemeDoc =
    "apply_deme($self, deme, writes)\n--\n\n"
    "Validated scalar writes into one deme.";
const char* const kTensorWriteDemeDoc =
    "tensor_write_deme($self, deme, name, values)\n--\n\n"
    "Validated whole-tensor write of an ecology or genetics tensor of one deme.";
const char* const kNVariantsDoc =
    "n_variants($self)\n--\n\n"
    "The number of genetics variants in the bank.";
const char* const kForkVariantDoc =
    "fork_variant($self, deme)\n--\n\n"
    "Copy the deme's variant into a new bank entry and re-point the deme to it.";
const char* const kSetMigrationRateDoc =
    "set_migration_rate($self, values)\n--\n\n"
    "Replace the migration-rate column.";
const char* const kEcologyColumnsSnapshotDoc =
    "ecology_columns_snapshot($self)\n--\n\n"
    "Return (column name, flat copy) pairs of the ecology columns.";

}  // namespace morva::spatial_py
