/*
 * Turns libpulse's asynchronous calls into blocking ones. A threaded main loop runs the callbacks
 * on its own thread; a caller takes the loop's lock, starts an operation and sleeps in waitLocked
 * until a callback has filled a struct on the caller's stack and signalled the loop. Streams
 * borrow the client's loop and context, so they must be destroyed before the client. Audio moves
 * outside this scheme: libpulse's read and write notifications only bump a stream's eventfd, and
 * the thread that watches it then calls read, or writable and write.
 */
#include "Posix/VU/PulseClient_Posix.h"

#include <pulse/pulseaudio.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Rurezizer::VU::posix {

namespace {

// Set by the time event that bounds a wait.
struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};

// Runs on the loop thread with the lock held, so the flag needs no atomic. The signal is needed
// because a sleeping waitLocked would not otherwise look at the flag.
void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* deadline = static_cast<Deadline*>(data);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

// A std::string cannot be built from a null pointer, so a missing list and a missing key both give
// an empty string. Callers cannot tell these from a property that is present but empty.
std::string property(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? std::string(value) : std::string();
}

void fill(PulseDevice& device, const char* name, const char* description, const pa_sample_spec& sampleFormat,
          const pa_proplist* properties) {
    device.name = name ? name : "";
    device.description = description ? description : "";
    device.floatSamples = sampleFormat.format == PA_SAMPLE_FLOAT32LE || sampleFormat.format == PA_SAMPLE_FLOAT32BE;
    device.rate = sampleFormat.rate;
    device.channels = sampleFormat.channels;
    device.formFactor = property(properties, PA_PROP_DEVICE_FORM_FACTOR);
    device.bus = property(properties, PA_PROP_DEVICE_BUS);
    device.vendorId = property(properties, PA_PROP_DEVICE_VENDOR_ID);
    device.productId = property(properties, PA_PROP_DEVICE_PRODUCT_ID);
}

// The state of one listing call, shared by the callbacks of its queries. pending counts the
// queries still unanswered, and the caller's wait ends when it reaches zero. Pointers for kinds of
// result that were not asked for stay null, since the callbacks that use them are not registered
// then.
struct Listing {
    PulseClient* client;
    pa_threaded_mainloop* loop;
    std::vector<PulseDevice>* devices;
    PulseDefaults* defaults;
    std::vector<PulseSinkInput>* inputs;
    int pending = 0;
    bool failed = false;
};

// libpulse calls a list callback once per item with eol 0, then a last time with a positive eol at
// the end or a negative one on error. An error also lowers pending, so the caller wakes at once
// instead of sitting out the time-out.
void endOfList(Listing& listing, int eol) {
    if (eol < 0)
        listing.failed = true;
    --listing.pending;
    pa_threaded_mainloop_signal(listing.loop, 0);
}

void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (eol != 0 || !info)
        return endOfList(listing, eol);
    PulseDevice device;
    fill(device, info->name, info->description, info->sample_spec, info->proplist);
    device.playback = true;
    listing.devices->push_back(std::move(device));
}

void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (eol != 0 || !info)
        return endOfList(listing, eol);
    PulseDevice device;
    fill(device, info->name, info->description, info->sample_spec, info->proplist);
    // A monitor source carries what a sink is playing, not a microphone; for real inputs the field
    // holds PA_INVALID_INDEX.
    device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    listing.devices->push_back(std::move(device));
}

// This query has a single answer and no eol, so a null info is the sign of failure, and the
// function lowers pending itself instead of going through endOfList.
void serverInfo(pa_context*, const pa_server_info* info, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (info) {
        listing.defaults->sink = info->default_sink_name ? info->default_sink_name : "";
        listing.defaults->source = info->default_source_name ? info->default_source_name : "";
    } else {
        listing.failed = true;
    }
    --listing.pending;
    pa_threaded_mainloop_signal(listing.loop, 0);
}

void sinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (eol != 0 || !info)
        return endOfList(listing, eol);
    PulseSinkInput input;
    input.index = info->index;
    input.client = info->client;
    input.muted = info->mute != 0;
    const std::string pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid.empty()) {
        char* end = nullptr;
        const long long value = std::strtoll(pid.c_str(), &end, 10);
        // The whole text must be a number: "1234" is stored, while "1234x" stops at the 'x' and
        // leaves pid at its default. The property is text supplied by the stream's application, so
        // it can be absent or malformed.
        if (end && *end == '\0')
            input.pid = value;
    }
    listing.inputs->push_back(input);
}

// The answer to a yes-or-no operation. done says that an answer came and ok what it was, so a
// refusal ends the wait at once, while silence leaves both false.
struct Success {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool ok = false;
};

void succeeded(pa_context*, int ok, void* data) {
    auto* s = static_cast<Success*>(data);
    s->done = true;
    s->ok = ok != 0;
    pa_threaded_mainloop_signal(s->loop, 0);
}

// Stream operations want a callback with a pa_stream first argument; the rest is the same, and the
// null context is harmless because succeeded does not look at it.
void streamSucceeded(pa_stream*, int ok, void* data) {
    succeeded(nullptr, ok, data);
}

// data points at the client's _changed member, not at a copy, so a callback set after connecting
// is picked up by the next event. It runs on the loop thread with the lock held: it must be brief
// and must not call the client's locking methods, which libpulse forbids on that thread.
void changed(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    auto* callback = static_cast<std::function<void()>*>(data);
    if (*callback)
        (*callback)();
}

// A percentage of the server's normal volume, rounded to the nearest step both ways so that a
// level read back is the level written.
pa_volume_t toVolume(std::int32_t percent) {
    // With PA_VOLUME_NORM at 65536, 33 % gives (2162688 + 50) / 100 = 21627, and toPercent turns
    // that into (2162700 + 32768) / 65536 = 33 again. The product is 64-bit because 32768 % would
    // already overflow 32 bits. Negative percentages become 0, and large ones stop at
    // PA_VOLUME_MAX.
    const std::int64_t v = (static_cast<std::int64_t>(percent) * PA_VOLUME_NORM + 50) / 100;
    return static_cast<pa_volume_t>(v < 0 ? 0 : (v > PA_VOLUME_MAX ? PA_VOLUME_MAX : v));
}

std::int32_t toPercent(pa_volume_t volume) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(volume) * 100 + PA_VOLUME_NORM / 2) /
                                     PA_VOLUME_NORM);
}

// percent stays -1 unless the server reports a volume, which is how a vanished stream or a
// time-out shows up in volumePercent.
struct VolumeQuery {
    pa_threaded_mainloop* loop;
    bool done = false;
    std::int32_t percent = -1;
};

void sinkInputVolume(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* q = static_cast<VolumeQuery*>(data);
    // Only the first channel is read. That is enough for levels written by setVolumePercent, which
    // gives all channels the same value. The item arrives before the closing call with a non-zero
    // eol, so percent is set by the time done is.
    if (info && eol == 0 && info->volume.channels > 0)
        q->percent = toPercent(info->volume.values[0]);
    if (eol != 0) {
        q->done = true;
        pa_threaded_mainloop_signal(q->loop, 0);
    }
}

void sourceOutputVolume(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* q = static_cast<VolumeQuery*>(data);
    if (info && eol == 0 && info->volume.channels > 0)
        q->percent = toPercent(info->volume.values[0]);
    if (eol != 0) {
        q->done = true;
        pa_threaded_mainloop_signal(q->loop, 0);
    }
}

} // namespace

// --- client ---

