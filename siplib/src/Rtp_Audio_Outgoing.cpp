// The capture side of the audio hub: device blocks converted once per target bandwidth, encoded once
// per dispatcher and fanned out to the sessions; tone entries encoded by their own encoder copies on
// the shared encoder's timestamps; DTMF key presses to every dispatcher.

#include "Rtp_Audio.h"

#include "Rtp_Audio_Groups.h"

#include <algorithm>
#include <limits>

#include "Rtp_MediaNames.h"
#include "krel_exception.h"
#include "krel_incident.h"

namespace Rtp::Private::AudioIo {

namespace {

bool isTone(SessionMode mode) noexcept {
    return mode == SessionMode::MusicOnHold || mode == SessionMode::RingBackTone;
}

// d x to / from, truncating, in 64 bits and clamped to 32: a long key press at 48 kHz overflows 32-bit
// products.
std::int32_t convertDuration(std::int32_t d, std::int32_t to, std::int32_t from) noexcept {
    const std::int64_t v = static_cast<std::int64_t>(d) * to / from;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

// ---- Resampler

Resampler::Resampler(krel::dsp::resampling_ratio ratio) : _converter(ratio) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::Resampler::Resampler");
        s.add_field("Resampling Ratio", ratio);
    }
}

Resampler::~Resampler() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::Resampler::~Resampler");
        s.add_field("Resampling Ratio", _converter.get_ratio());
    }
}

std::span<const std::int16_t> Resampler::process(std::span<const std::int16_t> block) {
    const auto count = static_cast<std::int32_t>(block.size());
    const std::int32_t room = std::max(_converter.output_length(count), 0);
    if (static_cast<std::size_t>(room) > _buffer.size())
        _buffer.resize(static_cast<std::size_t>(room));
    const std::int32_t written =
        _converter.process(krel::array_ref<std::int16_t>(_buffer.data(), room),
                           krel::array_const_ref<std::int16_t>(block.data(), count));
    return {_buffer.data(), static_cast<std::size_t>(std::clamp(written, 0, room))};
}

// ---- Dispatcher

Dispatcher::Dispatcher(std::int32_t clockRate, std::int32_t bandwidth, std::unique_ptr<Bridge::IAudioEncoder> encoder)
    : _clockRate(clockRate), _bandwidth(bandwidth),
      _encoder(std::make_unique<EncoderBasic>(*this, clockRate, bandwidth, std::move(encoder))) {}

Dispatcher::~Dispatcher() = default;

Dispatcher::SinkEntry* Dispatcher::entryOf(const PayloadSinkWithAudioHint& sink) noexcept {
    for (auto& e : _entries)
        if (e->sink == &sink)
            return e.get();
    return nullptr;
}

void Dispatcher::audioDataSinkWrite(std::span<const std::int16_t> block) {
    _currentMode = SessionMode::Normal;
    _writeTimestamps.clear();
    _tickTimestamps.clear();
    _currentFrame = block;
    _encoder->audioDataSinkWrite(_bandwidth, block);
    encodeTones(static_cast<std::int32_t>(block.size()), true);
    _currentFrame = {};
}

void Dispatcher::encodeTones(std::int32_t count, bool replayFromStart) {
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        SinkEntry& entry = **it;
        if (!isTone(entry.mode))
            continue;
        const bool moh = entry.mode == SessionMode::MusicOnHold;
        Bridge::IIndependentAudioDataSource* source = moh ? entry.mohSource : entry.rbtSource;
        IEncoder* encoder = moh ? entry.mohEncoder.get() : entry.rbtEncoder.get();
        if (!encoder)
            continue; // the codec could not copy its encoder: the held stream gets nothing
        if (_toneBuffer.size() < static_cast<std::size_t>(count))
            _toneBuffer.resize(static_cast<std::size_t>(count));
        std::span<std::int16_t> tone(_toneBuffer.data(), static_cast<std::size_t>(count));
        std::int32_t got = source ? source->independentAudioDataSourceRead(_bandwidth, tone, count, 0) : 0;
        // The source's answer is not trusted beyond the block it was given.
        got = std::clamp(got, 0, count);
        std::fill(tone.begin() + got, tone.end(), std::int16_t{0});
        _currentMode = entry.mode;
        _currentEntry = &entry;
        if (replayFromStart)
            _writeReplayIndex = _tickReplayIndex = 0;
        _currentFrame = tone;
        encoder->audioDataSinkWrite(_bandwidth, tone);
        _currentEntry = nullptr;
    }
    _currentMode = SessionMode::Normal;
}

