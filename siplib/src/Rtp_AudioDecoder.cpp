#include "Rtp_AudioDecoder.h"

#include <algorithm>

#include "krel_exception.h"
#include "krel_time.h"

namespace Rtp::Private {

namespace {

// Delay-variation windows of a run (milliseconds).
constexpr std::int32_t estimatorWindowMs = 10000;
constexpr std::int32_t readResetThresholdMs = 3000;
constexpr std::int32_t arrivalResetThresholdMs = 10000;
// The playback reads' nominal spacing.
constexpr std::int64_t nominalReadSpacingUs = 20000;
// The largest unwrapped timestamp offset of a run measured against its arrivals (x 10^6 still fits).
constexpr std::int64_t maxTimestampOffset = std::int64_t{1} << 40;

std::uint32_t delayUnits(std::int32_t clockRate, std::int32_t ms) noexcept {
    const std::int64_t units = std::int64_t{clockRate} * ms / 1000;
    return units < 1 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(units, 0xFFFFFFFF));
}

} // namespace

// ---- JitterBufferQueue

struct AudioDecoderBasic::JitterBufferQueue::Entry {
    Entry(JitterBufferQueue& queue, std::uint64_t serial, std::int32_t frameSize, std::uint32_t ssrc,
          std::uint32_t timestamp)
        : serial(serial), frameSize(frameSize), ssrc(ssrc), firstTimestamp(timestamp),
          frameDurationMs(static_cast<std::uint32_t>(std::int64_t{frameSize} * 1000 / queue._sampleRate)),
          buffer(queue._shared, queue._settings,
                 [&queue](const AdaptiveJitterBuffer2& b, unsigned int sequence, PacketStatus status) {
                     queue.reportPacketStatus(b, sequence, status);
                 }),
          lastTimestamp(timestamp) {}

    std::uint64_t serial;
    std::int32_t frameSize;
    std::uint32_t ssrc;
    std::uint32_t firstTimestamp;
    std::uint32_t frameDurationMs;
    Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats stats;
    AdaptiveJitterBuffer2 buffer;
    DelayVariationEstimator readDelay{estimatorWindowMs, readResetThresholdMs, false};
    DelayVariationEstimator arrivalDelay{estimatorWindowMs, arrivalResetThresholdMs, true};
    std::int64_t lastReadUs = 0; // 0: no read yet
    bool finished = false;
    // The RTP timestamps unwrapped, so that a wrap at 2^32 does not look like a jump to the estimator.
    std::uint32_t lastTimestamp;
    std::int64_t timestampOffset = 0; // of lastTimestamp from firstTimestamp
};

AudioDecoderBasic::JitterBufferQueue::JitterBufferQueue(AudioDecoderShared& shared, std::int32_t clockRate,
                                                        std::int32_t sampleRate,
                                                        const AdaptiveJitterBuffer2::Parameters& settings)
    : _shared(shared), _clockRate(clockRate), _sampleRate(sampleRate), _settings(settings) {}

AudioDecoderBasic::JitterBufferQueue::~JitterBufferQueue() = default;

AudioDecoderBasic::JitterBufferQueue::Entry&
AudioDecoderBasic::JitterBufferQueue::append(std::int32_t frameSize, std::uint32_t ssrc,
                                             std::uint32_t timestamp) {
    _entries.push_back(std::make_unique<Entry>(*this, _nextSerial++, frameSize, ssrc, timestamp));
    return *_entries.back();
}

