/*
 * Parses the arguments of diff into byte views, which borrow from the argument tuple, and passes
 * them to compute_delta.
 */
#include "module/byte_args.hpp"
#include "module/calls.hpp"
#include "module/diff_engine.hpp"

using bindelta::py::ByteArgument;
using bindelta::py::convert_byte_argument;

extern "C" PyObject* bindelta_diff(PyObject* /*module*/, PyObject* args) {
    // Function name and position are set before parsing because the converter's TypeError quotes
    // them.
    ByteArgument old{"diff", 1, {}};
    ByteArgument new_bytes{"diff", 2, {}};
    if (!PyArg_ParseTuple(args, "O&O&", convert_byte_argument, &old, convert_byte_argument,
                          &new_bytes)) {
        return nullptr;
    }
    return bindelta::py::compute_delta({old.bytes, new_bytes.bytes});
}
