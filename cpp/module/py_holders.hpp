#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "module/traced_memory.h"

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

// A block of working memory, freed on scope exit, and traced by tracemalloc
// as the interpreter's own allocations are. Must be created, reset and
// destroyed with the interpreter lock held. A block of free_aside_from bytes
// or more is untraced at once and freed on a thread of its own: unmapping a
// GiB of touched pages takes a fifth of a second, which neither the caller
// nor a signal's exception need wait out. The C allocator, not the
// interpreter's, so that the freeing thread needs nothing of the
// interpreter, which may be shutting down meanwhile.
template <typename T>
class MemBuffer {
public:
    static constexpr std::size_t free_aside_from = std::size_t{64} << 20;

    MemBuffer() noexcept = default;
    // Requests `bytes` bytes; check with operator bool.
    // As PyMem_Malloc, a request past PY_SSIZE_T_MAX bytes fails without
    // reaching the allocator.
    explicit MemBuffer(std::size_t bytes) noexcept
        : data_(bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX)
                    ? nullptr
                    : static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes))),
          bytes_(bytes) {
        if (data_ != nullptr) {
            bindelta_trace_block(address(data_), bytes_);
        }
    }
    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    ~MemBuffer() { release(data_, bytes_); }

    [[nodiscard]] T* get() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    void reset() noexcept { release(std::exchange(data_, nullptr), bytes_); }

private:
    static std::uintptr_t address(const T* data) noexcept {
        return reinterpret_cast<std::uintptr_t>(data);
    }

    static void release(T* data, std::size_t bytes) noexcept {
        if (data == nullptr) {
            return;
        }
        bindelta_untrace_block(address(data));
        if (bytes >= free_aside_from) {
            try {
                std::thread([data] { std::free(data); }).detach();
                return;
            } catch (const std::system_error&) {
                // no thread to be had: free it here
            }
        }
        std::free(data);
    }

    T* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace bindelta::py
