/*
 * Ties streams to shared encoders and to the device attachment. createSession builds a session and
 * addSession files it under the dispatcher for its encoder key, making the encoder on first use.
 * The session's destructor undoes this through removeSession, and the last entry to go takes its
 * dispatcher with it. Registering and removing both finish in updateAudioIoIfNecessary, which
 * derives the device's bandwidth from which dispatcher maps are non-empty. The hub's lock guards
 * the maps, session list and handle while sessions come and go, but the device is opened and
 * closed outside it. Energy metering and log texts make up the rest.
 */
#include "Rtp_Audio.h"

#include "Rtp_Audio_Groups.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Rtp_CodecOptions.h"
#include "Rtp_MediaNames.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

namespace Rtp::Private::AudioIo {

namespace {

// The result borrows the string's memory. A temporary may be passed only when the reference is
// used up within the same full expression, as the add_field calls do.
krel::string_ref textRef(const std::string& s) noexcept {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string text(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string codecOptionsText(const CodecOptions& o) {
    krel::xml::tree root(krel::stable_array<char>("CodecOptions"));
    writeCodecOptionsXml(root, o);
    return text(krel::xml::to_string_indented(root, 2, 0).view());
}

} // namespace

// ---- EnergyMeter

std::int32_t EnergyMeter::periodSamples() const noexcept {
    // With the default period of 0.25 s this gives 2000 samples at 8000 Hz and 12000 at 48000 Hz.
    // The lower bound of 1 keeps the division in update away from zero, and the upper bound keeps
    // the cast to 32 bits in range for a long period at a high rate.
    const double n = std::floor(static_cast<double>(_rate) * _period);
    return n >= 1 ? static_cast<std::int32_t>(std::min(n, 1e9)) : 1;
}

// Adds up squared samples and publishes their mean once per full period, so energy() holds the
// previous period's value in between. A period may span many blocks, and one block may complete
// several periods.
void EnergyMeter::update(std::int32_t bandwidth, std::span<const std::int16_t> samples) noexcept {
    if (bandwidth <= 0)
        return;
    // A partial sum taken at another rate would be divided by the wrong sample count, so a rate
    // change starts a new period and reports 0 until that one is complete.
    if (bandwidth != _rate) {
        _rate = bandwidth;
        _remaining = periodSamples();
        _sum = 0;
        _last = 0;
    }
    for (const std::int16_t s : samples) {
        // The factor is 1/32768, which maps a sample of -32768 to -1 and one of 16384 to 0.5,
        // whose square adds 0.25 to the sum.
        const float x = static_cast<float>(s) * 3.0517578e-05f;
        _sum += x * x;
        if (--_remaining <= 0) {
            // The countdown is reloaded before the division because the reloaded value is also the
            // number of samples just summed: rate and period cannot change without restarting the
            // count.
            _remaining = periodSamples();
            _last = _sum / static_cast<float>(_remaining);
            _sum = 0;
        }
    }
}

void EnergyMeter::setPeriod(double seconds) noexcept {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected
    // together with zero, negative and overlong periods.
    if (!(seconds > 0 && seconds <= 3600))
        return;
    _period = seconds;
    _sum = 0;
    _remaining = periodSamples();
    _last = 0;
}

// ---- Session

Session::Session(AudioIo& audioIo, SessionParameters parameters)
    : _audioIo(audioIo), _parameters(std::move(parameters)) {
    // The payload map and codec options are turned into text only inside this branch, so no
    // formatting is done when no log entry is opened. The constructor does not register the
    // session; createSession does that through addSession.
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::Session::Session");
        s.add_field("Sink Payload Name", _parameters.sinkPayloadName.view());
        krel::string map;
        for (const auto& [number, name] : _parameters.payloadMap) {
            if (!map.empty())
                map.push_back('\n');
            map.append(krel::string::format("%{3d}: %{}", number, name.view()).view());
        }
        s.add_field("Payload Map", map.view());
        s.add_field("Codec Options", textRef(codecOptionsText(_parameters.codecOptions)));
    }
}

Session::~Session() {
    // Out of the group first: its encoder writes to this session's gate.
    Group::remove(*this);
    _audioIo.removeSession(*this);
}

// The clock belongs to the shared dispatcher's encoder, yet the reference may be used after the
// lock is released: this session's own entry keeps the dispatcher in its map until removeSession.
// Callers must therefore not keep the reference beyond the session's life.
const IMediaClock& Session::outgoingMediaClock() const {
    krel::scoped_lock hold(_audioIo._lock);
    Dispatcher* d = _audioIo.findDispatcher(_parameters.codecOptions, _parameters.sinkPayloadName.view());
    if (!d)
        krel::throw_general_exception("Audio session without a dispatcher", KREL_LOCATION);
    return d->mediaClock();
}

// Gives the last completed period's value, not a running one. The lock is the session's own,
// because the meter is shared with the audio thread.
float Session::incomingAudioEnergy() const {
    krel::scoped_lock hold(_lock);
    return _incomingEnergy.energy();
}

float Session::outgoingAudioEnergy() const {
    krel::scoped_lock hold(_lock);
    return _outgoingEnergy.energy();
}

void Session::setIncomingAudioEnergyUpdatePeriod(double seconds) {
    krel::scoped_lock hold(_lock);
    _incomingEnergy.setPeriod(seconds);
}

void Session::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
    krel::scoped_lock hold(_lock);
    _outgoingEnergy.setPeriod(seconds);
}


void Session::setIncomingPayloadNumber(std::int32_t number) {
    krel::scoped_lock hold(_lock);
    _incomingPayloadNumber = number;
}

void Session::collectMediaStatus(AudioMediaStatus& status) const {
    status.incomingKnown = true;
    status.outgoingKnown = true;
    const AudioCodecList& codecs = _audioIo._codecs;
    const Bridge::IAudioCodecInfo* incoming = nullptr;
    {
        krel::scoped_lock hold(_lock);
        // The negotiated map goes first because it can bind a number to a codec name for this
        // stream alone. With an entry {111, "opus"} the number 111 is looked up by the name
        // "opus"; without an entry, 0 is looked up as the payload number text "0".
        const auto entry = std::find_if(_parameters.payloadMap.begin(), _parameters.payloadMap.end(),
                                        [&](const auto& e) { return e.first == _incomingPayloadNumber; });
        if (entry != _parameters.payloadMap.end())
            incoming = findAudioCodec(codecs, entry->second.view());
        else
            incoming = findAudioCodecByPayloadNumber(
                codecs, krel::string::format("%{}", _incomingPayloadNumber).view());
    }
    if (incoming)
        status.incomingPayloadNumber = krel::string(incoming->payloadNumber());
    if (const Bridge::IAudioCodecInfo* outgoing = findAudioCodec(codecs, _parameters.sinkPayloadName.view()))
        status.outgoingPayloadNumber = krel::string(outgoing->payloadNumber());
}

// The main and group payload sinks (the send gates) and the modes are in Rtp_Audio_Modes.cpp.

// ---- AudioIo: object and registry

AudioIo::AudioIo(Bridge::IAudioDevice& device, AudioCodecList codecs) : _device(device), _codecs(std::move(codecs)) {}

AudioIo::~AudioIo() {
    // Detach before anything the device thread could still reach goes away.
    _deviceHandle.reset();
}

std::string AudioIo::dispatcherKey(const CodecOptions& options, krel::string_ref sinkPayloadName) const {
    return text(audioEncoderKey(_codecs, sinkPayloadName, options).view());
}

// Null for any other rate is what makes forceGetDispatcher, and through it createSession, turn
// down a codec whose bandwidth is not one of these three.
AudioIo::DispatcherMap* AudioIo::mapOf(std::int32_t bandwidth) noexcept {
    switch (bandwidth) {
    case 8000:
        return &_nbDispatchers;
    case 16000:
        return &_wbDispatchers;
    case 48000:
        return &_fbDispatchers;
    default:
        return nullptr;
    }
}

// Looks through all three maps because the caller knows the codec settings but not the bandwidth
// they lead to. The caller must hold the hub's lock, and the pointer is good only until the
// dispatcher is removed.
Dispatcher* AudioIo::findDispatcher(const CodecOptions& options, krel::string_ref sinkPayloadName) const {
    const std::string key = dispatcherKey(options, sinkPayloadName);
    for (const DispatcherMap* map : {&_fbDispatchers, &_wbDispatchers, &_nbDispatchers})
        if (auto it = map->find(key); it != map->end())
            return it->second.get();
    return nullptr;
}

std::string AudioIo::existingDispatchers() const {
    std::string out;
    for (const DispatcherMap* map : {&_fbDispatchers, &_wbDispatchers, &_nbDispatchers})
        for (auto it = map->rbegin(); it != map->rend(); ++it) {
            if (!out.empty())
                out.push_back('\n');
            out += it->first;
            out += ", ";
            out += bandwidthName(it->second->bandwidth()).view();
        }
    return out;
}

// Returns the dispatcher for these settings, making it if needed, or null when the codec is
// unknown, its bandwidth has no map or its encoder cannot be made. The caller must hold the hub's
// lock and should add an entry at once, since only the removal of a last entry leads removeSession
// to drop a dispatcher.
Dispatcher* AudioIo::forceGetDispatcher(const CodecOptions& options, krel::string_ref sinkPayloadName) {
    if (Dispatcher* found = findDispatcher(options, sinkPayloadName))
        return found;
    const Bridge::IAudioCodecInfo* codec = findAudioCodec(_codecs, sinkPayloadName);
    if (!codec)
        return nullptr;
    const std::string key = dispatcherKey(options, sinkPayloadName);
    // The bandwidth depends on the options as well as the codec, and it is separate from the RTP
    // clock rate, which is passed to the dispatcher on its own.
    const std::int32_t bandwidth = codec->audioCodecInfoSampleRate(options);
    DispatcherMap* map = mapOf(bandwidth);
    std::unique_ptr<Dispatcher> made;
    if (map) {
        try {
            made = std::make_unique<Dispatcher>(codec->clockRate(), bandwidth, codec->audioCodecInfoCreateEncoder(options));
        } catch (const krel::exception& e) {
            // A codec that cannot make its encoder (bad rate, no encoder) fails this stream only.
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Rtp::Private::AudioIo::forceGetDispatcher\nEncoder cannot be made.");
                s.add_field("Payload Name", sinkPayloadName);
                krel::string reason;
                e.message(reason);
                s.add_field("Reason", reason.view());
            }
            return nullptr;
        }
    }
    // The raw pointer is taken before ownership moves into the map. It stays valid because the map
    // owns the dispatcher through a pointer, so later insertions do not move the object.
    Dispatcher* result = made.get();
    if (made)
        (*map)[key] = std::move(made);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::forceGetDispatcher\nCreated new audio dispatcher.");
        s.add_field("Payload Name", sinkPayloadName);
        s.add_field("Encoder Key", textRef(key));
        s.add_field("Bandwidth", bandwidthName(bandwidth).view());
        s.add_field("Codec Options", textRef(codecOptionsText(options)));
        s.add_field("Existing Dispatchers", textRef(existingDispatchers()));
    }
    return result;
}

