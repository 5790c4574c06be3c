#include "delta/two_stage_sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "delta/bucket_order.hpp"
#include "delta/match_search_bytes.hpp"
#include "delta/sort_threads.hpp"

namespace bindelta {

namespace {

// Terms, for the n bytes t[0 .. n) followed by an end smaller than any byte:
//   - suffix i is S-type when it is smaller than suffix i + 1, L-type when
//     larger; suffix n - 1 is L-type;
//   - a star suffix is an S-type suffix whose right neighbour is L-type.
// Every S-type suffix that is not a star has an S-type right neighbour, and
// every L-type suffix but n - 1 has a right neighbour of either type, so
// once the star suffixes are sorted the rest follow by induction.
//
// Within the bucket of the suffixes starting with byte c0 the L-type ones
// come first; the S-type ones follow in sub-buckets by their second byte
// c1 >= c0. In a sub-bucket with c0 < c1 the stars come first, as their
// right neighbours are L-type and the others' S-type; a sub-bucket with
// c0 == c1 holds no star.

// The sort looks at the stop flag at least once per this many units of work.
constexpr Position stop_check_stride = Position{1} << 18;
// Comparison work is handed to the shared budget in chunks of this many units.
constexpr std::int64_t spending_chunk = std::int64_t{1} << 16;
constexpr std::size_t byte_values = 256;
constexpr std::size_t pair_buckets = byte_values * byte_values;
constexpr unsigned max_threads = 32;
// Groups of at most this many suffixes are sorted by insertion.
constexpr Position insertion_max = 12;
// A group of this many stars that still agree after this many bytes and
// that a partition hardly splits comes from a long periodic stretch, whose
// comparisons would only exhaust the budget: the sort gives up at once.
constexpr Position repeat_group_min = Position{1} << 14;
constexpr Position repeat_depth = 64;
// A group that a partition leaves whole, once its suffixes agree in at
// least shared_stretch_from bytes, is taken deeper at once by what all of
// them share, up to shared_stretch_max bytes, when they share at least
// shared_stretch_min; a few samples of it are read first. Reading a stretch
// in order costs about a unit of work per shared_bytes_per_unit bytes, a
// fraction of a partition's scattered key per suffix.
constexpr Position shared_stretch_from = 16;
constexpr Position shared_stretch_max = 256;
constexpr Position shared_stretch_min = 32;
constexpr Position shared_samples = 16;
constexpr Position shared_bytes_per_unit = 32;
// Units of work per star from which the sorted stars' places are recorded:
// most files measured took 3-8, a 5 MB script 18.
constexpr std::int64_t expensive_units_per_star = 12;
// Stars a thread sorts between two additions of its work to the total.
constexpr std::int64_t shared_stars_min = 4096;
// A group of more than insertion_max suffixes that agree in at least
// places_depth_min bytes is ordered by the places of the stars at the same
// offset in them, when one stands among their first places_scan_max bytes.
constexpr Position places_depth_min = 9;
constexpr Position places_scan_max = 128;
// Sub-buckets of at least this many stars are first sorted by the key of
// the bytes after their first two, read once per star.
constexpr Position cached_key_min = 64;
// And of at most this many, the stop flag's stride: the keys of a range are
// sorted between two looks at the flag. Sorted by their bytes, they may be
// up to sorted_key_max: a pass over them takes a few milliseconds at most.
constexpr Position cached_key_max = stop_check_stride;
constexpr Position sorted_key_max = Position{1} << 20;
// Arrays of keys at least this long are sorted by their bytes, or by their
// top byte first.
constexpr std::size_t radix_min = 128;
// Bytes of a suffix that one comparison key covers.
constexpr Position key_bytes = 7;
// Ranges of a bucket waiting to be sorted: the sorter keeps parts of a
// partition only when it goes on with a smaller one, at most half of the
// range split, so a bucket of 2^31 suffixes needs at most 2 * 31.
constexpr std::size_t pending_max = 96;
// How far ahead the partitions prefetch the text, and how far ahead the
// marking and the passes do: their entries follow in order, one text read
// each, and the misses need that many in flight.
constexpr Position prefetch_distance = 16;
constexpr Position pass_prefetch_distance = 64;
// Texts of fewer bytes are classified and their passes made on the calling
// thread alone: helpers would cost more than they save.
constexpr Position parallel_min = Position{1} << 20;
// Per part of the text, the counts of its stars and other S-type suffixes
// per sub-bucket and of its L-type ones per byte.
constexpr std::size_t part_table_slots = 2 * pair_buckets + byte_values;

inline std::size_t pair_of(unsigned first, unsigned second) noexcept {
    return std::size_t{first} << 8 | second;
}

// A position, whether or not it is complemented.
inline Position unflag(Position j) noexcept {
    return j ^ (j >> 31);
}

// The key of the text from p on: its first 7 bytes in the top bytes, most
// significant first and zero where the text has ended, and in the lowest
// byte how many of those 7 it has. Keys compare as the suffixes do over
// their first 7 bytes, a suffix that ends among them first; equal keys with
// 7 in the lowest byte leave the order to the bytes after them.
inline std::uint64_t key_at(const std::uint8_t* t, Position n, Position p) noexcept {
    const Position left = n - p;
    if (left >= 8) [[likely]] {
        std::uint64_t word = 0;
        std::memcpy(&word, t + p, sizeof word);
        if constexpr (std::endian::native == std::endian::little) {
            word = __builtin_bswap64(word);
        }
        return (word & ~std::uint64_t{0xff}) | std::uint64_t{key_bytes};
    }
    const Position take = std::min(left, key_bytes);
    auto key = static_cast<std::uint64_t>(take);
    for (Position i = 0; i < take; ++i) {
        key |= std::uint64_t{t[p + i]} << (56 - 8 * i);
    }
    return key;
}

inline bool key_goes_on(std::uint64_t key) noexcept {
    return (key & 0xff) == static_cast<std::uint64_t>(key_bytes);
}

// The comparison work left for all threads together, and why it ended.
class Budget {
public:
    Budget(const std::atomic<bool>& stop, std::uint64_t units) noexcept
        : stop_(stop),
          left_(static_cast<std::int64_t>(
              std::min<std::uint64_t>(units, std::numeric_limits<std::int64_t>::max() / 2))),
          agreement_max_(static_cast<Position>(std::min(
              32 * std::sqrt(static_cast<double>(units)),
              static_cast<double>(std::numeric_limits<Position>::max())))) {}

    // Two stars that agree in more bytes than this lie in a repeat so long
    // that sorting the stars in it would exhaust the budget: one of about
    // L bytes holds some L / 4 stars, which agree with their copies in L / 2
    // on average, about L * L / 64 units together; this allows for stars
    // four times sparser and more. Finding one, the sort gives up at once.
    Position agreement_max() const noexcept { return agreement_max_; }

