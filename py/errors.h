// NodeError, the error of every binding call, and the one place where errors
// become Python exceptions. Everything below the binding reports typed
// values; only `to_python_error` and `config_error` build exceptions, so the
// classes and messages Python sees are fixed here.
//
// The library's own exception classes live in the Python module
// "quorvel._errors" and are looked up there by name; that module is imported
// on first need and kept. Built-in classes (TimeoutError, ValueError, the
// OSError family) need no lookup, so they still work when that module is
// missing.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/net_error.h"
#include "net/op_error.h"
#include "py/py_ref.h"

namespace quorvel::py {

struct NodeError {
  enum class Kind : std::uint8_t { Net = 0, Timeout = 1, Forked = 2, Failed = 3, Closed = 4, BadArgument = 5, Py = 6 };

  Kind kind = Kind::Closed;
  net::NetError net{};          // Kind::Net
  std::string_view argument{};  // Kind::BadArgument: the argument's name
  std::string_view reason{};    // Kind::BadArgument
  PyRef exception{};            // Kind::Py: an exception already built

  static NodeError from_net(net::NetError error) { return NodeError{Kind::Net, error, {}, {}, {}}; }
  static NodeError bad_argument(std::string_view argument, std::string_view reason) {
    return NodeError{Kind::BadArgument, {}, argument, reason, {}};
  }
  // The node operation's error, variant for variant.
  static NodeError from_op(const net::OpError& error);
  // Takes the exception now set in the interpreter.
  static NodeError from_python();
};

// The variant name, with its payload's debug form in parentheses. Needs an
// attached thread for the `Py` variant, whose exception's repr it shows.
std::string debug_string(const NodeError& error);

// The exception for `error`, or the exception of a failed class lookup in
// its place. Never null unless memory runs out.
PyRef to_python_error(NodeError error);

// Sets `error` as the current exception; returns nullptr for `return raise(...)`.
std::nullptr_t raise(NodeError error);

// ConfigError(field + " " + reason, field).
PyRef config_error(std::string_view field, std::string_view reason);

// The class of quorvel._errors with that name, or null with the lookup's
// exception set.
PyRef lookup_error_class(const char* name);

// An instance of the named class with `message` as its only argument, or the
// lookup's exception in its place.
PyRef new_named_error(const char* name, std::string message);
PyRef new_named_error_static(const char* name, std::string_view message);

// Takes the current exception from the interpreter (null when none is set).
PyRef fetch_exception();

}  // namespace quorvel::py