void AudioIo::removeDispatcher(const CodecOptions& options, krel::string_ref sinkPayloadName) {
    const std::string key = dispatcherKey(options, sinkPayloadName);
    // Erasing the key from each map spares working out the bandwidth again; a map without the key
    // is left as it is. This destroys the dispatcher and its encoder, so the caller's pointer to
    // it is dead afterwards.
    for (DispatcherMap* map : {&_nbDispatchers, &_wbDispatchers, &_fbDispatchers})
        map->erase(key);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::removeDispatcher");
        s.add_field("Payload Name", sinkPayloadName);
        s.add_field("Encoder Key", textRef(key));
        s.add_field("Codec Options", textRef(codecOptionsText(options)));
        s.add_field("Existing Dispatchers", textRef(existingDispatchers()));
    }
}

std::unique_ptr<Session> AudioIo::createSession(SessionParameters parameters) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Checked before the parameters are moved into the session, so a missing stream raises before
    // anything is built or registered.
    if (!parameters.downstream)
        krel::throw_general_exception("Audio session without a stream", KREL_LOCATION);
    // Plain new is used because the constructor is private: this class is a friend of Session, but
    // std::make_unique is not.
    std::unique_ptr<Session> session(new Session(*this, std::move(parameters)));
    if (!addSession(*session)) {
        // Not registered; its destructor's removal changes nothing but logs.
        return nullptr;
    }
    return session;
}

