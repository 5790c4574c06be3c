// diff followed by patch on arbitrary pairs of byte strings: the suffix
// index, the search guide, the scan and the walk together, as the module runs
// them, with the host's side played by a seam that checks the lock
// discipline. The guided search must pick exactly the match the plain
// bisection picks, for every tail of the new bytes.
//
// Input layout: uint8 failure point (0: none; n: the n-th call of the
// seam's check_signals or take_record fails), uint16 old length (little-
// endian, cut to what is left), the old bytes, and the rest as new bytes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "delta/patch_walk.hpp"
#include "delta/match_search.hpp"
#include "delta/scan.hpp"
#include "delta/search_tree.hpp"
#include "support/doubling_sort.hpp"
#include "fuzz_support.hpp"

namespace {

using bindelta::Position;
using bindelta::WalkStatus;
using bindelta::fuzz::Exact;

struct Record {
    Position diff_len, extra_len, old_seek;
};

// Collects the records and checks that the scan calls the host only the way
// the interpreter allows: records and signal checks with the lock held, and
// every release matched by one acquire.
class RecordingSeam final : public bindelta::ScanSeam {
public:
    explicit RecordingSeam(unsigned fail_at) : fail_at_(fail_at) {}

    void release_lock() noexcept override {
        FUZZ_CHECK(!failed_);
        FUZZ_CHECK(held_);
        held_ = false;
    }
    void acquire_lock() noexcept override {
        FUZZ_CHECK(!held_);
        held_ = true;
    }
    bool check_signals() noexcept override { return host_call(); }
    bool take_record(Position diff_len, Position extra_len, Position old_seek) noexcept override {
        if (!host_call()) {
            return false;
        }
        records.push_back({diff_len, extra_len, old_seek});
        return true;
    }

    std::vector<Record> records;
    bool held_ = true;
    bool failed_ = false;
    unsigned calls_ = 0;

private:
    bool host_call() {
        FUZZ_CHECK(held_);
        FUZZ_CHECK(!failed_);  // nothing more is asked of the host after a failure
        if (++calls_ == fail_at_) {
            failed_ = true;
        }
        return !failed_;
    }

