// What the Node and EventSub methods share before they hand an operation
// over: argument errors that name the argument, the two stages of a
// `timeout`, and the node check (the process that made the object, then
// its handle).
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/duration.h"
#include "net/node_shared.h"
#include "py/errors.h"
#include "py/node_type.h"

namespace quorvel::py {

// Replaces a TypeError of a failed conversion by one that names the
// function's argument; other errors (OverflowError) are left as they are.
void name_the_argument(const char* function, const char* argument, const char* expected, PyObject* value);

// Stage 1 of a `timeout`: None (when `optional`) gives no limit; anything
// else goes through float(). Null `ok` with the argument error set.
struct TimeoutArg {
  bool ok = false;
  std::optional<double> seconds;
};
TimeoutArg extract_timeout_arg(PyObject* value, bool optional, const char* function);

// Stage 2: the range check. BadArgument("timeout", ...) for a value below
// zero, NaN, infinite or 2^64 seconds and more.
std::expected<std::optional<core::Duration>, NodeError> timeout_limit(const TimeoutArg& arg);

// The process check and the handle check, in that order.
std::expected<std::shared_ptr<net::NodeHandle>, NodeError> check_node(const NodeObject& node);

// The new Node of a start, or null with the exception set.
PyObject* new_node(std::shared_ptr<net::NodeHandle> handle, std::uint32_t pid);

}  // namespace quorvel::py
