// iLBC: CPU time to decode one second of speech, ours against libavcodec's decoder, in both modes. The
// frames are our encoder's (no other iLBC encoder is packaged). Both sides keep their decoder state
// across iterations, as a call would, and libavcodec keeps its context, packet and frame. libavcodec's
// decoder has no enhancer: ours is timed with the enhancer (what the bindings run) and without it (the
// same work as the peer). Before timing, our decoder without the enhancer must give libavcodec's samples
// within a small error, and both must follow the input.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <benchmark/benchmark.h>

#include "bench_speech.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/ilbc/ilbc_core.h"

namespace {

// Any mode other than 20 is taken as 30 here and in the two helpers below. At 8 kHz a 20 ms frame
// has 160 samples and a 30 ms frame has 240.
std::size_t frame_length(int mode) { return mode == 20 ? 160 : 240; }
std::size_t frame_bytes(int mode) { return mode == 20 ? 38 : 50; }
// Whole frames that fit in a second: 50 of 20 ms fill it, while 33 of 30 ms cover 990 ms.
std::size_t frames_per_second(int mode) { return mode == 20 ? 50 : 33; }

const std::vector<std::int16_t>& speech() {
    // Rendered on first use and then shared by both modes; 480 is a common multiple of the two
    // frame lengths (3 x 160 and 2 x 240).
    static const std::vector<std::int16_t> samples = bench_speech::render("ilbc", 8000, 480, 20);
    return samples;
}

// Codes the speech once per mode and keeps the result in a static slot, so the returned reference
// stays valid and later calls cost nothing. One encoder state runs through all the frames, so they
// form a continuous stream and must be decoded in order.
const std::vector<std::uint8_t>& frames(int mode) {
    static std::vector<std::uint8_t> coded[2];
    std::vector<std::uint8_t>& out = coded[mode == 20 ? 0 : 1];
    if (out.empty()) {
        const auto& in = speech();
        Codecs::ilbc_encoder_state state;
        Codecs::ilbc_encoder_init(state, mode);
        // A trailing partial frame is dropped, so the result is a whole number of frames: 480
        // samples give 3 x 38 = 114 bytes in mode 20 and 2 x 50 = 100 in mode 30.
        const std::size_t count = in.size() / frame_length(mode);
        out.resize(count * frame_bytes(mode));
        for (std::size_t f = 0; f < count; ++f) {
            Codecs::ilbc_encode_frame(std::span<std::uint8_t>(out.data() + f * frame_bytes(mode), frame_bytes(mode)),
                                      std::span<const std::int16_t>(in.data() + f * frame_length(mode), frame_length(mode)),
                                      state);
        }
    }
    return out;
}

// Owns the raw libavcodec objects and frees them in its destructor, so it must not be copied.
// Check open() before calling decode(), which uses the packet without a null test.
class peer_decoder {
public:
    explicit peer_decoder(int mode) : _mode(mode) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
        if (codec == nullptr) return;
        _context = avcodec_alloc_context3(codec);
        _context->sample_rate = 8000;
        // libavcodec's iLBC decoder tells the modes apart by the block size, 38 or 50 bytes, so
        // this has to be set before avcodec_open2.
        _context->block_align = int(frame_bytes(mode));
        av_channel_layout_default(&_context->ch_layout, 1);
        if (avcodec_open2(_context, codec, nullptr) < 0) return;
        _packet = av_packet_alloc();
        _frame = av_frame_alloc();
        av_new_packet(_packet, int(frame_bytes(mode)));
        // Set last, so an early return above leaves the object closed; the destructor's free
        // functions accept the pointers that are still null.
        _open = true;
    }
    ~peer_decoder() {
        av_frame_free(&_frame);
        av_packet_free(&_packet);
        avcodec_free_context(&_context);
    }
    bool open() const { return _open; }

    // Decodes one frame into out (frame length samples).
    void decode(const std::uint8_t* bytes, std::int16_t* out) {
        std::memcpy(_packet->data, bytes, frame_bytes(_mode));
        // On a refused packet out keeps its previous contents.
        if (avcodec_send_packet(_context, _packet) != 0) return;
        // Receiving until nothing is left readies the decoder for the next packet. Each frame is
        // written at the start of out.
        while (avcodec_receive_frame(_context, _frame) == 0) {
            std::memcpy(out, _frame->data[0], sizeof(std::int16_t) * std::size_t(_frame->nb_samples));
            av_frame_unref(_frame);
        }
    }

private:
    int _mode;
    AVCodecContext* _context = nullptr;
    AVPacket* _packet = nullptr;
    AVFrame* _frame = nullptr;
    bool _open = false;
};

// Pairs test[n + delay] with reference[n] and stops at the end of the shorter signal. The first
// 800 samples (100 ms) are skipped as warm-up. The added 1.0 keeps the logarithm finite for
// identical signals, and inputs too short to compare give 0 dB.
double snr_db(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test, std::size_t delay) {
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t n = 800; n + delay < test.size() && n < reference.size(); ++n) {
        const double e = double(test[n + delay]) - reference[n];
        signal += double(reference[n]) * reference[n];
        noise += e * e;
    }
    return 10.0 * std::log10((signal + 1.0) / (noise + 1.0));
}

