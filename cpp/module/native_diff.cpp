#include "module/native_diff.hpp"

#include <algorithm>

#include "module/byte_args.hpp"
#include "module/diff_engine.hpp"

using bindelta::py::ByteArgument;
using bindelta::py::convert_byte_argument;

extern "C" PyObject* native_diff(PyObject* /*module*/, PyObject* args) {
    ByteArgument old{"diff", 1, {}};
    ByteArgument new_bytes{"diff", 2, {}};
    int threads = 0;
    PyObject* progress = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&iO:diff", convert_byte_argument, &old,
                          convert_byte_argument, &new_bytes, &threads, &progress)) {
        return nullptr;
    }
    if (threads < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %d", threads);
        return nullptr;
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    // Each thread keeps a compare cache of some 60 KiB; past a few hundred
    // threads there is nothing to gain, only memory to lose.
    constexpr int most_threads = 256;
    return bindelta::py::compute_delta({old.bytes, new_bytes.bytes,
                                        static_cast<unsigned>(std::min(threads, most_threads)),
                                        progress == Py_None ? nullptr : progress});
}