    // Takes `units` from what is left; false once the work must end.
    bool take(std::int64_t units) noexcept {
        if (stopped_.load(std::memory_order_relaxed) || spent_.load(std::memory_order_relaxed)) {
            return false;
        }
        if (stop_.load(std::memory_order_relaxed)) {
            stopped_.store(true, std::memory_order_relaxed);
            return false;
        }
        if (left_.fetch_sub(units, std::memory_order_relaxed) < units) {
            spent_.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    // Ends the work for a reason other than the budget or the flag.
    void give_up() noexcept { spent_.store(true, std::memory_order_relaxed); }

    // Whether another thread has set the stop flag, which ends the work as
    // take() would.
    bool stop_seen() noexcept {
        if (!stop_.load(std::memory_order_relaxed)) {
            return false;
        }
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }

    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    bool spent() const noexcept { return spent_.load(std::memory_order_relaxed); }

private:
    const std::atomic<bool>& stop_;
    std::atomic<std::int64_t> left_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> spent_{false};
    Position agreement_max_;
};

// One thread's work, handed to the budget in chunks.
class Spending {
public:
    explicit Spending(Budget& budget) noexcept : budget_(budget) {}

    // Counts `units` more; false once the work must end.
    bool spend(std::int64_t units) noexcept {
        spent_ += units;
        pending_ += units;
        return pending_ < spending_chunk ? going_ : settle();
    }

    bool settle() noexcept {
        going_ = going_ && budget_.take(pending_);
        pending_ = 0;
        return going_;
    }

    // All the units counted so far.
    std::int64_t spent() const noexcept { return spent_; }

private:
    Budget& budget_;
    std::int64_t spent_ = 0;
    std::int64_t pending_ = 0;
    bool going_ = true;
};

// A star and the key of the bytes after its first two, in two halves, the
// first key a large sub-bucket is sorted by. It lies in the free part of
// the index, Position slots that its members alias.
struct KeyedStar {
    std::uint32_t high;
    std::uint32_t low;
    Position star;
    std::uint64_t key() const noexcept { return std::uint64_t{high} << 32 | low; }
};
static_assert(sizeof(KeyedStar) == 3 * sizeof(Position));

// The star suffixes of sub-bucket k lie at a[first[k] .. end[k]) of the
// compact list, where first[k] is end[k - 1] (0 for k = 0).
inline Position first_of(const Position* end, std::size_t k) noexcept {
    return k == 0 ? 0 : end[k - 1];
}

// The place of every star among those of its sub-bucket, for the
// sub-buckets sorted so far, at entry p / 2 for the star at p, as no two
// stars are neighbours. A sub-bucket's places are written before it is
// marked as sorted, and read only after the mark is seen.
class SortedStarPlaces {
public:
    // Sub-buckets of more stars than places can tell apart are not recorded.
    static constexpr Position bucket_max = Position{1} << 16;

    // Index slots the places of the stars of n bytes take.
    static Position slots_for(Position n) noexcept { return n / 4 + 1; }

    SortedStarPlaces(Position* slots, std::atomic<std::uint8_t>* sorted,
                     const Position* star_end) noexcept
        : places_(reinterpret_cast<std::uint16_t*>(slots)), sorted_(sorted), star_end_(star_end) {}

    // Whether the stars starting with the pair k have their places.
    bool has(std::size_t k) const noexcept {
        return sorted_[k].load(std::memory_order_acquire) != 0;
    }
    Position place_of(Position star) const noexcept { return places_[star >> 1]; }
    void prefetch(Position star) const noexcept { __builtin_prefetch(places_ + (star >> 1)); }
    // Where the stars of sub-bucket k begin in the compact list.
    Position first(std::size_t k) const noexcept { return first_of(star_end_, k); }

    // Records the places of the sorted stars at a[lo .. hi) of sub-bucket k,
    // which may stand complemented, and which must stay as they are.
    void record(std::size_t k, const Position* a, Position lo, Position hi) noexcept {
        if (hi - lo > bucket_max) {
            return;
        }
        for (Position j = lo; j < hi; ++j) {
            places_[unflag(a[j]) >> 1] = static_cast<std::uint16_t>(j - lo);
        }
        sorted_[k].store(1, std::memory_order_release);
    }

private:
    std::uint16_t* places_;
    std::atomic<std::uint8_t>* sorted_;
    const Position* star_end_;
};

// Sorts the star suffixes of one bucket in place, by multikey quicksort on
// 7-byte keys, small groups by insertion.
class BucketSorter {
public:
    BucketSorter(const std::uint8_t* t, Position n, Position* a, Spending& spending,
                 Position agreement_max, const SortedStarPlaces* places) noexcept
        : t_(t),
          n_(n),
          a_(a),
          spending_(spending),
          agreement_max_(agreement_max),
          places_(places) {}

    // Sorts the stars of a sub-bucket at a[lo .. hi), which agree in their
    // first two bytes, with keyed[0 .. hi - lo) to work in, and as much at
    // spare unless it is null: each star's key of the next bytes is read
    // once and sorted with it, and only the groups that share it go on to
    // sort(). The partitions would read the text, far from the caches on
    // large inputs, once per step instead. False when the work had to end
    // first.
    bool sort_bucket(Position lo, Position hi, KeyedStar* keyed, KeyedStar* spare) noexcept {
        const auto count = static_cast<std::size_t>(hi - lo);
        for (std::size_t j = 0; j < count; ++j) {
            if (j + prefetch_distance < count) {
                __builtin_prefetch(t_ + a_[lo + static_cast<Position>(j) + prefetch_distance] + 2);
            }
            const Position p = a_[lo + static_cast<Position>(j)];
            const std::uint64_t key = key_at(t_, n_, p + 2);
            keyed[j] = {static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key), p};
            if (!spending_.spend(1)) {
                return false;
            }
        }
        const KeyedStar* const sorted = sort_keys(keyed, spare, count);
        if (sorted == nullptr) {
            return false;
        }
        for (std::size_t j = 0; j < count; ++j) {
            a_[lo + static_cast<Position>(j)] = sorted[j].star;
        }
        for (std::size_t g = 0; g < count;) {
            std::size_t e = g + 1;
            const std::uint64_t key = sorted[g].key();
            while (e < count && sorted[e].key() == key) {
                ++e;
            }
            if (e - g > 1 && key_goes_on(key) &&
                !sort(lo + static_cast<Position>(g), lo + static_cast<Position>(e), 2 + key_bytes)) {
                return false;
            }
            g = e;
        }
        return true;
    }

    // Sorts the suffixes at a[lo .. hi), which agree in their first `depth`
    // bytes; false when the work had to end first.
    bool sort(Position lo, Position hi, Position depth) noexcept {
        struct Range {
            Position lo, hi, depth;
            // Whether the places were tried on the range at this depth,
            // as on a range split by a pivot its parts below and above
            // have been: those agree in no more bytes than it did.
            bool places_tried;
        };
        std::array<Range, pending_max> pending;
        std::size_t waiting = 0;
        bool places_tried = false;
        for (;;) {
            if (!places_tried && hi - lo > 1) {
                const int by_places = sort_by_places(lo, hi, depth);
                if (by_places < 0) {
                    return false;
                }
                if (by_places > 0) {
                    hi = lo;  // sorted
                }
            }
            places_tried = true;
            while (hi - lo > insertion_max) {
                if (!spending_.spend(hi - lo)) {
                    return false;
                }
                const std::uint64_t pivot = choose_pivot(lo, hi, depth);
                const auto [lt, gt] = partition(lo, hi, depth, pivot);
                if (depth >= repeat_depth && hi - lo >= repeat_group_min &&
                    gt - lt >= hi - lo - (hi - lo) / 64) {
                    return false;  // a long periodic stretch: the budget would run out anyway
                }
                Position equal_depth = depth + key_bytes;
                if (key_goes_on(pivot) && gt - lt > insertion_max && gt - lt == hi - lo &&
                    depth >= shared_stretch_from) {
                    const Position shared = shared_bytes(lt, gt, equal_depth);
                    if (shared < 0) {
                        return false;
                    }
                    equal_depth += shared;
                }
                if (equal_depth > agreement_max_ && key_goes_on(pivot) && gt - lt > 1) {
                    return false;
                }
                std::array<Range, 3> parts{
                    {{lo, lt, depth, true},
                     {lt, key_goes_on(pivot) ? gt : lt, equal_depth, false},
                     {gt, hi, depth, true}}};
                // Go on with the smallest part that needs sorting and keep
                // the others, the larger on top, so that the smaller is
                // taken up next.
                std::sort(parts.begin(), parts.end(), [](const Range& x, const Range& y) {
                    return x.hi - x.lo > y.hi - y.lo;
                });
                std::size_t going_on = 0;
                while (going_on + 1 < parts.size() && parts[going_on + 1].hi - parts[going_on + 1].lo > 1) {
                    ++going_on;
                }
                for (std::size_t i = 0; i < going_on; ++i) {
                    if (waiting == pending.size()) {
                        return false;
                    }
                    pending[waiting++] = parts[i];
                }
                lo = parts[going_on].lo;
                hi = parts[going_on].hi;
                depth = parts[going_on].depth;
                places_tried = parts[going_on].places_tried;
                if (!places_tried) {
                    break;
                }
            }
            if (!places_tried) {
                continue;  // a part deeper in is tried first
            }
            if (hi - lo > 1 && !insertion_sort(lo, hi, depth)) {
                return false;
            }
            if (waiting == 0) {
                return true;
            }
            --waiting;
            lo = pending[waiting].lo;
            hi = pending[waiting].hi;
            depth = pending[waiting].depth;
            places_tried = pending[waiting].places_tried;
        }
    }

private:
    // Sorts the suffixes at a[lo .. hi), which agree in their first `depth`
    // bytes, by the places of the stars at the same offset in each, when
    // those bytes make one a star and its sub-bucket is sorted already:
    // suffixes that agree up to a star are in the order of their stars.
    // Groups of a few go on by insertion, which mostly ends sooner. 1 when
    // sorted so, 0 when not, -1 when the work had to end first.
    int sort_by_places(Position lo, Position hi, Position depth) noexcept {
        if (places_ == nullptr || depth < places_depth_min || hi - lo <= insertion_max) {
            return 0;
        }
        const Position x = a_[lo];
        const Position end = x + std::min(depth, places_scan_max);
        Position offset = -1;
        std::size_t bucket = 0;
        // A star at q: t[q] < t[q + 1], and the run from q + 1 ends in a
        // smaller byte within the bytes all agree in.
        for (Position q = x + 1; q + 2 < end;) {
            if (t_[q] >= t_[q + 1]) {
                ++q;
                continue;
            }
            Position r = q + 2;
            while (r < end && t_[r] == t_[q + 1]) {
                ++r;
            }
            if (r == end) {
                break;
            }
            bucket = pair_of(t_[q], t_[q + 1]);
            if (t_[r] < t_[q + 1] && places_->has(bucket)) {
                offset = q - x;
                break;
            }
            q = r - 1;
        }
        if (offset < 0) {
            return 0;
        }
        if (!spending_.spend((hi - lo) + (end - x) / shared_bytes_per_unit)) {
            return -1;
        }
        // Each suffix stands as its star's place while they are sorted, and
        // is then read back from where the star stands in the list.
        for (Position j = lo; j < hi; ++j) {
            if (j + prefetch_distance < hi) {
                places_->prefetch(a_[j + prefetch_distance] + offset);
            }
            a_[j] = places_->place_of(a_[j] + offset);
        }
        std::sort(a_ + lo, a_ + hi);
        const Position* const stars = a_ + places_->first(bucket);
        for (Position j = lo; j < hi; ++j) {
            if (j + prefetch_distance < hi) {
                __builtin_prefetch(stars + a_[j + prefetch_distance]);
            }
            a_[j] = unflag(stars[a_[j]]) - offset;
        }
        return 1;
    }

    // Sorts keyed[0 .. count) by key and returns where they end up, null
    // when the work had to end first. With spare room as large, arrays of
    // radix_min keys or more go by their bytes, least significant first,
    // moving between the two: unlike comparisons, whose branches the
    // processor cannot foresee, each byte costs a read and a write per key.
    // Without it, large arrays are ordered by their top byte first, in
    // place, which leaves the comparison sort short ranges.
    KeyedStar* sort_keys(KeyedStar* keyed, KeyedStar* spare, std::size_t count) noexcept {
        const auto by_key = [](const KeyedStar& x, const KeyedStar& y) { return x.key() < y.key(); };
        if (count < radix_min) {
            std::sort(keyed, keyed + count, by_key);
            return spending_.spend(static_cast<std::int64_t>(count)) ? keyed : nullptr;
        }
        if (spare != nullptr) {
            return sort_keys_by_bytes(keyed, spare, count);
        }
        const auto top = [](const KeyedStar& x) { return std::size_t{x.high >> 24}; };
        const auto start = order_by_bucket<byte_values>(keyed, 0, static_cast<Position>(count), top);
        for (std::size_t b = 0; b < byte_values; ++b) {
            std::sort(keyed + start[b], keyed + start[b + 1], by_key);
            if (!spending_.spend(start[b + 1] - start[b])) {
                return nullptr;
            }
        }
        return keyed;
    }

    KeyedStar* sort_keys_by_bytes(KeyedStar* keyed, KeyedStar* spare, std::size_t count) noexcept {
        constexpr std::size_t digits = sizeof(std::uint64_t);
        std::array<std::array<Position, byte_values>, digits> counts{};
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint64_t key = keyed[j].key();
            for (std::size_t d = 0; d < digits; ++d) {
                ++counts[d][(key >> (8 * d)) & 0xFF];
            }
        }
        KeyedStar* from = keyed;
        KeyedStar* to = spare;
        for (std::size_t d = 0; d < digits; ++d) {
            std::array<Position, byte_values>& next = counts[d];
            const unsigned shift = 8 * static_cast<unsigned>(d);
            // A byte all the keys share leaves their order as it is.
            if (static_cast<std::size_t>(next[(from[0].key() >> shift) & 0xFF]) == count) {
                continue;
            }
            Position at = 0;
            for (Position& slot : next) {
                const Position here = slot;
                slot = at;
                at += here;
            }
            for (std::size_t j = 0; j < count; ++j) {
                to[next[(from[j].key() >> shift) & 0xFF]++] = from[j];
            }
            std::swap(from, to);
            // A pass costs a fraction of a comparison sort's work per key.
            if (!spending_.spend(static_cast<std::int64_t>(count / digits + 1))) {
                return nullptr;
            }
        }
        return from;
    }

