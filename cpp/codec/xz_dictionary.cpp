/*
 * Drives liblzma's raw coder over caller-owned spans, with an optional x86 filter and a preset
 * dictionary. Either start call fills the options and filter chain, then hands them to liblzma;
 * only success sets running_, without which code() refuses to work. After that code() is called
 * repeatedly, with the spans shrinking as bytes move, until it reports the end or a failure.
 * Failures leave a text in error_, and those for lack of memory also set out_of_memory_.
 */
#include "codec/xz_dictionary.hpp"

#include <cstdint>
#include <limits>

namespace bindelta::codec {

bool Lzma2Coder::fill_options(const Lzma2Settings& settings, std::span<const std::uint8_t> preset,
                              bool encoder) noexcept {
    // A second set-up would overwrite options_ and filters_ under a live coder.
    if (running_) {
        error_ = "the LZMA2 coder is set up already";
        return false;
    }
    // The decoder takes its literal and position bits from the stream;
    // the preset only gives the fields a valid start.
    if (lzma_lzma_preset(&options_, encoder ? settings.preset : LZMA_PRESET_DEFAULT)) {
        error_ = "the LZMA2 preset is not a level from 0 to 9";
        return false;
    }
    if (preset.size() > std::numeric_limits<std::uint32_t>::max()) {
        error_ = "the preset dictionary is 4 GiB or more";
        return false;
    }
    if (encoder) {
        // These replace the values the preset just filled in, so they must come after it.
        options_.lc = settings.lc;
        options_.lp = settings.lp;
        options_.pb = settings.pb;
    }
    options_.dict_size = settings.dict_size;
    // Only the pointer is kept, not the bytes.
    options_.preset_dict = preset.empty() ? nullptr : preset.data();
    options_.preset_dict_size = static_cast<std::uint32_t>(preset.size());
    std::size_t at = 0;
    if (settings.x86) {
        filters_[at++] = {LZMA_FILTER_X86, nullptr};  // start offset 0
    }
    // The chain holds the address of the member options_, so a copied object would point into the
    // original.
    filters_[at++] = {LZMA_FILTER_LZMA2, &options_};
    // liblzma finds the end of the chain by this entry. With x86 on, the three slots of filters_
    // are exactly used up.
    filters_[at] = {LZMA_VLI_UNKNOWN, nullptr};
    return true;
}

bool Lzma2Coder::start_encoder(const Lzma2Settings& settings,
                               std::span<const std::uint8_t> preset) noexcept {
    // When fill_options fails, the && skips liblzma and its error text stands.
    return fill_options(settings, preset, true) && started(lzma_raw_encoder(&stream_, filters_));
}

bool Lzma2Coder::start_decoder(const Lzma2Settings& settings,
                               std::span<const std::uint8_t> preset) noexcept {
    return fill_options(settings, preset, false) && started(lzma_raw_decoder(&stream_, filters_));
}

bool Lzma2Coder::started(lzma_ret result) noexcept {
    if (result == LZMA_OK) {
        running_ = true;
        return true;
    }
    out_of_memory_ = result == LZMA_MEM_ERROR;
    error_ = result == LZMA_MEM_ERROR       ? "no memory for the LZMA2 coder"
             : result == LZMA_OPTIONS_ERROR ? "liblzma does not support these LZMA2 settings"
                                            : "liblzma refused to set up the LZMA2 coder";
    return false;
}

Lzma2Coder::Status Lzma2Coder::code(std::span<const std::uint8_t>& input,
                                    std::span<std::uint8_t>& output, bool finish) noexcept {
    if (!running_) {
        error_ = "the LZMA2 coder is not set up";
        return Status::failed;
    }
    // liblzma may hold decoded bytes back when the output is full, so a
    // call with no input can still make progress.
    while (!output.empty()) {
        // The spans may move between calls, so the pointers are set afresh; liblzma counts
        // avail_in and avail_out down, and the differences tell how far it got.
        stream_.next_in = input.data();
        stream_.avail_in = input.size();
        stream_.next_out = output.data();
        stream_.avail_out = output.size();
        const lzma_ret result = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
        const std::size_t consumed = input.size() - stream_.avail_in;
        const std::size_t produced = output.size() - stream_.avail_out;
        input = input.subspan(consumed);
        output = output.subspan(produced);
        switch (result) {
            case LZMA_STREAM_END:
                return Status::end;
            case LZMA_OK:
                break;
            case LZMA_BUF_ERROR:
                // No progress possible without more input: not an error here,
                // the caller decides whether the input has ended.
                return Status::progress;
            case LZMA_MEM_ERROR:
                out_of_memory_ = true;
                error_ = "no memory for the LZMA2 coder";
                return Status::failed;
            case LZMA_DATA_ERROR:
            case LZMA_FORMAT_ERROR:
                error_ = "corrupt LZMA2 data";
                return Status::failed;
            case LZMA_OPTIONS_ERROR:
                error_ = "the LZMA2 data asks for settings liblzma does not support";
                return Status::failed;
            default:
                error_ = "liblzma failed";
                return Status::failed;
        }
        // liblzma gives LZMA_BUF_ERROR only from the second fruitless call in a row; the first
        // returns LZMA_OK and is caught here.
        if (consumed == 0 && produced == 0) {
            return Status::progress;
        }
    }
    return Status::progress;
}

}  // namespace bindelta::codec
