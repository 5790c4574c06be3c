// bindelta._native: the package's private engine module. Unlike core, whose
// function table is fixed, it grows with what the Python layer needs from
// C++; it also carries the limits, so that Python code states none of them.
#include "delta/limits.hpp"
#include "module/native_diff.hpp"
#include "module/py_holders.hpp"

namespace {

PyMethodDef native_methods[] = {
    {"diff", native_diff, METH_VARARGS,
     "diff(old, new, threads, progress) -> (control, diff_block, extra_block)\n\n"
     "core.diff's Delta, searching ahead on threads - 1 worker threads;\n"
     "progress(phase, done, total) or None."},
    {nullptr, nullptr, 0, nullptr},
};

int add_constant(PyObject* module, const char* name, long long value) {
    const bindelta::py::OwnedRef number(PyLong_FromLongLong(value));
    return number ? PyModule_AddObjectRef(module, name, number.get()) : -1;
}

int add_limits(PyObject* module) {
    return add_constant(module, "MAX_OLD_SIZE", bindelta::max_old_size) < 0 ||
                   add_constant(module, "MAX_TOTAL_SIZE", bindelta::max_total_size) < 0 ||
                   add_constant(module, "MAX_NEW_SIZE", bindelta::max_new_size) < 0
               ? -1
               : 0;
}

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "The private engine of the bindelta package; not a public interface.",
    -1,
    native_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
    PyObject* module = PyModule_Create(&native_module);
    if (module != nullptr && add_limits(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
