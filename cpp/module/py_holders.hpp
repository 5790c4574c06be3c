#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace bindelta::py {

// Owns one reference to a Python object and drops it on scope exit.
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(object_); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    PyObject* object_ = nullptr;
};

// A block from PyMem_Malloc, freed on scope exit. Must be created, reset and
// destroyed with the interpreter lock held.
template <typename T>
class MemBuffer {
public:
    MemBuffer() noexcept = default;
    // Requests `bytes` bytes; check with operator bool.
    explicit MemBuffer(std::size_t bytes) noexcept : data_(static_cast<T*>(PyMem_Malloc(bytes))) {}
    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    ~MemBuffer() { PyMem_Free(data_); }

    [[nodiscard]] T* get() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    void reset() noexcept {
        PyMem_Free(data_);
        data_ = nullptr;
    }

private:
    T* data_ = nullptr;
};

}  // namespace bindelta::py
