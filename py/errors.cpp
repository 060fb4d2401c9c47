/*
 * Turns typed errors from the network layer and the binding's calls into Python exception objects,
 * and sets them as the interpreter's current exception. NodeError::from_op maps an operation error
 * onto a NodeError variant. to_python_error then picks either a built-in class or a class looked
 * up by name in the errors module, and raise sets the result. The errors module is imported on
 * first need and cached in an atomic for the rest of the process. Most construction paths fall
 * back to fetch_exception, so a failed lookup or allocation yields the exception that caused the
 * failure instead of the intended one.
 */
#include "py/errors.h"

#include <asio/error.hpp>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quorvel::py {

namespace {

using NetKind = net::NetError::Kind;

constexpr const char* ERRORS_MODULE = "quorvel._errors";

// A strong reference kept for the rest of the process once the import worked.
std::atomic<PyObject*> errors_module{nullptr};

// The import machinery serialises concurrent imports of one module (a waiting
// thread detaches from the interpreter), so concurrent first lookups import
// it once; whichever thread stores second drops its extra reference.
PyObject* import_errors_module() {
  // Fast path: the cached pointer is never cleared once stored, and this acquire load pairs with
  // the acq_rel exchange below.
  if (PyObject* module = errors_module.load(std::memory_order_acquire)) return module;
  PyRef imported = PyRef::steal(PyImport_ImportModule(ERRORS_MODULE));
  if (!imported) return nullptr;  // not remembered: the next lookup tries again
  PyObject* expected = nullptr;
  // On success the cache takes over the import's reference. If another thread stored first, the
  // exchange fails and loads that thread's pointer into `expected`; `imported` then drops its
  // duplicate reference on return.
  if (errors_module.compare_exchange_strong(expected, imported.get(), std::memory_order_acq_rel)) {
    return imported.release();
  }
  return expected;
}

// A null `cls` means the lookup already left an exception set. That exception is taken and
// returned in place of an instance, so the caller gets an exception object either way.
PyRef call_with_message(PyRef cls, std::string_view message) {
  if (!cls) return fetch_exception();
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return fetch_exception();
  PyRef instance = PyRef::steal(PyObject_CallOneArg(cls.get(), text.get()));
  return instance ? std::move(instance) : fetch_exception();
}

// Whether the error's value is an errno. The sockets report theirs in asio's
// own system category, which is not the standard one.
bool from_the_os(const std::error_code& error) {
  return error.category() == std::system_category() || error.category() == std::generic_category() ||
         error.category() == asio::error::get_system_category();
}

// The built-in class for an operating-system error's kind.
PyObject* os_error_class(const std::error_code& error) {
  // Values from other categories are not errno numbers, so they keep the base OSError.
  if (!from_the_os(error)) return PyExc_OSError;
  switch (error.value()) {
    case ENOENT:
      return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM:
      return PyExc_PermissionError;
    case ECONNREFUSED:
      return PyExc_ConnectionRefusedError;
    case ECONNRESET:
      return PyExc_ConnectionResetError;
    case ECONNABORTED:
      return PyExc_ConnectionAbortedError;
    case EPIPE:
      return PyExc_BrokenPipeError;
    case EEXIST:
      return PyExc_FileExistsError;
    case EAGAIN:
      return PyExc_BlockingIOError;
    case ENOTDIR:
      return PyExc_NotADirectoryError;
    case EISDIR:
      return PyExc_IsADirectoryError;
    case ETIMEDOUT:
      return PyExc_TimeoutError;
    case EINTR:
      return PyExc_InterruptedError;
    case ENOMEM:
      return PyExc_MemoryError;
    default:
      return PyExc_OSError;
  }
}

// The exception of an I/O error. One the operating system gave carries its
// number and text as the interpreter's own socket errors do: args (errno,
// strerror). OSError's constructor would choose its own subclass for some
// numbers (ESHUTDOWN makes a BrokenPipeError), so the exception is made from
// the text alone and given its number after; the class stays the kind's.
PyRef io_error(const std::error_code& error) {
  PyObject* cls = os_error_class(error);
  const std::string text = error.message();
  // These get the message as their only argument, with no errno, strerror or two-part args.
  if (!from_the_os(error) || cls == PyExc_MemoryError) {  // MemoryError has no errno
    return call_with_message(PyRef::borrow(cls), text);
  }
  PyRef number = PyRef::steal(PyLong_FromLong(error.value()));
  PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // Each step runs only if the ones before it succeeded. A null then reaches the check below,
  // where fetch_exception takes whatever exception the failing call set. For example, ECONNRESET
  // becomes a ConnectionResetError whose args end up as (that errno, its message).
  PyRef instance = PyRef::steal(number && message ? PyObject_CallOneArg(cls, message.get()) : nullptr);
  PyRef args = PyRef::steal(instance ? PyTuple_Pack(2, number.get(), message.get()) : nullptr);
  if (!args || PyObject_SetAttrString(instance.get(), "errno", number.get()) < 0 ||
      PyObject_SetAttrString(instance.get(), "strerror", message.get()) < 0 ||
      PyObject_SetAttrString(instance.get(), "args", args.get()) < 0) {
    return fetch_exception();
  }
  return instance;
}

// Network errors map to named classes from the errors module. Config errors are the exception:
// they carry their field through config_error.
PyRef net_error_exception(const net::NetError& error) {
  switch (error.kind) {
    case NetKind::Config:
      return config_error(error.config.field, error.config.reason);
    case NetKind::Io:
      return io_error(error.io);
    case NetKind::JoinFailed:
      return new_named_error_static("JoinError", "no seed answered");
    case NetKind::Unresolved:
      return new_named_error_static("JoinError", "no seed resolved to an address");
    case NetKind::MetaTooLarge:
      return new_named_error_static("MetaTooLarge", "encoded metadata is larger than max_meta_bytes");
    case NetKind::MessageTooLarge:
      return new_named_error_static("MessageTooLarge",
                                    "message larger than max_user_message, or broadcast than max_user_broadcast");
    case NetKind::NotAMember:
      return new_named_error_static("NotAMember",
                                    "not a live member at that epoch: unknown, dead, left, restarted or this node");
    case NetKind::Left:
      return new_named_error_static("QuorvelClosed", "this node has left the cluster");
    // Timeout and Closed share QuorvelError and use the error's own text. A NetKind::Timeout
    // differs from the operation-level Timeout, which becomes the built-in TimeoutError.
    case NetKind::Timeout:
    case NetKind::Closed:
      return new_named_error("QuorvelError", net::to_string(error));
    case NetKind::NotEncrypted:
    case NetKind::KeyNotInstalled:
    case NetKind::KeyInUse:
    case NetKind::LastKey:
      return new_named_error("KeyringError", net::to_string(error));
  }
  // Reached only for a kind value outside the enumerators listed above.
  return new_named_error("QuorvelError", net::to_string(error));
}

}  // namespace

