// Recording a 48 kHz two-stream call to Ogg Opus, ten seconds of audio per iteration: the recorder's controller (its
// converters, the mixer's blocks, the recording thread's deserializer, libopus and the Ogg pages) fed
// 20 ms blocks of each direction, beside bare libopus encoding the same mixed (mono) or interleaved
// (stereo) frames with the same settings. The recording's work is split between the feeding thread
// and the recording thread, so both sides are timed as the process's CPU time (every thread), stop (the
// last drain) included.
// Goal: at most 1.2 times bare libopus.

#include "shared/Recorder/OpusRecorderOutput.h"
#include "shared/Ogg/OggFileWriter.h"
#include "shared/Recorder/RecorderController.h"

#include "../codecs/bench_speech.h"

#include <opus/opus.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int rate = 48000;
constexpr int frame = 960;
constexpr int framesPerSecond = 50;
// Seconds of audio per iteration: a recording lives for a call, so its set-up (the encoder, the
// thread, the first blocks of the pool) is spread over ten seconds on both sides. Times are CPU time
// per iteration.
constexpr int seconds = 10;

struct Signals {
    std::vector<std::int16_t> captured;
    std::vector<std::int16_t> rendered;
};

const Signals& signals() {
    static const Signals s = [] {
        Signals out;
        out.rendered = bench_speech::render("recorder_opus", rate, frame, 40);
        // The other side talks over it, half a sentence later and quieter.
        out.captured.resize(out.rendered.size());
        const std::size_t half = out.rendered.size() / 2;
        for (std::size_t i = 0; i < out.captured.size(); ++i)
            out.captured[i] = static_cast<std::int16_t>(out.rendered[(i + half) % out.rendered.size()] / 2);
        return out;
    }();
    return s;
}

class NullSink final : public krel::serializer {
public:
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        written += bytes.size();
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    std::int64_t written = 0;
};

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Where the next second starts in the looping signals.
std::size_t nextSecond(std::size_t& at, std::size_t size) {
    if (at + rate > size)
        at = 0;
    const std::size_t here = at;
    at += rate;
    return here;
}

// Keeps what the output writes, for the comparison below; the output owns (and ends) the sink, so the
// bytes live beside it.
class KeepingSink final : public krel::serializer {
public:
    explicit KeepingSink(std::shared_ptr<std::vector<unsigned char>> kept) : kept(std::move(kept)) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        kept->insert(kept->end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    std::shared_ptr<std::vector<unsigned char>> kept;
};

using Packets = std::vector<std::vector<unsigned char>>;

// The first second of the signals as bare libopus encodes it: mixed (clamped sum) or interleaved.
Packets bareSecond(int channels) {
    const Signals& s = signals();
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(65536));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(frame * channels));
    unsigned char packet[512];
    Packets out;
    for (int f = 0; f < framesPerSecond; ++f) {
        const std::size_t i = static_cast<std::size_t>(f) * frame;
        for (int j = 0; j < frame; ++j) {
            const int a = s.captured[i + j];
            const int b = s.rendered[i + j];
            if (channels == 2) {
                pcm[2 * j] = static_cast<std::int16_t>(a);
                pcm[2 * j + 1] = static_cast<std::int16_t>(b);
            } else {
                pcm[j] = static_cast<std::int16_t>(std::clamp(a + b, -32768, 32767));
            }
        }
        const int n = opus_encode(encoder, pcm.data(), frame, packet, sizeof packet);
        out.emplace_back(packet, packet + std::max(n, 0));
    }
    opus_encoder_destroy(encoder);
    return out;
}