    std::uint64_t key(Position p, Position depth) const noexcept {
        return key_at(t_, n_, p + depth);
    }

    std::uint64_t choose_pivot(Position lo, Position hi, Position depth) const noexcept {
        const auto median = [&](Position x, Position y, Position z) {
            const std::uint64_t kx = key(a_[x], depth);
            const std::uint64_t ky = key(a_[y], depth);
            const std::uint64_t kz = key(a_[z], depth);
            return std::max(std::min(kx, ky), std::min(std::max(kx, ky), kz));
        };
        const Position size = hi - lo;
        const Position mid = lo + size / 2;
        if (size < 64) {
            return median(lo, mid, hi - 1);
        }
        const Position step = size / 8;
        const std::uint64_t x = median(lo, lo + step, lo + 2 * step);
        const std::uint64_t y = median(mid - step, mid, mid + step);
        const std::uint64_t z = median(hi - 1 - 2 * step, hi - 1 - step, hi - 1);
        return std::max(std::min(x, y), std::min(std::max(x, y), z));
    }

    // Moves the keys below the pivot to the front and those above it to the
    // back; returns where the equal ones begin and end.
    std::pair<Position, Position> partition(Position lo, Position hi, Position depth,
                                            std::uint64_t pivot) const noexcept {
        Position lt = lo;
        Position i = lo;
        Position gt = hi;
        while (i < gt) {
            if (gt - i > 2 * prefetch_distance) {
                __builtin_prefetch(t_ + a_[i + prefetch_distance] + depth);
                __builtin_prefetch(t_ + a_[gt - prefetch_distance] + depth);
            }
            const std::uint64_t k = key(a_[i], depth);
            if (k < pivot) {
                std::swap(a_[lt++], a_[i++]);
            } else if (k > pivot) {
                std::swap(a_[i], a_[--gt]);
            } else {
                ++i;
            }
        }
        return {lt, gt};
    }

