// The module functions of logging: routing, draining and waiting for the
// records of the log buffer.
#pragma once

#include <Python.h>

#include <span>

namespace quorvel::py {

// route_to_python, route_to_stderr, drain_logs, wait_logs and
// wait_logs_blocking, in that order.
std::span<PyMethodDef> log_function_defs();

}  // namespace quorvel::py
