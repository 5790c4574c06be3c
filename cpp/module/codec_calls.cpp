/*
 * Converts between Python integers and their 8-byte sign-magnitude form. Both functions receive
 * their single argument bare, not in a tuple, and return null with a Python exception set when it
 * does not fit.
 */
#include <cstring>

#include "codec/int64_codec.hpp"
#include "module/calls.hpp"

extern "C" PyObject* bindelta_encode_int64(PyObject* /*module*/, PyObject* value) {
    long long converted = 0;
    // A non-integer or a value outside long long fails here, with the exception already set.
    if (!PyArg_Parse(value, "L", &converted)) {
        return nullptr;
    }
    const auto form = bindelta::encode_int64(converted);
    if (!form) {
        PyErr_SetString(PyExc_OverflowError,
                        "-2**63 has no 8-byte sign-magnitude form (its magnitude needs 64 bits)");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(form->data()),
                                     static_cast<Py_ssize_t>(form->size()));
}

extern "C" PyObject* bindelta_decode_int64(PyObject* /*module*/, PyObject* data) {
    if (!PyBytes_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "bytes expected");
        return nullptr;
    }
    bindelta::Int64Form form{};
    // The copy below reads exactly form.size() bytes, so the length must match first.
    if (PyBytes_Size(data) != static_cast<Py_ssize_t>(form.size())) {
        PyErr_SetString(PyExc_ValueError, "8 bytes expected");
        return nullptr;
    }
    std::memcpy(form.data(), PyBytes_AsString(data), form.size());
    return PyLong_FromLongLong(bindelta::decode_int64(form));
}