    // How many bytes from `depth` on, up to shared_stretch_max, all the
    // suffixes at a[lo .. hi) share: 0 when some part before
    // shared_stretch_min, -1 when the work had to end first. A group that
    // already agrees in many bytes and that a partition leaves whole is
    // often inside a long shared stretch, which this crosses in one read of
    // every suffix instead of a partition per key.
    Position shared_bytes(Position lo, Position hi, Position depth) noexcept {
        const std::uint8_t* const first = t_ + a_[lo] + depth;
        Position shared = std::min(n_ - a_[lo] - depth, shared_stretch_max);
        std::int64_t words = 0;
        const auto compare = [&](Position k) {
            const Position p = a_[k];
            shared = detail::agreeing_run<detail::Direction::forward>(
                first, t_ + p + depth, static_cast<std::size_t>(std::min(shared, n_ - p - depth)));
            words += 1 + shared / shared_bytes_per_unit;
        };
        const auto compare_all = [&] {
            for (Position k = lo + 1; k < hi && shared >= shared_stretch_min; ++k) {
                if (k + prefetch_distance < hi) {
                    __builtin_prefetch(t_ + a_[k + prefetch_distance] + depth);
                }
                compare(k);
            }
        };
        // A few suffixes spread over the range first, then every one over
        // the least worth crossing, and only then every one up to the most
        // the samples share: a range whose suffixes part early costs little.
        const Position step = std::max<Position>(1, (hi - lo) / shared_samples);
        for (Position k = hi - 1; k > lo && shared >= shared_stretch_min; k -= step) {
            compare(k);
        }
        const Position most = shared;
        if (most >= shared_stretch_min) {
            shared = shared_stretch_min;
            compare_all();
            if (shared >= shared_stretch_min && most > shared_stretch_min) {
                shared = most;
                compare_all();
            }
        }
        if (!spending_.spend(words)) {
            return -1;
        }
        return shared >= shared_stretch_min ? shared : 0;
    }

    // Whether the suffix at x is smaller than the one at y, which agree in
    // their first `depth` bytes; false with failed_ set when the work had to
    // end first.
    bool less(Position x, Position y, Position depth) noexcept {
        // Long agreements, the usual case here, are crossed in blocks first.
        constexpr Position block = 32;
        std::int64_t words = 1;
        for (Position shared = n_ - std::max(x, y) - depth;
             shared >= block && std::memcmp(t_ + x + depth, t_ + y + depth, block) == 0;
             shared -= block) {
            depth += block;
            if (depth > agreement_max_) {
                failed_ = true;
                return false;
            }
            if ((words += block / key_bytes) >= 1024) {
                if (!spending_.spend(words)) {
                    failed_ = true;
                    return false;
                }
                words = 0;
            }
        }
        std::uint64_t kx = key(x, depth);
        std::uint64_t ky = key(y, depth);
        while (kx == ky) {
            depth += key_bytes;
            ++words;
            kx = key(x, depth);
            ky = key(y, depth);
        }
        if (!spending_.spend(words)) {
            failed_ = true;
        }
        return kx < ky;
    }

    // Sorts a few suffixes by their keys at `depth`, going deeper only
    // between equal keys.
    bool insertion_sort(Position lo, Position hi, Position depth) noexcept {
        std::array<std::pair<std::uint64_t, Position>, insertion_max> keyed;
        const auto count = static_cast<std::size_t>(hi - lo);
        for (std::size_t i = 0; i < count; ++i) {
            const Position p = a_[lo + static_cast<Position>(i)];
            // Such groups mostly agree well past their key: the next line
            // of each is asked for at once, not one compare after another.
            __builtin_prefetch(t_ + p + depth + 64);
            keyed[i] = {key(p, depth), p};
        }
        const auto before = [&](const std::pair<std::uint64_t, Position>& x,
                                const std::pair<std::uint64_t, Position>& y) {
            if (x.first != y.first) {
                return x.first < y.first;
            }
            return less(x.second, y.second, depth + key_bytes);
        };
        for (std::size_t i = 1; i < count && !failed_; ++i) {
            const auto moving = keyed[i];
            std::size_t j = i;
            for (; j > 0 && before(moving, keyed[j - 1]); --j) {
                keyed[j] = keyed[j - 1];
            }
            keyed[j] = moving;
        }
        if (failed_ || !spending_.spend(static_cast<std::int64_t>(count))) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            a_[lo + static_cast<Position>(i)] = keyed[i].second;
        }
        return true;
    }

