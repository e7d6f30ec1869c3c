/*
 * Connects the voice unit to the sound server and opens one stream for each direction. Server
 * notifications pass through a one-shot flag and a posted message, so the device refresh runs on
 * the main loop and not on the libpulse thread. A direction's stream may be requested early;
 * setAudioDevice then adopts it if it still fits or opens a new one, and copies the resulting
 * format into that direction's config. Volume calls act on the stream held there, so they have no
 * effect until one is open. Teardown silences the notifications first and releases the streams
 * while the connection still exists.
 */
#include "Posix/VU/VoiceUnit_Posix.h"

#include "Posix/VU/OtherStreamsMute_Posix.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace Rurezizer::VU {

namespace {

// Tests for Capture only, so every other direction value reads as "output" in the log.
krel::string_ref side(VoiceUnit_Desktop::Direction direction) {
    return direction == VoiceUnit_Desktop::Capture ? krel::string_ref("input") : krel::string_ref("output");
}

krel::string_ref yesNo(bool value) {
    return value ? krel::string_ref("Yes") : krel::string_ref("No");
}

} // namespace

// The first notification swaps armed from 1 to 0 and posts; those that follow find 0 and return,
// so a burst of ten changes puts one message in the queue until the flag is set to 1 again.
void VoiceUnit_Posix::Notifier::changed() {
    std::int32_t expected = 1;
    if (!armed.compare_exchange_strong(expected, 0) || !context)
        return;
    // The message holds only a weak reference to the cell and looks at the unit when it runs, not
    // when it is posted. A message still queued when the unit goes finds the cell expired or its
    // pointer null and does nothing.
    context->post(krel::make_message([weak = cell] {
        if (const auto alive = weak.lock(); alive && alive->unit)
            alive->unit->scheduleRefresh();
    }));
}

PosixConfig& PosixConfig::instance() noexcept {
    static PosixConfig config;
    return config;
}

// Each field is loaded on its own, so a dump taken during a settings change can mix old and new
// values.
krel::string PosixConfig::dump() const {
    krel::string out;
    krel::format(out,
                 "<PosixConfig UseMixerAudioFormat=\"%{}\" AudioPriorityMode=\"%{}\" "
                 "SystemEnhancementsCapture=\"%{}\" SystemEnhancementsRender=\"%{}\"/>",
                 yesNo(UseMixerAudioFormat.load()), AudioPriorityMode.load(),
                 SystemEnhancementsCapture.load() ? 1 : 0, SystemEnhancementsRender.load() ? 1 : 0);
    return out;
}

// --- device configuration ---

VoiceUnit_Posix::PosixDeviceConfig::~PosixDeviceConfig() {
    Client.reset();
    // -1 means that no event was ever created, or that creating the last one failed.
    if (StopEvent >= 0)
        close(StopEvent);
    std::fill(conversion.begin(), conversion.end(), std::int16_t{0});
}

krel::string VoiceUnit_Posix::PosixDeviceConfig::dump() const {
    krel::string out = DeviceConfig::dump();
    krel::format(out, "\n  PosixDeviceConfig DesiredDeviceId=\"%{}\" BufSize=\"%{}\" AudioBufferDuration=\"%{}\" "
                      "CalculatedDuration=\"%{}\" DefaultDevicePeriod=\"%{}\" MinimumDevicePeriod=\"%{}\" "
                      "Is Client Active=\"%{}\"",
                 krel::string_ref(DesiredDeviceId), BufSize, AudioBufferDuration, CalculatedDuration,
                 DefaultDevicePeriod, MinimumDevicePeriod, yesNo(Client != nullptr));
    krel::format(out,
                 "\n  Stats DataDiscontinuitySize=\"%{}\" DataDiscontinuityCount=\"%{}\" DataSilentSize=\"%{}\" "
                 "DataSilentCount=\"%{}\" TimestampErrorSize=\"%{}\" TimestampErrorCount=\"%{}\" "
                 "BufferTooLargeSize=\"%{}\" BufferTooLargeCount=\"%{}\" TimeoutCounter=\"%{}\"",
                 DataDiscontinuity.size, DataDiscontinuity.count, DataSilent.size, DataSilent.count,
                 TimestampError.size, TimestampError.count, BufferTooLarge.size, BufferTooLarge.count,
                 TimeoutCounter);
    return out;
}

