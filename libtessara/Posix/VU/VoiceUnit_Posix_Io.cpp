// The running half of the voice unit on the sound server: the audio threads' start, stop, loop,
// wait and priority, and the transfers between the streams and the processing chain.

#include "Posix/VU/VoiceUnit_Posix.h"

#include "Posix/GLib/GioFunctions_Posix.h"
#include "krel_incident.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace Rurezizer::VU {

namespace {

// Runs an audio thread for each direction on top of the base class's loop. Starting clears the
// stop event and hands over to the base; ioLoop, on the audio thread, sets the priority, uncorks
// the stream and enters the base loop, which waits in ioLoopCondition and moves audio in ioCapture
// or ioRender. Each direction's state sits in its PosixDeviceConfig: the stream client, the stop
// event, the buffers raw and conversion and the counters. The stream may carry 32-bit float or
// 16-bit samples, while the processing chain sees 16-bit ones.
krel::string_ref lowerName(VoiceUnit_Desktop::Direction direction) {
    return direction == VoiceUnit_Desktop::Capture ? krel::string_ref("capture") : krel::string_ref("render");
}

// Adds 1 in the eight-byte form an eventfd takes, which makes the descriptor readable for poll. A
// negative descriptor stands for no event and is passed over.
void signalEvent(int fd) {
    if (fd < 0)
        return;
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
}

// One read empties an eventfd's counter, however many signals it holds. Callers drain without
// knowing whether anything was signalled, so the descriptor has to be non-blocking or the read
// would hang.
void drainEvent(int fd) {
    if (fd < 0)
        return;
    std::uint64_t value = 0;
    const ssize_t ignored = ::read(fd, &value, sizeof value);
    (void)ignored;
}

// Peeks without waiting and without using up the signal, so a later poll or drain still sees it.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The desktop session's real-time broker: it grants a bounded real-time priority to threads of
// unprivileged processes that promise to stay within RLIMIT_RTTIME.
bool viaRtkit(std::uint32_t priority) {
    struct rlimit limit;
    // Soft and hard limit are set together, to 200 ms, for the whole process. An unprivileged
    // process cannot raise the hard limit again, so it stays even if the broker then refuses. A
    // real-time thread that runs on past it without blocking gets the process killed.
    limit.rlim_cur = limit.rlim_max = 200000; // microseconds of CPU without blocking
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
        return false;
    // Without GIO there is no way to the broker, as without a system bus.
    const Rurezizer::posix::GioFunctions* gio = Rurezizer::posix::gioFunctions();
    if (gio == nullptr)
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = gio->g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        gio->g_clear_error(&error);
        return false;
    }
    // The broker knows threads by the kernel's id, not by pthread_t. The format "(tu)" takes a
    // 64-bit and a 32-bit unsigned value from the variadic arguments, so tid and priority must
    // keep these widths.
    const auto tid = static_cast<guint64>(syscall(SYS_gettid));
    GVariant* reply = gio->g_dbus_connection_call_sync(
        bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
        "MakeThreadRealtime", gio->g_variant_new("(tu)", tid, priority), nullptr, G_DBUS_CALL_FLAGS_NONE, 500, nullptr,
        &error);
    // The connection is not needed any more whatever the reply, so its reference is given back
    // ahead of the check and both paths are covered.
    gio->g_object_unref(bus);
    if (!reply) {
        gio->g_clear_error(&error);
        return false;
    }
    gio->g_variant_unref(reply);
    return true;
}

} // namespace

// Rounds half away from zero, then clamps: 0.5 becomes 16384.5 and is cut to 16384, 1.0 becomes
// 32768.5 and is held at 32767, -1.0 becomes -32768.5 and is held at -32768. The NaN and range
// tests work on the double, since casting a value that the target cannot hold is undefined.
std::int16_t VoiceUnit_Posix::floatToPcm16(float sample) noexcept {
    double x = static_cast<double>(sample) * 32768.0;
    if (std::isnan(x))
        return 0;
    x = x < 0 ? x - 0.5 : x + 0.5;
    if (x < -32768.0)
        return -32768;
    if (x > 32767.0)
        return 32767;
    return static_cast<std::int16_t>(x);
}

// The factor is exactly 1/32768, so -32768 gives -1.0 and 32767 just under 1.0. Passing the result
// through floatToPcm16 gives back the same integer.
float VoiceUnit_Posix::pcm16ToFloat(std::int16_t sample) noexcept {
    return static_cast<float>(sample) * 3.0517578125e-05f;
}