    const std::uint8_t* t_;
    Position n_;
    Position* a_;
    Spending& spending_;
    // See Budget::agreement_max.
    Position agreement_max_;
    const SortedStarPlaces* places_;
    bool failed_ = false;
};

enum class Kind { l_type, star, other_s };

// Calls f(kind, i, key) for the suffixes i from hi - 1 down to lo of a part
// of the text, hi <= n, given the type of suffix hi (S-type when hi_is_s;
// ignored when hi == n, as suffix n - 1 is L-type); the key is the sub-bucket
// pair_of(t[i], t[i + 1]) of an S-type suffix and the byte t[i] of an L-type
// one. False when the stop flag was seen first.
template <class F>
bool walk_types(const std::uint8_t* t, Position n, Position lo, Position hi, bool hi_is_s,
                const std::atomic<bool>& stop, F&& f) noexcept {
    unsigned right = 0;
    bool right_is_s = hi_is_s;
    Position i = hi - 1;
    if (hi == n) {
        f(Kind::l_type, n - 1, std::size_t{t[n - 1]});
        right = t[n - 1];
        right_is_s = false;
        --i;
    } else {
        right = t[hi];
    }
    for (; i >= lo; --i) {
        if ((i & (stop_check_stride - 1)) == 0 && stop.load(std::memory_order_relaxed)) {
            return false;
        }
        const unsigned c = t[i];
        const bool is_s = c < right || (c == right && right_is_s);
        if (is_s && !right_is_s) {
            f(Kind::star, i, pair_of(c, right));
        } else if (is_s) {
            f(Kind::other_s, i, pair_of(c, right));
        } else {
            f(Kind::l_type, i, std::size_t{c});
        }
        right = c;
        right_is_s = is_s;
    }
    return true;
}

// The type of the suffix at the start of every part but the first, parts
// boundaries[1 .. parts): S-type when the first other byte after its run of
// equal bytes is larger. A run that reaches the next boundary has that
// boundary's type, so the text is read at most once.
void boundary_types(const std::uint8_t* t, Position n, const Position* boundaries,
                    unsigned parts, bool* is_s) noexcept {
    bool after = false;  // the end counts as smaller than any byte
    Position next = n;
    for (unsigned b = parts; b-- > 1;) {
        const Position at = boundaries[b];
        Position j = at + 1;
        while (j < next && t[j] == t[at]) {
            ++j;
        }
        if (j == n) {
            is_s[b] = false;
        } else if (j < next || t[j] != t[at]) {
            is_s[b] = t[j] > t[at];
        } else {
            is_s[b] = after;  // the run goes on past the next boundary
        }
        after = is_s[b];
        next = at;
    }
}

// A star stands complemented unless its left neighbour is S-type, which the
// right-to-left pass then places.
inline void mark_star(const std::uint8_t* t, Position* sa, Position j) noexcept {
    const Position p = sa[j];
    sa[j] = p > 0 && t[p - 1] <= t[p] ? p : ~p;
}

// How a thread sorts a sub-bucket of `count` stars with room for `room`
// keyed stars of its own in the free part: without keys; by keys read once,
// sorted by comparisons (cached) or by their bytes (sorted, which needs the
// room twice); or by their bytes in memory it allocates for them.
enum class KeyWay { unkeyed, cached, sorted, own_sorted };

// Sub-buckets of up to this many stars that do not fit the free part twice
// are sorted by their bytes in memory of their own, of 24 bytes per star.
constexpr Position own_keys_max = Position{1} << 17;

KeyWay key_way(Position count, Position room, bool own_allowed = true) noexcept {
    if (count < cached_key_min) {
        return KeyWay::unkeyed;
    }
    if (count <= std::min(room / 2, sorted_key_max)) {
        return KeyWay::sorted;
    }
    if (own_allowed && count <= own_keys_max) {
        return KeyWay::own_sorted;
    }
    return count <= std::min(room, cached_key_max) ? KeyWay::cached : KeyWay::unkeyed;
}

// Sub-buckets of fewer stars are sorted last, in no particular order, when
// the work is shared.
constexpr Position ordered_bucket_min = 256;

// Sorts every sub-bucket of stars on up to `threads` threads, the largest
// first and those under ordered_bucket_min stars last, and marks its stars
// for the passes, until the budget or the stop flag ends the work. The
// compact list fills sa[0 .. m); the rest of sa, up to n, is free to work
// in. Where the stars prove costly to compare, the sub-buckets sorted later
// order their groups that agree far by the places of stars sorted earlier.
void sort_stars(const std::uint8_t* t, Position n, Position* sa, const Position* star_end,
                Position* order, unsigned threads, Budget& budget) noexcept {
    const Position m = star_end[pair_buckets - 1];
    std::size_t buckets = 0;
    for (std::size_t k = 0; k < pair_buckets; ++k) {
        if (star_end[k] - first_of(star_end, k) > 1) {
            order[buckets++] = static_cast<Position>(k);
        }
    }
    const auto size_of = [&](Position k) {
        return star_end[k] - first_of(star_end, static_cast<std::size_t>(k));
    };
    if (threads > 1) {
        // Only the large ones are put in order: sorting all of them took
        // 0.3-0.8 ms of one thread, and the small ones are taken last
        // anyway.
        Position* const small = std::partition(
            order, order + buckets, [&](Position k) { return size_of(k) >= ordered_bucket_min; });
        std::sort(order, small, [&](Position x, Position y) { return size_of(x) > size_of(y); });
    }
    // Every thread has its own stretch of the free part to sort keys in,
    // used again for every sub-bucket it takes, so that it stays in the
    // caches. The places of the stars take the top of the free part, unless
    // the stretches left would then be too short for a sub-bucket that fits
    // them without.
    const unsigned started = std::min(threads, max_threads);
    const Position place_slots = SortedStarPlaces::slots_for(n);
    const auto keyed_room = [&](Position free_end) {
        return static_cast<Position>((static_cast<std::int64_t>(free_end) - m) / started /
                                     std::int64_t{sizeof(KeyedStar) / sizeof(Position)});
    };
    const Position room_beside_places = keyed_room(n - place_slots);
    const Position room_alone = keyed_room(n);
    // Sorting by bytes in memory of its own goes as fast as in the free part.
    const auto effective_way = [](Position count, Position room) {
        const KeyWay way = key_way(count, room);
        return way == KeyWay::own_sorted ? KeyWay::sorted : way;
    };
    std::unique_ptr<std::atomic<std::uint8_t>[]> sorted_flags;
    if (std::all_of(order, order + buckets, [&](Position k) {
            return effective_way(size_of(k), room_beside_places) ==
                   effective_way(size_of(k), room_alone);
        })) {
        sorted_flags.reset(new (std::nothrow) std::atomic<std::uint8_t>[pair_buckets]);
    }
    std::optional<SortedStarPlaces> places;
    if (sorted_flags) {
        places.emplace(sa + (n - place_slots), sorted_flags.get(), star_end);
        for (std::size_t k = 0; k < pair_buckets; ++k) {
            sorted_flags[k].store(0, std::memory_order_relaxed);
            // The lone stars of their sub-buckets need no sorting.
            if (const Position j = first_of(star_end, k); star_end[k] - j == 1) {
                places->record(k, sa, j, j + 1);
            }
        }
    }
    const Position room = places ? room_beside_places : room_alone;
    const Position room_slots = room * static_cast<Position>(sizeof(KeyedStar) / sizeof(Position));
    // Recording the places costs a write per star at random, which pays only
    // where stars agree long: from when the sub-buckets sorted so far took
    // more than expensive_units_per_star on average, every one sorted next
    // is recorded.
    std::atomic<std::int64_t> units_so_far{0};
    std::atomic<std::int64_t> stars_so_far{0};
    std::atomic<bool> recording{false};
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> next_room{0};
    const auto work = [&] {
        Spending spending(budget);
        const auto mine = static_cast<Position>(next_room.fetch_add(1, std::memory_order_relaxed));
        auto* const keyed = reinterpret_cast<KeyedStar*>(sa + m + room_slots * mine);
        std::unique_ptr<KeyedStar[]> own_keys;
        Position own_room = 0;
        std::int64_t unshared_units = 0;
        std::int64_t unshared_stars = 0;
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < buckets;) {
            const auto k = static_cast<std::size_t>(order[i]);
            const bool using_places = places && recording.load(std::memory_order_relaxed);
            BucketSorter sorter(t, n, sa, spending, budget.agreement_max(),
                                using_places ? &*places : nullptr);
            const Position lo = first_of(star_end, k);
            const Position hi = star_end[k];
            // The stars of a sub-bucket share their first two bytes.
            const Position count = hi - lo;
            const std::int64_t spent_before = spending.spent();
            KeyWay way = key_way(count, room);
            KeyedStar* keys = keyed;
            if (way == KeyWay::own_sorted) {
                if (own_room < 2 * count) {
                    const auto wanted = static_cast<std::size_t>(2 * count);
                    own_keys.reset(new (std::nothrow) KeyedStar[wanted]);
                    own_room = own_keys ? 2 * count : 0;
                }
                if (own_keys) {
                    keys = own_keys.get();
                    way = KeyWay::sorted;
                } else {
                    way = key_way(count, room, false);
                }
            }
            KeyedStar* const spare = way == KeyWay::sorted ? keys + count : nullptr;
            const bool sorted = way == KeyWay::unkeyed ? sorter.sort(lo, hi, 2)
                                                       : sorter.sort_bucket(lo, hi, keys, spare);
            if (!sorted) {
                // The others see it at their next chunk.
                budget.give_up();
                return;
            }
            // Marked here, while the sub-bucket's text is still in the
            // caches: a pass of its own over all the stars missed them.
            for (Position j = lo; j < hi; ++j) {
                if (((j - lo) & (stop_check_stride - 1)) == 0 && budget.stop_seen()) {
                    return;
                }
                mark_star(t, sa, j);
            }
            if (places && !using_places) {
                // Added up for all threads only now and then: the many
                // small sub-buckets would contend for the counters.
                unshared_units += spending.spent() - spent_before;
                unshared_stars += count;
                if (unshared_stars >= shared_stars_min) {
                    const std::int64_t stars =
                        unshared_stars +
                        stars_so_far.fetch_add(unshared_stars, std::memory_order_relaxed);
                    const std::int64_t units =
                        unshared_units +
                        units_so_far.fetch_add(unshared_units, std::memory_order_relaxed);
                    unshared_units = 0;
                    unshared_stars = 0;
                    if (units > expensive_units_per_star * stars) {
                        recording.store(true, std::memory_order_relaxed);
                    }
                }
            }
            if (places && recording.load(std::memory_order_relaxed)) {
                places->record(k, sa, lo, hi);
            }
        }
        spending.settle();
    };
    // Threads that cannot be had leave what is left to the others.
    sort_threads::run_together(started, [](unsigned) {}, [&](unsigned, unsigned) { work(); });
    if (budget.spent() || budget.stopped()) {
        return;
    }
    // The lone stars of their sub-buckets, which need no sorting.
    sort_threads::run_parts(started, [&](unsigned part) {
        Position begin = 0;
        Position end = 0;
        sort_threads::part_range(static_cast<Position>(pair_buckets), part, started, begin, end);
        for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
            if (const Position j = first_of(star_end, k); star_end[k] - j == 1) {
                mark_star(t, sa, j);
            }
        }
    });
}