NodeError NodeError::from_op(const net::OpError& error) {
  switch (error.kind) {
    case net::OpError::Kind::Net:
      return from_net(error.net);
    case net::OpError::Kind::Timeout:
      // The operation-level variants carry no payload; only Net and BadArgument bring data across.
      return NodeError{Kind::Timeout, {}, {}, {}, {}};
    case net::OpError::Kind::Failed:
      return NodeError{Kind::Failed, {}, {}, {}, {}};
    case net::OpError::Kind::Closed:
      return NodeError{Kind::Closed, {}, {}, {}, {}};
    case net::OpError::Kind::BadArgument:
      return bad_argument(error.argument, error.reason);
  }
  return NodeError{Kind::Closed, {}, {}, {}, {}};
}

NodeError NodeError::from_python() { return NodeError{Kind::Py, {}, {}, {}, fetch_exception()}; }

// From 3.12 one call returns the raised exception already normalised. Before that, the three parts
// are fetched, normalised so `value` is an instance, and the traceback is attached to that
// instance. The type and traceback references are then dropped, since the instance holds what is
// needed.
PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // No exception is set, so the result is null.
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

std::string debug_string(const NodeError& error) {
  switch (error.kind) {
    case NodeError::Kind::Net:
      return "Net(" + net::debug_string(error.net) + ")";
    case NodeError::Kind::Timeout:
      return "Timeout";
    case NodeError::Kind::Forked:
      return "Forked";
    case NodeError::Kind::Failed:
      return "Failed";
    case NodeError::Kind::Closed:
      return "Closed";
    case NodeError::Kind::BadArgument: {
      std::string out = "BadArgument(";
      net::append_quoted(out, error.argument);
      out += ", ";
      net::append_quoted(out, error.reason);
      return out + ")";
    }
    case NodeError::Kind::Py: {
      std::string out = "Py(";
      // If repr or the UTF-8 conversion fails, the exception is cleared and "?" is shown, so
      // building a debug string leaves no exception set.
      PyRef text = PyRef::steal(error.exception ? PyObject_Repr(error.exception.get()) : nullptr);
      Py_ssize_t len = 0;
      const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
      if (utf8 != nullptr) {
        out.append(utf8, static_cast<std::size_t>(len));
      } else {
        PyErr_Clear();
        out += "?";
      }
      return out + ")";
    }
  }
  return "?";
}

