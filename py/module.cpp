// The extension module _quorvel: what the interpreter finds when it loads
// the library. Set-up is multi-phase: the definition below holds no methods
// of its own; the exec step adds every public name and lists it in __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sodium.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "net/log.h"
#include "net/os_random.h"
#include "proto/key.h"
#include "proto/key_text.h"
#include "proto/packet.h"
#include "py/config_type.h"
#include "py/errors.h"
#include "py/event_sub_type.h"
#include "py/log_bridge.h"
#include "py/log_functions.h"
#include "py/node_type.h"
#include "py/panic.h"
#include "py/py_ref.h"

namespace quorvel::py {
namespace {

constexpr const char* MODULE_VERSION = "0.4.0";

PyObject* wire_version(PyObject*, PyObject*) {
  return catch_panic<PyObject*>(nullptr, [] { return PyLong_FromLong(proto::WIRE_VERSION); });
}

PyObject* generate_key(PyObject*, PyObject*) {
  return catch_panic<PyObject*>(nullptr, []() -> PyObject* {
    proto::Key key = proto::Key::zeroed();  // wipes itself when it goes
    if (auto drawn = net::fill_os_random(std::as_writable_bytes(std::span(key.writable()))); !drawn) {
      return raise(NodeError::from_net(net::NetError::from_io(drawn.error())));
    }
    // The text wipes itself when it goes.
    const proto::KeyText encoded = proto::key_to_base64(key);
    const std::string_view text = encoded.view();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyMethodDef MODULE_FUNCTIONS[] = {
    {"wire_version", wire_version, METH_NOARGS, "wire_version()\n--\n\nWire format version spoken by this build."},
    {"generate_key", generate_key, METH_NOARGS,
     "generate_key()\n--\n\nA new random 32-byte key from the OS's secure random source, as padded base64.\n"
     "The library wipes its own copies of the key; the returned string cannot be wiped by the\n"
     "interpreter, so dropping it is the caller's business."},
};

// Sets `value` as the module attribute `name` and appends `name` to the
// module's __all__, creating the list on first use.
int add_public(PyObject* module, const char* name, PyRef value) {
  if (!value) return -1;
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) return -1;

  PyRef names = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!names) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    names = PyRef::steal(PyList_New(0));
    if (!names || PyModule_AddObjectRef(module, "__all__", names.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(names.get(), text.get());
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  return add_public(module, def->ml_name, PyRef::steal(PyCFunction_NewEx(def, module, module_name.get())));
}

int exec_steps(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module, got %.200s", Py_TYPE(module)->tp_name);
    return -1;
  }
  net::set_log_level(net::level_from_env());
  // A subscriber already installed (an earlier import, a host library)
  // stays; ours is then simply dropped.
  (void)net::install_log_subscriber_if_none(std::make_shared<LogSubscriber>());
  // Made now rather than at the first panic, which may come from a state
  // where building a class fails too.
  if (panic_class() == nullptr || operation_panic_class() == nullptr) return -1;

  if (add_public(module, "Config", PyRef::borrow(config_type())) < 0) return -1;
  if (add_public(module, "Node", PyRef::borrow(node_type())) < 0) return -1;
  if (add_public(module, "EventSub", PyRef::borrow(event_sub_type())) < 0) return -1;
  for (PyMethodDef& def : MODULE_FUNCTIONS) {
    if (add_function(module, &def) < 0) return -1;
  }
  for (PyMethodDef& def : log_function_defs()) {
    if (add_function(module, &def) < 0) return -1;
  }
  if (add_public(module, "__version__", PyRef::steal(PyUnicode_FromString(MODULE_VERSION))) < 0) return -1;
  return 0;
}

int module_exec(PyObject* module) {
  return catch_panic<int>(-1, [module] { return exec_steps(module); });
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    // Nothing here relies on the interpreter lock: a free-threaded
    // interpreter may enter the module from several threads at once.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#if PY_VERSION_HEX >= 0x030C0000
    // The module holds no state yet, but the state it is meant to hold (its
    // classes and the node runtime) is process-wide, so a second interpreter
    // of the process is refused from the start rather than later.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef MODULE_DEF{
    PyModuleDef_HEAD_INIT,
    "_quorvel",    // m_name
    "",            // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods: added by the exec step
    MODULE_SLOTS,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace quorvel::py

PyMODINIT_FUNC PyInit__quorvel() { return PyModuleDef_Init(&quorvel::py::MODULE_DEF); }