bool AudioIo::addSession(Session& session) {
    std::int32_t count = 0;
    {
        krel::scoped_lock hold(_lock);
        // Room is reserved first so that the push_back below cannot throw once the dispatcher
        // holds an entry. Otherwise the failed session would be destroyed without being in
        // _sessions, removeSession would skip it, and the entry would keep pointers to a dead
        // session.
        _sessions.reserve(_sessions.size() + 1);
        Dispatcher* d = forceGetDispatcher(session.codecOptions(), session.sinkPayloadName().view());
        if (!d)
            return false;
        auto entry = std::make_unique<Dispatcher::SinkEntry>();
        entry->sink = &session.mainPayloadSink();
        entry->session = &session;
        d->_entries.push_back(std::move(entry));
        _sessions.push_back(&session);
        count = static_cast<std::int32_t>(_sessions.size());
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::AudioIo::addSession");
        s.add_field("Sink Payload Name", session.sinkPayloadName().view());
        s.add_field("Session Count", count);
    }
    // Called after the block above has released the lock, because it takes the hub's lock itself
    // and may wait for the device thread.
    updateAudioIoIfNecessary();
    return true;
}

void AudioIo::removeSession(Session& session) {
    std::int32_t count = 0;
    {
        krel::scoped_lock hold(_lock);
        auto it = std::find(_sessions.begin(), _sessions.end(), &session);
        // A session that addSession refused also comes through here from its destructor. It is not
        // in the list, so no dispatcher is touched, even one that other sessions share under the
        // same key.
        if (it != _sessions.end()) {
            _sessions.erase(it);
            if (Dispatcher* d = findDispatcher(session.codecOptions(), session.sinkPayloadName().view())) {
                // The entry is found by the address of the session's sink, which is unique to it,
                // while the key may be shared by many sessions. Once this lock is released the
                // audio thread can no longer reach the session through the dispatcher.
                std::erase_if(d->_entries, [&](const auto& e) { return e->sink == &session.mainPayloadSink(); });
                if (d->_entries.empty())
                    removeDispatcher(session.codecOptions(), session.sinkPayloadName().view());
            }
        }
        count = static_cast<std::int32_t>(_sessions.size());
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::AudioIo::removeSession");
        s.add_field("Sink Payload Name", session.sinkPayloadName().view());
        s.add_field("Session Count", count);
    }
    updateAudioIoIfNecessary();
}

