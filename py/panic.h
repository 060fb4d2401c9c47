// Broken internal invariants at the border with Python.
//
// Below the binding errors are values; a C++ exception that still escapes
// (a failed allocation, an invariant check that throws) is a bug, and must
// not cross into the interpreter, where it would terminate the process.
// Every module function, method and the module's exec step runs its body
// under `catch_panic`, which turns such an exception into one of the
// binding's panic class: it derives from BaseException, so code that
// catches Exception (or QuorvelError) does not swallow a bug.
//
// An awaitable operation that panics completes its future with the bridge's
// own class instead, derived from Exception: the awaiting code is not left
// waiting, and an event loop's task handling treats it as an ordinary
// failure of that one task.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string_view>

namespace quorvel::py {

// quorvel._quorvel.QuorvelPanic(BaseException). Borrowed; null with an
// exception set when it cannot be made.
PyObject* panic_class();
// quorvel._quorvel.OperationPanicked(Exception). Borrowed, or null.
PyObject* operation_panic_class();

// The message of an operation's panic: a fixed prefix, then its own text.
inline constexpr std::string_view OPERATION_PANIC_PREFIX = "the operation panicked: ";
inline constexpr std::string_view PANIC_WITHOUT_MESSAGE = "(no message)";

// Sets a QuorvelPanic carrying `message` as the current exception.
void raise_panic(std::string_view message);

// Not noexcept, and a forced unwind (a thread ended inside the interpreter
// while it finalises) is let through: keeping it would abort the process.
template <class Result, class Body>
Result catch_panic(Result on_panic, Body&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic(PANIC_WITHOUT_MESSAGE);
  }
  return on_panic;
}

}  // namespace quorvel::py