// Works on the calling thread and so has to run on the audio thread itself. Policies 1, 2 and 3
// ask for more than the normal priority, other values return without a log line. A refusal is
// logged and the thread carries on as it is.
void VoiceUnit_Posix::applyPriority() {
    const std::int32_t policy = PosixConfig::instance().AudioPriorityMode.load();
    // On Linux a nice value belongs to a thread, and PRIO_PROCESS with a thread id changes that
    // thread alone.
    if (policy == 1) {
        // Above normal: a better nice value, where the limits allow it.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -5) == 0)
            return;
    } else if (policy == 2 || policy == 3) {
        const std::uint32_t priority = policy == 3 ? 20u : 10u;
        // Where the limits allow real-time scheduling it costs one call; the session's broker is a
        // bus round trip, asked only where that is refused, and not again once it is missing.
        sched_param param{};
        param.sched_priority = static_cast<int>(priority);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
            return;
        // Static, so the threads of both directions share it. After one failed request, a
        // timed-out one included, later threads skip the call and its wait of up to 500 ms.
        static std::atomic<bool> noBroker{false};
        if (!noBroker.load()) {
            if (viaRtkit(priority))
                return;
            noBroker = true;
        }
    } else {
        return;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::ioLoop audio thread keeps its normal priority");
        s.add_field("AudioPriorityMode", policy);
        s.add_field("State", audioModeName(mode()));
    }
}

bool VoiceUnit_Posix::start(Direction direction, bool shallow) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::start");
        s.add_field("Direction", directionName(direction));
        s.add_field("State", audioModeName(mode()));
    }
    // With both directions running there is nothing to start; if just one runs, the base still
    // gets the call.
    if (direction == CaptureAndRender && getPosixDevConfig(Capture).IsRunning.load() &&
        getPosixDevConfig(Render).IsRunning.load())
        return true;
    return VoiceUnit_Desktop::start(direction, shallow);
}

bool VoiceUnit_Posix::stop(Direction direction) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::stop");
        s.add_field("Direction", directionName(direction));
        // Read before the base stops the thread, because ioLoop sets the counter to zero on its
        // way out. It belongs to a single direction, so a stop of both logs none.
        if (direction != CaptureAndRender)
            s.add_field("timeout count", getPosixDevConfig(direction).TimeoutCounter);
        s.add_field("State", audioModeName(mode()));
    }
    return VoiceUnit_Desktop::stop(direction);
}

bool VoiceUnit_Posix::startCapture(bool shallow) {
    // A direction without a stream (the null device, a failed open) runs no thread.
    if (!getPosixDevConfig(Capture).Client)
        return true;
    // Drained before the base starts the thread: once the loop is running, a drain could swallow a
    // real request to stop.
    drainEvent(getPosixDevConfig(Capture).StopEvent);
    return VoiceUnit_Desktop::startCapture(shallow);
}

bool VoiceUnit_Posix::startRender(bool shallow) {
    // Reported as success, so that a missing render stream does not count as a failed start.
    if (!getPosixDevConfig(Render).Client)
        return true;
    drainEvent(getPosixDevConfig(Render).StopEvent);
    return VoiceUnit_Desktop::startRender(shallow);
}

// Wakes the thread, lets the base stop it, then clears the event, in that order. Without the
// signal the loop would sit in its poll until audio or the timeout came, a second by default.
bool VoiceUnit_Posix::stopDirectionStream(Direction direction) {
    PosixDeviceConfig& config = getPosixDevConfig(direction);
    if (config.StopEvent >= 0 && config.isThreadActive()) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message(direction == Capture ? "VoiceUnit_Posix::stopCapture signaling stop event"
                                           : "VoiceUnit_Posix::stopRender signaling stop event");
            s.add_field("State", audioModeName(mode()));
        }
        signalEvent(config.StopEvent);
    }
    // Qualified calls, since this class's own stopCapture and stopRender lead back to this
    // function.
    const bool stopped = direction == Capture ? VoiceUnit_Desktop::stopCapture() : VoiceUnit_Desktop::stopRender();
    // The stop event stays for the next run of this stream; it must not end that run at once.
    drainEvent(config.StopEvent);
    return stopped;
}

bool VoiceUnit_Posix::stopCapture() {
    return stopDirectionStream(Capture);
}

bool VoiceUnit_Posix::stopRender() {
    return stopDirectionStream(Render);
}

