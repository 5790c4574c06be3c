#pragma once

#include <cstdint>
#include <span>

#include "module/py_holders.hpp"

namespace bindelta::py {

// A byte-string argument as the "O&" unit fills it in: set function and
// position beforehand, for the error message.
struct ByteArgument {
    const char* function;
    int position;
    std::span<const std::uint8_t> bytes;
};

// The bytes of a byte-string argument: a bytes object, or a str as its UTF-8
// form. Both are immutable and the argument tuple keeps them alive, so the
// bytes may be read without the lock for the whole call; any other buffer
// could be resized or rewritten meanwhile, so it is refused with TypeError.
inline int convert_byte_argument(PyObject* object, void* target) {
    auto& argument = *static_cast<ByteArgument*>(target);
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(object)) {
        data = PyBytes_AS_STRING(object);
        size = PyBytes_GET_SIZE(object);
    } else if (PyUnicode_Check(object)) {
        data = PyUnicode_AsUTF8AndSize(object, &size);
        if (data == nullptr) {
            return 0;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "%s() argument %d must be bytes or str, not %.200s",
                     argument.function, argument.position, Py_TYPE(object)->tp_name);
        return 0;
    }
    argument.bytes = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
    return 1;
}

}  // namespace bindelta::py
