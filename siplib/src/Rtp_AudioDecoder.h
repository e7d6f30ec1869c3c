#pragma once

// The audio decoder path of one incoming encoding: received RTP packets in, a continuous PCM stream
// out for the voice unit.
//
//  - AudioDecoderBasic takes packets on its packet-sink side and hands out samples on its
//    audio-data-source side; it reports the play-out position (wall-clock and RTP time of the first
//    sample the last read handed out) for lip sync and the RTCP sender-report mapping.
//  - JitterBufferQueue keeps one adaptive jitter buffer per run of packets from one source with one
//    frame size: a new run (a new SSRC, a new packet time) opens a new buffer while the old one plays
//    out what it holds; at most MaxJitterBuffers exist. It measures the arrival and read jitter and
//    tells the newest buffer the larger of them, and routes every packet-status report of a buffer to
//    that buffer's RTCP XR receiver statistics, publishing those of the playing (oldest) buffer into
//    the session's shared state.
//  - ConsolidatedInput decodes frame by frame, stretches silent frames when the buffer runs low and
//    shortens them when it runs high, fades in every frame that follows a changed one, and fills gaps
//    with the codec's concealment, restoration from the next packet (Opus in-band FEC), comfort noise,
//    a replay of the last 10 ms, or silence.
//
// Everything a peer controls is bounded: the buffers' own packet and byte caps, the number of buffers,
// the frame size taken from a payload (MaxFrameSize), the estimators' windows. A payload the decoder
// cannot size is dropped on arrival, so it can neither end the playing run nor open a new one.
//
// Threads: packetSinkWrite runs on the network thread, audioDataSourceRead and audioDataSourceReset
// on the audio thread. The path takes no lock of its own: its owner (the audio input/output) calls
// every entry under its session lock. The shared state's statistics are written under its statistics
// lock, the automatic concealment switch is read under its own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Rtp_AdaptiveJitterBuffer2.h"
#include "Rtp_AudioData.h"
#include "Rtp_CodecInfo.h"
#include "Rtp_DelayVariationEstimator.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_RtcpStats.h"
#include "krel_optional.h"
#include "krel_random_fortuna.h"
#include "krel_string.h"
#include "krel_time_common.h"

namespace Rtp {

namespace Private {

// Where the first sample of a read came from: the wall-clock time its packet arrived and its RTP
// timestamp, both moved on by the samples of its frame handed out before it.
struct PlayoutPosition {
    bool valid = false;
    krel::time::ntp_timestamp time;
    std::uint32_t rtpTimestamp = 0;

    friend bool operator==(const PlayoutPosition&, const PlayoutPosition&) = default;
};

// What the decoder paths of one RTP session share with it: the log name and logging switches, the
// statistics the RTCP reports and the session's dump read, the automatic concealment switch and the
// comfort-noise seed. The switches may be flipped from any thread.
struct AudioDecoderShared final : AdaptiveJitterBuffer2::Owner {
    // The XR receiver statistics of the playing run, with what the report block needs beside them.
    struct PublishedReceiverStats {
        std::uint32_t ssrc = 0;
        std::uint32_t packetDurationMs = 0;
        Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats stats;
    };
    struct Statistics {
        std::uint64_t framesRequested = 0;   // frames the consolidated input asked the buffers for
        std::uint64_t framesFromPackets = 0; // of those, frames a usable packet gave
        krel::optional<PublishedReceiverStats> published;
        krel::optional<std::int64_t> readJitterUs;
        krel::optional<std::int64_t> arrivalJitterUs;
    };

    krel::string logName;
    std::atomic<bool> jitterBufferLogging{false};
    std::atomic<bool> consolidatedInputLogging{false};

    mutable std::mutex statisticsLock;
    Statistics statistics; // guarded by statisticsLock

    mutable std::mutex concealmentLock;
    bool automaticConcealment = true; // guarded by concealmentLock

    // The comfort-noise generators' seed (0 is taken as 1).
    std::uint32_t comfortNoiseSeed = 1;

    bool automaticConcealmentEnabled() const {
        std::lock_guard<std::mutex> guard(concealmentLock);
        return automaticConcealment;
    }
    Statistics statisticsSnapshot() const {
        std::lock_guard<std::mutex> guard(statisticsLock);
        return statistics;
    }

