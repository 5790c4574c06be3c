// The delta-file layer's per-record work: encoding the control columns and
// the sparse diff layout for the writer, and the streaming patch walk
// (Patcher) for the reader.
#include "module/native_container.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "container/control_columns.hpp"
#include "container/sparse_diff.hpp"
#include "container/stream_patch.hpp"
#include "delta/limits.hpp"
#include "module/py_holders.hpp"

namespace {

namespace bc = bindelta::container;
using bindelta::Position;
using bindelta::py::OwnedRef;

// Holds a read-only buffer view for the scope.
class BufferView {
public:
    BufferView() noexcept = default;
    // A copy would release the same Py_buffer a second time, so copying is disabled and one object
    // keeps the one view.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }
    // Lets go of a view held from an earlier call first, so one object can be reused. On failure
    // PyObject_GetBuffer has set the exception and held_ stays false, so the destructor releases
    // nothing.
    bool acquire(PyObject* object) {
        release();
        held_ = PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0;
        return held_;
    }
    // Does nothing unless a view is held, so acquire() and the destructor may both call it.
    // PyBuffer_Release touches Python objects, so the interpreter lock must be held here.
    void release() noexcept {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }
    // Before the first acquire() the zeroed view gives an empty span. After a successful one the
    // span is valid only until the view is released.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// An empty vector gives an empty bytes object, even if its data pointer is null. Returns a new
// reference, or null with an exception set.
PyObject* bytes_of(const std::vector<std::uint8_t>& data) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                     static_cast<Py_ssize_t>(data.size()));
}

// The three members of one engine record, or false with an exception set.
bool record_members(PyObject* record, Position (&members)[3]) {
    if (!PyTuple_Check(record) || PyTuple_GET_SIZE(record) != 3) {
        PyErr_SetString(PyExc_TypeError, "records must be tuples of three ints");
        return false;
    }
    for (Py_ssize_t m = 0; m < 3; ++m) {
        int overflow = 0;
        // A legitimate -1 and a failure both return -1, so PyErr_Occurred() tells them apart.
        // Overflow also returns -1 but sets no exception: 2**70 passes the test below and is
        // refused by the range check through the overflow flag.
        const long long value = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(record, m), &overflow);
        if (value == -1 && PyErr_Occurred()) {
            return false;
        }
        // 2147483648 fits a long long and leaves overflow at 0, yet it is one past INT32_MAX, so
        // both tests are needed before the narrowing cast.
        if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "a record member does not fit 32 bits");
            return false;
        }
        members[m] = static_cast<Position>(value);
    }
    return true;
}

}  // namespace