void Dispatcher::audioDataSinkWriteDTMF(std::int8_t code, bool isEnd, std::int32_t duration) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::Dispatcher::audioDataSinkWriteDTMF");
        s.add_field("Code", std::int32_t{code});
        s.add_field("Is End", krel::string_ref(isEnd ? "Yes" : "No"));
        s.add_field("Bandwidth", bandwidthName(_bandwidth).view());
        s.add_field("Size", duration);
    }
    _currentMode = SessionMode::Normal;
    _encoder->audioDataSinkWriteDTMF(_bandwidth, code, isEnd, duration);
    // Tone entries keep their tone running for the key press's samples instead of the event.
    // The replay record is that of the last audio block, handed on where it left off.
    encodeTones(duration, false);
    _currentFrame = {};
}

bool Dispatcher::payloadSinkReady() {
    if (_currentMode == SessionMode::Normal) {
        for (auto it = _entries.rbegin(); it != _entries.rend(); ++it)
            if ((*it)->mode == SessionMode::Normal && (*it)->sink->payloadSinkReady())
                return true;
        return false;
    }
    return isTone(_currentMode) && _currentEntry && _currentEntry->sink->payloadSinkReady();
}

void Dispatcher::payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                  std::int32_t length) {
    if (_currentMode == SessionMode::Normal) {
        _writeTimestamps.push_back(timestamp);
        for (auto it = _entries.rbegin(); it != _entries.rend(); ++it)
            if ((*it)->mode == SessionMode::Normal)
                (*it)->sink->payloadSinkWriteWithAudioHint(marker, timestamp, payload, length, _bandwidth,
                                                           _currentFrame);
        return;
    }
    if (!isTone(_currentMode) || !_currentEntry)
        return;
    // A copy that codes more frames than the shared encoder recorded keeps its own timestamp for
    // the extra ones rather than reading past the record.
    if (_writeReplayIndex < _writeTimestamps.size())
        timestamp = _writeTimestamps[_writeReplayIndex++];
    _currentEntry->sink->payloadSinkWriteWithAudioHint(marker, timestamp, payload, length, _bandwidth, _currentFrame);
}

void Dispatcher::payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                 std::int32_t length, bool force) {
    if (_currentMode == SessionMode::Normal) {
        _tickTimestamps.push_back(timestamp);
        for (auto it = _entries.rbegin(); it != _entries.rend(); ++it)
            if ((*it)->mode == SessionMode::Normal)
                (*it)->sink->payloadSinkTick(marker, timestamp, payload, length, force);
        return;
    }
    if (!isTone(_currentMode) || !_currentEntry)
        return;
    if (_tickReplayIndex < _tickTimestamps.size())
        timestamp = _tickTimestamps[_tickReplayIndex++];
    _currentEntry->sink->payloadSinkTick(marker, timestamp, payload, length, force);
}

std::int32_t Dispatcher::payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::Dispatcher::payloadSinkWriteDTMF");
        s.add_field("Timestamp", timestamp);
        s.add_field("Code", std::int32_t{code});
        s.add_field("Is End", krel::string_ref(end ? "Yes" : "No"));
        s.add_field("Sink Count", entryCount());
    }
    std::int32_t sent = 0;
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it)
        if ((*it)->mode == SessionMode::Normal)
            sent = std::max(sent, (*it)->sink->payloadSinkWriteDTMF(timestamp, code, end));
    return sent;
}