    unsigned fail_at_;
};

bool suffix_less(std::span<const std::uint8_t> old, Position a, Position b) {
    const auto sa = old.subspan(static_cast<std::size_t>(a));
    const auto sb = old.subspan(static_cast<std::size_t>(b));
    return std::lexicographical_compare(sa.begin(), sa.end(), sb.begin(), sb.end());
}

void check_index(std::span<const std::uint8_t> old, const Exact<Position>& index,
                 const Exact<Position>& group_of) {
    const auto n = static_cast<Position>(old.size());
    FUZZ_CHECK(index[0] == n);  // the empty suffix sorts first
    for (std::size_t i = 0; i < index.size(); ++i) {
        FUZZ_CHECK(index[i] >= 0 && index[i] <= n);
        FUZZ_CHECK(group_of[static_cast<std::size_t>(index[i])] == static_cast<Position>(i));
        if (i > 0) {
            FUZZ_CHECK(suffix_less(old, index[i - 1], index[i]));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bindelta::fuzz::Reader in(data, size);
    const auto fail_at = in.take<std::uint8_t>();
    const auto old_len = in.take<std::uint16_t>();
    const Exact<std::uint8_t> old(in.bytes(old_len));
    const Exact<std::uint8_t> new_bytes(in.rest());
    const auto old_span = old.cspan();
    const auto new_span = new_bytes.cspan();
    const auto n_old = old.size();
    const auto n_new = new_bytes.size();

    // Contents on entry must not matter: start from garbage.
    const Exact<Position> index(n_old + 1);
    const Exact<Position> group_of(n_old + 1);
    std::fill_n(index.data(), index.size(), Position{-7});
    std::fill_n(group_of.data(), group_of.size(), Position{0x5A5A5A5A});
    bindelta::build_suffix_index_by_doubling(index.span(), group_of.span(), old_span);
    check_index(old_span, index, group_of);

    // The module builds the guide into the sort's working array.
    const Exact<Position>& tree = group_of;
    bindelta::build_search_tree(index.cspan(), old_span, tree.span());
    const bindelta::GuidedFinder guided(index.cspan(), tree.cspan(), old_span);
    const bindelta::BisectionFinder bisection(index.cspan(), old_span);
    for (std::size_t p = 0; p < n_new; ++p) {
        const auto tail = new_span.subspan(p);
        const auto want = bisection.find(tail);
        const auto got = guided.find(tail);
        FUZZ_CHECK(got.length == want.length && got.position == want.position);
        FUZZ_CHECK(want.length >= 0 && static_cast<std::size_t>(want.length) <= tail.size());
        FUZZ_CHECK(want.position >= 0 && static_cast<std::size_t>(want.position) <= n_old);
        // The match is real: that many bytes agree from there, and no more.
        const auto from = old_span.subspan(static_cast<std::size_t>(want.position));
        const auto agree = std::mismatch(from.begin(), from.end(), tail.begin(), tail.end());
        FUZZ_CHECK(agree.first - from.begin() == want.length);
    }

    // Exactly new length bytes each: together they receive new length bytes.
    const Exact<std::uint8_t> diff_buf(n_new);
    const Exact<std::uint8_t> extra_buf(n_new);
    RecordingSeam seam(fail_at);
    const auto scanned =
        bindelta::scan_delta(old_span, new_span, guided, diff_buf.data(), extra_buf.data(), seam);
    FUZZ_CHECK(seam.held_);
    FUZZ_CHECK(scanned.ok == !seam.failed_);
    if (!scanned.ok) {
        return 0;
    }
    // Empty new bytes: no scan iteration, so no signal check and no record.
    FUZZ_CHECK(n_new > 0 || seam.calls_ == 0);

    // The properties of every delta that diff makes.
    std::int64_t diff_sum = 0;
    std::int64_t extra_sum = 0;
    std::int64_t new_pos = 0;
    std::int64_t old_pos = 0;
    for (const auto& r : seam.records) {
        FUZZ_CHECK(r.diff_len >= 0 && r.extra_len >= 0);
        FUZZ_CHECK(diff_sum + r.diff_len <= scanned.diff_used);
        if (r.diff_len > 0) {
            // Every old byte a diff run reads lies inside the old bytes.
            FUZZ_CHECK(old_pos >= 0 && old_pos + r.diff_len <= static_cast<std::int64_t>(n_old));
        }
        for (Position k = 0; k < r.diff_len; ++k) {
            const auto nb = new_span[static_cast<std::size_t>(new_pos + k)];
            const auto ob = old_span[static_cast<std::size_t>(old_pos + k)];
            const auto db = diff_buf[static_cast<std::size_t>(diff_sum + k)];
            FUZZ_CHECK(nb != ob || db == 0);
        }
        diff_sum += r.diff_len;
        extra_sum += r.extra_len;
        new_pos += static_cast<std::int64_t>(r.diff_len) + r.extra_len;
        old_pos += static_cast<std::int64_t>(r.diff_len) + r.old_seek;
    }
    FUZZ_CHECK(diff_sum == scanned.diff_used);
    FUZZ_CHECK(extra_sum == scanned.extra_used);
    FUZZ_CHECK(new_pos == static_cast<std::int64_t>(n_new));

    // Patching the old bytes with the delta rebuilds the new bytes.
    const Exact<std::uint8_t> diff_block(std::span<const std::uint8_t>(
        diff_buf.data(), static_cast<std::size_t>(scanned.diff_used)));
    const Exact<std::uint8_t> extra_block(std::span<const std::uint8_t>(
        extra_buf.data(), static_cast<std::size_t>(scanned.extra_used)));
    const Exact<std::uint8_t> out(n_new);
    bindelta::PatchWalk walk(old_span, static_cast<std::int64_t>(n_new), diff_block.cspan(),
                             extra_block.cspan(), out.data());
    for (const auto& r : seam.records) {
        FUZZ_CHECK(walk.apply(r.diff_len, r.extra_len, r.old_seek) == WalkStatus::ok);
    }
    FUZZ_CHECK(walk.finish() == WalkStatus::ok);
    FUZZ_CHECK(std::equal(new_span.begin(), new_span.end(), out.data()));
    return 0;
}
