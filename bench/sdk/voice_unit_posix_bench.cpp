// Answer to audio on a private PulseAudio: from the voice unit's change to Call until its capture
// feed has handed out a first block and its render feed was asked for a first one, beside bare
// libpulse opening the same two streams (the default source and sink, in their own formats, the same
// buffer sizes, uncorked) until it has captured 10 ms of audio (the unit's first block is a whole
// 10 ms frame) and was asked for its first write.
// One unit serves every answer, as in the application; each answer comes after the previous call's
// reset back-off has run out. Goal: a median of at most 1.5 times bare libpulse's.

#include "Posix/VU/VoiceUnit_Posix.h"

#include "pulse_test_support.h"

#include "krel_message_pump.h"

#include <pulse/pulseaudio.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Rurezizer::VU::AudioMode;
using Rurezizer::VU::VoiceUnit_Desktop;
using Rurezizer::VU::VoiceUnit_Posix;

// Two clients keep both null sinks running at 10 ms from the start: an idle null sink renders two
// seconds ahead, which every new stream (ours and the bare one alike) would wait out.
struct Server {
    pulse_test::PrivatePulse pulse;
    pulse_test::Child spk{{"sh", "-c", pulse.tool("exec pacat --latency-msec=10 -d spk /dev/zero")}};
    pulse_test::Child mic{{"sh", "-c", pulse.tool("exec pacat --latency-msec=10 -d mic /dev/zero")}};
    Server() { pulse.waitSettled(); }
    bool ready() const { return pulse.ready(); }
};

Server& server() {
    static Server s;
    return s;
}

void BM_VoiceUnitAnswerToAudio(benchmark::State& state) {
    if (!server().ready()) {
        state.SkipWithError("no private PulseAudio");
        return;
    }
    krel::message_pump pump;
    // One unit for every repetition, as in the application, where it outlives its calls (left to
    // the end of the process, which its threads do not outlive).
    static std::atomic<bool> captured{false};
    static std::atomic<bool> rendered{false};
    static VoiceUnit_Posix* unit = [] {
        auto* made = new VoiceUnit_Posix(VoiceUnit_Posix::PosixServices{}, VoiceUnit_Desktop::Services{}, "bench");
        made->setFeed(VoiceUnit_Desktop::CaptureOutput,
                      VoiceUnit_Desktop::Feed([](std::int16_t*, std::int32_t count, std::int32_t) {
                          captured = true;
                          return count;
                      }));
        made->setFeed(VoiceUnit_Desktop::RenderSource,
                      VoiceUnit_Desktop::Feed([](std::int16_t*, std::int32_t count, std::int32_t) {
                          rendered = true;
                          return count;
                      }));
        return made;
    }();
    pump.run_until([&] { return unit->devicesKnown(); }, 5000);
    for (auto _ : state) {
        state.PauseTiming();
        // Past the reset back-off of the previous call, so that the answer's reset runs at once.
        pump.run_for(1600);
        captured = false;
        rendered = false;
        state.ResumeTiming();
        unit->changeMode(AudioMode::Call);
        // The loop is turned without waiting, as the bare side spins: the blocks arrive on the audio
        // threads, which do not wake the loop, and a wait in poll would be counted against us.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(captured.load() && rendered.load()) && std::chrono::steady_clock::now() < deadline) {
            pump.run_until_idle();
            std::this_thread::yield();
        }
        const bool delivered = captured.load() && rendered.load();
        state.PauseTiming();
        // A figure counts only when both blocks came, as the bare side's does.
        if (!delivered) {
            state.SkipWithError("the voice unit delivered no captured or no rendered block");
            unit->changeMode(AudioMode::Idle);
            return;
        }
        unit->changeMode(AudioMode::Idle);
        pump.run_until([&] { return unit->modeApplied(); }, 5000);
        state.ResumeTiming();
    }
}

// The floor: what any client must do for the same two streams.
struct Bare {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = nullptr;
    std::atomic<bool> captured{false};
    std::atomic<bool> rendered{false};
    // What the capture stream delivered since it opened, and what makes one 10 ms block of it: the
    // voice unit's first captured block is a whole 10 ms frame, so the bare side counts the same.
    std::size_t capturedBytes = 0;
    std::size_t blockBytes = 0;

    Bare() {
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bare");
        pa_context_set_state_callback(
            context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            loop);
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop);
        pa_threaded_mainloop_unlock(loop);
    }
    ~Bare() {
        pa_threaded_mainloop_lock(loop);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    pa_stream* open(bool playback, const char* device, pa_sample_spec sampleFormat, std::uint32_t ms) {
        pa_stream* s = pa_stream_new(context, playback ? "playback" : "capture", &sampleFormat, nullptr);
        pa_stream_set_state_callback(
            s, [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop);
        pa_buffer_attr attr;
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = attr.tlength = static_cast<std::uint32_t>(-1);
        const auto bytes = static_cast<std::uint32_t>(pa_usec_to_bytes(ms * PA_USEC_PER_MSEC, &sampleFormat));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (playback) {
            attr.tlength = bytes;
            pa_stream_set_write_callback(
                s, [](pa_stream*, std::size_t, void* self) { static_cast<Bare*>(self)->rendered = true; }, this);
            pa_stream_connect_playback(s, device, &attr, flags, nullptr, nullptr);
        } else {
            attr.fragsize = bytes;
            attr.maxlength = 4 * bytes;
            capturedBytes = 0;
            blockBytes = bytes;
            pa_stream_set_read_callback(
                s,
                [](pa_stream* st, std::size_t, void* self) {
                    const void* data;
                    std::size_t n;
                    Bare& bare = *static_cast<Bare*>(self);
                    while (pa_stream_peek(st, &data, &n) == 0 && n > 0) {
                        bare.capturedBytes += n;
                        if (bare.capturedBytes >= bare.blockBytes)
                            bare.captured = true;
                        pa_stream_drop(st);
                    }
                },
                this);
            pa_stream_connect_record(s, device, &attr, flags);
        }
        while (pa_stream_get_state(s) == PA_STREAM_CREATING)
            pa_threaded_mainloop_wait(loop);
        return s;
    }
};

void BM_BareLibpulseTwoStreams(benchmark::State& state) {
    if (!server().ready()) {
        state.SkipWithError("no private PulseAudio");
        return;
    }
    Bare bare;
    for (auto _ : state) {
        bare.captured = false;
        bare.rendered = false;
        pa_threaded_mainloop_lock(bare.loop);
        pa_stream* capture = bare.open(false, "mic.monitor", pa_sample_spec{PA_SAMPLE_S16LE, 48000, 2}, 10);
        pa_stream* render = bare.open(true, "spk", pa_sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 2}, 40);
        pa_threaded_mainloop_unlock(bare.loop);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((!bare.captured.load() || !bare.rendered.load()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        state.PauseTiming();
        const bool delivered = bare.captured.load() && bare.rendered.load();
        pa_threaded_mainloop_lock(bare.loop);
        for (pa_stream* s : {capture, render}) {
            pa_stream_set_write_callback(s, nullptr, nullptr);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        pa_threaded_mainloop_unlock(bare.loop);
        if (!delivered) {
            state.SkipWithError("libpulse delivered no captured or no rendered block");
            return;
        }
        state.ResumeTiming();
    }
}

// One answer per repetition, compared by the median: on a shared machine a few answers wait for
// the scheduler, and a mean would measure those.
BENCHMARK(BM_VoiceUnitAnswerToAudio)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareLibpulseTwoStreams)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);

} // namespace