void VoiceUnit_Posix::ioLoop(Direction direction) {
    PosixDeviceConfig& config = getPosixDevConfig(direction);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::ioLoop start");
        s.add_field("Direction", lowerName(direction));
        s.add_field("State", audioModeName(mode()));
    }
    pthread_setname_np(pthread_self(), direction == Capture ? "AudioCapture" : "AudioRender");
    applyPriority();
    if (!config.Client) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioLoop client is null");
            s.add_field("Direction", directionName(direction));
            s.add_field("State", audioModeName(mode()));
        }
        return;
    }
    // Uncorking lets the stream run just as the loop is about to serve it. The cork after the loop
    // is set on the failing path too.
    if (!config.Client->cork(false)) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioLoop starting the stream failed");
            s.add_field("Direction", directionName(direction));
            s.add_field("State", audioModeName(mode()));
        }
    } else {
        VoiceUnit_Desktop::ioLoop(direction);
    }
    config.Client->cork(true);
    // The counters cover one run. Zeroed here, they make the first gap of the next run count as
    // the first again, and so be logged.
    config.DataDiscontinuity = config.DataSilent = config.TimestampError = config.BufferTooLarge = {};
    config.TimeoutCounter = 0;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::ioLoop stop");
        s.add_field("Direction", lowerName(direction));
        s.add_field("State", audioModeName(mode()));
    }
}

// Waits for the stop event, the stream's buffer event or the timeout. True ends the loop, false
// lets it go on.
bool VoiceUnit_Posix::ioLoopCondition(Direction direction) {
    PosixDeviceConfig& config = getPosixDevConfig(direction);
    if (!config.IsRunning.load() || !config.Client)
        return true;
    const SystemConfig& system = SystemConfig::instance();
    const std::int32_t configured =
        direction == Capture ? system.audioBufferTimeoutCapture.load() : system.audioBufferTimeoutRender.load();
    // -1 stands for the default of 1000 ms, and other negative values become 0, because poll takes
    // a negative timeout as waiting for ever. So -1 gives 1000, -5 gives 0 and 250 stays 250.
    const int timeoutMs = configured == -1 ? 1000 : std::max(configured, 0);
    pollfd fds[2] = {{config.StopEvent, POLLIN, 0}, {config.Client->bufferEvent(), POLLIN, 0}};
    int n = 0;
    // A signal handler can interrupt the wait, which then begins anew with the full timeout.
    do
        n = ::poll(fds, 2, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioLoopCondition waiting for signals failed");
            s.add_field("Direction", directionName(direction));
            s.add_field("Error", errno);
            s.add_field("State", audioModeName(mode()));
        }
        return true;
    }
    // Looked at first, so a stop wins even when audio is ready too.
    if (fds[0].revents & POLLIN) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioLoopCondition stop event signaled");
            s.add_field("State", audioModeName(mode()));
        }
        return true;
    }
    if (fds[1].revents & POLLIN) {
        // Cleared before the state is read and the audio moved: a signal that comes after this
        // stays for the next wait.
        config.Client->clearEvent();
        if (!config.Client->alive()) {
            // The server ended the stream (its device went away): the loop ends, and the refresh
            // that the device change brings reopens the direction.
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("VoiceUnit_Posix::ioLoopCondition the stream ended");
                s.add_field("Direction", directionName(direction));
                s.add_field("State", audioModeName(mode()));
            }
            // A stream can fail without a change of devices, so the refresh is prompted from here.
            // onDevicesChanged then finds the client dead and requests the reset, even if the list
            // is the same as before.
            if (_notifier)
                _notifier->changed();
            return true;
        }
        return !config.IsRunning.load();
    }
    // Counts the waits of this run that brought neither event; audio in between does not set it
    // back.
    ++config.TimeoutCounter;
    // Either can have come in after poll returned, so both are looked at once more before another
    // round.
    if (readable(config.StopEvent) || !config.IsRunning.load()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioLoopCondition timeout when stopping the audio thread");
            s.add_field("Direction", directionName(direction));
            s.add_field("State", audioModeName(mode()));
        }
        return true;
    }
    // One warning in ten keeps a stalled stream from flooding the log: at the default timeout that
    // is about one every ten seconds.
    if (config.TimeoutCounter % 10 == 0)
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioLoopCondition Timeout when waiting for audio data");
            s.add_field("Direction", directionName(direction));
            s.add_field("Timeout count", config.TimeoutCounter);
            s.add_field("State", audioModeName(mode()));
        }
    return false;
}

