// Conversions of custom slots to and from Python.
#pragma once

#include "binding/py.hpp"
#include "model/custom_fields.hpp"

namespace morva {

// One value: bool -> Bool, int -> Int (OverflowError outside int64), float ->
// Float, float64 ndarray of any layout -> Array (logical row-major order);
// anything else the array readers' wrong-type TypeError. Returns false with
// the Python exception set.
bool slot_from_python(PyObject* value, CustomSlot& out);

// New Python object: bool, int, float, or a fresh C-ordered float64 array.
PyObject* slot_to_python(const CustomSlot& s);

// A dict (or subclass) of str -> value. The caller installs the map only on
// success.
bool custom_slots_from_python(PyObject* value, CustomSlotMap& out);
// Reads the `custom_slots` attribute of a parameter object.
bool extract_custom_slots(PyObject* params, CustomSlotMap& out);
PyObject* custom_slots_to_python(const CustomSlotMap& map);

}  // namespace morva
