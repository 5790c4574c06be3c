#pragma once

// Helpers shared by the fuzz targets: exact-size heap copies, so that the
// sanitizer sees every read or write one byte past an array, and a check
// that aborts with a message, which libFuzzer records as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace bindelta::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                               \
    do {                                                                    \
        if (!(condition)) ::bindelta::fuzz::fail(#condition, __FILE__, __LINE__); \
    } while (false)

// A heap array of exactly `size` elements (never a null pointer, even when
// empty, as the interpreter's buffers never are).
template <typename T>
class Exact {
public:
    explicit Exact(std::size_t size) : data_(new T[size]), size_(size) {}
    Exact(std::span<const T> from) : Exact(from.size()) {
        if (!from.empty()) std::memcpy(data_.get(), from.data(), from.size_bytes());
    }
    T* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::span<T> span() const noexcept { return {data_.get(), size_}; }
    std::span<const T> cspan() const noexcept { return {data_.get(), size_}; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_;
};

// Reads little-endian fields from the front of the fuzz input; past its end
// every field reads as zero, so any input is a valid case.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            if (pos_ < size_) value |= std::uint64_t{data_[pos_++]} << (8 * i);
        }
        return static_cast<T>(value);
    }
    // The next `count` bytes, or fewer when the input ends first.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        const std::size_t n = count < size_ - pos_ ? count : size_ - pos_;
        const std::span<const std::uint8_t> out(data_ + pos_, n);
        pos_ += n;
        return out;
    }
    std::span<const std::uint8_t> rest() { return bytes(size_ - pos_); }
    std::size_t left() const noexcept { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace bindelta::fuzz
