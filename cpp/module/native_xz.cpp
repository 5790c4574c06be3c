/*
 * Compresses and decompresses raw LZMA2 streams whose dictionary is preset with given bytes, for
 * Python callers. Compression is one call: it feeds the input to an Lzma2Coder piece by piece and
 * grows a bytes object until the coder reports the end. Decompression is a Python type that keeps
 * its coder between calls, along with input not yet consumed, so a stream may arrive in parts and
 * output may be capped. Both run the coder without the interpreter lock and share the helpers for
 * settings, errors and output growth. A decompressor must be initialised before use and accepts no
 * more data after the stream's end.
 */
#include "module/native_xz.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "codec/xz_dictionary.hpp"
#include "module/byte_args.hpp"
#include "module/interruptible.hpp"
#include "module/py_holders.hpp"

namespace {

using bindelta::codec::Lzma2Coder;
using bindelta::codec::Lzma2Settings;
using bindelta::py::ByteArgument;
using bindelta::py::OwnedRef;
using Status = Lzma2Coder::Status;

// The encoder takes its input in pieces of this size, each coded without
// the lock (well under a second at the slowest preset), with a check for
// signals between them.
constexpr std::size_t encode_piece = std::size_t{1} << 20;
// The first output buffer of a call; it doubles as needed, up to the
// decoder's max_length.
constexpr Py_ssize_t first_output = Py_ssize_t{1} << 18;

// Always returns nullptr, so callers can return its result directly. The message is read from the
// coder, which must therefore still exist when this is called.
PyObject* coder_error(const Lzma2Coder& coder) {
    if (coder.out_of_memory()) {
        return PyErr_NoMemory();
    }
    PyErr_SetString(PyExc_ValueError, coder.error());
    return nullptr;
}

// Settings from Python ints, or false with ValueError set.
bool settings_from(int x86, int preset, int lc, int lp, int pb, Py_ssize_t dict_size,
                   Lzma2Settings& settings) {
    // Negative values must be refused before the casts below: a preset of -1 would turn into
    // 4294967295. A dict_size of 4294967295 still passes, 4294967296 does not. Upper bounds of the
    // other settings are not checked here; the coder reports those it refuses when it starts.
    if (preset < 0 || lc < 0 || lp < 0 || pb < 0 || dict_size < 0 ||
        static_cast<std::size_t>(dict_size) > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_ValueError,
                        "LZMA2 settings must be non-negative and the dictionary under 4 GiB");
        return false;
    }
    settings.x86 = x86 != 0;
    settings.preset = static_cast<std::uint32_t>(preset);
    settings.lc = static_cast<std::uint32_t>(lc);
    settings.lp = static_cast<std::uint32_t>(lp);
    settings.pb = static_cast<std::uint32_t>(pb);
    settings.dict_size = static_cast<std::uint32_t>(dict_size);
    return true;
}

// Resizes a bytes object held by `bytes`; false with an exception set.
bool resize(OwnedRef& bytes, Py_ssize_t size) {
    // The holder gives up its reference first, because _PyBytes_Resize may move the object and on
    // failure frees it and nulls the pointer. A holder still pointing at the old object would
    // release it a second time.
    PyObject* object = bytes.release();
    if (_PyBytes_Resize(&object, size) < 0) {
        return false;  // the object is gone
    }
    bytes = OwnedRef(object);
    return true;
}

// The part of the output past the first `made` bytes, which must not exceed its size. The span
// points into the bytes object, so it has to be taken anew after each resize.
std::span<std::uint8_t> free_room(const OwnedRef& bytes, Py_ssize_t made) {
    auto* base = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    return {base + made, static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()) - made)};
}

}  // namespace