// Decides under the lock, then closes and opens the device without it. Example: with only 8000 Hz
// codecs attached, adding a 48000 Hz one fills _fbDispatchers, so desired becomes 48000 and the
// device is reopened; when that session goes, its map empties and the next call returns to 8000.
void AudioIo::updateAudioIoIfNecessary() {
    // The old handle is destroyed outside the lock: detaching waits for the device thread, which may be
    // inside audioDataSinkWrite waiting for this lock.
    std::unique_ptr<Bridge::IAudioDeviceHandle> old;
    std::int32_t count = 0, desired = 8000, previous = 0;
    {
        krel::scoped_lock hold(_lock);
        count = static_cast<std::int32_t>(_sessions.size());
        if (count == 0) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::AudioIo::updateAudioIoIfNecessary\nStopping audio I/O.");
                s.add_field("Session Count", count);
                s.add_field("Current Optimal Bandwidth", bandwidthName(_optimalBandwidth).view());
            }
            old = std::move(_deviceHandle);
        } else {
            desired = !_fbDispatchers.empty() ? 48000 : !_wbDispatchers.empty() ? 16000 : 8000;
            // The handle is tested as well as the bandwidth because a failed open leaves it null
            // with _optimalBandwidth already set. Comparing bandwidths alone would then never try
            // the device again.
            if (_deviceHandle && desired == _optimalBandwidth) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                    s.message("Rtp::AudioIo::updateAudioIoIfNecessary\nNo update necessary.");
                    s.add_field("Session Count", count);
                    s.add_field("Current Optimal Bandwidth", bandwidthName(_optimalBandwidth).view());
                    s.add_field("Desired Optimal Bandwidth", bandwidthName(desired).view());
                }
                return;
            }
            old = std::move(_deviceHandle);
            previous = _optimalBandwidth;
            _optimalBandwidth = desired;
        }
    }
    // The old attachment must be gone before the new one is opened, so that the device never calls
    // this sink and source from two attachments at once.
    old.reset();
    if (count == 0)
        return;
    // Opened without the lock, since the device may start calling the sink and source, which take
    // it, before this call returns. The handle is stored under the lock afterwards.
    std::unique_ptr<Bridge::IAudioDeviceHandle> handle = _device.audioDeviceOpen(desired, *this, *this);
    {
        krel::scoped_lock hold(_lock);
        _deviceHandle = std::move(handle);
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::AudioIo::updateAudioIoIfNecessary\nAudio I/O reset.");
        s.add_field("Session Count", count);
        s.add_field("Current Optimal Bandwidth", bandwidthName(desired).view());
        s.add_field("Desired Optimal Bandwidth", bandwidthName(desired).view());
        s.add_field("Previous Optimal Bandwidth", bandwidthName(previous).view());
    }
}