// --- construction ---

VoiceUnit_Posix::VoiceUnit_Posix(PosixServices posixServices, Services services,
                                 const std::string& applicationName, int timeoutMs)
    : VoiceUnit_Desktop(services, std::make_unique<PosixDeviceConfig>(false),
                        std::make_unique<PosixDeviceConfig>(true)),
      _posix(std::move(posixServices)), _services(std::move(services)) {
    std::string error;
    _client = posix::PulseClient::connect(applicationName, timeoutMs, error);
    // Throwing here means the destructor body never runs, so the check comes before anything that
    // needs undoing. The rest of the class can then use _client without a null test.
    if (!_client) {
        krel::string text(krel::string_ref("VoiceUnit_Posix: no sound server: "));
        text.append(krel::string_ref(error));
        krel::raise(krel::general_exception(text.view()), KREL_LOCATION);
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::VoiceUnit_Posix");
        s.add_field("State", audioModeName(mode()));
    }
    // The unit holds the only lasting strong reference to the cell; the notifier and the posted
    // messages hold weak ones, so none of them keeps it alive.
    _self = std::make_shared<Cell>(Cell{this});
    // The context and the cell are filled in before the callback is registered, because the
    // libpulse thread may call it at once. The callback shares ownership of the notifier and never
    // touches the unit directly.
    _notifier = std::make_shared<Notifier>();
    _notifier->context = _refreshTimer.owner_context();
    _notifier->cell = _self;
    _client->setChangeCallback([notifier = _notifier] { notifier->changed(); });
    // The first enumeration runs on the next turn of the main loop.
    _refreshTimer.post(krel::make_message([this] { onDevicesChanged0(); }));
}

VoiceUnit_Posix::~VoiceUnit_Posix() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::~VoiceUnit_Posix");
        s.add_field("State", audioModeName(mode()));
    }
    // Comes first so that no new refresh is posted while the unit is being taken apart.
    _client->setChangeCallback({});
    stop(CaptureAndRender);
    stop(Render);
    if (_mutedForCall)
        muteOtherSessions(false);
    _deviceErrorAlert = krel::handle2();
    _outboundSuppressor.reset();
    _afterReset = {};
    // Refresh messages already in the queue see null from here on and return.
    _self->unit = nullptr;
    _refreshTimer.cancel_all();
    _early[Capture].reset();
    _early[Render].reset();
    // The direction configs belong to the base class and so outlive _client, which is a member of
    // this class. Without an explicit close, their streams would be destroyed after the connection
    // they point to.
    closeStream(Capture);
    closeStream(Render);
}

// The cast holds because the constructor gives the base a PosixDeviceConfig for both directions.
VoiceUnit_Posix::PosixDeviceConfig& VoiceUnit_Posix::getPosixDevConfig(Direction direction) {
    return static_cast<PosixDeviceConfig&>(deviceConfig(direction));
}

// Releases the stream only; StopEvent stays open until the next setAudioDevice or the config's
// destructor closes it.
void VoiceUnit_Posix::closeStream(Direction direction) {
    getPosixDevConfig(direction).Client.reset();
}

// --- stream opening ---

VoiceUnit_Posix::StreamPlan VoiceUnit_Posix::planStream(Direction direction, const AudioDevice& device) const {
    // A device missing from the last refresh keeps the plan's defaults: 16-bit, 48000 Hz, two
    // channels. For render the latency is 4 * 10 = 40 ms, which is 1920 frames at 48000 Hz.
    StreamPlan plan;
    // The device's own format: the server converts anything else, at a cost on every block.
    if (const auto found = _serverDevices.find(std::string(uidOf(device))); found != _serverDevices.end()) {
        plan.floatSamples = found->second.floatSamples;
        plan.rate = found->second.rate;
        plan.channels = found->second.channels;
    }
    // Call streams say so: the server's policy modules (ducking, routing to a headset) act on it.
    plan.role = mode() == AudioMode::Call ? "phone" : (mode() == AudioMode::Ringtone ? "event" : "");
    // Render: a target of four 10 ms frames, so that the chain is never asked for more than it can
    // make in one turn; capture: one 10 ms fragment per wake-up.
    plan.latencyMs = direction == Capture ? 10u : static_cast<std::uint32_t>(maxRenderFrames10ms) * 10u;
    return plan;
}