void AudioDecoderBasic::JitterBufferQueue::put(std::int32_t frameSize, std::uint32_t sequenceNumber,
                                               std::uint32_t timestamp, std::uint32_t ssrc,
                                               std::span<const std::uint8_t> payload,
                                               std::int64_t arrivalUs) {
    if (frameSize <= 0 || frameSize > MaxFrameSize)
        return;
    if (_entries.empty()) {
        append(frameSize, ssrc, timestamp);
    } else {
        Entry& newest = *_entries.back();
        if (newest.frameSize != frameSize || newest.ssrc != ssrc) {
            newest.finished = true;
            newest.buffer.setStreamEnded();
            // The oldest keeps playing; the runs queued behind it go first.
            while (_entries.size() > static_cast<std::size_t>(MaxJitterBuffers - 1))
                _entries.erase(_entries.begin() + 1);
            append(frameSize, ssrc, timestamp);
        }
    }
    publishStatistics();

    Entry& e = *_entries.back();
    e.timestampOffset += static_cast<std::int32_t>(timestamp - e.lastTimestamp);
    e.lastTimestamp = timestamp;
    // A sender whose timestamps keep jumping ahead (or a forged stream) would carry the offset past
    // what the conversion to microseconds can hold; start the measurement over long before that.
    if (e.timestampOffset > maxTimestampOffset || e.timestampOffset < -maxTimestampOffset) {
        e.timestampOffset = 0;
        e.arrivalDelay.reset();
    }
    // The first half second of a run says nothing of its jitter (the sender may still be settling);
    // serial-number arithmetic keeps a reordered packet from before the first out as well.
    const std::int32_t sinceFirst = static_cast<std::int32_t>(timestamp - e.firstTimestamp);
    if (sinceFirst > _clockRate / 2)
        e.arrivalDelay.add(arrivalUs, e.timestampOffset * 1000000 / _clockRate);

    const krel::optional<std::int64_t> arrival = e.arrivalDelay.estimate();
    if (arrival.has_value()) {
        {
            std::lock_guard<std::mutex> guard(_shared.statisticsLock);
            _shared.statistics.arrivalJitterUs = *arrival;
        }
        const krel::optional<std::int64_t> read = e.readDelay.estimate();
        if (read.has_value())
            e.buffer.update(static_cast<std::int32_t>(
                std::min<std::int64_t>(std::max(*arrival, *read) / 1000, INT32_MAX)));
    }

    const auto duration = static_cast<std::uint32_t>(std::int64_t{_clockRate} * frameSize / _sampleRate);
    e.buffer.put(
        krel::array_const_ref<std::uint8_t>(payload.data(), static_cast<std::int32_t>(payload.size())),
        arrivalUs, timestamp, duration, sequenceNumber);
}

void AudioDecoderBasic::JitterBufferQueue::publishStatistics() {
    if (_entries.empty())
        return;
    const Entry& oldest = *_entries.front();
    if (oldest.serial == _statisticsSerial)
        return;
    {
        std::lock_guard<std::mutex> guard(_shared.statisticsLock);
        AudioDecoderShared::PublishedReceiverStats published;
        published.ssrc = oldest.ssrc;
        published.packetDurationMs = oldest.frameDurationMs;
        published.stats = oldest.stats;
        _shared.statistics.published = published;
    }
    _statisticsSerial = oldest.serial;
}

void AudioDecoderBasic::JitterBufferQueue::reportPacketStatus(const AdaptiveJitterBuffer2& buffer,
                                                              std::uint32_t sequenceNumber,
                                                              PacketStatus status) {
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        Entry& e = *_entries[i];
        if (&e.buffer != &buffer)
            continue;
        e.stats.update(sequenceNumber, status);
        if (i == 0 && e.serial == _statisticsSerial) {
            std::lock_guard<std::mutex> guard(_shared.statisticsLock);
            if (_shared.statistics.published.has_value())
                _shared.statistics.published->stats.update(sequenceNumber, status);
        }
        return;
    }
}

void AudioDecoderBasic::JitterBufferQueue::dropDrainedEntries() {
    while (_entries.size() > 1 && _entries.front()->finished && _entries.front()->buffer.isEmpty())
        _entries.erase(_entries.begin());
    publishStatistics();
}

const AudioDecoderBasic::JitterBufferQueue::Packet*
AudioDecoderBasic::JitterBufferQueue::get(PlayState& state) {
    if (_entries.empty()) {
        state = PlayState::Buffering;
        return nullptr;
    }
    return _entries.front()->buffer.get(state);
}

const AudioDecoderBasic::JitterBufferQueue::Packet*
AudioDecoderBasic::JitterBufferQueue::peekNext(PlayState& state) const {
    if (_entries.empty()) {
        state = PlayState::Buffering;
        return nullptr;
    }
    return _entries.front()->buffer.peek(state);
}

