// The voice unit's connection to the sound server (libpulse; PipeWire answers the same protocol): one
// asynchronous context on its own libpulse thread (pa_threaded_mainloop), the device list with the
// server's defaults, change notifications, the other clients' playback streams (for muting them
// during calls) and one stream per direction.
//
// Every blocking operation takes the libpulse lock, issues its request and waits for the answer at
// most `timeoutMs` (given at connect); a server that stops answering makes the operation fail, never
// hang. A context that failed (the server went away) fails every operation from then on.
//
// Thread: the blocking operations run on any thread except the libpulse thread itself (never from
// inside a callback given here). The change callback and the streams' buffer events are raised on
// the libpulse thread; the change callback must only flag and post. A stream is used by one audio
// thread at a time (its transfers) and by the main thread for its volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace Rurezizer::VU::posix {

// One sink (playback) or source (capture) as the server describes it.
struct PulseDevice {
    std::string name;        // the server's identifier: our Uid
    std::string description; // the display name
    bool playback = false;   // a sink; else a source
    bool monitor = false;    // a source that monitors a sink
    bool floatSamples = false; // the device works on 32-bit float samples (else 16-bit is asked for)
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    // From the device's property list, empty when absent.
    std::string formFactor; // "device.form_factor"
    std::string bus;        // "device.bus"
    std::string vendorId;   // "device.vendor.id"
    std::string productId;  // "device.product.id"
};

struct PulseDefaults {
    std::string sink;
    std::string source;
};

// Another client's (or our own) playback stream.
struct PulseSinkInput {
    std::uint32_t index = 0;
    std::uint32_t client = 0; // the owning client's index (PA_INVALID_INDEX for a server-side one)
    bool muted = false;
    std::int64_t pid = -1;    // "application.process.id", -1 when absent
};

class PulseStream;

class PulseClient {
public:
    // Connects without spawning a server (PULSE_SERVER or the user's runtime folder decides which)
    // and waits until the context is ready. Null on failure, with the reason in `error`.
    static std::unique_ptr<PulseClient> connect(const std::string& applicationName, int timeoutMs,
                                                std::string& error);
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    // False once the server connection failed.
    bool alive() const;
    // Our client index on the server (PA_INVALID_INDEX when not connected).
    std::uint32_t clientIndex() const;

    // Sinks, then sources (monitors included, flagged), and the server's defaults. False when any
    // of the three queries failed; the outputs are then unspecified.
    bool listDevices(std::vector<PulseDevice>& devices, PulseDefaults& defaults);

    // Called on the libpulse thread after each change of sinks, sources, cards or the server's
    // defaults (and when the connection fails). Replaces the previous one; empty to stop.
    void setChangeCallback(std::function<void()> callback);

    bool listSinkInputs(std::vector<PulseSinkInput>& inputs);
    bool setSinkInputMute(std::uint32_t index, bool mute);

    // Opens a playback or record stream on the device, running, in the given format. `latencyMs`
    // is the server-side buffer asked for (the target length of a playback stream, the fragment of
    // a record stream); `role` goes to "media.role" when not empty. Null on failure (`error`).
    std::unique_ptr<PulseStream> openStream(bool playback, const std::string& device, bool floatSamples,
                                            std::uint32_t rate, std::uint32_t channels, std::uint32_t latencyMs,
                                            const std::string& role, std::string& error);
    // The same in two steps, so that several streams open in one round trip: begin asks the server
    // and returns at once (null when the request could not be made); finish waits until the stream
    // is ready (false, with the reason, when the server refused it).
    std::unique_ptr<PulseStream> beginStream(bool playback, const std::string& device, bool floatSamples,
                                             std::uint32_t rate, std::uint32_t channels, std::uint32_t latencyMs,
                                             const std::string& role, std::string& error);
    bool finishStream(PulseStream& stream, std::string& error);

private:
    friend class PulseStream;
    PulseClient() = default;
    // Waits (lock held) until `done` holds, the context fails or the time-out passes; true when
    // `done` held.
    bool waitLocked(const std::function<bool()>& done);
    static void contextState(pa_context* context, void* self);

    pa_threaded_mainloop* _loop = nullptr;
    pa_context* _context = nullptr;
    int _timeoutMs = 2000;
    std::function<void()> _changed; // guarded by the libpulse lock
};

class PulseStream {
public:
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    bool playback() const noexcept { return _playback; }
    // What it was opened with.
    const std::string& device() const noexcept { return _device; }
    const std::string& role() const noexcept { return _role; }
    bool floatSamples() const noexcept { return _float; }
    std::uint32_t rate() const noexcept { return _rate; }
    std::uint32_t channels() const noexcept { return _channels; }
    std::size_t frameBytes() const noexcept { return _channels * (_float ? 4u : 2u); }
    // The server-side buffer in frames (target length or fragment).
    std::uint32_t bufferFrames() const noexcept { return _bufferFrames; }
    // The server's index of the stream (sink input or source output).
    std::uint32_t index() const;

    // Readable descriptor (an eventfd) signalled whenever the server asks for data or has some.
    int bufferEvent() const noexcept { return _event; }
    // Clears the buffer event.
    void clearEvent() const;
    // False once the stream failed or its device went away.
    bool alive() const;

    // Starts (false) or stops (true) the flow; nothing when it already is so. Stopping waits for the
    // server's answer (false when it refused); starting does not wait, since the first buffer event
    // is the answer that matters to the audio thread.
    bool cork(bool corked);

    // Playback: the bytes the server takes now; writes them (whole frames).
    std::size_t writable();
    bool write(const void* data, std::size_t bytes);

    // Capture: hands each waiting fragment to `take` (data null for a hole of that many bytes) and
    // drops it; false when reading failed. `take` runs under the libpulse lock, so it only copies.
    bool read(const std::function<void(const void* data, std::size_t bytes)>& take);

    // The stream's own volume as a percentage of the server's normal volume, channel 0 / all
    // channels. -1 / false on failure.
    std::int32_t volumePercent();
    bool setVolumePercent(std::int32_t percent);

private:
    friend class PulseClient;
    PulseStream() = default;
    static void notify(pa_stream* stream, std::size_t bytes, void* self);
    static void stateChanged(pa_stream* stream, void* self);

    PulseClient* _client = nullptr;
    pa_stream* _stream = nullptr;
    int _event = -1;
    bool _playback = false;
    bool _float = false;
    std::uint32_t _rate = 0;
    std::uint32_t _channels = 0;
    std::uint32_t _bufferFrames = 0;
    bool _corked = false;
    std::string _device;
    std::string _role;
};

} // namespace Rurezizer::VU::posix