    // AdaptiveJitterBuffer2::Owner
    krel::string_ref jitterBufferLogOrigin() const noexcept override { return logName.view(); }
    bool jitterBufferLoggingEnabled() const noexcept override { return jitterBufferLogging.load(); }
};

// A decoder path as the audio input/output holds it: packets in, play-out position out.
class IAudioDecoderPath : public IPacketSink {
public:
    virtual PlayoutPosition audioDecoderBasicPlayoutPosition() const = 0;
};

class AudioDecoderBasic final : public IAudioDecoderPath, public Bridge::IAudioDataSource {
public:
    struct JitterBufferSettings {
        std::int32_t minimumMs = 30;
        std::int32_t maximumMs = 900;
        // Handed to the jitter buffer unchanged (its shrink mode).
        std::uint32_t mode = 0;
    };

    // Buffers a decoder path keeps at once; a new run beyond that destroys the second oldest (the
    // oldest keeps playing).
    static constexpr std::int32_t MaxJitterBuffers = 10;
    // The largest frame a payload may decode to: 240 ms at 48 kHz. A payload sized above it is dropped.
    static constexpr std::int32_t MaxFrameSize = 11520;

    class JitterBufferQueue;
    class ConsolidatedInput;

    // Takes the decoder. Raises krel::general_exception "Invalid clock rate" for a clock rate below 1
    // and "Invalid sample rate" for a sample rate below 100 (the codec's description is wrong).
    AudioDecoderBasic(AudioDecoderShared& shared, std::int32_t clockRate, std::int32_t sampleRate,
                      const MediaParameters& parameters, const JitterBufferSettings& jitterBuffer,
                      std::unique_ptr<Bridge::IAudioDecoder> decoder);
    ~AudioDecoderBasic() override;
    AudioDecoderBasic(const AudioDecoderBasic&) = delete;
    AudioDecoderBasic& operator=(const AudioDecoderBasic&) = delete;

    // IPacketSink. The arrival time is wall-clock µs since 1970 (0: now). Padding is not payload. Marker
    // and payload type are not used: the owner replaces the path when the payload type changes.
    void packetSinkWrite(const ReceivedRtpPacket& packet) override;
    // IAudioDecoderPath
    PlayoutPosition audioDecoderBasicPlayoutPosition() const override { return _playout; }
    // IAudioDataSource. Samples come at the decoder's sample rate; `bandwidth` is not used.
    std::int32_t audioDataSourceRead(std::int32_t bandwidth, std::int16_t* buffer, std::int32_t capacity,
                                     std::int32_t required, krel::time::ntp_timestamp readTime) override;
    // Forgets every buffered packet; the next packet opens a new run. The smoothing state (history,
    // fades, last frame size) stays, so what follows is joined like any other gap.
    void audioDataSourceReset() override;

    std::int32_t clockRate() const noexcept { return _clockRate; }
    std::int32_t sampleRate() const noexcept { return _sampleRate; }
    const JitterBufferQueue& jitterBufferQueue() const noexcept { return *_queue; }

private:
    std::int32_t _clockRate;
    std::int32_t _sampleRate;
    AudioDecoderShared& _shared;
    std::unique_ptr<Bridge::IAudioDecoder> _decoder;
    // Both refer to the decoder; the input refers to the queue.
    std::unique_ptr<JitterBufferQueue> _queue;
    std::unique_ptr<ConsolidatedInput> _input;
    PlayoutPosition _playout;
};

class AudioDecoderBasic::JitterBufferQueue {
public:
    using Packet = AdaptiveJitterBuffer2::Packet;
    using PlayState = AdaptiveJitterBuffer2::PlayState;
    using PacketStatus = AdaptiveJitterBuffer2::PacketStatus;

    // What a test or a dump may see of one run.
    struct EntryInfo {
        std::uint32_t ssrc = 0;
        std::int32_t frameSize = 0;
        std::uint32_t firstTimestamp = 0;
        bool finished = false;
        std::int32_t queuedPackets = 0;
        std::uint32_t targetDelay = 0; // clock units
        Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats stats;
    };

