#pragma once

#include "module/py_holders.hpp"

extern "C" {
// _native.diff(old, new, threads, progress)
PyObject* native_diff(PyObject* module, PyObject* args);
}