// Slots one thread works through in a round of a shared pass, and the least
// share of a round worth waking the others for. Where fewer slots are safe
// for a round, the lead goes on alone for round_part_min slots and then
// looks again: such stretches are short, where a bucket fills from its own
// entries. A pass not shared goes round_part_slots at a time.
constexpr Position round_part_slots = Position{1} << 15;
constexpr Position round_part_min = Position{1} << 9;
// After a round that did not pay, the lead goes on alone for this many
// times its slots before it tries another: on a loaded machine rounds are
// long and so is the wait, while a short round that an idle machine's
// barriers outlast costs little more alone.
constexpr Position alone_after_slow_round = 64;

// An induce pass shared between threads in rounds. A round covers only
// slots that no step of the pass writes to any more: every thread works out
// the steps of its own stretch of it, in the pass's order, and counts them
// per target byte; once all have counted, every thread takes its own first
// slot in every target, after those of the threads before it in the pass's
// order, and writes. The threads meet twice a round: before it, which is
// also where the last round's writes are waited for, and once the counts
// are made. The result is the serial pass's.
//
// step(k, key, value) makes the step of slot k up to its write: it rewrites
// slot k and returns whether the entry places `value` at the next free slot
// of target `key`. prefetch(entry) asks for the text the step of an entry
// some slots on will read.
template <bool left_to_right, class Step, class Prefetch>
class SharedPass {
public:
    SharedPass(unsigned parts, Position* sa, const Step& step, const Prefetch& prefetch) noexcept
        : parts_(std::min(parts, max_threads)), sa_(sa), step_(step), prefetch_(prefetch) {
        if (parts_ > 1) {
            keys_.reset(new (std::nothrow) std::uint8_t[parts_ * std::size_t{round_part_slots}]);
            values_.reset(new (std::nothrow) Position[parts_ * std::size_t{round_part_slots}]);
            counts_.reset(new (std::nothrow) Position[parts_ * byte_values]);
            nexts_.reset(new (std::nothrow) Position[parts_ * byte_values]);
        }
    }

    bool usable() const noexcept { return parts_ > 1 && keys_ && values_ && counts_ && nexts_; }

    // The most slots a round takes, and the fewest worth one.
    Position round_max() const noexcept { return static_cast<Position>(active_) * round_part_slots; }
    Position round_min() const noexcept { return static_cast<Position>(active_) * round_part_min; }

    // Runs lead() on the calling thread, which makes its rounds with round(),
    // while the threads of the other parts wait for them. False when no
    // other thread could be had, with nothing done.
    template <class Lead>
    bool run(const Lead& lead) noexcept {
        bool ran = false;
        sort_threads::run_together(
            parts_,
            [&](unsigned together) {
                active_ = together;
                barrier_.emplace(together);
            },
            [&](unsigned part, unsigned together) {
                if (part > 0) {
                    member(part);
                } else if (together > 1) {
                    lead();
                    meet(Turn::done);
                    ran = true;
                }
            });
        return ran;
    }

    // For the lead: whether rounds pay now. On a machine too loaded to run
    // every thread at once, a round takes longer than the CPU time its
    // threads spent on it, about what one thread would have taken alone;
    // the lead then goes on alone for a while.
    bool paying() const noexcept { return alone_left_ == 0; }

    // For the lead: the steps of the slots [lo, hi) made one by one on the
    // calling thread, as the serial pass makes them, next(key) as in round().
    template <class Next>
    void alone(Position lo, Position hi, const Next& next) noexcept {
        if (round_open_) {
            meet(Turn::wait);  // the last round's writes are all made
        }
        alone_left_ = std::max(alone_left_ - (hi - lo), 0);
        std::size_t key = 0;
        Position value = 0;
        in_order(lo, hi, [&](Position k) {
            if (step_(k, key, value)) {
                Position& free = next(key);
                sa_[left_to_right ? free++ : --free] = value;
            }
        });
    }

    // For the lead: a round over the slots [lo, hi), where next(key) is the
    // next free slot of every target, which the round advances. It returns
    // as soon as the lead's own part is written: the others' writes are
    // waited for where the next round, or the lead alone, reads the slots.
    template <class Next>
    void round(Position lo, Position hi, const Next& next) noexcept {
        lo_ = lo;
        hi_ = hi;
        Position* const base = bases(turn_);
        for (std::size_t key = 0; key < byte_values; ++key) {
            base[key] = next(key);
        }
        meet(Turn::round);
        began_ = std::chrono::steady_clock::now();
        round_open_ = true;
        round_slots_ = hi - lo;
        work_out(0, turn_ - 1);
        barrier_->arrive_and_wait();
        place(0, turn_ - 1);
        for (std::size_t key = 0; key < byte_values; ++key) {
            Position made = 0;
            for (unsigned part = 0; part < active_; ++part) {
                made += counts(part)[key];
            }
            next(key) = left_to_right ? base[key] + made : base[key] - made;
        }
    }

private:
    // What the threads meet for: a round, the end of the last one's writes,
    // or the end of the pass.
    enum class Turn : std::uint8_t { round, wait, done };

    // For the lead: meets the others for `turn`, once the last round, if
    // any, has ended, and judges that round by how long it took.
    void meet(Turn turn) noexcept {
        turns_[turn_ & 1] = turn;
        barrier_->arrive_and_wait();
        ++turn_;
        if (!round_open_) {
            return;
        }
        round_open_ = false;
        std::int64_t spent = 0;
        for (unsigned part = 0; part < active_; ++part) {
            spent += busy(turn_ - 2)[part];  // the round's turn, before this meeting's
        }
        const auto took = std::chrono::steady_clock::now() - began_;
        if (std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() > spent) {
            alone_left_ = alone_after_slow_round * round_slots_;
        }
    }

    // The turns and the heads they began with alternate between two sets,
    // so that the lead may set out the next while a part still reads the
    // last: it cannot get two ahead, as every part meets it between.
    Position* bases(std::uint32_t turn) noexcept {
        return bases_.data() + std::size_t{turn & 1} * byte_values;
    }
    std::array<std::int64_t, max_threads>& busy(std::uint32_t turn) noexcept {
        return busy_ns_[turn & 1];
    }

    void member(unsigned part) noexcept {
        for (std::uint32_t turn = 0;; ++turn) {
            barrier_->arrive_and_wait();
            const Turn now = turns_[turn & 1];
            if (now == Turn::done) {
                return;
            }
            if (now == Turn::wait) {
                continue;
            }
            work_out(part, turn);
            barrier_->arrive_and_wait();
            place(part, turn);
        }
    }

    Position* counts(unsigned part) noexcept { return counts_.get() + std::size_t{part} * byte_values; }

    // The CPU time of the calling thread, in nanoseconds.
    static std::int64_t cpu_ns() noexcept {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    }

    // Calls at(k) for the slots k of [lo, hi) in the pass's order, asking
    // for the text of the entries some slots on.
    template <class At>
    void in_order(Position lo, Position hi, const At& at) const noexcept {
        if constexpr (left_to_right) {
            for (Position k = lo; k < hi; ++k) {
                if (k + pass_prefetch_distance < hi) {
                    prefetch_(sa_[k + pass_prefetch_distance]);
                }
                at(k);
            }
        } else {
            for (Position k = hi - 1; k >= lo; --k) {
                if (k - pass_prefetch_distance >= lo) {
                    prefetch_(sa_[k - pass_prefetch_distance]);
                }
                at(k);
            }
        }
    }

    // Part 0 takes the first stretch in the pass's order.
    void work_out(unsigned part, std::uint32_t turn) noexcept {
        std::int64_t& busy_ns = busy(turn)[part];
        busy_ns = -cpu_ns();
        Position from = 0;
        Position to = 0;
        sort_threads::part_range(hi_ - lo_, left_to_right ? part : active_ - 1 - part, active_,
                                 from, to);
        from += lo_;
        to += lo_;
        std::uint8_t* const keys = keys_.get() + std::size_t{part} * round_part_slots;
        Position* const values = values_.get() + std::size_t{part} * round_part_slots;
        Position* const count = counts(part);
        std::fill(count, count + byte_values, 0);
        Position made = 0;
        std::size_t key = 0;
        Position value = 0;
        in_order(from, to, [&](Position k) {
            if (step_(k, key, value)) {
                keys[made] = static_cast<std::uint8_t>(key);
                values[made++] = value;
                ++count[key];
            }
        });
        made_[part] = made;
        busy_ns += cpu_ns();
    }