// Any earlier request is dropped first, so a slot never holds a stream for a previous choice. A
// failed request just leaves the slot empty: the error text is discarded, and setAudioDevice opens
// the stream itself.
void VoiceUnit_Posix::beginEarlyStream(Direction direction, const AudioDevice& device) {
    _early[direction].reset();
    const bool input = direction == Capture;
    const std::string_view null = input ? "NullInput" : "NullOutput";
    if (uidOf(device) == null || (device.Capability & (input ? AudioDevice::canRecord : AudioDevice::canPlay)) == 0)
        return;
    const StreamPlan plan = planStream(direction, device);
    std::string error;
    _early[direction] = _client->beginStream(!input, std::string(uidOf(device)), plan.floatSamples, plan.rate,
                                             plan.channels, plan.latencyMs, plan.role, error);
}

// True means the direction is ready, either with a stream or with the null device and no stream.
// The old stream is released before the new one is opened, so a failure past the capability check
// leaves the direction without one.
bool VoiceUnit_Posix::setAudioDevice(Direction direction, const AudioDevice& device) {
    const bool input = direction == Capture;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        krel::string text;
        krel::format(text, "setAudioDevice Selected %{} device:\n\tId:\t%{}\n\tName:\t%{}\n\tManufacturer:\t%{}\n"
                           "\tNominal Sample Rate:\t%{}\n\tDevice %{} %{}",
                     side(direction), device.Uid, device.DisplayName, Media::manufacturerName(device.Manufacturer),
                     device.NominalSampleRate,
                     krel::string_ref((device.Capability & (input ? AudioDevice::canRecord : AudioDevice::canPlay))
                                          ? "can"
                                          : "cannot"),
                     krel::string_ref(input ? "record" : "playback"));
        s.message("VoiceUnit_Posix::setAudioDevice");
        s.add_field("Device", text);
        s.add_field("State", audioModeName(mode()));
    }
    if ((device.Capability & (input ? AudioDevice::canRecord : AudioDevice::canPlay)) == 0) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::setAudioDevice invalid capability of selected device");
            s.add_field("State", audioModeName(mode()));
        }
        return false;
    }
    PosixDeviceConfig& config = getPosixDevConfig(direction);
    config.Client.reset();
    if (config.StopEvent >= 0)
        close(config.StopEvent);
    // A new eventfd starts with a zero count, so a stop signalled to the previous loop cannot end
    // the next one. The old descriptor is replaced without a lock, which is why the direction's
    // thread must not be running.
    config.StopEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (config.StopEvent < 0) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::setAudioDevice creating stop event failed");
            s.add_field("State", audioModeName(mode()));
        }
        return false;
    }
    // Holds for the null device, which returns early; a real stream overwrites it with its own
    // count below.
    config.ChannelCount = 2;
    config.Device = device;
    if (uidOf(device) == (input ? std::string_view("NullInput") : std::string_view("NullOutput"))) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::setAudioDevice NULL device selected");
            s.add_field("State", audioModeName(mode()));
        }
        return true;
    }
    const StreamPlan plan = planStream(direction, device);
    std::string error;
    // Moving the stream out empties the slot whatever happens next. It may have been begun for
    // another device or mode: one opened with the role "event" does not fit once the plan says
    // "phone", and is replaced.
    std::unique_ptr<posix::PulseStream> stream = std::move(_early[direction]);
    if (stream && (stream->device() != uidOf(device) || stream->role() != plan.role ||
                   stream->floatSamples() != plan.floatSamples || stream->channels() != plan.channels))
        stream.reset();
    // An early stream that fits but that the server refuses is not tried again; its error is the
    // one logged below. openStream runs only when there was no early stream or it did not fit.
    if (stream && !_client->finishStream(*stream, error))
        stream.reset();
    else if (!stream)
        stream = _client->openStream(!input, std::string(uidOf(device)), plan.floatSamples, plan.rate, plan.channels,
                                     plan.latencyMs, plan.role, error);
    if (!stream) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::setAudioDevice opening the stream failed");
            s.add_field("Error", krel::string_ref(error));
            s.add_field("State", audioModeName(mode()));
        }
        return false;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        krel::string format;
        krel::format(format, "%{} %{}ch %{}Hz", krel::string_ref(stream->floatSamples() ? "float32le" : "s16le"),
                     stream->channels(), stream->rate());
        s.message(input ? "VoiceUnit_Posix::setAudioDevice for input" : "VoiceUnit_Posix::setAudioDevice for output");
        s.add_field("Format", format);
        s.add_field("State", audioModeName(mode()));
    }
    const SystemConfig& system = SystemConfig::instance();
    config.DeviceSampleRate = stream->rate();
    // With useSystemSampleRate on, a 44100 Hz stream gives 44100 for both rates; otherwise the
    // chain's rate comes from internalSampleRate and can differ from the device's.
    config.SampleRate = system.useSystemSampleRate.load() ? stream->rate()
                                                          : static_cast<std::uint32_t>(system.internalSampleRate.load());
    config.BitsPerSample = stream->floatSamples() ? 32u : 16u;
    config.ChannelCount = static_cast<std::int32_t>(stream->channels());
    config.BufSize = stream->bufferFrames();
    // Widened to 64 bits before multiplying, as 1920 * 10,000,000 would overflow 32. At 48000 Hz
    // that gives 400,000 units, or 40 ms; a zero rate gives 0 and avoids the division.
    config.CalculatedDuration = stream->rate() ? static_cast<std::int64_t>(config.BufSize) * 10'000'000 / stream->rate() : 0;
    // No silence is written ahead: the server holds playback back until the buffer has its first
    // fill (prebuffering), which the render thread's first turn writes with real audio; silence
    // written here would only delay that audio by a whole buffer.
    config.Client = std::move(stream);
    // Has to follow the assignment of Client, since setVolume does nothing without a stream. When
    // the keys are gone or not loaded the stream keeps the volume it has, and a failed volume
    // change does not fail the opening.
    if (const auto keys = _services.desktopKeys.lock(); keys && keys->isLoaded()) {
        auto& k = keys->keys();
        if (input)
            setVolume(Capture, k.volumeMicrophone.getCurrentValue());
        else
            setVolume(Render, mode() == AudioMode::Ringtone ? k.volumeRingtone.getCurrentValue()
                                                             : k.volumePlayback.getCurrentValue());
    }
    return true;
}

std::int32_t VoiceUnit_Posix::volume(Direction direction) {
    PosixDeviceConfig& config = getPosixDevConfig(direction);
    if (!config.Client)
        return 0;
    const std::int32_t percent = config.Client->volumePercent();
    // The stream's -1 for failure becomes 0, so a caller cannot tell a failed query or a missing
    // stream from a volume of zero.
    return percent < 0 ? 0 : percent;
}

// Returns the percentage that was set, or 0 when there is no stream, the level is negative or the
// stream refuses it. Setting 0 successfully also returns 0.
std::int32_t VoiceUnit_Posix::setVolume(Direction direction, std::int32_t percent) {
    PosixDeviceConfig& config = getPosixDevConfig(direction);
    if (!config.Client)
        return 0;
    // The sign is tested first, so a negative level never reaches the stream. No upper limit is
    // applied here.
    if (percent < 0 || !config.Client->setVolumePercent(percent)) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix::setVolume failed");
            s.add_field("Level", percent);
            s.add_field("State", audioModeName(mode()));
        }
        return 0;
    }
    return percent;
}

} // namespace Rurezizer::VU

