// The methods of the Python classes Node and EventSub, in the order of
// their method tables.
#pragma once

#include <Python.h>

#include <span>

namespace quorvel::py {

std::span<PyMethodDef> node_method_defs();
std::span<PyMethodDef> event_sub_method_defs();

}  // namespace quorvel::py