void Dispatcher::setMode(SinkEntry& entry, SessionMode mode) {
    if (entry.mode == mode)
        return;
    entry.mode = mode;
    entry.mohEncoder.reset();
    entry.rbtEncoder.reset();
    if (mode == SessionMode::MusicOnHold) {
        if (entry.mohSource)
            entry.mohSource->independentAudioDataSourceReset();
        entry.mohEncoder = _encoder->audioEncoderBasicClone();
    } else if (mode == SessionMode::RingBackTone) {
        if (entry.rbtSource)
            entry.rbtSource->independentAudioDataSourceReset();
        entry.rbtEncoder = _encoder->audioEncoderBasicClone();
    }
}

// ---- AudioIo: capture

void AudioIo::markFailed(DispatcherMap& map, bool failed) {
    for (auto& [key, d] : map)
        for (auto& e : d->_entries)
            if (e->session)
                e->session->_outgoingFailed.store(failed, std::memory_order_relaxed);
}

void AudioIo::writeTarget(std::int32_t target, DispatcherMap& map, std::unique_ptr<Resampler>& resampler,
                          std::int32_t bandwidth, std::span<const std::int16_t> block) {
    std::int32_t& refused = target == 48000 ? _fbRefused : target == 16000 ? _wbRefused : _nbRefused;
    if (map.empty()) {
        resampler.reset();
        refused = 0;
        return;
    }
    const krel::dsp::resampling_ratio ratio = krel::dsp::make_resampling_ratio(target, bandwidth);
    if (ratio == krel::dsp::resampling_ratio{1, 1}) {
        resampler.reset();
    } else if (!resampler || !(resampler->ratio() == ratio)) {
        resampler.reset();
        if (refused == bandwidth) {
            markFailed(map, true); // sessions added since the refusal fail too
            return;
        }
        try {
            resampler = std::make_unique<Resampler>(ratio);
        } catch (const krel::exception& e) {
            refused = bandwidth;
            markFailed(map, true);
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Rtp::Private::AudioIo::audioDataSinkWrite\nCapture bandwidth cannot be converted; its "
                          "audio is not sent.");
                s.add_field("Input Bandwidth", bandwidth);
                s.add_field("Target Bandwidth", bandwidthName(target).view());
                krel::string reason;
                e.message(reason);
                s.add_field("Reason", reason.view());
            }
            return;
        }
    }
    if (refused != 0) {
        refused = 0;
        markFailed(map, false);
    }
    const std::span<const std::int16_t> input = resampler ? resampler->process(block) : block;
    for (auto it = map.rbegin(); it != map.rend(); ++it)
        it->second->audioDataSinkWrite(input);
}

void AudioIo::audioDataSinkWrite(std::int32_t bandwidth, std::span<const std::int16_t> samples) {
    // A device fault (nonsense rate, a block of more than a second) must not drive allocations or
    // converters by its own figures.
    if (bandwidth <= 0 || bandwidth > maximumBandwidth ||
        samples.size() > static_cast<std::size_t>(bandwidth) * maximumBlockSeconds) {
        // A faulty device repeats its fault every block: the first refusal and every hundredth after it
        // are logged.
        const std::uint64_t refusals = _refusedBlocks.fetch_add(1, std::memory_order_relaxed);
        if (refusals % 100 == 0)
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Rtp::Private::AudioIo::audioDataSinkWrite\nCaptured block refused.");
                s.add_field("Input Bandwidth", bandwidth);
                s.add_field("Input Size", static_cast<std::int64_t>(samples.size()));
                s.add_field("Refused Blocks", refusals + 1);
            }
        return;
    }
    krel::scoped_lock hold(_lock);
    writeTarget(48000, _fbDispatchers, _fbResampler, bandwidth, samples);
    writeTarget(16000, _wbDispatchers, _wbResampler, bandwidth, samples);
    writeTarget(8000, _nbDispatchers, _nbResampler, bandwidth, samples);
    for (auto it = _groups.rbegin(); it != _groups.rend(); ++it)
        (*it)->mix(bandwidth, samples);
}

