// bindelta._native: the package's private engine module. Unlike core, whose
// function table is fixed, it grows with what the Python layer needs from
// C++; it also carries the limits, so that Python code states none of them.
#include "delta/limits.hpp"
#include "module/native_container.hpp"
#include "module/native_diff.hpp"
#include "module/native_xz.hpp"
#include "module/py_holders.hpp"

namespace {

// Each entry's flag must match its function's signature: METH_O hands over the single argument
// itself, METH_VARARGS a tuple, and METH_KEYWORDS adds a third parameter. lzma2_compress takes
// three, so it is cast through void (*)() to fit the PyCFunction slot. The null entry ends the
// table.
PyMethodDef native_methods[] = {
    {"encode_control", bindelta_encode_control, METH_VARARGS,
     "encode_control(records, seek_layout) -> (diff_lens, extra_lens, seeks, count): the control "
     "columns of core.diff's records, pure seeks folded away."},
    {"sparse_encode", bindelta_sparse_encode, METH_O,
     "sparse_encode(block) -> (gaps, lengths, runs): the diff block's runs of non-zero bytes."},
    {"skip_varints", bindelta_skip_varints, METH_VARARGS,
     "skip_varints(data, start, count) -> (end, sum) of count varints from start."},
    {"diff", native_diff, METH_VARARGS,
     "diff(old, new, threads, progress) -> (control, diff_block, extra_block)\n\n"
     "core.diff's Delta, searching ahead on threads - 1 worker threads;\n"
     "progress(phase, done, total) or None."},
    {"lzma2_compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bindelta_lzma2_compress)),
     METH_VARARGS | METH_KEYWORDS,
     "lzma2_compress(data, dictionary, *, x86, preset, lc, lp, pb, dict_size) -> bytes\n\n"
     "One raw LZMA2 stream of data (the x86 filter first when x86) whose dictionary of dict_size\n"
     "bytes starts out holding dictionary; ValueError for settings liblzma refuses."},
    {nullptr, nullptr, 0, nullptr},
};

// PyModule_AddObjectRef takes a reference of its own, so OwnedRef drops ours on success and
// failure alike. If the int cannot be made, its exception is already set and -1 passes it on.
int add_constant(PyObject* module, const char* name, long long value) {
    const bindelta::py::OwnedRef number(PyLong_FromLongLong(value));
    return number ? PyModule_AddObjectRef(module, name, number.get()) : -1;
}

// The || chain stops at the first failure, so no later constant is added while an exception is
// pending.
int add_limits(PyObject* module) {
    return add_constant(module, "MAX_OLD_SIZE", bindelta::max_old_size) < 0 ||
                   add_constant(module, "MAX_TOTAL_SIZE", bindelta::max_total_size) < 0 ||
                   add_constant(module, "MAX_NEW_SIZE", bindelta::max_new_size) < 0
               ? -1
               : 0;
}

// The size of -1 declares that the module keeps no per-module state and does not support
// sub-interpreters.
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

// Steps run in order and stop at the first that fails; the half-filled module is then dropped and
// its exception reaches the import.
PyMODINIT_FUNC PyInit__native(void) {
    PyObject* module = PyModule_Create(&native_module);
    if (module != nullptr && (add_limits(module) < 0 || bindelta_add_patcher(module) < 0 ||
                              bindelta_add_lzma2_decompressor(module) < 0)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