extern "C" PyObject* bindelta_lzma2_compress(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "dictionary", "x86", "preset", "lc",
                                     "lp",   "pb",         "dict_size", nullptr};
    ByteArgument data{"lzma2_compress", 1, {}};
    ByteArgument dictionary{"lzma2_compress", 2, {}};
    int x86 = 0;
    int preset = 0;
    int lc = 0;
    int lp = 0;
    int pb = 0;
    Py_ssize_t dict_size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&$piiiin:lzma2_compress",
                                     const_cast<char**>(keywords), bindelta::py::convert_byte_argument,
                                     &data, bindelta::py::convert_byte_argument, &dictionary, &x86,
                                     &preset, &lc, &lp, &pb, &dict_size)) {
        return nullptr;
    }
    Lzma2Settings settings;
    if (!settings_from(x86, preset, lc, lp, pb, dict_size, settings)) {
        return nullptr;
    }
    Lzma2Coder coder;
    bool started = false;
    // The input and dictionary spans stay valid without the lock because the caller's arguments
    // keep their owners alive for the whole call.
    bindelta::py::run_without_lock([&] { started = coder.start_encoder(settings, dictionary.bytes); });
    if (!started) {
        return coder_error(coder);
    }
    // Starts at an eighth of the input plus 64 KiB: 8 MiB of data gets 1 MiB + 64 KiB. The fixed
    // part keeps the size above zero for empty data, which the doubling below relies on.
    OwnedRef out(PyBytes_FromStringAndSize(
        nullptr, static_cast<Py_ssize_t>(data.bytes.size() / 8) + first_output / 4));
    if (!out) {
        return nullptr;
    }
    std::span<const std::uint8_t> input = data.bytes;
    Py_ssize_t made = 0;
    for (;;) {
        const std::size_t piece_size = std::min(input.size(), encode_piece);
        std::span<const std::uint8_t> piece = input.first(piece_size);
        // True once the piece covers all that is left, so the coder is told to finish. Empty data
        // gives an empty piece with last set at once, and still produces a complete stream. If the
        // output fills up midway through the last piece, the remainder is again the last piece.
        const bool last = piece_size == input.size();
        std::span<std::uint8_t> room = free_room(out, made);
        const std::size_t room_before = room.size();
        Status status = Status::failed;
        bindelta::py::run_without_lock([&] { status = coder.code(piece, room, last); });
        // The coder shrinks both spans as it works, so the differences in size are the bytes
        // written and consumed. With 65536 bytes of room before and 536 after, made grows by
        // 65000; input left in the piece is offered again in the next round.
        made += static_cast<Py_ssize_t>(room_before - room.size());
        input = input.subspan(piece_size - piece.size());
        if (status == Status::failed) {
            return coder_error(coder);
        }
        if (status == Status::end) {
            break;
        }
        // A full buffer is not an error, even after all input is consumed: the coder may still
        // hold output. Only a round that leaves room free can count as a stall.
        if (room.empty()) {
            if (!resize(out, 2 * PyBytes_GET_SIZE(out.get()))) {
                return nullptr;
            }
        } else if (last && piece.empty()) {
            // Room left and nothing more to give, yet no end: liblzma stalled.
            PyErr_SetString(PyExc_ValueError, "liblzma did not end the LZMA2 stream");
            return nullptr;
        }
        if (PyErr_CheckSignals() < 0) {
            return nullptr;
        }
    }
    // Trims the buffer to the bytes written; until here its tail is uninitialised.
    if (!resize(out, made)) {
        return nullptr;
    }
    return out.release();
}

// ---------------------------------------------------------------------------
// Lzma2Decompressor

namespace {

struct DecoderState {
    Lzma2Coder coder;
    // What the last call left unconsumed: the next call decodes it first.
    std::vector<std::uint8_t> input;
};

// PyType_GenericNew zero-fills the object, so before __init__ state is null and the flags are
// false. A non-null state marks an object that is set up.
struct DecompressorObject {
    PyObject_HEAD
    DecoderState* state;
    // The owner of the preset dictionary, which the decoder reads from.
    PyObject* dictionary;
    // Null until the end marker is decoded; the getter then answers with empty bytes.
    PyObject* unused_data;
    bool eof;
    bool needs_input;
    // Set while a call decodes without the lock. It is read and written only with the lock held,
    // so a plain bool is enough.
    bool busy;
};

void decompressor_dealloc(PyObject* self) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    // The coder goes before the dictionary it reads from. The type is fetched before the object's
    // memory is freed and released after it, since an instance of a heap type owns a reference to
    // its type.
    delete d->state;
    Py_XDECREF(d->dictionary);
    Py_XDECREF(d->unused_data);
    PyTypeObject* type = Py_TYPE(self);
    // tp_free called directly, as Patcher's dealloc does and for its reason.
    PyObject_Free(self);
    Py_DECREF(type);
}

