// The extension module _quorvel: what the interpreter finds when it loads
// the library. Set-up is multi-phase: the definition below holds no methods
// of its own; the exec step adds every public name and lists it in __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "proto/packet.h"
#include "py/config_type.h"
#include "py/py_ref.h"

namespace quorvel::py {
namespace {

constexpr const char* MODULE_VERSION = "0.4.0";

PyObject* wire_version(PyObject*, PyObject*) { return PyLong_FromLong(proto::WIRE_VERSION); }

PyMethodDef WIRE_VERSION_DEF{"wire_version", wire_version, METH_NOARGS,
                             "wire_version()\n--\n\nWire format version spoken by this build."};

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

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module, got %.200s", Py_TYPE(module)->tp_name);
    return -1;
  }
  if (add_public(module, "Config", PyRef::borrow(config_type())) < 0) return -1;
  if (add_function(module, &WIRE_VERSION_DEF) < 0) return -1;
  if (add_public(module, "__version__", PyRef::steal(PyUnicode_FromString(MODULE_VERSION))) < 0) return -1;
  return 0;
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    // Nothing here relies on the interpreter lock: a free-threaded
    // interpreter may enter the module from several threads at once.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#if PY_VERSION_HEX >= 0x030C0000
    // The classes and the runtime are built once per process and shared by
    // every import, so a second interpreter in the process must not load it.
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
