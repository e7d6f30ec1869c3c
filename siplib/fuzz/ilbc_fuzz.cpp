// iLBC decoder on frames from the network. The first byte picks the mode (low bit: 20 or 30 ms) and the
// path (bit 1): the decoding path reads a run of records, one byte whose value modulo 64 is the record's
// length and then that many bytes (38 or 50 is a frame of its mode, 0 a lost frame, anything else a frame
// of the wrong size); the coding path feeds the rest as 16-bit samples through the encoder and decodes
// what it produced, checking that every frame ends in its 0 bit. Properties: no read outside the spans
// (the sanitizers), and a decoder state that stays finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/ilbc/ilbc_core.h"
#include "siplib_fuzz_seeds.h"

namespace {

bool finite(const Codecs::ilbc_decoder_state& state) {
    for (float v : state.enhancer_buffer) {
        if (!std::isfinite(v)) return false;
    }
    for (float v : state.synthesis_memory) {
        if (!std::isfinite(v)) return false;
    }
    for (float v : state.output_filter_memory) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

void decode_records(int mode, const std::uint8_t* data, std::size_t size) {
    Codecs::ilbc_decoder_state state;
    const std::size_t length = std::size_t(Codecs::ilbc_decoder_init(state, mode, 1));
    std::vector<std::int16_t> pcm(length);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t wanted = data[at] % 64;
        ++at;
        const std::size_t count = std::min(wanted, size - at);
        // A copy of exactly the record's bytes, so that a read past it is caught.
        const std::vector<std::uint8_t> frame(data + at, data + at + count);
        at += count;
        Codecs::ilbc_decode_frame(pcm, frame, state,
                                  count == 0 ? Codecs::ilbc_frame_kind::lost : Codecs::ilbc_frame_kind::received);
        SIPLIB_FUZZ_CHECK(finite(state));
    }
}

void code_samples(int mode, const std::uint8_t* data, std::size_t size) {
    Codecs::ilbc_encoder_state encoder;
    Codecs::ilbc_decoder_state decoder;
    const std::size_t bytes = std::size_t(Codecs::ilbc_encoder_init(encoder, mode));
    const std::size_t length = std::size_t(Codecs::ilbc_decoder_init(decoder, mode, 1));
    std::vector<std::int16_t> pcm(length);
    std::vector<std::uint8_t> frame(bytes);
    for (std::size_t at = 0; at < size; at += 2 * length) {
        std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
        std::memcpy(pcm.data(), data + at, std::min(2 * length, size - at));
        Codecs::ilbc_encode_frame(frame, pcm, encoder);
        SIPLIB_FUZZ_CHECK((frame.back() & 1) == 0);
        Codecs::ilbc_decode_frame(pcm, frame, decoder, Codecs::ilbc_frame_kind::received);
        SIPLIB_FUZZ_CHECK(finite(decoder));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 0x4000) return 0;
    const int mode = data[0] & 1 ? 30 : 20;
    if (data[0] & 2) {
        code_samples(mode, data + 1, size - 1);
    } else {
        decode_records(mode, data + 1, size - 1);
    }
    return 0;
}
