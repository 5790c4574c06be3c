#include <climits>
#include <cstdint>

#include "delta/patch_walk.hpp"
#include "delta/limits.hpp"
#include "module/byte_args.hpp"
#include "module/calls.hpp"
#include "module/py_holders.hpp"

namespace {

using bindelta::Position;
using bindelta::WalkStatus;
using bindelta::py::ByteArgument;
using bindelta::py::convert_byte_argument;
using bindelta::py::MemBuffer;
using bindelta::py::OwnedRef;

PyObject* fail_overflow() {
    PyErr_SetString(PyExc_ValueError, "corrupt patch (overflow)");
    return nullptr;
}

// A record member as a 32-bit signed value, or false with the conversion's
// exception set.
bool member_as_position(PyObject* member, Position& value) {
    const long converted = PyLong_AsLong(member);
    if (converted == -1 && PyErr_Occurred()) {
        return false;
    }
    if (converted < INT32_MIN || converted > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    value = static_cast<Position>(converted);
    return true;
}

}  // namespace

extern "C" PyObject* bindelta_patch(PyObject* /*module*/, PyObject* args) {
    // Only immutable bytes: a conversion hook below runs Python code, which
    // could otherwise resize a buffer the walk reads.
    ByteArgument old{"patch", 1, {}};
    Py_ssize_t new_size = 0;
    PyObject* control = nullptr;
    ByteArgument diff_block{"patch", 4, {}};
    ByteArgument extra_block{"patch", 5, {}};
    if (!PyArg_ParseTuple(args, "O&nO!O&O&", convert_byte_argument, &old, &new_size,
                          &PyList_Type, &control, convert_byte_argument, &diff_block,
                          convert_byte_argument, &extra_block)) {
        return nullptr;
    }
    // The new position is 32-bit, so a larger result can never be rebuilt;
    // refuse before allocating for it.
    if (new_size > bindelta::max_new_size) {
        return fail_overflow();
    }
    // The size is taken as unsigned on purpose: -1 asks for 0 bytes, -2 and
    // below ask for more than the allocator grants.
    MemBuffer<std::uint8_t> out(static_cast<std::size_t>(new_size) + 1);
    if (!out) {
        return PyErr_NoMemory();
    }

    bindelta::PatchWalk walk(old.bytes, new_size, diff_block.bytes, extra_block.bytes, out.get());
    const Py_ssize_t record_count = PyList_GET_SIZE(control);
    // A conversion hook may shrink the list while we walk it, so its current
    // size is checked before each read.
    for (Py_ssize_t i = 0; i < record_count && i < PyList_GET_SIZE(control); ++i) {
        // Held for the whole record: a hook may drop the list's reference.
        const OwnedRef record(Py_NewRef(PyList_GET_ITEM(control, i)));
        if (!PyTuple_Check(record.get())) {
            PyErr_SetString(PyExc_TypeError, "expecting tuple");
            return nullptr;
        }
        if (PyTuple_GET_SIZE(record.get()) != 3) {
            PyErr_SetString(PyExc_TypeError, "expecting tuple of size 3");
            return nullptr;
        }
        Position members[3] = {};
        for (Py_ssize_t m = 0; m < 3; ++m) {
            if (!member_as_position(PyTuple_GET_ITEM(record.get(), m), members[m])) {
                return nullptr;
            }
        }
        if (walk.apply(members[0], members[1], members[2]) != WalkStatus::ok) {
            return fail_overflow();
        }
    }
    if (walk.finish() != WalkStatus::ok) {
        PyErr_SetString(PyExc_ValueError, "corrupt patch (underflow)");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.get()), new_size);
}
