#include "module/diff_engine.hpp"

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "delta/huge_pages.hpp"
#include "delta/induced_sort.hpp"
#include "delta/leading_pairs.hpp"
#include "delta/limits.hpp"
#include "delta/match_search_batch.hpp"
#include "delta/match_search_top.hpp"
#include "delta/scan.hpp"
#include "delta/search_ahead.hpp"
#include "delta/search_guide.hpp"
#include "delta/sort_threads.hpp"
#include "module/interruptible.hpp"

namespace bindelta::py {

namespace {

// The scan gives the lock up for stretches of about this long, or until
// the record buffer is full, so that other threads are not kept waiting
// and retaking the lock (which may wait out another thread's switch
// interval) costs little.
constexpr auto stretch_time = std::chrono::milliseconds(10);
// A search still running this long after its stretch began on the calling
// thread is given up, to be made again on a helper thread, and the scan's
// later stretches run there too, this long each, while the caller watches
// for signals: searches over long agreements can take seconds.
constexpr auto give_up_after = std::chrono::milliseconds(40);
constexpr auto helper_stretch_time = std::chrono::milliseconds(50);
constexpr std::size_t record_capacity = 16384;
// Work units per scan step; the time is looked at between steps.
constexpr std::size_t step_budget = 1024;

std::size_t slot_bytes(std::size_t old_size) { return (old_size + 1) * sizeof(Position); }

bool report_progress(PyObject* progress, const char* phase, std::size_t done,
                     std::size_t total) {
    if (progress == nullptr) {
        return true;
    }
    const OwnedRef result(PyObject_CallFunction(progress, "snn", phase,
                                                static_cast<Py_ssize_t>(done),
                                                static_cast<Py_ssize_t>(total)));
    return static_cast<bool>(result);
}

bool append_records(PyObject* control, std::span<const ScanRecord> records) {
    for (const ScanRecord& record : records) {
        const OwnedRef triple(PyTuple_New(3));
        if (!triple) {
            return false;
        }
        const Position members[3] = {record.diff_len, record.extra_len, record.old_seek};
        for (Py_ssize_t i = 0; i < 3; ++i) {
            PyObject* member = PyLong_FromLong(members[i]);
            if (member == nullptr) {
                return false;
            }
            PyTuple_SET_ITEM(triple.get(), i, member);
        }
        if (PyList_Append(control, triple.get()) != 0) {
            return false;
        }
    }
    return true;
}

// Old bytes from which the searches take their first steps through the
// leading pairs and the bisection's top levels: below it the whole
// bisection stays in the caches anyway, and the pairs' table would outweigh
// the index.
constexpr std::size_t first_step_tables_from = std::size_t{1} << 18;
// Old bytes from which the sort runs on a helper thread while the caller
// watches for signals: it then takes more than a few tens of milliseconds.
constexpr std::size_t helper_thread_from = std::size_t{1} << 20;
// From here on the old bytes are moved into huge pages before the sort: the
// sort and the searches read them at random, and the move costs about 1% of
// the sort.
constexpr std::size_t huge_pages_from = std::size_t{4} << 20;

// The tables that take the searches' first steps, for large old bytes.
struct FirstStepTables {
    std::optional<MemBuffer<Position>> pairs;
    std::optional<MemBuffer<std::uint64_t>> top_keys;
    std::size_t top_nodes = 0;

