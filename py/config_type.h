// The Python class `Config`: a frozen settings record inside a Python object.
// It is built from a preset with keyword overrides, each converted as it is
// applied, then checked as a whole by validate_config; nothing changes it
// afterwards, so any number of threads may read it without a lock.
#pragma once

#include <Python.h>

#include "net/config.h"

namespace quorvel::py {

// The type object, built once per process on first use; null with an
// exception set when it cannot be built. Borrowed.
PyObject* config_type();

// The record of a Config object. `object` must be a Config.
const net::Config& config_record(PyObject* object);

// Checks the `cfg` argument of the node's start: a Config, or the
// interpreter's argument TypeError naming "cfg".
const net::Config* extract_cfg_arg(PyObject* value, const char* function);

}  // namespace quorvel::py
