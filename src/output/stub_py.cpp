/*
 * Builds a Python class named HistoryStore. Its constructor reads an unsigned integer width, its
 * ticks and query methods return None, its length is 3, and its max_rows property reads 5.
 * Assigning max_rows converts an unsigned integer and stores nothing. parameter_log_class and
 * project_observation_function return what history_store_class and
 * compute_offspring_tensor_function build.
 */
#include "binding/registry.hpp"
namespace morva {
namespace { struct Dummy { static constexpr const char* kName = "HistoryStore"; };
PyObject* m(Dummy&, binding::Args&) { return py::none(); }
// Only argument 0 is converted here. A failed conversion returns nullptr.
std::unique_ptr<Dummy> mk(binding::Args& a) { uint64_t w=0; if(!a.u64(0,w)) return nullptr; return std::make_unique<Dummy>(); }
size_t len(Dummy&) { return 3; }
PyObject* g(Dummy&) { return PyLong_FromLong(5); }
bool s(Dummy&, binding::Args& a) { uint64_t v; return a.u64(0, v); }
}
PyTypeObject* history_store_class() {
  static PyTypeObject* t = nullptr;
  return binding::build_class({"HistoryStore", "HistoryStore(width, dimensions, raw, max_rows=None)\n--\n\nQuery adapter.", &binding::CtorEntry<Dummy,&mk>::tp_new, &binding::CtorEntry<Dummy,&mk>::sig, &binding::dealloc<Dummy>, &binding::length_slot<Dummy,&len>,
   {binding::method<&m, binding::Borrow::Shared>("ticks($self)\n--\n\nReturn ticks."),
    binding::method<&m, binding::Borrow::Exclusive>("query($self, start=0, end=None)\n--\n\nQ.")},
   {binding::property<Dummy,&g,&s>("max_rows")}}, t);
}
PyTypeObject* parameter_log_class() { return history_store_class(); }
binding::MethodSpec project_observation_function() { return compute_offspring_tensor_function(); }
}
