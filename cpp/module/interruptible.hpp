#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "module/py_holders.hpp"

namespace bindelta::py {

// Runs job() without the interpreter lock on the calling thread, out of the
// reach of signals meanwhile: for jobs short enough.
template <typename Job>
void run_without_lock(Job&& job) noexcept {
    PyThreadState* saved = PyEval_SaveThread();
    job();
    PyEval_RestoreThread(saved);
}

// Runs job() without the interpreter lock on a helper thread while the
// calling thread waits with timeouts and checks for signals. When a signal
// handler raises, `stop` is set (the job must notice it soon and return),
// the helper is joined and false is returned with the handler's exception
// set. Called, and returns, with the lock held.
template <typename Job>
bool run_interruptibly(Job&& job, std::atomic<bool>& stop) noexcept {
    constexpr auto signal_check_interval = std::chrono::milliseconds(20);
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    std::thread helper;
    try {
        helper = std::thread([&] {
            job();
            const std::lock_guard<std::mutex> guard(mutex);
            finished = true;
            finished_changed.notify_one();
        });
    } catch (const std::exception&) {
        // No thread to be had: run it here, past the reach of signals.
        run_without_lock(job);
        return true;
    }
    bool interrupted = false;
    for (;;) {
        PyThreadState* saved = PyEval_SaveThread();
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            done = finished_changed.wait_for(lock, signal_check_interval, [&] { return finished; });
        }
        if (done || interrupted) {
            helper.join();
            PyEval_RestoreThread(saved);
            return !interrupted;
        }
        PyEval_RestoreThread(saved);
        if (PyErr_CheckSignals() != 0) {
            stop.store(true, std::memory_order_relaxed);
            interrupted = true;
        }
    }
}

}  // namespace bindelta::py
