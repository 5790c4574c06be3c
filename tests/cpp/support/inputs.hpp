#pragma once

// Generated inputs that several test files share.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bindelta::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// An old and a new input with a name, for the tests' tables of cases.
struct NamedPair {
    std::string name;
    Bytes old;
    Bytes new_bytes;
};

// An input shape for the tests' tables: `make(n)` gives n bytes of it.
struct Shape {
    const char* name;
    std::function<Bytes(std::size_t)> make;
};

// Independent bytes below `alphabet`.
inline Bytes random_bytes(std::mt19937& rng, std::size_t size, unsigned alphabet = 256) {
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng() % alphabet);
    }
    return out;
}

// `size` bytes of `unit` repeated.
inline Bytes periodic(const Bytes& unit, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = unit[i % unit.size()];
    }
    return out;
}

// Prefix of the infinite Fibonacci word over {lo, hi}: no suffix sort can
// lean on a short period or a large alphabet.
inline Bytes fibonacci(std::size_t size, std::uint8_t lo, std::uint8_t hi) {
    Bytes a{lo};
    Bytes b{lo, hi};
    while (b.size() < size) {
        Bytes next = b;
        next.insert(next.end(), a.begin(), a.end());
        a = std::move(b);
        b = std::move(next);
    }
    b.resize(size);
    return b;
}

// A copy with `edits` random edits: substitutions, insertions, deletions and
// copies of blocks from elsewhere, new bytes below `alphabet`.
inline Bytes mutated(std::mt19937& rng, const Bytes& data, int edits, unsigned alphabet = 256) {
    Bytes out = data;
    auto random_byte = [&] { return static_cast<std::uint8_t>(rng() % alphabet); };
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = out.empty() ? 0 : rng() % out.size();
        const std::size_t len = 1 + rng() % 40;
        const auto pos = out.begin() + static_cast<std::ptrdiff_t>(at);
        switch (rng() % 4) {
        case 0:
            if (!out.empty()) {
                out[at] = random_byte();
            }
            break;
        case 1: {
            Bytes run(len);
            std::generate(run.begin(), run.end(), random_byte);
            out.insert(pos, run.begin(), run.end());
            break;
        }
        case 2:
            out.erase(pos, pos + static_cast<std::ptrdiff_t>(std::min(len, out.size() - at)));
            break;
        default: {
            if (out.empty()) {
                break;
            }
            const std::size_t from = rng() % out.size();
            const Bytes block(out.begin() + static_cast<std::ptrdiff_t>(from),
                              out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), from + len)));
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
            break;
        }
        }
    }
    return out;
}

// Calls check(bytes) for every string over {0, 1} of up to 12 bytes and over
// {0, 1, 2} of up to 7, until check returns false.
template <class Check>
void for_each_short_string(Check&& check) {
    const struct {
        unsigned alphabet;
        std::size_t max_len;
    } spaces[] = {{2, 12}, {3, 7}};
    for (const auto& space : spaces) {
        for (std::size_t n = 0; n <= space.max_len; ++n) {
            Bytes old(n, 0);
            for (;;) {
                if (!check(old)) {
                    return;
                }
                std::size_t d = 0;
                while (d < n && old[d] == space.alphabet - 1) {
                    old[d++] = 0;
                }
                if (d == n) {
                    break;
                }
                ++old[d];
            }
        }
    }
}

}  // namespace bindelta::testing