void AudioDecoderBasic::JitterBufferQueue::readTick(std::int64_t readUs) {
    if (_entries.empty())
        return;
    Entry& e = *_entries.front();
    e.readDelay.add(readUs, e.lastReadUs != 0 ? e.lastReadUs + nominalReadSpacingUs : readUs);
    e.lastReadUs = readUs;
    const krel::optional<std::int64_t> read = e.readDelay.estimate();
    if (read.has_value()) {
        std::lock_guard<std::mutex> guard(_shared.statisticsLock);
        _shared.statistics.readJitterUs = *read;
    }
}

void AudioDecoderBasic::JitterBufferQueue::reset() {
    _entries.clear();
    _statisticsSerial = 0;
}

AudioDecoderBasic::JitterBufferQueue::EntryInfo
AudioDecoderBasic::JitterBufferQueue::entry(std::int32_t index) const {
    EntryInfo info;
    if (index < 0 || static_cast<std::size_t>(index) >= _entries.size())
        return info;
    const Entry& e = *_entries[static_cast<std::size_t>(index)];
    info.ssrc = e.ssrc;
    info.frameSize = e.frameSize;
    info.firstTimestamp = e.firstTimestamp;
    info.finished = e.finished;
    info.queuedPackets = e.buffer.queueLength();
    info.targetDelay = e.buffer.targetDelay();
    info.stats = e.stats;
    return info;
}

// ---- AudioDecoderBasic

AudioDecoderBasic::AudioDecoderBasic(AudioDecoderShared& shared, std::int32_t clockRate,
                                     std::int32_t sampleRate, const MediaParameters& parameters,
                                     const JitterBufferSettings& jitterBuffer,
                                     std::unique_ptr<Bridge::IAudioDecoder> decoder)
    : _clockRate(clockRate), _sampleRate(sampleRate), _shared(shared), _decoder(std::move(decoder)) {
    if (clockRate < 1)
        krel::throw_general_exception("Invalid clock rate", KREL_LOCATION);
    if (sampleRate < 100)
        krel::throw_general_exception("Invalid sample rate", KREL_LOCATION);
    if (!_decoder)
        krel::throw_general_exception("No decoder", KREL_LOCATION);
    AdaptiveJitterBuffer2::Parameters settings;
    settings.clockRate = static_cast<std::uint32_t>(clockRate);
    settings.bandwidth = static_cast<std::uint32_t>(sampleRate);
    settings.minDelay = delayUnits(clockRate, jitterBuffer.minimumMs);
    settings.maxDelay = delayUnits(clockRate, jitterBuffer.maximumMs);
    settings.shrinkMode = jitterBuffer.mode;
    _queue = std::make_unique<JitterBufferQueue>(shared, clockRate, sampleRate, settings);
    _input =
        std::make_unique<ConsolidatedInput>(shared, clockRate, sampleRate, parameters, *_decoder, *_queue);
}

// The input and the queue refer to the decoder, so they go first.
AudioDecoderBasic::~AudioDecoderBasic() {
    _input.reset();
    _queue.reset();
}

void AudioDecoderBasic::packetSinkWrite(const ReceivedRtpPacket& packet) {
    if (!packet.payload || packet.payloadLength <= 0)
        return;
    const std::int32_t padding = std::clamp(packet.paddingLength, 0, packet.payloadLength);
    const std::span<const std::uint8_t> payload(packet.payload,
                                                static_cast<std::size_t>(packet.payloadLength - padding));
    const std::int32_t frameSize = payload.empty() ? 0 : _decoder->audioDecoderFrameSize(payload);
    // A payload the decoder cannot size would otherwise look like a new run and end the playing one.
    if (frameSize <= 0 || frameSize > MaxFrameSize)
        return;
    const std::int64_t arrivalUs =
        packet.arrivalUs != 0 ? packet.arrivalUs : krel::time::current_clock().realtime_us();
    _queue->put(frameSize, packet.extendedSequence, packet.timestamp, packet.ssrc, payload, arrivalUs);
}

std::int32_t AudioDecoderBasic::audioDataSourceRead(std::int32_t /*bandwidth*/, std::int16_t* buffer,
                                                    std::int32_t capacity, std::int32_t required,
                                                    krel::time::ntp_timestamp readTime) {
    const std::int32_t n = _input->read(buffer, capacity, required, _playout);
    _queue->readTick(krel::time::from_ntp(readTime).value);
    return n;
}

void AudioDecoderBasic::audioDataSourceReset() {
    _queue->reset();
}

} // namespace Rtp::Private