int decompressor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    static const char* keywords[] = {"dictionary", "x86", "dict_size", nullptr};
    // Parsed as a plain object rather than through the converter, because the object itself is
    // needed later to keep the dictionary's bytes alive.
    PyObject* owner = nullptr;
    int x86 = 0;
    Py_ssize_t dict_size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O$pn:Lzma2Decompressor",
                                     const_cast<char**>(keywords), &owner, &x86, &dict_size)) {
        return -1;
    }
    ByteArgument dictionary{"Lzma2Decompressor", 1, {}};
    if (bindelta::py::convert_byte_argument(owner, &dictionary) == 0) {
        return -1;
    }
    // A repeated __init__ is refused, so an existing decoder, which another thread may be running,
    // is never replaced.
    if (d->state != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Lzma2Decompressor is already set up");
        return -1;
    }
    Lzma2Settings settings;
    // Preset, lc, lp and pb are passed as zero: the caller gives the decoder only x86 and
    // dict_size.
    if (!settings_from(x86, 0, 0, 0, 0, dict_size, settings)) {
        return -1;
    }
    auto* state = new (std::nothrow) DecoderState();
    if (state == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    bool started = false;
    bindelta::py::run_without_lock([&] { started = state->coder.start_decoder(settings, dictionary.bytes); });
    if (!started) {
        // The error is raised before the state is deleted, as its text comes from the coder.
        coder_error(state->coder);
        delete state;
        return -1;
    }
    // The object is filled in only once the decoder has started, so a failed __init__ leaves it
    // not set up and it can be tried again.
    d->state = state;
    d->dictionary = Py_NewRef(owner);
    d->needs_input = true;
    return 0;
}