    // Writes the part's entries after those of the parts before it in the
    // pass's order, from the heads the round began with.
    void place(unsigned part, std::uint32_t turn) noexcept {
        const std::int64_t began = cpu_ns();
        const Position* const base = bases(turn);
        const std::uint8_t* const keys = keys_.get() + std::size_t{part} * round_part_slots;
        const Position* const values = values_.get() + std::size_t{part} * round_part_slots;
        Position* const next = nexts_.get() + std::size_t{part} * byte_values;
        for (std::size_t key = 0; key < byte_values; ++key) {
            Position before = 0;
            for (unsigned earlier = 0; earlier < part; ++earlier) {
                before += counts(earlier)[key];
            }
            next[key] = left_to_right ? base[key] + before : base[key] - before;
        }
        for (Position i = 0; i < made_[part]; ++i) {
            Position& free = next[keys[i]];
            sa_[left_to_right ? free++ : --free] = values[i];
        }
        busy(turn)[part] += cpu_ns() - began;
    }

    unsigned parts_;
    unsigned active_ = 1;
    Position* sa_;
    const Step& step_;
    const Prefetch& prefetch_;
    std::unique_ptr<std::uint8_t[]> keys_;
    std::unique_ptr<Position[]> values_;
    std::unique_ptr<Position[]> counts_;
    // Each part's next free slot of every target as it writes.
    std::unique_ptr<Position[]> nexts_;
    std::array<Position, max_threads> made_{};
    // Each part's CPU time in the round so far, for two turns.
    std::array<std::array<std::int64_t, max_threads>, 2> busy_ns_{};
    std::optional<sort_threads::Barrier> barrier_;
    Position lo_ = 0;
    Position hi_ = 0;
    std::array<Turn, 2> turns_{};
    std::array<Position, 2 * byte_values> bases_{};
    std::uint32_t turn_ = 0;
    // The lead's last round, until its writes are waited for.
    bool round_open_ = false;
    Position round_slots_ = 0;
    std::chrono::steady_clock::time_point began_;
    Position alone_left_ = 0;
};

}  // namespace

std::uint64_t two_stage_budget(std::size_t size) noexcept {
    const std::uint64_t per_byte = size > (std::size_t{64} << 20) ? 16 : 8;
    return per_byte * size + (std::uint64_t{1} << 20);
}

