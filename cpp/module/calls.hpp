#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The module's functions, as the function table calls them.
extern "C" {
PyObject* bindelta_diff(PyObject* module, PyObject* args);
PyObject* bindelta_patch(PyObject* module, PyObject* args);
PyObject* bindelta_encode_int64(PyObject* module, PyObject* value);
PyObject* bindelta_decode_int64(PyObject* module, PyObject* data);
}
