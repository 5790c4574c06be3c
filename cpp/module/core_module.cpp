#include "module/calls.hpp"

namespace {

PyMethodDef core_methods[] = {
    {"diff", bindelta_diff, METH_VARARGS, nullptr},
    {"patch", bindelta_patch, METH_VARARGS, nullptr},
    {"encode_int64", bindelta_encode_int64, METH_O, nullptr},
    {"decode_int64", bindelta_decode_int64, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "core",
    nullptr,  // no docstring
    -1,       // single-phase, no per-module state
    core_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_core(void) {
    // API version 1013 is the one this module is written against.
    return PyModule_Create2(&core_module, 1013);
}