// After the last session has gone this still gives the last bandwidth asked for, because stopping
// the device does not reset it; attached() tells whether the device is open.
std::int32_t AudioIo::optimalBandwidth() const {
    krel::scoped_lock hold(_lock);
    return _optimalBandwidth;
}

bool AudioIo::attached() const {
    krel::scoped_lock hold(_lock);
    return _deviceHandle != nullptr;
}

std::int32_t AudioIo::sessionCount() const {
    krel::scoped_lock hold(_lock);
    return static_cast<std::int32_t>(_sessions.size());
}

std::int32_t AudioIo::dispatcherCount() const {
    krel::scoped_lock hold(_lock);
    return static_cast<std::int32_t>(_nbDispatchers.size() + _wbDispatchers.size() + _fbDispatchers.size());
}

std::int32_t AudioIo::snapDurationToSampleGrid(double seconds) noexcept {
    // The negated comparison also sends NaN to 0.
    if (!(seconds > 0))
        return 0;
    // Worked in 64 bits (and clamped): a long duration at 48 kHz overflows 32-bit sample counts.
    constexpr double limit = 1e12;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t rate : {48000, 16000, 8000}) {
        const double samples = std::floor(std::min(seconds * static_cast<double>(rate), limit));
        // Each rate rounds down to whole samples and then to whole 2 ms units, and the smallest
        // result wins. For 0.025 s the rates give 1200, 400 and 200 samples, each 12.5 units cut
        // to 12, so the result is 24 ms, or 192 samples at 8000 Hz. Multiplying before dividing
        // keeps the precision, and the clamp to 1e12 samples keeps the product within 64 bits.
        best = std::min(best, static_cast<std::int64_t>(samples) * 500 / rate);
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(best, std::numeric_limits<std::int32_t>::max()));
}

} // namespace Rtp::Private::AudioIo