// Keeps what the coder left of `input` for the next call; false when there
// is no memory for it.
bool keep_rest(DecoderState& state, std::span<const std::uint8_t> input) {
    try {
        if (input.empty()) {
            state.input.clear();
        } else if (!state.input.empty() && input.data() >= state.input.data() &&
                   input.data() < state.input.data() + state.input.size()) {
            state.input.erase(state.input.begin(), state.input.begin() + (input.data() - state.input.data()));
        } else {
            state.input.assign(input.begin(), input.end());
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

PyObject* decompressor_decompress(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    static const char* keywords[] = {"data", "max_length", nullptr};
    ByteArgument data{"decompress", 1, {}};
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|n:decompress", const_cast<char**>(keywords),
                                     bindelta::py::convert_byte_argument, &data, &max_length)) {
        return nullptr;
    }
    if (d->state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Lzma2Decompressor is not set up");
        return nullptr;
    }
    // Must come before state.input is touched: appending to it could move the very bytes another
    // thread is decoding.
    if (d->busy) {
        PyErr_SetString(PyExc_RuntimeError, "Lzma2Decompressor is in use by another thread");
        return nullptr;
    }
    if (d->eof) {
        PyErr_SetString(PyExc_EOFError, "already at the end of the LZMA2 stream");
        return nullptr;
    }
    DecoderState& state = *d->state;
    std::span<const std::uint8_t> input = data.bytes;
    // Leftover bytes come first in the stream, so new data is appended and the joined buffer
    // decoded: 40 left and 100 new make 140. With nothing left over, the caller's bytes are
    // decoded directly, without a copy.
    if (!state.input.empty()) {
        try {
            state.input.insert(state.input.end(), data.bytes.begin(), data.bytes.end());
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        input = state.input;
    }
    const Py_ssize_t limit = max_length >= 0 ? max_length : PY_SSIZE_T_MAX;
    OwnedRef out(PyBytes_FromStringAndSize(nullptr, std::min(limit, first_output)));
    if (!out) {
        return nullptr;
    }
    Py_ssize_t made = 0;
    for (;;) {
        std::span<std::uint8_t> room = free_room(out, made);
        const std::size_t room_before = room.size();
        Status status = Status::failed;
        d->busy = true;
        bindelta::py::run_without_lock([&] { status = state.coder.code(input, room, false); });
        d->busy = false;
        made += static_cast<Py_ssize_t>(room_before - room.size());
        if (status == Status::failed) {
            return coder_error(state.coder);
        }
        if (status == Status::end) {
            d->eof = true;
            break;
        }
        // Free room means the coder has stopped for want of input, not space, so the call returns
        // what it has. A stream that is merely incomplete is thus no error. A max_length of 0 also
        // ends here, after one round.
        if (!room.empty() || made == limit) {
            break;
        }
        const Py_ssize_t size = PyBytes_GET_SIZE(out.get());
        // Comparing with limit / 2 keeps the doubling from overflowing or passing the limit. For a
        // limit of 1000000 the sizes run 262144, 524288, 1000000.
        if (PyErr_CheckSignals() < 0 || !resize(out, size > limit / 2 ? limit : 2 * size)) {
            return nullptr;
        }
    }
    if (d->eof) {
        d->needs_input = false;
        // Copied before keep_rest runs, because input may point into state.input, which is cleared
        // there once input is set to empty.
        d->unused_data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(input.data()),
                                                   static_cast<Py_ssize_t>(input.size()));
        if (d->unused_data == nullptr) {
            return nullptr;
        }
        input = {};
    } else {
        // An output cut at max_length may hide more decoded bytes: the next
        // call gets them without new input.
        d->needs_input = input.empty() && made < limit;
    }
    if (!keep_rest(state, input)) {
        return PyErr_NoMemory();
    }
    if (!resize(out, made)) {
        return nullptr;
    }
    return out.release();
}

PyObject* decompressor_eof(PyObject* self, void* /*closure*/) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self)->eof);
}

PyObject* decompressor_needs_input(PyObject* self, void* /*closure*/) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self)->needs_input);
}

PyObject* decompressor_unused_data(PyObject* self, void* /*closure*/) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    return d->unused_data != nullptr ? Py_NewRef(d->unused_data) : PyBytes_FromStringAndSize(nullptr, 0);
}

PyMethodDef decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1) -> bytes: decodes data after what earlier calls left, "
     "at most max_length bytes of output when it is not negative."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python.
PyGetSetDef decompressor_getset[] = {
    {"eof", decompressor_eof, nullptr, "True once the stream's end marker is decoded.", nullptr},
    {"needs_input", decompressor_needs_input, nullptr,
     "False when decompress may give more output without new input.", nullptr},
    {"unused_data", decompressor_unused_data, nullptr, "The bytes after the stream's end.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decompressor_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "Lzma2Decompressor(dictionary, *, x86, dict_size): a raw LZMA2 decoder (the x86 filter "
        "after it when x86) whose dictionary of dict_size bytes starts out holding the given "
        "bytes; decodes as lzma.LZMADecompressor does, ValueError for corrupt data.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(decompressor_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decompressor_dealloc)},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_getset, decompressor_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and without the GC flag its instances
// are plain allocations, which is what PyObject_Free in the dealloc expects.
PyType_Spec decompressor_spec = {
    "bindelta._native.Lzma2Decompressor",
    static_cast<int>(sizeof(DecompressorObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    decompressor_slots,
};

}  // namespace

// The module takes its own reference to the type, so the local one is dropped on return either
// way.
int bindelta_add_lzma2_decompressor(PyObject* module) {
    const OwnedRef type(PyType_FromSpec(&decompressor_spec));
    return type ? PyModule_AddObjectRef(module, "Lzma2Decompressor", type.get()) : -1;
}
