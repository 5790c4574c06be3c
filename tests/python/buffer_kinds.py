"""Byte buffers other than bytes and str, which every byte argument of the
engine refuses: their contents or size could change while the engine reads
them without the lock, or from a conversion hook mid-call."""

import array
import ctypes
import mmap


def _mapped(data: bytes) -> mmap.mmap:
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return mapped


BUFFER_KINDS = {
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview-of-bytearray": lambda data: memoryview(bytearray(data)),
    "array.array": lambda data: array.array("B", data),
    "ctypes-array": lambda data: (ctypes.c_char * len(data)).from_buffer_copy(data),
    "ctypes-buffer": ctypes.create_string_buffer,
    "mmap": _mapped,
}
