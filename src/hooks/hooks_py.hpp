// The Python side of hook programs, shared by every session type: reading a
// program (HookProgram::from_python), installing callables, and the bridge
// through which the interpreter calls them and parks their failures.
#pragma once

#include <vector>

#include "binding/frame.hpp"
#include "hooks/interpreter.hpp"

namespace morva {

// The callables of one event: any sequence but a str, items taken as they
// are. False with the exception set (a TypeError not yet naming the argument).
bool read_callback_list(PyObject* seq, std::vector<CallbackRef>& out);

// The four per-event lists of set_python_callbacks (first, early, late and
// finish, where None stands for an empty list), read from arguments 0 to 3
// in order. False with the argument error set; nothing is installed.
bool read_callback_args(binding::Args& a, std::vector<std::vector<CallbackRef>>& lists);

// Installs the lists into `program` and makes sure the interpreter can reach
// Python.
void install_python_callbacks(HookProgram& program, std::vector<std::vector<CallbackRef>> lists);

// ---- garbage collection of the objects that own a program ---------------------------

// Reports each callable of `program` to the collector.
int visit_callbacks(const HookProgram& program, visitproc visit, void* arg);
// Takes the callables out of `program`, which keeps its hooks with every
// slot at -1 and no callback lists; the caller drops them.
std::vector<std::vector<CallbackRef>> take_callbacks(HookProgram& program);

namespace gc_detail {

template <class S>
HookProgram* program_of(const S& s) {
    if constexpr (requires { s.program.get(); }) return s.program.get();
    else return const_cast<HookProgram*>(&s.program);
}

template <class S>
int traverse(const S& s, visitproc visit, void* arg) {
    const HookProgram* p = program_of(s);
    return p ? visit_callbacks(*p, visit, arg) : 0;
}

template <class S>
std::vector<std::vector<CallbackRef>> take(S& s) {
    HookProgram* p = program_of(s);
    return p ? take_callbacks(*p) : std::vector<std::vector<CallbackRef>>{};
}

}  // namespace gc_detail

// The collector support of a class whose value owns its hook program as
// `program` (a HookProgram or a pointer to one): its `ClassSpec::gc`.
template <class S>
binding::GcSlots program_gc() {
    return binding::gc_slots<S, &gc_detail::traverse<S>, &gc_detail::take<S>>();
}

}  // namespace morva