// Runs the comparison once per mode and remembers the verdict, because the library may call a
// benchmark function several times. The error is still set on every call, since each has its own
// state. If libavcodec's decoder cannot be opened, the verdict stays false and the decode
// benchmarks are skipped.
bool checked(benchmark::State& state, int mode) {
    static bool done[2] = {};
    static bool good[2] = {};
    const int slot = mode == 20 ? 0 : 1;
    if (!done[slot]) {
        done[slot] = true;
        const auto& coded = frames(mode);
        const std::size_t count = coded.size() / frame_bytes(mode);
        std::vector<std::int16_t> ours(count * frame_length(mode));
        std::vector<std::int16_t> theirs(ours.size());
        Codecs::ilbc_decoder_state decoder;
        Codecs::ilbc_decoder_init(decoder, mode, 0);
        peer_decoder peer(mode);
        if (peer.open()) {
            for (std::size_t f = 0; f < count; ++f) {
                Codecs::ilbc_decode_frame(std::span<std::int16_t>(ours.data() + f * frame_length(mode), frame_length(mode)),
                                          std::span<const std::uint8_t>(coded.data() + f * frame_bytes(mode), frame_bytes(mode)),
                                          decoder, Codecs::ilbc_frame_kind::received);
                peer.decode(coded.data() + f * frame_bytes(mode), theirs.data() + f * frame_length(mode));
            }
            // Over 30 dB means the difference between the decoders has less than a thousandth of
            // the signal's power. The second test, at 3 dB (noise about half the signal), catches
            // the case where both agree on output that does not resemble the speech.
            good[slot] = snr_db(theirs, ours, 0) > 30.0 && snr_db(speech(), theirs, 0) > 3.0;
        }
    }
    if (!good[slot]) state.SkipWithError("our decoder does not match libavcodec's on these frames");
    return good[slot];
}

void decode_ours(benchmark::State& state, int enhancer) {
    const int mode = int(state.range(0));
    if (!checked(state, mode)) return;
    const auto& coded = frames(mode);
    Codecs::ilbc_decoder_state decoder;
    Codecs::ilbc_decoder_init(decoder, mode, enhancer);
    // Sized for the longer frame, 240 samples, so it serves both modes.
    std::int16_t pcm[240];
    std::size_t at = 0;
    for (auto _ : state) {
        // The coded size is a multiple of the frame size, so the offset wraps exactly to 0 and no
        // span crosses the end. The position carries over between iterations, and the decoder
        // state is not reset at the wrap.
        for (std::size_t f = 0; f < frames_per_second(mode); ++f, at = (at + frame_bytes(mode)) % coded.size()) {
            Codecs::ilbc_decode_frame(pcm, std::span<const std::uint8_t>(coded.data() + at, frame_bytes(mode)), decoder,
                                      Codecs::ilbc_frame_kind::received);
            benchmark::DoNotOptimize(pcm);
        }
    }
    state.SetLabel("per second of audio");
}

void Ilbc_Decode_Ours(benchmark::State& state) { decode_ours(state, 1); }
void Ilbc_Decode_OursWithoutEnhancer(benchmark::State& state) { decode_ours(state, 0); }

void Ilbc_Decode_Libavcodec(benchmark::State& state) {
    const int mode = int(state.range(0));
    if (!checked(state, mode)) return;
    const auto& coded = frames(mode);
    peer_decoder peer(mode);
    std::int16_t pcm[240];
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < frames_per_second(mode); ++f, at = (at + frame_bytes(mode)) % coded.size()) {
            peer.decode(coded.data() + at, pcm);
            benchmark::DoNotOptimize(pcm);
        }
    }
    state.SetLabel("per second of audio");
}

// Not gated by checked(), as there is no peer encoder to compare with.
void Ilbc_Encode_Ours(benchmark::State& state) {
    const int mode = int(state.range(0));
    const auto& in = speech();
    Codecs::ilbc_encoder_state encoder;
    Codecs::ilbc_encoder_init(encoder, mode);
    std::uint8_t frame[50];
    std::size_t at = 0;
    for (auto _ : state) {
        // The speech length must be a multiple of the frame length; otherwise the offset would not
        // wrap to 0 and a span could reach past the end.
        for (std::size_t f = 0; f < frames_per_second(mode); ++f, at = (at + frame_length(mode)) % in.size()) {
            Codecs::ilbc_encode_frame(frame, std::span<const std::int16_t>(in.data() + at, frame_length(mode)), encoder);
            benchmark::DoNotOptimize(frame);
        }
    }
    state.SetLabel("per second of audio");
}

// The argument is the mode, read back through state.range(0).
BENCHMARK(Ilbc_Decode_Ours)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(Ilbc_Decode_OursWithoutEnhancer)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(Ilbc_Decode_Libavcodec)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(Ilbc_Encode_Ours)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond);

} // namespace
