#pragma once

#include <cstdint>
#include <span>

#include "delta/match_search.hpp"
#include "delta/position.hpp"

namespace bindelta {

// What the scan needs from its host (the interpreter, or a test driver).
class ScanSeam {
public:
    virtual void release_lock() noexcept = 0;
    virtual void acquire_lock() noexcept = 0;
    // Returns false when a failure is pending; the scan then stops.
    virtual bool check_signals() noexcept = 0;
    // Returns false when the record could not be stored; the scan then stops.
    virtual bool take_record(Position diff_len, Position extra_len, Position old_seek) noexcept = 0;

protected:
    ~ScanSeam() = default;
};

struct ScanResult {
    bool ok;
    Position diff_used;
    Position extra_used;
};

// Walks `new_bytes` against `old`, looking matches up through `finder`,
// writing diff bytes to diff_buf and extra bytes to extra_buf (each
// new_bytes.size() bytes at least) and handing every record to the seam. The
// lock is held on entry and on return. Requires
// old.size() + new_bytes.size() <= 2^31 - 1.
ScanResult scan_delta(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                      const MatchFinder& finder, std::uint8_t* diff_buf, std::uint8_t* extra_buf,
                      ScanSeam& seam) noexcept;

}  // namespace bindelta