// The audio packets of the first second as the recorder writes them, read back from its Ogg pages.
Packets recorderSecond(int channels) {
    const Signals& s = signals();
    auto kept = std::make_shared<std::vector<unsigned char>>();
    auto output =
        std::make_unique<Rurezizer::Recorder::OpusOutput>(channels, 65536, std::make_unique<KeepingSink>(kept));
    Rurezizer::Recorder::Controller controller(
        channels == 2 ? Rurezizer::Recorder::Mixer::Mode::Interleave : Rurezizer::Recorder::Mixer::Mode::Mix,
        std::move(output));
    controller.start();
    for (int f = 0; f < framesPerSecond; ++f) {
        const std::size_t i = static_cast<std::size_t>(f) * frame;
        controller.monitorFirst(rate, s.captured.data() + i, frame);
        controller.monitorSecond(rate, s.rendered.data() + i, frame);
    }
    controller.stop();
    Packets out;
    krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>> pages(
        krel::array_const_ref<unsigned char>(kept->data(), static_cast<std::int32_t>(kept->size())));
    Rurezizer::OggPage page;
    for (int index = 0; page.read(pages); ++index)
        if (index >= 2) // after OpusHead and OpusTags
            for (const auto packet : page.packets())
                out.emplace_back(packet.begin(), packet.end());
    return out;
}

// Both sides encode the same audio with the same settings, so their packets must be the same bytes.
bool sameAsBareLibopus(int channels) {
    const Packets ours = recorderSecond(channels);
    const Packets bare = bareSecond(channels);
    return !ours.empty() && ours == bare;
}

void BM_RecorderToOpus(benchmark::State& state) {
    const Signals& s = signals();
    const bool interleave = state.range(0) == 2;
    if (!sameAsBareLibopus(interleave ? 2 : 1)) {
        state.SkipWithError("the recorder's packets differ from bare libopus's");
        return;
    }
    std::size_t at = 0;
    for (auto _ : state) {
        const double begin = processSeconds();
        auto output = std::make_unique<Rurezizer::Recorder::OpusOutput>(interleave ? 2 : 1, 65536,
                                                                         std::make_unique<NullSink>());
        Rurezizer::Recorder::Controller controller(
            interleave ? Rurezizer::Recorder::Mixer::Mode::Interleave : Rurezizer::Recorder::Mixer::Mode::Mix,
            std::move(output));
        controller.start();
        for (int second = 0; second < seconds; ++second) {
            const std::size_t start = nextSecond(at, s.rendered.size());
            for (int f = 0; f < framesPerSecond; ++f) {
                const std::size_t i = start + static_cast<std::size_t>(f) * frame;
                controller.monitorFirst(rate, s.captured.data() + i, frame);
                controller.monitorSecond(rate, s.rendered.data() + i, frame);
            }
            // As in a call, the recording thread drains the mixer while the audio goes on (its pass
            // comes within 250 ms); the pause costs no CPU time.
            std::this_thread::sleep_for(std::chrono::milliseconds(260));
        }
        controller.stop();
        benchmark::DoNotOptimize(controller.producedSamples());
        state.SetIterationTime(processSeconds() - begin);
    }
}

void BM_BareLibopus(benchmark::State& state) {
    const Signals& s = signals();
    const int channels = static_cast<int>(state.range(0));
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(frame * channels));
    unsigned char packet[512];
    std::size_t at = 0;
    for (auto _ : state) {
        const double begin = processSeconds();
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &error);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(65536));
        opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
        for (int second = 0; second < seconds; ++second) {
            const std::size_t start = nextSecond(at, s.rendered.size());
            for (int f = 0; f < framesPerSecond; ++f) {
                const std::size_t i = start + static_cast<std::size_t>(f) * frame;
                for (int j = 0; j < frame; ++j) {
                    const int a = s.captured[i + j];
                    const int b = s.rendered[i + j];
                    if (channels == 2) {
                        pcm[2 * j] = static_cast<std::int16_t>(a);
                        pcm[2 * j + 1] = static_cast<std::int16_t>(b);
                    } else {
                        pcm[j] = static_cast<std::int16_t>(std::clamp(a + b, -32768, 32767));
                    }
                }
                benchmark::DoNotOptimize(opus_encode(encoder, pcm.data(), frame, packet, sizeof packet));
            }
        }
        opus_encoder_destroy(encoder);
        state.SetIterationTime(processSeconds() - begin);
    }
}

} // namespace

BENCHMARK(BM_RecorderToOpus)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibopus)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);