void AudioIo::audioDataSinkWriteDTMF(std::int32_t bandwidth, std::int8_t code, bool isEnd,
                                     std::int32_t sampleCount) {
    if (bandwidth <= 0 || bandwidth > maximumBandwidth || code < 0) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rtp::Private::AudioIo::audioDataSinkWriteDTMF\nKey press refused.");
            s.add_field("Input Bandwidth", bandwidth);
            s.add_field("Code", std::int32_t{code});
        }
        return;
    }
    // A key press reported as longer than a block's limit would have the encoders emit that many
    // event reports in one call; it is cut to the limit (the device reports long presses in steps).
    const std::int32_t d = std::clamp<std::int64_t>(sampleCount, 0, static_cast<std::int64_t>(bandwidth) * maximumBlockSeconds);
    const std::int32_t nb = convertDuration(d, 8000, bandwidth);
    const std::int32_t wb = convertDuration(d, 16000, bandwidth);
    const std::int32_t fb = convertDuration(d, 48000, bandwidth);
    krel::scoped_lock hold(_lock);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::audioDataSinkWriteDTMF");
        s.add_field("Code", std::int32_t{code});
        s.add_field("Is End", krel::string_ref(isEnd ? "Yes" : "No"));
        s.add_field("Input Bandwidth", bandwidth);
        s.add_field("Input Size", sampleCount);
        s.add_field("Output Size", krel::string::format("NB: %{}\nWB: %{}\nFB: %{}", nb, wb, fb).view());
        s.add_field("Output Counts",
                    krel::string::format("NB: %{}\nWB: %{}\nFB: %{}\nGr: %{}", static_cast<std::int32_t>(_nbDispatchers.size()),
                                         static_cast<std::int32_t>(_wbDispatchers.size()),
                                         static_cast<std::int32_t>(_fbDispatchers.size()),
                                         static_cast<std::int32_t>(_groups.size()))
                        .view());
    }
    for (auto it = _fbDispatchers.rbegin(); it != _fbDispatchers.rend(); ++it)
        it->second->audioDataSinkWriteDTMF(code, isEnd, fb);
    for (auto it = _wbDispatchers.rbegin(); it != _wbDispatchers.rend(); ++it)
        it->second->audioDataSinkWriteDTMF(code, isEnd, wb);
    for (auto it = _nbDispatchers.rbegin(); it != _nbDispatchers.rend(); ++it)
        it->second->audioDataSinkWriteDTMF(code, isEnd, nb);
    for (auto it = _groups.rbegin(); it != _groups.rend(); ++it)
        (*it)->audioDataSinkWriteDTMF(bandwidth, code, isEnd, d);
}

// ---- AudioIo: tone sources and modes

void AudioIo::setDispatcherMohSource(PayloadSinkWithAudioHint& sink, Bridge::IIndependentAudioDataSource* source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::scoped_lock hold(_lock);
    for (DispatcherMap* map : {&_nbDispatchers, &_wbDispatchers, &_fbDispatchers})
        for (auto& [key, d] : *map)
            if (Dispatcher::SinkEntry* e = d->entryOf(sink)) {
                e->mohSource = source;
                if (source)
                    source->independentAudioDataSourceSetBandwidth(d->bandwidth());
            }
}

void AudioIo::setDispatcherRbtSource(PayloadSinkWithAudioHint& sink, Bridge::IIndependentAudioDataSource* source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::scoped_lock hold(_lock);
    for (DispatcherMap* map : {&_nbDispatchers, &_wbDispatchers, &_fbDispatchers})
        for (auto& [key, d] : *map)
            if (Dispatcher::SinkEntry* e = d->entryOf(sink)) {
                e->rbtSource = source;
                if (source)
                    source->independentAudioDataSourceSetBandwidth(d->bandwidth());
            }
}

void AudioIo::setSinkMode(PayloadSinkWithAudioHint& sink, SessionMode mode) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::scoped_lock hold(_lock);
    for (DispatcherMap* map : {&_nbDispatchers, &_wbDispatchers, &_fbDispatchers})
        for (auto& [key, d] : *map)
            if (Dispatcher::SinkEntry* e = d->entryOf(sink)) {
                d->setMode(*e, mode);
                // The session's main gate compares this with its own mode (see Session::_dispatcherMode).
                if (e->session) {
                    krel::scoped_lock session(e->session->_lock);
                    e->session->_dispatcherMode = mode;
                }
            }
}

} // namespace Rtp::Private::AudioIo