// Leaves the buffer arguments aside and reads from the stream: blocks are gathered in raw, brought
// to 16 bits in conversion and handed to the base in one call.
void VoiceUnit_Posix::ioCapture(DeviceConfig& base, std::int16_t*, std::int32_t) {
    auto& config = static_cast<PosixDeviceConfig&>(base);
    if (!config.Client) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioCapture capture client is null");
            s.add_field("State", audioModeName(mode()));
        }
        return;
    }
    const std::size_t frameBytes = config.Client->frameBytes();
    config.raw.clear();
    std::int64_t holes = 0;
    config.Client->read([&](const void* data, std::size_t bytes) {
        // A hole is audio the server lost: it stays in the timeline as silence.
        const std::size_t at = config.raw.size();
        config.raw.resize(at + bytes);
        if (data)
            std::memcpy(config.raw.data() + at, data, bytes);
        else {
            std::memset(config.raw.data() + at, 0, bytes);
            holes += static_cast<std::int64_t>(bytes / frameBytes);
        }
    });
    if (holes > 0) {
        // The size adds up lost frames, the count adds up turns with a hole: two holes of 480
        // frames in one turn add 960 and 1.
        config.DataDiscontinuity.size += holes;
        if (++config.DataDiscontinuity.count == 1)
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("VoiceUnit_Posix::ioCapture first appearance of data discontinuity");
                s.add_field("State", audioModeName(mode()));
            }
    }
    // Stereo float has 8 bytes a frame, so 3840 bytes make 480 frames and 960 samples.
    const auto frames = static_cast<std::int32_t>(config.raw.size() / frameBytes);
    if (frames == 0)
        return;
    const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(config.ChannelCount);
    // The buffer grows but does not shrink here, so it may be longer than this turn's audio; the
    // code below goes by samples, not by its size.
    if (config.conversion.size() < samples)
        config.conversion.assign(samples, 0);
    if (config.BitsPerSample == 32) {
        const auto* in = reinterpret_cast<const float*>(config.raw.data());
        for (std::size_t i = 0; i < samples; ++i)
            config.conversion[i] = floatToPcm16(in[i]);
    } else if (config.BitsPerSample == 16) {
        std::memcpy(config.conversion.data(), config.raw.data(), samples * sizeof(std::int16_t));
    } else {
        // Another sample width is passed on as silence of the same length, which keeps the
        // timeline whole.
        std::fill(config.conversion.begin(), config.conversion.begin() + static_cast<std::ptrdiff_t>(samples),
                  std::int16_t{0});
    }
    VoiceUnit_Desktop::ioCapture(config, config.conversion.data(), frames);
}

void VoiceUnit_Posix::ioRender(DeviceConfig& base, std::int16_t*, std::int32_t) {
    auto& config = static_cast<PosixDeviceConfig&>(base);
    if (!config.Client) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::ioRender render client is null");
            s.add_field("State", audioModeName(mode()));
        }
        return;
    }
    const std::size_t frameBytes = config.Client->frameBytes();
    auto available = static_cast<std::int32_t>(config.Client->writable() / frameBytes);
    // The chain makes at most four 10 ms frames a turn; the rest of the room waits for the next
    // buffer event rather than making the chain spin on a request it cannot fill.
    const std::int32_t cap = maxRenderFrames10ms * static_cast<std::int32_t>(config.DeviceSampleRate / 100);
    if (available > cap) {
        config.BufferTooLarge.size += available - cap;
        ++config.BufferTooLarge.count;
        available = cap;
    }
    if (available <= 0)
        return;
    const std::size_t samples = static_cast<std::size_t>(available) * static_cast<std::size_t>(config.ChannelCount);
    if (config.conversion.size() < samples)
        config.conversion.resize(samples);
    // Without a render feed the chain leaves the block as it finds it: that must be silence.
    std::fill(config.conversion.begin(), config.conversion.begin() + static_cast<std::ptrdiff_t>(samples),
              std::int16_t{0});
    VoiceUnit_Desktop::ioRender(config, config.conversion.data(), available);
    // Sized exactly, since raw.size() is what gets written: 1920 stereo frames are 3840 samples,
    // or 15360 bytes as float and 7680 as 16-bit.
    config.raw.resize(samples * (config.BitsPerSample == 32 ? 4 : 2));
    if (config.BitsPerSample == 32) {
        auto* out = reinterpret_cast<float*>(config.raw.data());
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = pcm16ToFloat(config.conversion[i]);
    } else if (config.BitsPerSample == 16) {
        std::memcpy(config.raw.data(), config.conversion.data(), samples * sizeof(std::int16_t));
    } else {
        // Another width writes nothing, though the chain has already run for this turn.
        return;
    }
    config.Client->write(config.raw.data(), config.raw.size());
}

} // namespace Rurezizer::VU
