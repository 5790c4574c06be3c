#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The delta-file functions of bindelta._native, as its function table calls them.
extern "C" {
PyObject* bindelta_encode_control(PyObject* module, PyObject* args);
PyObject* bindelta_sparse_encode(PyObject* module, PyObject* block);
PyObject* bindelta_skip_varints(PyObject* module, PyObject* args);
}

// Adds the Patcher type to the module; -1 with an exception set on failure.
int bindelta_add_patcher(PyObject* module);