std::optional<SortResult> sort_in_two_stages(std::span<Position> index,
                                             std::span<const std::uint8_t> old,
                                             const std::atomic<bool>& stop, unsigned threads,
                                             std::uint64_t budget) noexcept {
    const auto n = static_cast<Position>(old.size());
    const std::uint8_t* const t = old.data();
    index[0] = n;
    if (n <= 1) {
        if (n == 1) {
            index[1] = 0;
        }
        return SortResult::sorted;
    }
    Position* const sa = index.data() + 1;  // slot 0 holds the empty suffix
    const unsigned parts = n >= parallel_min ? std::clamp(threads, 1U, max_threads) : 1;

    // Per sub-bucket: where its stars end in the compact list; where its
    // other S-type suffixes end, which the right-to-left pass places from
    // there down. Then the sub-buckets to sort, at most one per pair
    // c0 < c1, and a table of counts per part of the text.
    const std::unique_ptr<Position[]> tables(new (std::nothrow) Position[
        pair_buckets * 2 + pair_buckets / 2 + part_table_slots * parts]);
    if (!tables) {
        return std::nullopt;
    }
    Position* const star = tables.get();
    Position* const rest = star + pair_buckets;
    Position* const order = rest + pair_buckets;
    Position* const part_tables = order + pair_buckets / 2;
    std::fill(part_tables, part_tables + part_table_slots * parts, 0);
    std::array<Position, byte_values> l_count{};
    std::array<Position, byte_values + 1> bucket_start{};

    // The first touch of the index's pages costs more than the writes that
    // follow, and far more scattered, as the stars are listed: touched in
    // order first, split between the threads, fresh pages took 0.3 s less
    // on one thread for 55 MB and 0.8 s less for 179 MB.
    sort_threads::run_parts(parts, [&](unsigned part) {
        Position lo = 0;
        Position hi = 0;
        sort_threads::part_range(n, part, parts, lo, hi);
        std::fill(sa + lo, sa + hi, 0);
    });

    // Classify in parts, each walking its stretch of the text right to left
    // once, counting every kind per bucket and noting its stars, in order, in
    // a list of its own at the top of sa; from there they are then moved to
    // the compact list, in increasing order within each sub-bucket. A part
    // of len bytes has at most (len + 1) / 2 stars, as no two are neighbours.
    // Where the compact list could reach the notes, as on text with a star
    // at nearly every other byte, the parts walk their text again instead.
    std::array<Position, max_threads + 1> boundaries{};
    std::array<bool, max_threads + 1> starts_s{};
    for (unsigned part = 0; part <= parts; ++part) {
        boundaries[part] = static_cast<Position>(static_cast<std::int64_t>(n) * part / parts);
    }
    boundary_types(t, n, boundaries.data(), parts, starts_s.data());
    std::array<Position, max_threads + 1> notes_start{};
    for (unsigned part = 0; part < parts; ++part) {
        notes_start[part + 1] = notes_start[part] + (boundaries[part + 1] - boundaries[part] + 1) / 2;
    }
    Position* const notes = sa + (n - notes_start[parts]);
    std::array<Position, max_threads> noted{};
    std::atomic<bool> seen_stop{false};
    const auto walk_part = [&](unsigned part, auto&& f) {
        const Position hi = boundaries[part + 1];
        if (!walk_types(t, n, boundaries[part], hi, hi < n && starts_s[part + 1], stop, f)) {
            seen_stop.store(true, std::memory_order_relaxed);
        }
    };
    sort_threads::run_parts(parts, [&](unsigned part) {
        Position* const counts = part_tables + part_table_slots * part;
        Position* const mine = notes + notes_start[part];
        Position count = 0;
        walk_part(part, [&](Kind kind, Position i, std::size_t key) {
            if (kind == Kind::star) {
                mine[count++] = i;
            }
            ++counts[kind == Kind::star ? key : kind == Kind::other_s ? pair_buckets + key
                                                                      : 2 * pair_buckets + key];
        });
        noted[part] = count;
    });
    if (seen_stop.load(std::memory_order_relaxed)) {
        return SortResult::stopped;
    }
    // Every part's stars of a sub-bucket follow those of the parts before
    // it; each part's counts become where its stars there end. Added up in
    // slices of the sub-buckets, one per thread, each slice's stars first:
    // on 8 threads one thread took 0.8 ms over all of them.
    const auto slice_range = [&](unsigned slice, std::size_t& begin, std::size_t& end) {
        Position lo = 0;
        Position hi = 0;
        sort_threads::part_range(static_cast<Position>(pair_buckets), slice, parts, lo, hi);
        begin = static_cast<std::size_t>(lo);
        end = static_cast<std::size_t>(hi);
    };
    // Stars before each slice, once added up.
    std::array<Position, max_threads + 1> stars_before{};
    sort_threads::run_parts(parts, [&](unsigned slice) {
        std::size_t begin = 0;
        std::size_t end = 0;
        slice_range(slice, begin, end);
        Position stars = 0;
        for (std::size_t k = begin; k < end; ++k) {
            Position others = 0;
            for (unsigned part = 0; part < parts; ++part) {
                const Position* const counts = part_tables + part_table_slots * part;
                stars += counts[k];
                others += counts[pair_buckets + k];
            }
            rest[k] = others;
        }
        stars_before[slice + 1] = stars;
    });
    for (unsigned slice = 0; slice < parts; ++slice) {
        stars_before[slice + 1] += stars_before[slice];
    }
    sort_threads::run_parts(parts, [&](unsigned slice) {
        std::size_t begin = 0;
        std::size_t end = 0;
        slice_range(slice, begin, end);
        Position ends = stars_before[slice];
        for (std::size_t k = begin; k < end; ++k) {
            for (unsigned part = 0; part < parts; ++part) {
                Position* const counts = part_tables + part_table_slots * part;
                ends += counts[k];
                counts[k] = ends;
            }
            star[k] = ends;
        }
    });
    const Position m = stars_before[parts];
    for (unsigned part = 0; part < parts; ++part) {
        const Position* const counts = part_tables + part_table_slots * part + 2 * pair_buckets;
        for (std::size_t c = 0; c < byte_values; ++c) {
            l_count[c] += counts[c];
        }
    }
    const bool notes_clear = m <= n - notes_start[parts];
    sort_threads::run_parts(parts, [&](unsigned part) {
        Position* const ends = part_tables + part_table_slots * part;
        if (!notes_clear) {
            walk_part(part, [&](Kind kind, Position i, std::size_t key) {
                if (kind == Kind::star) {
                    sa[--ends[key]] = i;
                }
            });
            return;
        }
        // In the walk's order, right to left, as the ends count down.
        const Position* const mine = notes + notes_start[part];
        for (Position j = 0; j < noted[part]; ++j) {
            if ((j & (stop_check_stride - 1)) == 0 && stop.load(std::memory_order_relaxed)) {
                seen_stop.store(true, std::memory_order_relaxed);
                return;
            }
            const Position i = mine[j];
            sa[--ends[pair_of(t[i], t[i + 1])]] = i;
        }
    });
    if (seen_stop.load(std::memory_order_relaxed)) {
        return SortResult::stopped;
    }

    Budget spent_on_stars(stop, budget);
    sort_stars(t, n, sa, star, order, threads, spent_on_stars);
    if (spent_on_stars.stopped()) {
        return SortResult::stopped;
    }
    if (spent_on_stars.spent()) {
        return std::nullopt;
    }

    // Lay the buckets out from the top down, moving the sorted stars to the
    // front of their sub-buckets: each moves up or stays, and those above it
    // have moved already.
    Position end = n;
    bucket_start[byte_values] = n;
    for (auto c0 = static_cast<int>(byte_values - 1); c0 >= 0; --c0) {
        for (auto c1 = static_cast<int>(byte_values - 1); c1 >= c0; --c1) {
            const std::size_t k = pair_of(static_cast<unsigned>(c0), static_cast<unsigned>(c1));
            const Position from = first_of(star, k);
            const Position count = star[k] - from;
            const Position to = end - rest[k] - count;
            if (count > 0 && to != from) {
                std::memmove(sa + to, sa + from, sizeof(Position) * static_cast<std::size_t>(count));
            }
            rest[k] = end;
            end = to;
        }
        end -= l_count[static_cast<std::size_t>(c0)];
        bucket_start[static_cast<std::size_t>(c0)] = end;
    }
    if (stop.load(std::memory_order_relaxed)) {
        return SortResult::stopped;
    }

    // The passes shared between threads go in rounds; where too few slots
    // are safe for a round worth sharing, the calling thread goes on alone
    // for a stretch.
    const auto read_ahead = [&](Position entry) { __builtin_prefetch(t + unflag(entry) - 1); };

    // Right to left over the S-type part of every bucket: an entry p > 0
    // places p - 1, S-type with second byte c0, at the back of its
    // sub-bucket, complemented unless its own left neighbour is S-type too.
    // Every entry leaves complemented, which swaps the two meanings: the
    // left-to-right pass places p - 1 from entries p > 0 only, and those then
    // have an L-type left neighbour. Within bucket c0 only the sub-bucket
    // (c0, c0) is still being filled: a round stops at its next free slot.
    const auto s_step = [&](Position k, std::size_t& before, Position& placed) {
        const Position s = sa[k];
        sa[k] = ~s;
        if (s <= 0) {
            return false;
        }
        const Position p = s - 1;
        before = t[p];
        placed = p > 0 && t[p - 1] <= t[p] ? p : ~p;
        return true;
    };
    SharedPass<false, decltype(s_step), decltype(read_ahead)> s_shared(parts, sa, s_step,
                                                                        read_ahead);
    const auto s_pass = [&](bool shared) {
        for (auto c0 = static_cast<int>(byte_values - 1); c0 >= 0; --c0) {
            const auto c = static_cast<std::size_t>(c0);
            const Position lo = bucket_start[c] + l_count[c];
            Position* const tails = rest + pair_of(0, static_cast<unsigned>(c0));
            for (Position at = bucket_start[c + 1]; at > lo;) {
                if (stop.load(std::memory_order_relaxed)) {
                    return false;
                }
                const auto tail = [&](std::size_t b) -> Position& { return tails[b << 8]; };
                const bool sharing = shared && s_shared.paying();
                Position from = std::max({lo, tails[c << 8], at - s_shared.round_max()});
                if (sharing && at - from >= s_shared.round_min()) {
                    s_shared.round(from, at, tail);
                } else {
                    from = std::max(lo, at - (sharing ? round_part_min : round_part_slots));
                    s_shared.alone(from, at, tail);
                }
                at = from;
            }
        }
        return true;
    };
    bool went_through = true;
    if (!s_shared.usable() || !s_shared.run([&] { went_through = s_pass(true); })) {
        went_through = s_pass(false);
    }
    if (!went_through) {
        return SortResult::stopped;
    }

    // Left to right over all of it, from suffix n - 1, which follows the
    // empty one: an entry p > 0 places p - 1, L-type, at the front of its
    // bucket, complemented unless its own left neighbour is L-type too.
    // Every entry leaves as its plain position. A round stops at the first
    // next free slot of a bucket whose L-type part is not full yet.
    std::array<Position, byte_values> heads{};
    std::copy(bucket_start.begin(), bucket_start.end() - 1, heads.begin());
    {
        const Position p = n - 1;
        const unsigned c = t[p];
        sa[heads[c]++] = t[p - 1] >= c ? p : ~p;
    }
    const auto l_step = [&](Position k, std::size_t& c, Position& placed) {
        const Position s = sa[k];
        sa[k] = unflag(s);
        if (s <= 0) {
            return false;
        }
        const Position p = s - 1;
        c = t[p];
        placed = p > 0 && t[p - 1] >= t[p] ? p : ~p;
        return true;
    };
    SharedPass<true, decltype(l_step), decltype(read_ahead)> l_shared(parts, sa, l_step,
                                                                       read_ahead);
    const auto l_pass = [&](bool shared) {
        for (Position at = 0; at < n;) {
            if (stop.load(std::memory_order_relaxed)) {
                return false;
            }
            const bool sharing = shared && l_shared.paying();
            Position to = std::min(n, at + l_shared.round_max());
            for (std::size_t c = 0; sharing && c < byte_values; ++c) {
                if (heads[c] < bucket_start[c] + l_count[c]) {
                    to = std::min(to, heads[c]);
                }
            }
            const auto head = [&](std::size_t c) -> Position& { return heads[c]; };
            if (sharing && to - at >= l_shared.round_min()) {
                l_shared.round(at, to, head);
            } else {
                to = std::min(n, at + (sharing ? round_part_min : round_part_slots));
                l_shared.alone(at, to, head);
            }
            at = to;
        }
        return true;
    };
    if (!l_shared.usable() || !l_shared.run([&] { went_through = l_pass(true); })) {
        went_through = l_pass(false);
    }
    if (!went_through) {
        return SortResult::stopped;
    }
    return SortResult::sorted;
}

}  // namespace bindelta
