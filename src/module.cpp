// The Python extension module: the initialiser and the two functions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "run.hpp"

namespace {

// Id of the first interpreter to import the module; -1 until an import has happened.
constinit std::atomic<std::int64_t> g_first_interpreter{-1};
// Holds its own reference, so the module stays alive for later imports.
constinit PyObject* g_module = nullptr;  // never released

// Invalid UTF-8 in the text is replaced rather than failing; if decoding still fails, the
// decoder's own Python error stays set.
void set_error(PyObject* type, const std::string& text) {
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

PyObject* py_version(PyObject*, PyObject*) {
  try {
    return PyUnicode_FromString(tw::kVersion);
  } catch (...) {
    set_error(PyExc_RuntimeError, "internal error");
    return nullptr;
  }
}

// C++ exceptions must not cross into the interpreter, so a failed result and any exception both
// become RuntimeError with nullptr returned.
PyObject* py_run(PyObject*, PyObject*) {
  try {
    auto result = tw::run_tarnwick();
    if (!result) {
      set_error(PyExc_RuntimeError, result.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    set_error(PyExc_RuntimeError, "internal error");
    return nullptr;
  }
}

PyMethodDef kRunDef = {"run", py_run, METH_NOARGS, "run()\n--\n\n"};
PyMethodDef kVersionDef = {"version", py_version, METH_NOARGS, "version()\n--\n\n"};

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "tarnwick", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Adds the function under its own name with the module name as its module, then appends that name
// to __all__. Returns false with a Python error set.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return false;
  PyObject* fn = PyCFunction_NewEx(def, nullptr, name);
  Py_DECREF(name);
  if (!fn) return false;
  const int rc = PyModule_AddObjectRef(module, def->ml_name, fn);
  Py_DECREF(fn);
  if (rc < 0) return false;

  PyObject* all = PyObject_GetAttrString(module, "__all__");
  // No __all__ yet: the lookup error is cleared and a new list is attached.
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return false;
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  PyObject* entry = PyUnicode_FromString(def->ml_name);
  const int appended = entry ? PyList_Append(all, entry) : -1;
  Py_XDECREF(entry);
  Py_DECREF(all);
  return appended == 0;
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return nullptr;

  std::int64_t expected = -1;
  // Only the first interpreter's id is stored; a re-import from that same interpreter also passes,
  // since the failed exchange loads its id into expected. E.g. first import from id 0, then id 1
  // gets ImportError.
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "tarnwick does not support sub-interpreters");
    return nullptr;
  }
  // Later imports in the same interpreter get the one module object.
  if (g_module) return Py_NewRef(g_module);

  PyObject* module = PyModule_Create(&kModuleDef);
  if (!module) return nullptr;
  if (!add_function(module, &kRunDef) || !add_function(module, &kVersionDef)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = Py_NewRef(module);
  return module;
}

}  // namespace

// Any exception from initialisation is turned into ImportError.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick() {
  try {
    return init_module();
  } catch (...) {
    set_error(PyExc_ImportError, "failed to initialise tarnwick");
    return nullptr;
  }
}
