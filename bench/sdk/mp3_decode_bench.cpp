// The Layer III decoder beside libmpg123 on the same stream: ten seconds of 44,100 Hz joint stereo at
// 128 kbit/s made by lame (a chirp with noise bursts, so both long and short blocks), decoded whole per
// iteration from a fresh context (ours) or handle (mpg123's feed interface, gapless trimming off),
// as a player opening the file would. Before timing, the two outputs are checked to agree within the
// decoder tests' tolerance. Goal: at most 1.5 times libmpg123's CPU time.

#include "shared/Audio/Mp3Decoder.h"
#include "shared/Audio/WavFileWriter.h"

#include <mpg123.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Empty when lame is missing (scripts/install-deps.sh).
const Bytes& stream() {
    // Built once, on the first call, and shared by the check and both benchmarks; a failure is
    // kept too, so later calls also see the empty vector.
    static const Bytes bytes = [] {
        const int rate = 44100;
        const double seconds = 10.0, pi = 3.14159265358979323846;
        std::vector<std::int16_t> pcm;
        unsigned seed = 1;
        for (int i = 0; i < static_cast<int>(rate * seconds); ++i) {
            const double t = static_cast<double>(i) / rate;
            // A fixed seed and wrapping unsigned arithmetic give the same noise, and so the same
            // input, on every run.
            seed = seed * 1103515245u + 12345u;
            const double noise = static_cast<double>((seed >> 8) & 0xFFFF) / 32768.0 - 1.0;
            // The phase's derivative is 200 + 14800 * t / 10 Hz, so the tone climbs from 200 Hz
            // through 7,600 Hz at 5 s towards 15,000 Hz.
            double a = 0.45 * std::sin(2 * pi * (200 * t + (15000.0 - 200) * t * t / (2 * seconds)));
            // A burst is 40 samples (about 0.9 ms) at the start of each 11,025. The peak is 0.45 +
            // 0.5 = 0.95, so the cast to 16 bits below cannot overflow.
            if (i % (rate / 4) < 40)
                a += 0.5 * noise;
            pcm.push_back(static_cast<std::int16_t>(std::lround(a * 32767)));
            pcm.push_back(static_cast<std::int16_t>(std::lround((0.3 * std::sin(2 * pi * 440 * t) + 0.05 * noise) * 32767)));
        }
        // mkdtemp writes the final name over the X's in place, so the string must be mutable and
        // the paths are built after the call.
        std::string dir = (std::filesystem::temp_directory_path() / "mp3-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            return Bytes();
        const std::string wav = dir + "/in.wav", mp3 = dir + "/out.mp3";
        Bytes out;
        if (Rurezizer::write_wav_file_pcm16(wav.c_str(), pcm.data(), rate, pcm.size(), 2) == 0 &&
            std::system(("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'").c_str()) == 0) {
            std::ifstream in(mp3, std::ios::binary);
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // The error_code overload does not throw on a file system error; the stream is already in
        // memory by now.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return out;
    }();
    return bytes;
}

// Returns the number of 16-bit values over both channels. The timed runs pass a null keep, so
// collecting the output costs them nothing.
std::size_t decodeOurs(const Bytes& in, std::vector<std::int16_t>* keep) {
    Rurezizer::Mp3DecoderPtr decoder(Rurezizer::mp3_decoder_create());
    std::int16_t pcm[Rurezizer::mp3_max_samples_per_frame];
    std::size_t pos = 0, samples = 0;
    // A frame header takes four bytes, so a shorter tail cannot start a frame.
    while (pos + 4 <= in.size()) {
        Rurezizer::mp3_frame_info info;
        const std::int32_t used = Rurezizer::mp3_decoder_decode(decoder.get(), in.data() + pos,
                                                                static_cast<std::int32_t>(in.size() - pos), pcm, &info);
        // Without this step a call that consumes nothing would repeat forever at the same
        // position.
        if (used <= 0) {
            pos += 4;
            continue;
        }
        pos += static_cast<std::size_t>(used);
        // Input can be consumed without giving audio, so the position moves on before this test.
        if (info.pcmBytes > 0) {
            samples += static_cast<std::size_t>(info.pcmBytes / 2);
            if (keep)
                keep->insert(keep->end(), pcm, pcm + info.pcmBytes / 2);
        }
    }
    return samples;
}

std::size_t decodeMpg123(const Bytes& in, std::vector<std::int16_t>* keep) {
    int error = 0;
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    if (!handle)
        return 0;
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Gapless trimming would cut the encoder's delay and padding, and the lengths compared in
    // outputsAgree would no longer match.
    mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    // Clearing the formats first leaves the next line's as the only one allowed, so the output has
    // the same layout as ours.
    mpg123_format_none(handle);
    mpg123_format(handle, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    mpg123_open_feed(handle);
    mpg123_feed(handle, in.data(), in.size());
    std::size_t samples = 0;
    for (;;) {
        off_t frame = 0;
        unsigned char* audio = nullptr;
        std::size_t bytes = 0;
        const int result = mpg123_decode_frame(handle, &frame, &audio, &bytes);
        // Reported ahead of the first audio; it carries no samples and is not an error.
        if (result == MPG123_NEW_FORMAT)
            continue;
        // The whole stream was fed at once, so a request for more input means the end; errors
        // leave the loop here as well.
        if (result != MPG123_OK)
            break;
        samples += bytes / 2;
        // The audio lies in the handle's own buffer, which the next decode call may overwrite, so
        // it is copied now.
        if (keep)
            keep->insert(keep->end(), reinterpret_cast<const std::int16_t*>(audio),
                         reinterpret_cast<const std::int16_t*>(audio) + bytes / 2);
    }
    mpg123_delete(handle);
    return samples;
}

// mpg123 does not play the encoder's information frame, so its output starts one frame later.
bool outputsAgree() {
    std::vector<std::int16_t> ours, theirs;
    decodeOurs(stream(), &ours);
    decodeMpg123(stream(), &theirs);
    // One frame is 1,152 samples per channel, so 2,304 interleaved values.
    const std::size_t skip = 1152 * 2;
    if (theirs.empty() || ours.size() != theirs.size() + skip)
        return false;
    // The subtraction is done in int, so even opposite extremes cannot overflow; a difference of
    // up to 6 steps passes.
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (std::abs(ours[skip + i] - theirs[i]) > 6)
            return false;
    return true;
}

void BM_Mp3DecodeOurs(benchmark::State& state) {
    // Encoding the stream and comparing the outputs happen here, before the timed loop.
    if (stream().empty() || !outputsAgree()) {
        state.SkipWithError("no stream (lame missing) or the decoders disagree");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeOurs(stream(), nullptr));
    // The rate is 10 s times the iterations over the elapsed time: at 20 ms per iteration it shows
    // 500 seconds of audio per second.
    state.counters["audio_s"] = benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Mp3DecodeOurs)->Unit(benchmark::kMillisecond);

void BM_Mp3DecodeFloorMpg123(benchmark::State& state) {
    // Only the stream is tested here; the outputs are compared in BM_Mp3DecodeOurs.
    if (stream().empty()) {
        state.SkipWithError("no stream (lame missing)");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeMpg123(stream(), nullptr));
    state.counters["audio_s"] = benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Mp3DecodeFloorMpg123)->Unit(benchmark::kMillisecond);

} // namespace