PyRef lookup_error_class(const char* name) {
  PyObject* module = import_errors_module();
  if (module == nullptr) return {};
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module, name));
  if (!cls) return {};
  // The name exists but is not a class. The failure becomes a TypeError, so callers see a single
  // null-with-exception outcome.
  if (!PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyType'", Py_TYPE(cls.get())->tp_name);
    return {};
  }
  return cls;
}

PyRef new_named_error(const char* name, std::string message) {
  return call_with_message(lookup_error_class(name), message);
}

PyRef new_named_error_static(const char* name, std::string_view message) {
  return call_with_message(lookup_error_class(name), message);
}

// ConfigError gets two arguments: the joined message and the bare field. For example, field "port"
// with reason "must be nonzero" gives ConfigError("port must be nonzero", "port").
PyRef config_error(std::string_view field, std::string_view reason) {
  PyRef cls = lookup_error_class("ConfigError");
  if (!cls) return fetch_exception();
  std::string message(field);
  message += ' ';
  message += reason;
  PyRef message_text =
      PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyRef field_text = PyRef::steal(PyUnicode_FromStringAndSize(field.data(), static_cast<Py_ssize_t>(field.size())));
  if (!message_text || !field_text) return fetch_exception();
  PyRef args = PyRef::steal(PyTuple_Pack(2, message_text.get(), field_text.get()));
  if (!args) return fetch_exception();
  PyRef instance = PyRef::steal(PyObject_Call(cls.get(), args.get(), nullptr));
  return instance ? std::move(instance) : fetch_exception();
}

PyRef to_python_error(NodeError error) {
  switch (error.kind) {
    case NodeError::Kind::Net:
      return net_error_exception(error.net);
    case NodeError::Kind::Timeout:
      // A built-in class, so this variant works even when the errors module cannot be imported.
      return call_with_message(PyRef::borrow(PyExc_TimeoutError), "timed out");
    case NodeError::Kind::Forked:
      return new_named_error_static(
          "QuorvelClosed", "this cluster was created in another process; create clusters after os.fork(), never before");
    case NodeError::Kind::Failed:
      return new_named_error_static("QuorvelClosed", "the node stopped on an internal error");
    case NodeError::Kind::Closed:
      return new_named_error_static("QuorvelClosed", "the cluster is closed");
    // A ValueError whose message is the argument name, a space, then the reason, e.g. "timeout
    // must be positive".
    case NodeError::Kind::BadArgument: {
      std::string message(error.argument);
      message += ' ';
      message += error.reason;
      return call_with_message(PyRef::borrow(PyExc_ValueError), message);
    }
    case NodeError::Kind::Py:
      // The exception was already built when the error was made, and is handed over unchanged.
      return std::move(error.exception);
  }
  return {};
}

std::nullptr_t raise(NodeError error) {
  PyRef exception = to_python_error(std::move(error));
  if (exception) {
#if PY_VERSION_HEX >= 0x030C0000
    // On older versions the instance is set with its own type, so the class raised matches the
    // instance.
    PyErr_SetRaisedException(exception.release());
#else
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
#endif
  } else if (!PyErr_Occurred()) {
    PyErr_NoMemory();
  }
  return nullptr;
}

}  // namespace quorvel::py