std::unique_ptr<PulseClient> PulseClient::connect(const std::string& applicationName, int timeoutMs,
                                                  std::string& error) {
    std::unique_ptr<PulseClient> client(new PulseClient());
    // The limit applies to each wait separately, not to a whole call: connect waits twice, so with
    // the default of 2000 ms it can take about four seconds.
    client->_timeoutMs = timeoutMs > 0 ? timeoutMs : 2000;
    client->_loop = pa_threaded_mainloop_new();
    if (!client->_loop) {
        error = "pa_threaded_mainloop_new failed";
        return nullptr;
    }
    pa_threaded_mainloop_set_name(client->_loop, "pulse-client");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, applicationName.c_str());
    pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID, std::to_string(getpid()).c_str());
    client->_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(client->_loop),
                                                    applicationName.c_str(), properties);
    pa_proplist_free(properties);
    if (!client->_context) {
        error = "pa_context_new_with_proplist failed";
        return nullptr;
    }
    // Both callbacks are set before the loop thread starts, so no lock is needed here and no state
    // change can be missed. From the start onwards, the context is touched only under the lock.
    pa_context_set_state_callback(client->_context, &PulseClient::contextState, client.get());
    pa_context_set_subscribe_callback(client->_context, &changed, &client->_changed);
    if (pa_threaded_mainloop_start(client->_loop) < 0) {
        error = "pa_threaded_mainloop_start failed";
        return nullptr;
    }
    pa_threaded_mainloop_lock(client->_loop);
    bool ready = false;
    // Never start a server of our own: the user's session owns the sound server.
    if (pa_context_connect(client->_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context* context = client->_context;
        client->waitLocked([context] {
            const pa_context_state_t s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        // The wait also ends when the connection fails, so its result would not tell success from
        // failure; the state is read again instead.
        ready = pa_context_get_state(context) == PA_CONTEXT_READY;
    }
    if (ready) {
        // Without the subscription the change callback would stay silent when devices or defaults
        // change, so a refusal makes the whole connection fail. Sink inputs are not in the mask:
        // other applications starting or stopping playback does not trigger the callback.
        Success success{client->_loop};
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
        if (pa_operation* op = pa_context_subscribe(client->_context, mask, &succeeded, &success)) {
            client->waitLocked([&success] { return success.done; });
            // An operation given up on must be cancelled, or a late answer would write into
            // success after it has left the stack. The other waiting methods follow the same rule.
            if (!success.done)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        ready = success.ok;
    }
    if (!ready)
        error = pa_strerror(pa_context_errno(client->_context));
    pa_threaded_mainloop_unlock(client->_loop);
    // Returns only after unlocking, because dropping the client runs its destructor, which joins
    // the loop thread; doing that with the lock held could block forever.
    if (!ready)
        return nullptr;
    return client;
}

PulseClient::~PulseClient() {
    // Also cleans up a client that connect gave up on halfway, hence the null checks. The
    // callbacks are removed before disconnecting, since the disconnect itself changes the state
    // and would call _changed on an object being destroyed. The loop is stopped after unlocking,
    // and freed only once its thread has ended.
    if (_loop) {
        pa_threaded_mainloop_lock(_loop);
        if (_context) {
            pa_context_set_state_callback(_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(_context, nullptr, nullptr);
            pa_context_disconnect(_context);
            pa_context_unref(_context);
            _context = nullptr;
        }
        pa_threaded_mainloop_unlock(_loop);
        pa_threaded_mainloop_stop(_loop);
        pa_threaded_mainloop_free(_loop);
    }
}

void PulseClient::contextState(pa_context* context, void* self) {
    auto* client = static_cast<PulseClient*>(self);
    // Wakes connect and any other waiter, which then tests the state for itself. A lost connection
    // is also reported through the change callback, so its owner hears of it without polling;
    // while connect runs, no callback is set yet.
    pa_threaded_mainloop_signal(client->_loop, 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && client->_changed)
        client->_changed();
}

// The caller must hold the loop's lock. pa_threaded_mainloop_wait releases it while sleeping,
// which lets the callbacks run, and takes it back before returning, so done is always evaluated
// under the lock. A wake-up may be meant for another waiter or another operation, which is why the
// conditions are tested again each time round.
bool PulseClient::waitLocked(const std::function<bool()>& done) {
    Deadline deadline{_loop};
    pa_time_event* timer =
        pa_context_rttime_new(_context, pa_rtclock_now() + static_cast<pa_usec_t>(_timeoutMs) * PA_USEC_PER_MSEC,
                              &deadlinePassed, &deadline);
    while (!done() && !deadline.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(_context)))
        pa_threaded_mainloop_wait(_loop);
    // Tells a met condition from a time-out or a lost connection. The timer is then freed before
    // returning, because it points at deadline on this stack frame.
    const bool held = done();
    if (timer)
        pa_threaded_mainloop_get_api(_loop)->time_free(timer);
    return held;
}

bool PulseClient::alive() const {
    pa_threaded_mainloop_lock(_loop);
    const bool good = pa_context_get_state(_context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(_loop);
    return good;
}

// The server's number for this connection, the same numbering as PulseSinkInput::client;
// OtherStreamsMute compares the two to skip our own streams.
std::uint32_t PulseClient::clientIndex() const {
    pa_threaded_mainloop_lock(_loop);
    const std::uint32_t index = pa_context_get_index(_context);
    pa_threaded_mainloop_unlock(_loop);
    return index;
}

void PulseClient::setChangeCallback(std::function<void()> callback) {
    // The loop thread calls _changed with this lock held, so the callback cannot be replaced in
    // the middle of a run, and once this method returns the old one is no longer running.
    pa_threaded_mainloop_lock(_loop);
    _changed = std::move(callback);
    pa_threaded_mainloop_unlock(_loop);
}

bool PulseClient::listDevices(std::vector<PulseDevice>& devices, PulseDefaults& defaults) {
    devices.clear();
    Listing listing{this, _loop, &devices, &defaults, nullptr};
    pa_threaded_mainloop_lock(_loop);
    // All three queries go out together and share one wait. Counting them afterwards is sound
    // because the lock is held: no callback can lower pending before the wait releases it.
    pa_operation* ops[3] = {pa_context_get_sink_info_list(_context, &sinkInfo, &listing),
                            pa_context_get_source_info_list(_context, &sourceInfo, &listing),
                            pa_context_get_server_info(_context, &serverInfo, &listing)};
    for (pa_operation* op : ops)
        if (op)
            ++listing.pending;
        else
            listing.failed = true;
    const bool done = waitLocked([&listing] { return listing.pending == 0; });
    for (pa_operation* op : ops)
        if (op) {
            if (!done)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
    pa_threaded_mainloop_unlock(_loop);
    return done && !listing.failed;
}

bool PulseClient::listSinkInputs(std::vector<PulseSinkInput>& inputs) {
    inputs.clear();
    Listing listing{this, _loop, nullptr, nullptr, &inputs};
    pa_threaded_mainloop_lock(_loop);
    pa_operation* op = pa_context_get_sink_input_info_list(_context, &sinkInputInfo, &listing);
    bool done = false;
    if (op) {
        listing.pending = 1;
        done = waitLocked([&listing] { return listing.pending == 0; });
        if (!done)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(_loop);
    return done && !listing.failed;
}

// True only when the server confirmed the change. A stream that has ended meanwhile, a refusal and
// a time-out all give false.
bool PulseClient::setSinkInputMute(std::uint32_t index, bool mute) {
    Success success{_loop};
    pa_threaded_mainloop_lock(_loop);
    if (pa_operation* op = pa_context_set_sink_input_mute(_context, index, mute ? 1 : 0, &succeeded, &success)) {
        if (!waitLocked([&success] { return success.done; }))
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(_loop);
    return success.ok;
}

// Only asks for the connection and returns without waiting for the server, so a caller can begin
// several streams and let them open side by side. The stream is not usable until finishStream has
// succeeded on it.
std::unique_ptr<PulseStream> PulseClient::beginStream(bool playback, const std::string& device, bool floatSamples,
                                                     std::uint32_t rate, std::uint32_t channels,
                                                     std::uint32_t latencyMs, const std::string& role,
                                                     std::string& error) {
    pa_sample_spec sampleFormat;
    sampleFormat.format = floatSamples ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    sampleFormat.rate = rate;
    sampleFormat.channels = static_cast<std::uint8_t>(channels);
    if (!pa_sample_spec_valid(&sampleFormat)) {
        error = "invalid sample format";
        return nullptr;
    }
    std::unique_ptr<PulseStream> stream(new PulseStream());
    stream->_client = this;
    stream->_playback = playback;
    stream->_float = floatSamples;
    stream->_rate = rate;
    stream->_channels = channels;
    stream->_device = device;
    stream->_role = role;
    // Non-blocking on both sides: notify must not stall the loop thread, and clearEvent must
    // return at once when nothing is pending.
    stream->_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stream->_event < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    pa_proplist* properties = pa_proplist_new();
    if (!role.empty())
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, role.c_str());
    pa_threaded_mainloop_lock(_loop);
    stream->_stream = pa_stream_new_with_proplist(_context, playback ? "playback" : "capture", &sampleFormat, nullptr,
                                                  properties);
    pa_proplist_free(properties);
    bool ready = false;
    if (stream->_stream) {
        pa_stream_set_state_callback(stream->_stream, &PulseStream::stateChanged, stream.get());
        if (playback)
            pa_stream_set_write_callback(stream->_stream, &PulseStream::notify, stream.get());
        else
            pa_stream_set_read_callback(stream->_stream, &PulseStream::notify, stream.get());
        // The latency as whole frames in bytes: 20 ms of stereo float at 48000 Hz is 960 frames of
        // 8 bytes, 7680 bytes. A record stream is then capped at 30720 bytes, or 80 ms.
        const std::uint32_t bytes = static_cast<std::uint32_t>(pa_usec_to_bytes(latencyMs * PA_USEC_PER_MSEC, &sampleFormat));
        pa_buffer_attr attr;
        // A record stream runs from the start, so that the first fragment is on its way while the
        // rest of the call's audio opens; what its thread has not taken yet is capped at four
        // fragments, the server dropping the oldest beyond that.
        attr.maxlength = playback ? static_cast<std::uint32_t>(-1) : 4 * bytes;
        // tlength matters only for playback and fragsize only for recording, so the requested size
        // goes into the one that counts; -1 leaves a field to the server.
        attr.tlength = playback ? bytes : static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = playback ? static_cast<std::uint32_t>(-1) : bytes;
        // We follow device changes ourselves (a refresh reopens on the device we choose), so the
        // server must not carry the stream off to another device behind our back.
        // Neither starts corked: playback is held back by prebuffering until the render thread's
        // first write, and capture is bounded by its maximum length.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        // A null name asks for the server's default device; an empty string would be taken as a
        // name.
        const char* name = device.empty() ? nullptr : device.c_str();
        const int rc = playback ? pa_stream_connect_playback(stream->_stream, name, &attr, flags, nullptr, nullptr)
                                : pa_stream_connect_record(stream->_stream, name, &attr, flags);
        ready = rc >= 0;
    }
    if (!ready)
        error = pa_strerror(pa_context_errno(_context));
    pa_threaded_mainloop_unlock(_loop);
    if (!ready)
        return nullptr;
    return stream;
}

// Second half of opening: waits until the stream is ready or has failed. On failure the stream
// remains the caller's to destroy.
bool PulseClient::finishStream(PulseStream& stream, std::string& error) {
    pa_threaded_mainloop_lock(_loop);
    pa_stream* s = stream._stream;
    waitLocked([s] {
        const pa_stream_state_t state = pa_stream_get_state(s);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    const bool ready = pa_stream_get_state(s) == PA_STREAM_READY;
    if (ready) {
        if (const pa_buffer_attr* actual = pa_stream_get_buffer_attr(s)) {
            // The server may grant another size than was requested, so the buffer length is taken
            // from what it reports: 7680 bytes at 8 bytes a frame make 960 frames.
            const std::uint32_t length = stream._playback ? actual->tlength : actual->fragsize;
            stream._bufferFrames = static_cast<std::uint32_t>(length / stream.frameBytes());
        }
        if (const pa_sample_spec* actual = pa_stream_get_sample_spec(s))
            stream._rate = actual->rate;
    } else {
        error = pa_strerror(pa_context_errno(_context));
    }
    pa_threaded_mainloop_unlock(_loop);
    return ready;
}

std::unique_ptr<PulseStream> PulseClient::openStream(bool playback, const std::string& device, bool floatSamples,
                                                     std::uint32_t rate, std::uint32_t channels,
                                                     std::uint32_t latencyMs, const std::string& role,
                                                     std::string& error) {
    std::unique_ptr<PulseStream> stream =
        beginStream(playback, device, floatSamples, rate, channels, latencyMs, role, error);
    if (!stream || !finishStream(*stream, error))
        return nullptr;
    return stream;
}


// --- stream ---

PulseStream::~PulseStream() {
    // _stream is null when beginStream gave up early. Otherwise the callbacks are removed under
    // the lock before anything is released, so the loop thread cannot enter a dying object. The
    // eventfd is closed last: notify writes to it, and a closed descriptor's number may be reused
    // for another file.
    if (_stream) {
        pa_threaded_mainloop* loop = _client->_loop;
        pa_threaded_mainloop_lock(loop);
        pa_stream_set_state_callback(_stream, nullptr, nullptr);
        pa_stream_set_write_callback(_stream, nullptr, nullptr);
        pa_stream_set_read_callback(_stream, nullptr, nullptr);
        pa_stream_disconnect(_stream);
        pa_stream_unref(_stream);
        pa_threaded_mainloop_unlock(loop);
    }
    if (_event >= 0)
        close(_event);
}

void PulseStream::notify(pa_stream*, std::size_t, void* self) {
    // Adds one to the eventfd's counter. Several notifications before the audio thread looks merge
    // into one wake-up, so that thread must take all there is, not one fragment per wake-up.
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(static_cast<PulseStream*>(self)->_event, &one, sizeof one);
    (void)ignored;
}

void PulseStream::stateChanged(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    pa_threaded_mainloop_signal(s->_client->_loop, 0);
    // A stream that failed wakes its audio thread, which then finds it dead instead of waiting out
    // its time-outs.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        notify(stream, 0, self);
}

// Reading resets the counter to zero. Clear before calling writable or read, not after: a
// notification that came in between would otherwise be wiped and its data left waiting.
void PulseStream::clearEvent() const {
    std::uint64_t value = 0;
    const ssize_t ignored = ::read(_event, &value, sizeof value);
    (void)ignored;
}

std::uint32_t PulseStream::index() const {
    pa_threaded_mainloop_lock(_client->_loop);
    const std::uint32_t i = pa_stream_get_index(_stream);
    pa_threaded_mainloop_unlock(_client->_loop);
    return i;
}

bool PulseStream::alive() const {
    pa_threaded_mainloop_lock(_client->_loop);
    const bool good = pa_stream_get_state(_stream) == PA_STREAM_READY;
    pa_threaded_mainloop_unlock(_client->_loop);
    return good;
}

bool PulseStream::cork(bool corked) {
    if (corked == _corked)
        return true;
    Success success{_client->_loop};
    pa_threaded_mainloop_lock(_client->_loop);
    // Corking waits for the server's answer. Uncorking does not, so it passes no callback: success
    // would be gone from the stack by the time the answer came.
    pa_operation* op = pa_stream_cork(_stream, corked ? 1 : 0, corked ? &streamSucceeded : nullptr,
                                      corked ? &success : nullptr);
    if (op) {
        if (!corked)
            success.ok = true;
        else if (!_client->waitLocked([&success] { return success.done; }))
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(_client->_loop);
    // The state is recorded only on success, so a failed request can be repeated instead of being
    // skipped by the test at the top.
    if (success.ok)
        _corked = corked;
    return success.ok;
}

std::size_t PulseStream::writable() {
    pa_threaded_mainloop_lock(_client->_loop);
    const std::size_t n = pa_stream_get_state(_stream) == PA_STREAM_READY ? pa_stream_writable_size(_stream) : 0;
    pa_threaded_mainloop_unlock(_client->_loop);
    // libpulse reports an error as the largest size_t, which would look like endless room. Zero
    // therefore means either a full buffer or a dead stream; alive tells them apart.
    return n == static_cast<std::size_t>(-1) ? 0 : n;
}

bool PulseStream::write(const void* data, std::size_t bytes) {
    pa_threaded_mainloop_lock(_client->_loop);
    // With no free callback given, libpulse copies the data, so the caller may reuse its buffer as
    // soon as this returns.
    const int rc = pa_stream_write(_stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    pa_threaded_mainloop_unlock(_client->_loop);
    return rc >= 0;
}

// Hands over the waiting fragments one by one until none is left. take runs with the loop's lock
// held, so it should be short, and its pointer is valid only until it returns. The pointer is null
// with a non-zero size where the recording has a hole, which take must treat as missing audio of
// that length. A false result can follow fragments already delivered.
bool PulseStream::read(const std::function<void(const void*, std::size_t)>& take) {
    pa_threaded_mainloop_lock(_client->_loop);
    bool ok = pa_stream_get_state(_stream) == PA_STREAM_READY;
    while (ok) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(_stream, &data, &bytes) < 0) {
            ok = false;
            break;
        }
        // Nothing was peeked here, so there is nothing to drop.
        if (bytes == 0)
            break;
        take(data, bytes);
        pa_stream_drop(_stream);
    }
    pa_threaded_mainloop_unlock(_client->_loop);
    return ok;
}

std::int32_t PulseStream::volumePercent() {
    VolumeQuery query{_client->_loop};
    pa_threaded_mainloop_lock(_client->_loop);
    const std::uint32_t i = pa_stream_get_index(_stream);
    // Volume belongs to the server's stream entry, not to the pa_stream, so it is asked for by
    // index: a sink input for playback, a source output for capture.
    pa_operation* op = _playback ? pa_context_get_sink_input_info(_client->_context, i, &sinkInputVolume, &query)
                                 : pa_context_get_source_output_info(_client->_context, i, &sourceOutputVolume, &query);
    if (op) {
        if (!_client->waitLocked([&query] { return query.done; }))
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(_client->_loop);
    return query.percent;
}

bool PulseStream::setVolumePercent(std::int32_t percent) {
    pa_cvolume volume;
    // Sets the same level on every channel: 50 % becomes 32768 in each. The channel count is the
    // one the stream was opened with.
    pa_cvolume_set(&volume, static_cast<unsigned>(_channels), toVolume(percent));
    Success success{_client->_loop};
    pa_threaded_mainloop_lock(_client->_loop);
    const std::uint32_t i = pa_stream_get_index(_stream);
    pa_operation* op =
        _playback ? pa_context_set_sink_input_volume(_client->_context, i, &volume, &succeeded, &success)
                  : pa_context_set_source_output_volume(_client->_context, i, &volume, &succeeded, &success);
    if (op) {
        if (!_client->waitLocked([&success] { return success.done; }))
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(_client->_loop);
    return success.ok;
}

} // namespace Rurezizer::VU::posix
