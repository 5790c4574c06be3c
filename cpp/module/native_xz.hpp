#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Raw LZMA2 with a preset dictionary in bindelta._native: the xz literal
// coded against the old file, which Python's lzma module cannot do.
extern "C" PyObject* bindelta_lzma2_compress(PyObject* module, PyObject* args, PyObject* kwargs);

// Adds the Lzma2Decompressor type to the module; -1 with an exception set on failure.
int bindelta_add_lzma2_decompressor(PyObject* module);
