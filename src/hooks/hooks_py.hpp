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

}  // namespace morva
