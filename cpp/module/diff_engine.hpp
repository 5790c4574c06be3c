#pragma once

#include <cstdint>
#include <span>

#include "module/py_holders.hpp"

namespace bindelta::py {

struct DiffRequest {
    std::span<const std::uint8_t> old;
    std::span<const std::uint8_t> new_bytes;
    // 1: everything on the calling thread; more: searches ahead on workers.
    unsigned threads = 1;
    // progress(phase, done, total) at every retake of the lock, or null.
    PyObject* progress = nullptr;
};

// The Delta 3-tuple (control list, diff block, extra block) of the request's
// bytes, the same for every thread count; null with an exception set on
// failure. Called with the lock held; the bytes must stay alive and
// unchanged for the call.
PyObject* compute_delta(const DiffRequest& request);

}  // namespace bindelta::py
