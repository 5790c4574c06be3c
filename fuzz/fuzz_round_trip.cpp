// diff followed by patch on arbitrary pairs of byte strings: the suffix
// index, the search guide, the scan in steps and the walk together, as the
// module runs them. The guide search must pick exactly the match the plain
// bisection picks, for every tail of the new bytes.
//
// Input layout: uint8 step shape (record room 1 + s % 4, budget 1 + s / 4),
// uint16 old length (little-
// endian, cut to what is left), the old bytes, and the rest as new bytes.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "delta/patch_walk.hpp"
#include "delta/match_search.hpp"
#include "delta/scan.hpp"
#include "delta/search_guide.hpp"
#include "support/bisection_finder.hpp"
#include "support/doubling_sort.hpp"
#include "fuzz_support.hpp"

namespace {

using bindelta::Position;
using bindelta::WalkStatus;
using bindelta::fuzz::Exact;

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
    const auto step_shape = in.take<std::uint8_t>();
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

    // Built over the sort's working array: its contents must not matter.
    const Exact<Position>& guide = group_of;
    const std::atomic<bool> keep_going{false};
    FUZZ_CHECK(bindelta::build_search_guide(index.cspan(), old_span, guide.span(), keep_going));
    const bindelta::GuideFinder guided(index.cspan(), guide.cspan(), old_span);
    const bindelta::testing::BisectionFinder bisection(index.cspan(), old_span);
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
    // The scan runs in steps of the budget and record room the input asks
    // for; the cut must not show in the delta.
    const Exact<std::uint8_t> diff_buf(n_new);
    const Exact<std::uint8_t> extra_buf(n_new);
    bindelta::DeltaScan scan(old_span, new_span, guided, diff_buf.data(), extra_buf.data());
    std::vector<bindelta::ScanRecord> records;
    std::vector<bindelta::ScanRecord> buffer(1 + step_shape % 4);
    const std::size_t budget = 1 + step_shape / 4;
    while (!scan.finished()) {
        const std::size_t written = scan.step(buffer, budget);
        FUZZ_CHECK(written <= buffer.size());
        records.insert(records.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(written));
    }
    struct Scanned {
        Position diff_used, extra_used;
    } scanned{scan.diff_used(), scan.extra_used()};
    FUZZ_CHECK(n_new > 0 || records.empty());

    // The properties of every delta that diff makes.
    std::int64_t diff_sum = 0;
    std::int64_t extra_sum = 0;
    std::int64_t new_pos = 0;
    std::int64_t old_pos = 0;
    for (const auto& r : records) {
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
    for (const auto& r : records) {
        FUZZ_CHECK(walk.apply(r.diff_len, r.extra_len, r.old_seek) == WalkStatus::ok);
    }
    FUZZ_CHECK(walk.finish() == WalkStatus::ok);
    FUZZ_CHECK(std::equal(new_span.begin(), new_span.end(), out.data()));
    return 0;
}