extern "C" PyObject* bindelta_encode_control(PyObject* /*module*/, PyObject* args) {
    PyObject* records = nullptr;
    int layout = 0;
    if (!PyArg_ParseTuple(args, "O!i", &PyList_Type, &records, &layout)) {
        return nullptr;
    }
    if (layout != 0 && layout != 1) {
        PyErr_SetString(PyExc_ValueError, "seek layout must be 0 or 1");
        return nullptr;
    }
    try {
        bc::ControlEncoder encoder(static_cast<bc::SeekLayout>(layout));
        // The size is read again on each pass and the record gets a reference of its own, because
        // converting a member can call its __index__ method. That Python code could shrink the
        // list or drop the record while its members are being read.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
            const OwnedRef record(Py_NewRef(PyList_GET_ITEM(records, i)));
            Position members[3] = {};
            if (!record_members(record.get(), members)) {
                return nullptr;
            }
            if (!encoder.add(members[0], members[1], members[2])) {
                PyErr_SetString(PyExc_ValueError, "a record has a negative length");
                return nullptr;
            }
        }
        // The columns are turned into bytes only after finish(), once the last record has been
        // added.
        encoder.finish();
        const OwnedRef diff_lens(bytes_of(encoder.diff_lens));
        const OwnedRef extra_lens(bytes_of(encoder.extra_lens));
        const OwnedRef seeks(bytes_of(encoder.seeks));
        if (!diff_lens || !extra_lens || !seeks) {
            return nullptr;
        }
        // The O format adds references for the tuple, so the holders can drop theirs on return.
        return Py_BuildValue("(OOOL)", diff_lens.get(), extra_lens.get(), seeks.get(),
                             static_cast<long long>(encoder.count));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

extern "C" PyObject* bindelta_sparse_encode(PyObject* /*module*/, PyObject* block) {
    BufferView view;
    if (!view.acquire(block)) {
        return nullptr;
    }
    bc::SparseColumns out;
    // An exception must not leave the region below: it would skip Py_END_ALLOW_THREADS and return
    // to Python without the lock. The failure is carried out in this flag, and the MemoryError is
    // set once the lock is back. Meanwhile the view keeps the input buffer exported.
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        out = bc::sparse_encode(view.bytes());
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    const OwnedRef gaps(bytes_of(out.gaps));
    const OwnedRef lengths(bytes_of(out.lengths));
    const OwnedRef runs(bytes_of(out.runs));
    if (!gaps || !lengths || !runs) {
        return nullptr;
    }
    return PyTuple_Pack(3, gaps.get(), lengths.get(), runs.get());
}

extern "C" PyObject* bindelta_skip_varints(PyObject* /*module*/, PyObject* args) {
    PyObject* data = nullptr;
    Py_ssize_t start = 0;
    long long count = 0;
    if (!PyArg_ParseTuple(args, "OnL", &data, &start, &count)) {
        return nullptr;
    }
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    std::size_t end = 0;
    std::int64_t sum = 0;
    // The sign tests come first, so a negative start is never cast to a huge std::size_t. Negative
    // arguments end in the same ValueError as a malformed column.
    if (start < 0 || count < 0 ||
        !bc::skip_varints(view.bytes(), static_cast<std::size_t>(start), count, end, sum)) {
        PyErr_SetString(PyExc_ValueError, "the column ends early or holds an overlong varint");
        return nullptr;
    }
    return Py_BuildValue("(nL)", static_cast<Py_ssize_t>(end), static_cast<long long>(sum));
}

// ---------------------------------------------------------------------------
// Patcher

namespace {

// Pages of a mapped old file read through the walk are dropped after every
// step that read from it, and a step reads from a bounded number of its
// stretches, so that the process's resident size stays bounded whatever the
// old size (the page cache keeps them, a later read maps them again).
// Collect mode grows its result by doubling up to the new size, and runs
// the walk at most this many bytes at a time between lock releases.
constexpr Py_ssize_t collect_first = Py_ssize_t{1} << 20;
constexpr std::size_t collect_step = std::size_t{8} << 20;

// PyType_GenericNew hands out zeroed memory, so the pointers start null and busy starts false.
// Deallocation relies on this when set-up stopped halfway, and a null walk is what marks an object
// as not set up. The old bytes come from old_view or from map, never both in one set-up.
struct PatcherObject {
    PyObject_HEAD
    bc::StreamPatch* walk;
    BufferView* old_view;
    void* map;
    std::size_t map_size;
    std::uint8_t* window;
    std::size_t window_size;
    PyObject* result;  // collect mode
    Py_ssize_t new_size;
    // Set while a step runs without the interpreter lock. It is read and written only with the
    // lock held, so a plain bool is enough.
    bool busy;
};

void patcher_dealloc(PyObject* self) {
    auto* p = reinterpret_cast<PatcherObject*>(self);
    // The walk was built over a span into the view or the mapping, so it goes before either of
    // them.
    delete p->walk;
    delete p->old_view;
    if (p->map != nullptr) {
        munmap(p->map, p->map_size);
    }
    PyMem_Free(p->window);
    Py_XDECREF(p->result);
    // Read before the memory is freed, since the type pointer lives inside the object.
    PyTypeObject* type = Py_TYPE(self);
    // The type's tp_free, called directly: the default allocator is
    // PyObject_Malloc, and an indirect call would need the sanitizers'
    // function-type check in every runtime the module is loaded with.
    PyObject_Free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// Checks the arguments, gets hold of the old bytes, allocates the window and creates the walk
// last, so a non-null walk means that everything it needs is in place. An early return leaves what
// was already acquired in the object, where patcher_dealloc frees it.
int patcher_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* p = reinterpret_cast<PatcherObject*>(self);
    static const char* keywords[] = {"old",         "new_size",    "record_count", "diff_size",
                                     "seek_layout", "diff_layout", "window",       nullptr};
    PyObject* old = nullptr;
    long long new_size = 0;
    long long record_count = 0;
    long long diff_size = 0;
    int seek_layout = 0;
    int diff_layout = 0;
    Py_ssize_t window = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OLLLiin", const_cast<char**>(keywords), &old,
                                     &new_size, &record_count, &diff_size, &seek_layout,
                                     &diff_layout, &window)) {
        return -1;
    }
    if (p->walk != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Patcher is already set up");
        return -1;
    }
    // These limits hold before anything is allocated, and they make the later casts to Py_ssize_t
    // and the layout enums meaningful. A record count may exceed the new size by one, so a new
    // size of 0 still admits a single record.
    if (new_size < 0 || new_size > bindelta::max_new_size || diff_size < 0 ||
        diff_size > new_size || record_count < 0 || record_count > new_size + 1 ||
        (seek_layout != 0 && seek_layout != 1) || (diff_layout != 0 && diff_layout != 1) ||
        window < 0) {
        PyErr_SetString(PyExc_ValueError, "Patcher: sizes or layouts out of range");
        return -1;
    }
    std::span<const std::uint8_t> old_bytes;
    // An int is taken as a file descriptor; anything else must offer a buffer.
    if (PyLong_Check(old)) {
        const long fd_value = PyLong_AsLong(old);
        if (fd_value == -1 && PyErr_Occurred()) {
            return -1;
        }
        // A descriptor passed as -1 gets past the error test above, as no exception is set, and is
        // refused here as negative.
        if (fd_value < 0 || fd_value > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, "Patcher: not a file descriptor");
            return -1;
        }
        const auto fd = static_cast<int>(fd_value);
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        p->map_size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty old file stays unmapped with an empty span. A
        // mapping outlives its descriptor, so the caller may close the file afterwards.
        if (p->map_size > 0) {
            void* map = mmap(nullptr, p->map_size, PROT_READ, MAP_SHARED, fd, 0);
            // MAP_FAILED is not null, so p->map is assigned only after this test; otherwise
            // deallocation would try to unmap it.
            if (map == MAP_FAILED) {
                PyErr_SetFromErrno(PyExc_OSError);
                return -1;
            }
            p->map = map;
            old_bytes = {static_cast<const std::uint8_t*>(map), p->map_size};
        }
    } else {
        // The non-throwing form turns a failed allocation into a MemoryError, since a C++
        // exception must not travel through the interpreter's C frames.
        p->old_view = new (std::nothrow) BufferView();
        if (p->old_view == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        if (!p->old_view->acquire(old)) {
            return -1;
        }
        old_bytes = p->old_view->bytes();
    }
    p->new_size = static_cast<Py_ssize_t>(new_size);
    // With window 0 the pointer stays null, which is how patcher_run later recognises collect
    // mode.
    if (window > 0) {
        p->window_size = static_cast<std::size_t>(window);
        p->window = static_cast<std::uint8_t*>(PyMem_Malloc(p->window_size));
        if (p->window == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    bc::WalkShape shape;
    shape.new_size = new_size;
    shape.record_count = record_count;
    shape.diff_size = diff_size;
    shape.seek_layout = static_cast<bc::SeekLayout>(seek_layout);
    shape.diff_layout = static_cast<bc::DiffLayout>(diff_layout);
    p->walk = new (std::nothrow) bc::StreamPatch(old_bytes, shape);
    if (p->walk == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Guards feed() and run(). The busy test matters because run() changes the walk with the lock
// released, when another thread could otherwise enter the same walk. Returns false with a
// RuntimeError set.
bool ready(PatcherObject* p) {
    if (p->walk == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Patcher is not set up");
        return false;
    }
    if (p->busy) {
        PyErr_SetString(PyExc_RuntimeError, "Patcher is in use by another thread");
        return false;
    }
    return true;
}

PyObject* patcher_feed(PyObject* self, PyObject* args) {
    auto* p = reinterpret_cast<PatcherObject*>(self);
    int input = 0;
    PyObject* piece = nullptr;
    if (!PyArg_ParseTuple(args, "iO", &input, &piece) || !ready(p)) {
        return nullptr;
    }
    // The index is checked before it is cast to the enum, so the walk sees only inputs below
    // input_count.
    if (input < 0 || input >= bc::input_count) {
        PyErr_SetString(PyExc_ValueError, "no such input");
        return nullptr;
    }
    BufferView view;
    if (!view.acquire(piece)) {
        return nullptr;
    }
    // Unlike run(), this works with the interpreter lock held. A false result is reported as a
    // MemoryError.
    if (!p->walk->feed(static_cast<bc::Input>(input), view.bytes())) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

// One bounded step of the walk with the lock released.
bc::StreamPatch::Step step(PatcherObject* p, std::span<std::uint8_t> window, std::size_t& written) {
    bc::StreamPatch::Step result{};
    // Must be set before the lock is released and cleared after it is retaken, or another thread
    // could pass ready() in between.
    p->busy = true;
    Py_BEGIN_ALLOW_THREADS
    result = p->walk->run(window, written);
    // Skipped when the old bytes come from a buffer or the step read none of them. The return
    // value is ignored because the call affects only resident memory, not the bytes read.
    if (p->map != nullptr && p->walk->old_stretches_read() > 0) {
        madvise(p->map, p->map_size, MADV_DONTNEED);
    }
    Py_END_ALLOW_THREADS
    p->busy = false;
    return result;
}

// Callers must handle window_full themselves: anything but failed and need_input comes out as -1,
// which tells Python that the walk is complete.
PyObject* step_result(PatcherObject* p, bc::StreamPatch::Step result, PyObject* out) {
    using Step = bc::StreamPatch::Step;
    if (result == Step::failed) {
        PyErr_SetString(PyExc_ValueError, p->walk->error());
        return nullptr;
    }
    const int need = result == Step::need_input ? static_cast<int>(p->walk->need()) : -1;
    return Py_BuildValue("(iO)", need, out);
}

// Chunk mode: the next piece of output (possibly empty) and the input the
// walk needs next, -1 once the walk is complete.
PyObject* run_window(PatcherObject* p) {
    using Step = bc::StreamPatch::Step;
    std::size_t written = 0;
    const Step result = step(p, {p->window, p->window_size}, written);
    // The output is copied into a bytes object of its own, since the next run() overwrites the
    // window.
    const OwnedRef out(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p->window),
                                                 static_cast<Py_ssize_t>(written)));
    if (!out) {
        return nullptr;
    }
    if (result == Step::window_full) {
        // No input is needed: the caller takes the output and runs again.
        return Py_BuildValue("(iO)", -2, out.get());
    }
    return step_result(p, result, out.get());
}

// Collect mode: runs until an input is needed; returns the whole result
// once the walk is complete.
PyObject* run_collect(PatcherObject* p) {
    using Step = bc::StreamPatch::Step;
    // Created on the first run() and kept across calls, so a walk that stopped for input goes on
    // filling the same object. The contents start uninitialised. For a new size of 0 this is an
    // empty bytes object.
    if (p->result == nullptr) {
        p->result = PyBytes_FromStringAndSize(nullptr, std::min(p->new_size, collect_first));
        if (p->result == nullptr) {
            return nullptr;
        }
    }
    while (true) {
        Py_ssize_t capacity = PyBytes_GET_SIZE(p->result);
        // The write position comes from the walk on every pass, so a later run() resumes where the
        // last one stopped, also after a signal handler raised.
        const auto made = static_cast<Py_ssize_t>(p->walk->made());
        if (made == capacity && capacity < p->new_size) {
            // A new size of 5 MiB gives capacities of 1, 2, 4 and then 5 MiB. Doubling always
            // makes progress, because the first capacity is zero only when the new size is zero
            // and then this branch is not reached.
            capacity = std::min(p->new_size, 2 * capacity);
            // Resizing needs the only reference to the bytes object and may move it, which is why
            // base is computed afterwards.
            if (_PyBytes_Resize(&p->result, capacity) < 0) {
                return nullptr;
            }
        }
        auto* base = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(p->result));
        // With 16 MiB made and a capacity of 32 MiB, the space is filled in steps of at most 8
        // MiB, with a signal check after each step that fills its window.
        const auto room = std::min(static_cast<std::size_t>(capacity - made), collect_step);
        std::size_t written = 0;
        const Step result = step(p, {base + made, room}, written);
        if (result == Step::window_full) {
            // The loop does not return to the interpreter between steps, so without this check
            // Ctrl-C would wait until the walk needs input or ends.
            if (PyErr_CheckSignals() < 0) {
                return nullptr;
            }
            continue;
        }
        if (result == Step::done) {
            // The tuple takes a reference of its own, and the Patcher keeps its one until it is
            // deallocated.
            return step_result(p, result, p->result);
        }
        // The unfinished result is not handed out: a second reference would make the next resize
        // fail and would show Python a bytes object that is still changing.
        return step_result(p, result, Py_None);
    }
}

PyObject* patcher_run(PyObject* self, PyObject* /*unused*/) {
    auto* p = reinterpret_cast<PatcherObject*>(self);
    if (!ready(p)) {
        return nullptr;
    }
    return p->window != nullptr ? run_window(p) : run_collect(p);
}

// Gives 0 before set-up instead of raising.
PyObject* patcher_made(PyObject* self, void* /*closure*/) {
    auto* p = reinterpret_cast<PatcherObject*>(self);
    return PyLong_FromLongLong(p->walk != nullptr ? p->walk->made() : 0);
}

PyMethodDef patcher_methods[] = {
    {"feed", patcher_feed, METH_VARARGS,
     "feed(input, piece): the next decoded bytes of one input; empty bytes end it."},
    {"run", patcher_run, METH_NOARGS,
     "run() -> (need, output): walk until an input runs dry (need is its index), the output "
     "window is full (need -2) or the walk is complete (need -1)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef patcher_getset[] = {
    {"made", patcher_made, nullptr, "New bytes made so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot patcher_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "Patcher(old, new_size, record_count, diff_size, seek_layout, diff_layout, window): one "
        "streaming patch walk over a delta file's decoded streams. old: bytes-like, or a file "
        "descriptor that is mapped; window 0 collects the whole result, otherwise output comes "
        "in pieces of at most that many bytes.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(patcher_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(patcher_dealloc)},
    {Py_tp_methods, patcher_methods},
    {Py_tp_getset, patcher_getset},
    {0, nullptr},
};

// The item size is 0 because instances have a fixed size. Without the base-type flag Python code
// cannot subclass Patcher, and without the GC flag instances carry no collector header, which the
// direct PyObject_Free in patcher_dealloc depends on.
PyType_Spec patcher_spec = {
    "bindelta._native.Patcher",
    static_cast<int>(sizeof(PatcherObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    patcher_slots,
};

}  // namespace

int bindelta_add_patcher(PyObject* module) {
    const OwnedRef type(PyType_FromSpec(&patcher_spec));
    // PyModule_AddObjectRef takes its own reference, so the holder may drop this one either way.
    // If the type could not be created, its exception is already set.
    return type ? PyModule_AddObjectRef(module, "Patcher", type.get()) : -1;
}
