#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace bindelta::codec {

// How a raw LZMA2 stream is coded: the x86 branch filter first or not, then
// LZMA2 at a preset with its literal and position bits and a dictionary
// size. A decoder reads the preset and the bits from the stream and needs
// only x86 and dict_size.
struct Lzma2Settings {
    bool x86 = false;
    std::uint32_t preset = LZMA_PRESET_DEFAULT;
    std::uint32_t lc = LZMA_LC_DEFAULT;
    std::uint32_t lp = LZMA_LP_DEFAULT;
    std::uint32_t pb = LZMA_PB_DEFAULT;
    std::uint32_t dict_size = LZMA_DICT_SIZE_DEFAULT;
};

// One raw LZMA2 encoder or decoder (no .xz container) whose dictionary
// starts out holding a preset dictionary: matches may reach into those
// bytes as if they came before the data, which is how a stream is coded
// against bytes the other side already has. Only the last dict_size bytes
// of the preset dictionary count. The preset dictionary must outlive the
// coder.
class Lzma2Coder {
public:
    enum class Status {
        progress,  // room or input ran out; call again
        end,       // the stream is complete
        failed,    // see error() and out_of_memory()
    };

    Lzma2Coder() noexcept = default;
    Lzma2Coder(const Lzma2Coder&) = delete;
    Lzma2Coder& operator=(const Lzma2Coder&) = delete;
    ~Lzma2Coder() { lzma_end(&stream_); }

    // Set up once, as an encoder or a decoder; false (see error()) for
    // settings liblzma refuses, a preset dictionary of 4 GiB or more, or
    // no memory. An encoder hashes the preset dictionary here: its slowest
    // single step, bounded by the dictionary's size.
    bool start_encoder(const Lzma2Settings& settings, std::span<const std::uint8_t> preset) noexcept;
    bool start_decoder(const Lzma2Settings& settings, std::span<const std::uint8_t> preset) noexcept;

    // Codes from the front of `input` into the front of `output`, dropping
    // from each span what was consumed or filled, until one of them runs
    // out or the stream ends. `finish` (encoder): `input` is the last of
    // the data, and the stream is ended once it is coded.
    Status code(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output,
                bool finish) noexcept;

    // Why the last call failed, a sentence fragment for an error message.
    [[nodiscard]] const char* error() const noexcept { return error_; }
    [[nodiscard]] bool out_of_memory() const noexcept { return out_of_memory_; }

private:
    bool started(lzma_ret result) noexcept;
    bool fill_options(const Lzma2Settings& settings, std::span<const std::uint8_t> preset,
                      bool encoder) noexcept;

    lzma_stream stream_ = LZMA_STREAM_INIT;
    lzma_options_lzma options_{};
    lzma_filter filters_[3] = {};
    bool running_ = false;
    bool out_of_memory_ = false;
    const char* error_ = "";
};

}  // namespace bindelta::codec
