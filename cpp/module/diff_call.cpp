#include <atomic>
#include <cstdint>
#include <span>

#include "delta/induced_sort.hpp"
#include "delta/limits.hpp"
#include "delta/scan.hpp"
#include "delta/search_tree.hpp"
#include "module/calls.hpp"
#include "module/py_holders.hpp"

namespace {

using bindelta::Position;
using bindelta::py::MemBuffer;
using bindelta::py::OwnedRef;

constexpr Py_ssize_t max_old_len = bindelta::max_old_size;
constexpr Py_ssize_t max_total_len = bindelta::max_total_size;

// Connects the scan to the interpreter: the lock, pending signals and the
// control list that receives the records.
class InterpreterSeam final : public bindelta::ScanSeam {
public:
    explicit InterpreterSeam(PyObject* control) noexcept : control_(control) {}

    void release_lock() noexcept override { saved_ = PyEval_SaveThread(); }
    void acquire_lock() noexcept override { PyEval_RestoreThread(saved_); }

    // The exception a signal handler raised stands as the call's failure.
    bool check_signals() noexcept override { return PyErr_CheckSignals() == 0; }

    bool take_record(Position diff_len, Position extra_len, Position old_seek) noexcept override {
        const OwnedRef record(PyTuple_New(3));
        if (!record) {
            return false;
        }
        const Position members[3] = {diff_len, extra_len, old_seek};
        for (Py_ssize_t i = 0; i < 3; ++i) {
            PyObject* member = PyLong_FromLong(members[i]);
            if (member == nullptr) {
                return false;
            }
            PyTuple_SET_ITEM(record.get(), i, member);
        }
        return PyList_Append(control_, record.get()) == 0;
    }

private:
    PyObject* control_;
    PyThreadState* saved_ = nullptr;
};

std::span<const std::uint8_t> as_bytes(const char* data, Py_ssize_t size) {
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::size_t slots_bytes(Py_ssize_t old_len) {
    return (static_cast<std::size_t>(old_len) + 1) * sizeof(Position);
}

}  // namespace

extern "C" PyObject* bindelta_diff(PyObject* /*module*/, PyObject* args) {
    const char* old_data = nullptr;
    Py_ssize_t old_len = 0;
    const char* new_data = nullptr;
    Py_ssize_t new_len = 0;
    if (!PyArg_ParseTuple(args, "s#s#", &old_data, &old_len, &new_data, &new_len)) {
        return nullptr;
    }
    if (old_len > max_old_len) {
        PyErr_Format(PyExc_OverflowError, "diff: old data is %zd bytes, the limit is %zd bytes",
                     old_len, max_old_len);
        return nullptr;
    }
    if (old_len + new_len > max_total_len) {
        PyErr_Format(PyExc_OverflowError,
                     "diff: old and new data are %zd bytes together, the limit is %zd bytes",
                     old_len + new_len, max_total_len);
        return nullptr;
    }
    const auto old = as_bytes(old_data, old_len);
    const auto new_bytes = as_bytes(new_data, new_len);
    const auto slot_count = static_cast<std::size_t>(old_len) + 1;

    OwnedRef control(PyList_New(0));
    if (!control) {
        return nullptr;
    }
    MemBuffer<Position> index(slots_bytes(old_len));
    if (!index) {
        return PyErr_NoMemory();
    }
    // Working space of the sort, then room for the search guide, which the
    // finder builds if long compares call for it.
    MemBuffer<Position> guide(slots_bytes(old_len));
    if (!guide) {
        return PyErr_NoMemory();
    }
    const std::span<Position> index_slots(index.get(), slot_count);
    const std::span<Position> guide_slots(guide.get(), slot_count);
    {
        // Nothing stops this sort yet: the call waits for it to finish.
        const std::atomic<bool> keep_going{false};
        PyThreadState* saved = PyEval_SaveThread();
        bindelta::build_suffix_index(index_slots, guide_slots, old, keep_going);
        PyEval_RestoreThread(saved);
    }
    MemBuffer<std::uint8_t> diff_buf(static_cast<std::size_t>(new_len) + 1);
    if (!diff_buf) {
        return PyErr_NoMemory();
    }
    MemBuffer<std::uint8_t> extra_buf(static_cast<std::size_t>(new_len) + 1);
    if (!extra_buf) {
        return PyErr_NoMemory();
    }

    InterpreterSeam seam(control.get());
    const auto finder =
        bindelta::GuidedFinder::building_tree_on_demand(index_slots, guide_slots, old, new_bytes);
    const bindelta::ScanResult scanned =
        bindelta::scan_delta(old, new_bytes, finder, diff_buf.get(), extra_buf.get(), seam);
    if (!scanned.ok) {
        return nullptr;
    }
    guide.reset();
    index.reset();

    OwnedRef result(PyTuple_New(3));
    if (!result) {
        return nullptr;
    }
    PyTuple_SET_ITEM(result.get(), 0, control.release());
    PyObject* diff_block =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(diff_buf.get()), scanned.diff_used);
    diff_buf.reset();
    if (diff_block == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(result.get(), 1, diff_block);
    PyObject* extra_block = PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(extra_buf.get()), scanned.extra_used);
    extra_buf.reset();
    if (extra_block == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(result.get(), 2, extra_block);
    return result.release();
}