    [[nodiscard]] std::span<Position> pair_table() const noexcept {
        return pairs ? std::span<Position>(pairs->get(), LeadingPairs::slots) : std::span<Position>();
    }
    [[nodiscard]] std::span<std::uint64_t> keys() const noexcept {
        return top_keys ? std::span<std::uint64_t>(top_keys->get(), top_nodes)
                        : std::span<std::uint64_t>();
    }
    void reset() noexcept {
        pairs.reset();
        top_keys.reset();
    }
};

// Threads from which a sort of bytes that look random is given the scratch
// for the doubling over the bytes: it spends 3-4 times the induced sort's
// CPU time in cache misses, so it won only from 8 threads, and on 4 it was
// as slow or slower. The two-stage sort beats it on other bytes.
constexpr unsigned doubling_threads_from = 8;

// The suffix index of the old bytes, sorted on `threads` threads, and, for
// large ones, the tables for the first steps, built interruptibly. The sort
// works inside the index, on enough threads with a scratch array as large
// for mid-size old bytes. The tables are allocated after the sort has freed
// its scratch, so that the two never add up, in the same step without the
// lock: each retake may wait out a busy thread's switch interval.
bool index_old_bytes(std::span<Position> index, FirstStepTables& tables,
                     std::span<const std::uint8_t> old, unsigned threads,
                     sort_threads::Team& team) {
    // Without its scratch the sort still succeeds, by induced sorting alone.
    std::optional<MemBuffer<Position>> scratch;
    std::span<Position> scratch_slots;
    const std::size_t slots = threads >= doubling_threads_from && bytes_look_random(old)
                                  ? suffix_index_scratch_slots(old.size(), threads)
                                  : 0;
    if (slots > 0) {
        scratch.emplace(slots * sizeof(Position));
        if (*scratch) {
            scratch_slots = std::span<Position>(scratch->get(), slots);
        }
    }
    std::atomic<bool> stop{false};
    SortResult sorted = SortResult::stopped;
    bool tables_missing = false;
    // The helpers of a sort on a helper thread are started here, by a
    // thread that has run for a while: the system may put the first thread
    // that a new one starts on that one's own core, where it waited, and in
    // most diffs of 5 MiB on 8 threads one part of the first steps began
    // 1.4 ms late.
    if (old.size() >= helper_thread_from) {
        team.reserve(threads - 1);
    }
    const auto index_and_tables = [&] {
        const sort_threads::Team::Use using_team(team);
        if (old.size() >= huge_pages_from) {
            collapse_into_huge_pages(old.data(), old.size(), stop);
        }
        sorted = build_suffix_index(index, old, stop, threads, scratch_slots);
        scratch.reset();
        if (sorted != SortResult::sorted || old.size() < first_step_tables_from) {
            return;
        }
        tables.pairs.emplace(LeadingPairs::slots * sizeof(Position));
        tables.top_nodes = BisectionTop::nodes_for(BisectionTop::levels_for(old.size()));
        tables.top_keys.emplace(tables.top_nodes * sizeof(std::uint64_t));
        if (!*tables.pairs || !*tables.top_keys) {
            tables.reset();
            tables_missing = true;
            return;
        }
        if (LeadingPairs::fill(old, tables.pair_table(), stop, threads)) {
            BisectionTop::fill(index, old, tables.keys(), stop, threads);
        }
    };
    // A small sort is over well before a signal would have to be noticed,
    // and sooner than a helper thread is started.
    if (old.size() < helper_thread_from) {
        run_without_lock(index_and_tables);
    } else if (!run_interruptibly(index_and_tables, stop)) {
        return false;
    }
    if (sorted == SortResult::out_of_memory || tables_missing) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The tables the finder searches with besides the index.
template <typename Finder>
class SearchTables {
public:
    SearchTables(Finder& finder, std::span<const Position> index,
                 std::span<const std::uint8_t> old, FirstStepTables& first_steps) noexcept
        : finder_(finder), index_(index), old_(old), first_steps_(first_steps) {
        if (first_steps_.pairs) {
            leading_pairs_.emplace(first_steps_.pair_table());
            finder_.use_leading_pairs(&*leading_pairs_);
            top_.emplace(first_steps_.keys());
            finder_.use_top(&*top_);
        }
    }

    SearchTables(const SearchTables&) = delete;
    SearchTables& operator=(const SearchTables&) = delete;
    // Searches ahead may go on while the lock is held, but not past the
    // tables they read.
    ~SearchTables() {
        if constexpr (requires { finder_.pause(); }) {
            finder_.pause();
        }
    }

    // Builds the search guide once long compares have cost about as much;
    // the delta is the same either way. Lock held.
    bool build_guide_when_it_pays() {
        if (finder_.has_guide() || !guide_pays_off(finder_.long_compare_bytes(), old_.size())) {
            return true;
        }
        // Long compares, not the first steps, are what costs on such data;
        // the pairs give way so that the guide's memory takes their place.
        finder_.use_leading_pairs(nullptr);
        first_steps_.pairs.reset();
        guide_.emplace(slot_bytes(old_.size()));
        if (!*guide_) {
            PyErr_NoMemory();
            return false;
        }
        const std::span<Position> slots(guide_->get(), index_.size());
        std::atomic<bool> stop{false};
        if (!run_interruptibly([&] { build_search_guide(index_, old_, slots, stop); }, stop)) {
            return false;
        }
        finder_.use_guide(slots);
        return true;
    }

private:
    Finder& finder_;
    std::span<const Position> index_;
    std::span<const std::uint8_t> old_;
    FirstStepTables& first_steps_;
    std::optional<LeadingPairs> leading_pairs_;
    std::optional<BisectionTop> top_;
    std::optional<MemBuffer<Position>> guide_;
};

// Runs the scan in stretches without the lock, appending each stretch's
// records and checking for signals at every retake.
template <typename Finder>
bool scan_stretches(DeltaScan& scan, SearchTables<Finder>& tables,
                    const DiffRequest& request, PyObject* control, SearchCutoff& cutoff) {
    MemBuffer<ScanRecord> records(record_capacity * sizeof(ScanRecord));
    if (!records) {
        PyErr_NoMemory();
        return false;
    }
    const std::span<ScanRecord> buffer(records.get(), record_capacity);
    bool on_helper = false;
    while (!scan.finished()) {
        if (PyErr_CheckSignals() != 0) {
            return false;
        }
        std::size_t filled = 0;
        const auto stretch = [&](std::chrono::milliseconds length) {
            const auto deadline = SearchCutoff::Clock::now() + length;
            do {
                filled += scan.step(buffer.subspan(filled), step_budget);
            } while (filled < buffer.size() && !scan.finished() && !scan.gave_up() &&
                     SearchCutoff::Clock::now() < deadline);
        };
        if (on_helper) {
            cutoff.deadline = SearchCutoff::Clock::time_point::max();
            if (!run_interruptibly([&] { stretch(helper_stretch_time); }, cutoff.stop)) {
                return false;
            }
        } else {
            cutoff.deadline = SearchCutoff::Clock::now() + give_up_after;
            run_without_lock([&] { stretch(stretch_time); });
            on_helper = scan.gave_up();
        }
        if (!append_records(control, buffer.first(filled)) ||
            !report_progress(request.progress, "scanning",
                             static_cast<std::size_t>(scan.scanned()),
                             request.new_bytes.size()) ||
            !tables.build_guide_when_it_pays()) {
            return false;
        }
    }
    return true;
}

// What a scan needs and makes, besides its finder.
struct ScanBuffers {
    std::span<const Position> index;
    FirstStepTables& first_steps;
    PyObject* control;
    std::uint8_t* diff_buf;
    std::uint8_t* extra_buf;
    Position diff_used = 0;
    Position extra_used = 0;
};

template <typename Finder>
bool scan_with(Finder& finder, const DiffRequest& request, ScanBuffers& buffers) {
    SearchTables<Finder> tables(finder, buffers.index, request.old, buffers.first_steps);
    SearchCutoff cutoff;
    finder.give_up_at(&cutoff);
    DeltaScan scan(request.old, request.new_bytes, finder, buffers.diff_buf, buffers.extra_buf);
    if (!scan_stretches(scan, tables, request, buffers.control, cutoff)) {
        return false;
    }
    buffers.diff_used = scan.diff_used();
    buffers.extra_used = scan.extra_used();
    return true;
}

// Old bytes from which bisections run side by side: below it the index
// stays near enough in the caches that one search after another is faster.
constexpr std::size_t interleaving_from = std::size_t{1} << 22;

bool scan(const DiffRequest& request, ScanBuffers& buffers, sort_threads::Team& team) {
    const bool interleaving = request.old.size() >= interleaving_from;
    if (request.threads <= 1) {
        BatchFinder finder(buffers.index, request.old, request.new_bytes, interleaving);
        return scan_with(finder, request, buffers);
    }
    try {
        SearchAhead finder(buffers.index, request.old, request.new_bytes, request.threads,
                           interleaving, SearchAhead::default_stretch_len, &team);
        return scan_with(finder, request, buffers);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

bool within_limits(const DiffRequest& request) {
    const auto old_len = static_cast<Py_ssize_t>(request.old.size());
    const auto new_len = static_cast<Py_ssize_t>(request.new_bytes.size());
    if (old_len > max_old_size) {
        PyErr_Format(PyExc_OverflowError, "diff: old data is %zd bytes, the limit is %zd bytes",
                     old_len, static_cast<Py_ssize_t>(max_old_size));
        return false;
    }
    if (old_len + new_len > max_total_size) {
        PyErr_Format(PyExc_OverflowError,
                     "diff: old and new data are %zd bytes together, the limit is %zd bytes",
                     old_len + new_len, static_cast<Py_ssize_t>(max_total_size));
        return false;
    }
    return true;
}

// A bytes object of `size` bytes for the scan to write into directly, so
// that the result needs no copy of its blocks at the end.
OwnedRef block_of(std::size_t size) {
    return OwnedRef(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
}

std::uint8_t* bytes_of(const OwnedRef& block) {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(block.get()));
}

// Cuts a block to the bytes the scan wrote: the memory past them is given
// back without a copy.
bool cut_to(OwnedRef& block, Position used) {
    PyObject* object = block.release();
    if (_PyBytes_Resize(&object, used) != 0) {
        return false;
    }
    block = OwnedRef(object);
    return true;
}

}  // namespace

PyObject* compute_delta(const DiffRequest& request) {
    if (!within_limits(request)) {
        return nullptr;
    }
    const std::size_t old_size = request.old.size();
    const std::size_t new_size = request.new_bytes.size();
    OwnedRef control(PyList_New(0));
    if (!control) {
        return nullptr;
    }
    MemBuffer<Position> index(slot_bytes(old_size));
    if (!index) {
        return PyErr_NoMemory();
    }
    const std::span<Position> index_slots(index.get(), old_size + 1);
    FirstStepTables first_steps;
    // One set of helpers for the whole diff: every parallel step of the sort
    // and the tables, and then the searches made ahead.
    sort_threads::Team team(request.threads - 1);
    if (!report_progress(request.progress, "sorting", 0, old_size) ||
        !index_old_bytes(index_slots, first_steps, request.old, request.threads, team) ||
        !report_progress(request.progress, "sorting", old_size, old_size)) {
        return nullptr;
    }
    OwnedRef diff_block = block_of(new_size);
    if (!diff_block) {
        return nullptr;
    }
    OwnedRef extra_block = block_of(new_size);
    if (!extra_block) {
        return nullptr;
    }
    ScanBuffers buffers{index_slots, first_steps, control.get(), bytes_of(diff_block),
                        bytes_of(extra_block)};
    if (!scan(request, buffers, team)) {
        return nullptr;
    }
    first_steps.reset();
    index.reset();
    if (!cut_to(diff_block, buffers.diff_used) || !cut_to(extra_block, buffers.extra_used)) {
        return nullptr;
    }
    return PyTuple_Pack(3, control.get(), diff_block.get(), extra_block.get());
}

}  // namespace bindelta::py