    JitterBufferQueue(AudioDecoderShared& shared, std::int32_t clockRate, std::int32_t sampleRate,
                      const AdaptiveJitterBuffer2::Parameters& settings);
    ~JitterBufferQueue();
    JitterBufferQueue(const JitterBufferQueue&) = delete;
    JitterBufferQueue& operator=(const JitterBufferQueue&) = delete;

    // Network side: files one packet of `frameSize` samples (1 to MaxFrameSize) under its run.
    void put(std::int32_t frameSize, std::uint32_t sequenceNumber, std::uint32_t timestamp,
             std::uint32_t ssrc, std::span<const std::uint8_t> payload, std::int64_t arrivalUs);

    // Audio side.
    // Deletes the oldest runs while they are finished and empty and a newer one exists.
    void dropDrainedEntries();
    // The oldest run's next packet (valid until the next get), or null with the reason; Buffering
    // without runs.
    const Packet* get(PlayState& state);
    // The oldest run's next packet when it directly follows the last one given out, else null.
    const Packet* peekNext(PlayState& state) const;
    // A playback read at `readUs` (wall-clock µs): feeds the oldest run's read-delay estimator.
    void readTick(std::int64_t readUs);
    void reset();

    std::int32_t entryCount() const noexcept { return static_cast<std::int32_t>(_entries.size()); }
    EntryInfo entry(std::int32_t index) const;

private:
    struct Entry;

    Entry& append(std::int32_t frameSize, std::uint32_t ssrc, std::uint32_t timestamp);
    void publishStatistics();
    void reportPacketStatus(const AdaptiveJitterBuffer2& buffer, std::uint32_t sequenceNumber,
                            PacketStatus status);

    AudioDecoderShared& _shared;
    std::int32_t _clockRate;
    std::int32_t _sampleRate;
    AdaptiveJitterBuffer2::Parameters _settings;
    std::vector<std::unique_ptr<Entry>> _entries; // oldest first
    // Runs are told apart by serial number, not address: a new run may reuse a deleted one's memory.
    std::uint64_t _nextSerial = 1;
    std::uint64_t _statisticsSerial = 0; // the run whose statistics were published last; 0 none
};

class AudioDecoderBasic::ConsolidatedInput {
public:
    ConsolidatedInput(AudioDecoderShared& shared, std::int32_t clockRate, std::int32_t sampleRate,
                      const MediaParameters& parameters, Bridge::IAudioDecoder& decoder,
                      JitterBufferQueue& queue);

    // Writes up to `capacity` samples, making up gaps only while fewer than `required` are written.
    // `position` receives the timing of the first sample written, when any is.
    std::int32_t read(std::int16_t* buffer, std::int32_t capacity, std::int32_t required,
                      PlayoutPosition& position);

    // A frame whose largest magnitude is at most this is silent.
    static constexpr std::int32_t SilenceThreshold = 400;
    // The level of the replayed history: 3/8.
    static constexpr std::int32_t ReplayNumerator = 3;
    static constexpr std::int32_t ReplayDenominator = 8;

private:
    bool getFrameFromJitterBuffer();
    bool prepareMoreInput(bool allowed);
    bool concealmentApplies() const;
    bool logging() const noexcept { return _shared.consolidatedInputLogging.load(); }
    void ensureFrameCapacity(std::int32_t samples);
    void appendHistory(const std::int16_t* samples, std::int32_t count);
    void comfortNoise();
    void replayHistory();

    AudioDecoderShared& _shared;
    krel::string _logName;
    std::int32_t _clockRate;
    std::int32_t _sampleRate;
    Bridge::IAudioDecoder& _decoder;
    JitterBufferQueue& _queue;
    std::int32_t _historyLength;        // 10 ms
    std::vector<std::int16_t> _history; // the last _historyLength samples handed out, oldest first
    std::int32_t _frameSize = 0;
    bool _modified = false;
    bool _fadeInPending = false;
    Plc _plc;
    JitterBufferQueue::PlayState _status = JitterBufferQueue::PlayState::Buffering;
    std::int32_t _silentRun = 0;
    krel::random::normal::generator _noise;
    std::vector<std::int16_t> _frame;
    std::int32_t _readOffset = 0;
    std::int32_t _available = 0;
    PlayoutPosition _timing;
};

} // namespace Private
} // namespace Rtp
