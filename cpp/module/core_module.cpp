/*
 * Defines the extension module core: a static table binds four Python names to C functions and
 * their docstrings, and the init function builds the module object from it. The interpreter keeps
 * pointers into the table and the definition, so both need static storage.
 */
#include "module/calls.hpp"

namespace {

// The text signatures ("name($module, ...)\n--\n\n") give help() and
// inspect.signature the positional-only parameters the parsers take.
PyDoc_STRVAR(diff_doc,
             "diff($module, old, new, /)\n"
             "--\n"
             "\n"
             "Compute a delta that turns old into new.\n"
             "\n"
             "old and new are bytes (a str is taken as its UTF-8 encoding). Returns\n"
             "(control, diff_block, extra_block): a list of (diff_len, extra_len,\n"
             "old_seek) records and two byte blocks, which patch() turns back into new.\n"
             "Raises OverflowError when old exceeds 2**31 - 2 bytes or old and new\n"
             "together exceed 2**31 - 1 bytes. The interpreter lock is released while\n"
             "the work runs; a signal handler's exception ends the call.");

PyDoc_STRVAR(patch_doc,
             "patch($module, old, new_size, control, diff_block, extra_block, /)\n"
             "--\n"
             "\n"
             "Rebuild the new bytes of length new_size from old and a delta.\n"
             "\n"
             "control is a list of (diff_len, extra_len, old_seek) 3-tuples. Raises\n"
             "ValueError(\"corrupt patch (overflow)\") when a record runs past new_size\n"
             "or a block, ValueError(\"corrupt patch (underflow)\") when the records\n"
             "leave output or block bytes unused, and TypeError for records that are\n"
             "not 3-tuples.");

// The bound leaves out -2**63, which fits a long long but whose magnitude does not fit; it raises
// OverflowError.
PyDoc_STRVAR(encode_int64_doc,
             "encode_int64($module, value, /)\n"
             "--\n"
             "\n"
             "The 8-byte sign-magnitude form of value (|value| < 2**63).");

PyDoc_STRVAR(decode_int64_doc,
             "decode_int64($module, data, /)\n"
             "--\n"
             "\n"
             "The integer held in an 8-byte sign-magnitude form (bytes).");

// The flag must match how the function reads its second parameter: METH_VARARGS passes an argument
// tuple, METH_O the object itself. The row of nulls ends the table.
PyMethodDef core_methods[] = {
    {"diff", bindelta_diff, METH_VARARGS, diff_doc},
    {"patch", bindelta_patch, METH_VARARGS, patch_doc},
    {"encode_int64", bindelta_encode_int64, METH_O, encode_int64_doc},
    {"decode_int64", bindelta_decode_int64, METH_O, decode_int64_doc},
    {nullptr, nullptr, 0, nullptr},
};

// With a size of -1 the module does not support several sub-interpreters.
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

// The import system looks this function up by name, so the part after PyInit_ must stay equal to
// the module's name. A null result passes the exception on to the import.
PyMODINIT_FUNC PyInit_core(void) {
    // API version 1013 is the one this module is written against.
    return PyModule_Create2(&core_module, 1013);
}
