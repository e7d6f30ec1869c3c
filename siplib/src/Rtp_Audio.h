#pragma once

// The audio hub between the RTP audio streams of all calls and the sound device. One object serves
// every call. Towards the device it is the capture sink and the playback source, and it keeps the
// device attached at the widest bandwidth any stream's codec needs while at least one stream exists.
// Towards the network it holds one Session per RTP audio stream.
//
// Capture runs: device block -> one resampler per target bandwidth (8000, 16000, 48000) -> one
// Dispatcher per encoder key (codec name, packet time, enforce flag), whose single encoder serves
// every session with that key -> each session's send gate -> the stream. So however many calls share
// a codec configuration, a captured block is converted at most once per bandwidth and encoded once.
// DTMF key presses from the device go through the same dispatchers and become RFC 4733 events
// (with their end reports) on every session's stream.
//
// Faults from outside are bounded here rather than trusted: a device block longer than a second is
// refused, a bandwidth outside 1..384000 Hz is refused, DTMF durations are converted in 64 bits and
// clamped, and a capture rate that the resampler cannot reach (a prime factor above 7 in the ratio)
// drops that bandwidth's audio and marks its sessions failed instead of taking the call down.
//
// Threads and locks: sessions are created, changed and deleted on the main thread (checked in debug
// builds); the device's audio thread calls the sink and source entries. The hub's lock guards the session
// list, the dispatcher maps and their entries, the resamplers and the device handle. A session's own lock
// guards its gate and meters. Lock order: the hub's lock first, then a session's lock; nothing holds two
// session locks. A conference group's lock (Rtp_Audio_Groups.h) comes after the hub's: the playback path
// takes it inside a session's lock, the mixing takes a member session's lock inside it. The device is
// attached or detached after the hub's lock is released, on the thread that added or removed the session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Rtp_AudioData.h"
#include "Rtp_AudioDecoder.h"
#include "Rtp_AudioEncoder.h"
#include "Rtp_CodecInfo.h"
#include "Rtp_Common.h"
#include "Rtp_NetworkCommon.h"
#include "krel_sample_rate_converter.h"
#include "krel_scoped_lock.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

namespace Rtp::Bridge {

// The attachment of a sink and a source to the sound device; destroying it detaches them, and after
// the destructor returns the device calls neither again.
class IAudioDeviceHandle {
public:
    virtual ~IAudioDeviceHandle() = default;
};

// The media platform's sound device as the hub sees it.
class IAudioDevice {
public:
    virtual ~IAudioDevice() = default;
    // Attaches at `bandwidth` Hz; null when the device cannot be opened (the hub then runs detached
    // and tries again on the next change).
    virtual std::unique_ptr<IAudioDeviceHandle> audioDeviceOpen(std::int32_t bandwidth, IAudioDataSink& sink,
                                                                IAudioDataSource& source) = 0;
};

// A tone source (music on hold, ring-back tone) read in place of the microphone.
class IIndependentAudioDataSource {
public:
    virtual ~IIndependentAudioDataSource() = default;
    virtual std::int32_t independentAudioDataSourceRead(std::int32_t bandwidth, std::span<std::int16_t> block,
                                                        std::int32_t minimumCount, std::uint64_t ntpTime) = 0;
    virtual void independentAudioDataSourceReset() = 0;
    virtual void independentAudioDataSourceSetBandwidth(std::int32_t bandwidth) = 0;
};

// Processes the mixed playback audio (a noise suppressor) in frames of a fixed size, in place.
class IAudioFrameProcessor {
public:
    virtual ~IAudioFrameProcessor() = default;
    // Samples per frame; 0 or less, or more than a second of audio, makes the hub bypass the
    // processor on that read.
    virtual std::int32_t audioFrameProcessorFrameSize() = 0;
    virtual void audioFrameProcessorProcess(std::int16_t* frame) = 0;
};

} // namespace Rtp::Bridge

namespace Rtp::Private::AudioIo {

enum class SessionMode : std::int32_t { Normal = 0, MusicOnHold = 1, RingBackTone = 2, Conference = 3 };

// The payload sink of a session, with the PCM the payload was made from (for the outgoing meter).
class PayloadSinkWithAudioHint : public IPayloadSink {
public:
    virtual void payloadSinkWriteWithAudioHint(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                               std::int32_t length, std::int32_t bandwidth,
                                               std::span<const std::int16_t> pcm) = 0;
};

// Mean square of the samples over a period, in full-scale units (1 for a full-scale square wave).
class EnergyMeter {
public:
    void update(std::int32_t bandwidth, std::span<const std::int16_t> samples) noexcept;
    // A period that is not a positive finite number of seconds up to an hour is ignored.
    void setPeriod(double seconds) noexcept;
    float energy() const noexcept { return _last; }

private:
    std::int32_t periodSamples() const noexcept;

    float _sum = 0;
    std::int32_t _remaining = 2000;
    std::int32_t _rate = 8000;
    float _last = 0;
    double _period = 0.25;
};

class AudioIo;
class Dispatcher;

// Converts one session's decoded audio to the device's bandwidth, keeping converted samples that did
// not fit the last read. Audio thread, under the session's lock.
class DecoderResampler {
public:
    // Throws krel::general_exception when the ratio cannot be reached.
    DecoderResampler(std::shared_ptr<AudioDecoderBasic> decoder, std::int32_t decoderBandwidth,
                     std::int32_t bandwidth);
    ~DecoderResampler();
    DecoderResampler(const DecoderResampler&) = delete;
    DecoderResampler& operator=(const DecoderResampler&) = delete;

    krel::dsp::resampling_ratio ratio() const { return _converter.get_ratio(); }
    std::int32_t read(std::int16_t* buffer, std::int32_t count, std::int32_t required,
                      krel::time::ntp_timestamp readTime);
    const PlayoutPosition& playoutPosition() const noexcept { return _playout; }

private:
    std::int32_t _pending = 0;
    std::shared_ptr<AudioDecoderBasic> _decoder;
    std::int32_t _decoderBandwidth;
    PlayoutPosition _playout;
    std::vector<std::int16_t> _input;
    std::vector<std::int16_t> _output;
    krel::dsp::sample_rate_converter _converter;
};

// What a session is built from.
struct SessionParameters {
    krel::string logTag;
    // The call's direction and whether an outgoing call may send live audio before it is answered
    // (the RTP setting EnableLiveOutgoingDataDuringOutgoingEarlySession); together they decide what
    // the early phase lets through.
    Direction direction = Direction::Outgoing;
    bool enableLiveOutgoingDataDuringOutgoingEarlySession = false;
    std::int32_t jitterMinimumDelayMs = 30;
    std::int32_t jitterMaximumDelayMs = 900;
    std::int32_t jitterShrinkMode = 0;
    CodecOptions codecOptions;
    krel::string sinkPayloadName; // the outgoing codec's encoding name
    IPayloadSink* downstream = nullptr; // the RTP audio stream; not owned, outlives the session
    std::vector<std::pair<std::int32_t, krel::string>> payloadMap;
};

// The audio part of an RTP session's media status.
struct AudioMediaStatus {
    bool incomingKnown = false;
    bool outgoingKnown = false;
    krel::string incomingPayloadNumber; // the codec's payload number text
    krel::string outgoingPayloadNumber;
};

// One RTP audio stream's place in the hub. Registered for its whole life; main thread.
class Session final : public IPacketSink {
public:
    // A local conference of several calls' sessions (Rtp_Audio_Groups.h).
    class Group;

    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const krel::string& sinkPayloadName() const noexcept { return _parameters.sinkPayloadName; }
    const CodecOptions& codecOptions() const noexcept { return _parameters.codecOptions; }

    // The clock stamping this session's payloads, for RTCP sender reports.
    const IMediaClock& outgoingMediaClock() const;

    float incomingAudioEnergy() const;
    float outgoingAudioEnergy() const;
    void setIncomingAudioEnergyUpdatePeriod(double seconds);
    void setOutgoingAudioEnergyUpdatePeriod(double seconds);

    // --- Modes and send gating (main thread) ---
    // What the stream sends follows from the mode: the ring-back tone while early with a ring-back
    // source, music while locally held with a music source, the group's mix while in a group, else the
    // microphone. Each setter re-evaluates the mode under the session's lock, then hands it to the
    // dispatcher under the hub's lock (never both at once).
    //
    // Whatever the mode, captured audio never leaves a session that either side holds, or one whose
    // early phase forbids sending: an incoming call before its answer sends only its ring-back tone,
    // an outgoing one only with the live-early setting. A hold state other than Active counts as held.
    // DTMF events pass holds and the early phase (but not the tone modes, whose dispatcher entry gets
    // none). Ticks always pass; the early phase marks them silent so the sender sends its silence frame.
    void setHoldStates(HoldState local, HoldState remote);
    // Not owned; a source must outlive its setting (set none before it goes).
    void setMohSource(Bridge::IIndependentAudioDataSource* source);
    void setRbtSource(Bridge::IIndependentAudioDataSource* source);
    // The call was answered: from now on the early phase no longer holds anything back.
    void concludeEarlySession();
    // Called by the conference group as this session joins and leaves it: Normal becomes Conference
    // and back; a tone mode stays until the rule gives Conference again.
    void joinedGroup();
    void leftGroup();
    SessionMode mode() const;

    // --- Conference groups (main thread) ---
    // This session's group, founded with this session as its first member when it has none.
    std::shared_ptr<Group> forceGetGroup();
    // Leaves any current group and joins the group of `other` (founded when `other` has none). Joining
    // one's own group changes nothing. Returns this session.
    Session& joinGroupOf(Session& other);
    // The current group, or null.
    std::shared_ptr<Group> group() const;

    // True while this session's outgoing audio cannot be produced (the capture rate cannot be
    // converted to its codec's bandwidth); the stream then sends nothing but its ticks.
    bool outgoingFailed() const noexcept { return _outgoingFailed.load(std::memory_order_relaxed); }

    // --- IPacketSink (the stream's received packets, under the stream's lock) ---
    // The payload type picks the decoder: through the payload map, else the static assignment. A type
    // that resolves to no codec, or to telephone-event, is dropped and leaves the decoder as it is.
    void packetSinkWrite(const ReceivedRtpPacket& packet) override;

    // The device-side read of this session's decoded audio at `bandwidth` (audio thread, under the
    // hub's lock). Returns the samples written, 0 without a decoder or while the decoder's rate cannot
    // be converted to `bandwidth`.
    std::int32_t audioDataSourceRead(std::int32_t bandwidth, std::int16_t* buffer, std::int32_t capacity,
                                     std::int32_t required, krel::time::ntp_timestamp readTime);

    // True while the decoder's rate cannot be converted to the device's (a prime factor above 7 in
    // the ratio): the session then contributes silence and the others still play.
    bool incomingFailed() const noexcept { return _incomingFailed.load(std::memory_order_relaxed); }
    // The position of the last decoded read, for lip sync and RTCP.
    PlayoutPosition playoutPosition() const;
    // The decoder's statistics and switches, shared by every decoder this session makes.
    AudioDecoderShared& decoderShared() noexcept { return _decoderShared; }

    // Marks both directions known and names the codecs: the outgoing one by the sink payload name,
    // the incoming one through the payload map entry of the current incoming payload number (or, with
    // no such entry, the codec whose payload number text is that number). A codec not found leaves its
    // text unchanged.
    void collectMediaStatus(AudioMediaStatus& status) const;

    // The payload number the decoder is made for; 128 until the first packet is decoded.
    void setIncomingPayloadNumber(std::int32_t number);

    // The sink the dispatcher serves, and the one the session's group encoder writes to.
    PayloadSinkWithAudioHint& mainPayloadSink() noexcept { return _main; }
    PayloadSinkWithAudioHint& groupPayloadSink() noexcept { return _groupSink; }

private:
    friend class AudioIo;
    friend class Dispatcher;
    friend class Group;

    class MainPayloadSink final : public PayloadSinkWithAudioHint {
    public:
        explicit MainPayloadSink(Session& session) : _session(session) {}
        bool payloadSinkReady() override;
        void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                              std::int32_t length) override;
        std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) override;
        void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                             bool force) override;
        void payloadSinkWriteWithAudioHint(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                           std::int32_t length, std::int32_t bandwidth,
                                           std::span<const std::int16_t> pcm) override;

    private:
        Session& _session;
    };

    class GroupPayloadSink final : public PayloadSinkWithAudioHint {
    public:
        explicit GroupPayloadSink(Session& session) : _session(session) {}
        bool payloadSinkReady() override;
        void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                              std::int32_t length) override;
        std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) override;
        void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                             bool force) override;
        void payloadSinkWriteWithAudioHint(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                           std::int32_t length, std::int32_t bandwidth,
                                           std::span<const std::int16_t> pcm) override;

    private:
        Session& _session;
    };

    Session(AudioIo& audioIo, SessionParameters parameters);
    // Under _lock.
    SessionMode ruleMode() const noexcept;
    bool earlyAllowsSending() const noexcept;
    bool mainGateOpen() const noexcept;
    bool groupGateOpen() const noexcept;
    // Re-evaluates the mode under _lock and returns it for the dispatcher.
    SessionMode reevaluateMode();

    [[no_unique_address]] krel::sequence_checker _sequence; // the main thread
    AudioIo& _audioIo;
    SessionParameters _parameters;
    mutable krel::critical_section _lock;
    // Under _lock.
    SessionMode _mode = SessionMode::Normal;
    // The mode the dispatcher entry was last given, written by AudioIo::setSinkMode under the hub's lock
    // and _lock. Between a setter's two locks it lags _mode; the main gate passes nothing while they
    // differ, so a session just put on hold with music never sends a microphone block in between.
    SessionMode _dispatcherMode = SessionMode::Normal;
    HoldState _localHold = HoldState::Active;
    HoldState _remoteHold = HoldState::Active;
    bool _mohSet = false;
    bool _rbtSet = false;
    bool _early = true;
    bool _grouped = false;
    std::int32_t _incomingPayloadNumber = 128;
    EnergyMeter _incomingEnergy;
    EnergyMeter _outgoingEnergy;
    std::atomic<bool> _outgoingFailed{false};
    MainPayloadSink _main{*this};
    GroupPayloadSink _groupSink{*this};

    // The incoming path, all under _lock. The resampler refers to the decoder.
    AudioDecoderShared _decoderShared;
    std::shared_ptr<AudioDecoderBasic> _decoder;
    std::int32_t _decoderBandwidth = 0;
    std::unique_ptr<DecoderResampler> _decoderResampler;
    // The device bandwidth whose conversion from _decoderBandwidth failed; 0 none. Retried when either
    // changes, so a refusal is logged once and not rebuilt on every read.
    std::int32_t _refusedBandwidth = 0;
    std::atomic<bool> _incomingFailed{false};
    PlayoutPosition _playout;
    // Under _lock. The group holds this session's member record; the hub's lock keeps the group alive
    // while the playback path reaches it through this pointer (see Group's destructor).
    std::shared_ptr<Group> _group;
};

// A capture-rate converter to one target bandwidth.
class Resampler {
public:
    // Throws krel::general_exception for a ratio the converter cannot reach.
    explicit Resampler(krel::dsp::resampling_ratio ratio);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    krel::dsp::resampling_ratio ratio() const { return _converter.get_ratio(); }
    std::span<const std::int16_t> process(std::span<const std::int16_t> block);

private:
    krel::dsp::sample_rate_converter _converter;
    std::vector<std::int16_t> _buffer;
};

// One shared encoder and the sessions it serves.
class Dispatcher final : public IPayloadSink {
public:
    Dispatcher(std::int32_t clockRate, std::int32_t bandwidth, std::unique_ptr<Bridge::IAudioEncoder> encoder);
    ~Dispatcher() override;

    std::int32_t bandwidth() const noexcept { return _bandwidth; }
    std::int32_t clockRate() const noexcept { return _clockRate; }
    std::int32_t entryCount() const noexcept { return static_cast<std::int32_t>(_entries.size()); }
    const IMediaClock& mediaClock() const { return _encoder->audioEncoderBasicMediaClock(); }

    void audioDataSinkWrite(std::span<const std::int16_t> block);
    void audioDataSinkWriteDTMF(std::int8_t code, bool isEnd, std::int32_t duration);

    // --- IPayloadSink (the shared encoder's and the tone encoders' output) ---
    bool payloadSinkReady() override;
    void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                          std::int32_t length) override;
    std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) override;
    void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                         bool force) override;

private:
    friend class AudioIo;

    struct SinkEntry {
        PayloadSinkWithAudioHint* sink = nullptr;
        Session* session = nullptr;
        SessionMode mode = SessionMode::Normal;
        Bridge::IIndependentAudioDataSource* mohSource = nullptr;
        std::unique_ptr<IEncoder> mohEncoder;
        Bridge::IIndependentAudioDataSource* rbtSource = nullptr;
        std::unique_ptr<IEncoder> rbtEncoder;
    };

    SinkEntry* entryOf(const PayloadSinkWithAudioHint& sink) noexcept;
    void encodeTones(std::int32_t count, bool replayFromStart);
    void setMode(SinkEntry& entry, SessionMode mode);

    std::int32_t _clockRate;
    std::int32_t _bandwidth;
    std::vector<std::unique_ptr<SinkEntry>> _entries;
    // After _entries: the encoder's payload sink is this object, and it never outlives it.
    std::unique_ptr<EncoderBasic> _encoder;
    std::span<const std::int16_t> _currentFrame;
    SessionMode _currentMode = SessionMode::Normal;
    SinkEntry* _currentEntry = nullptr;
    std::vector<std::int16_t> _toneBuffer;
    std::vector<std::uint32_t> _writeTimestamps;
    std::vector<std::uint32_t> _tickTimestamps;
    std::size_t _writeReplayIndex = 0;
    std::size_t _tickReplayIndex = 0;
};

class AudioIo final : public Bridge::IAudioDataSink, public Bridge::IAudioDataSource {
public:
    // Longest device block taken, in seconds of audio; a longer one is refused as a device fault.
    static constexpr std::int32_t maximumBlockSeconds = 1;
    static constexpr std::int32_t maximumBandwidth = 384000;

    // The device is not owned and must outlive this object.
    AudioIo(Bridge::IAudioDevice& device, AudioCodecList codecs);
    ~AudioIo() override;
    AudioIo(const AudioIo&) = delete;
    AudioIo& operator=(const AudioIo&) = delete;

    // What the hub encodes and decodes: the formats the sessions over it may offer and accept.
    const AudioCodecList& codecs() const noexcept { return _codecs; }

    // A registered session, or null when its codec is unknown or has a bandwidth other than 8000,
    // 16000 or 48000 (the stream then runs without audio).
    std::unique_ptr<Session> createSession(SessionParameters parameters);

    // --- Bridge::IAudioDataSink (the device's audio thread) ---
    void audioDataSinkWrite(std::int32_t bandwidth, std::span<const std::int16_t> samples) override;
    void audioDataSinkWriteDTMF(std::int32_t bandwidth, std::int8_t code, bool isEnd,
                                std::int32_t sampleCount) override;

    // --- Bridge::IAudioDataSource (the device's audio thread) ---
    // The sum of every session's decoded audio at `bandwidth`, clipped to 16 bits, through the frame
    // processor when one is enabled. At least `required` samples (silence where no session delivers);
    // a request above a second of audio, or a bandwidth outside 1..maximumBandwidth, gives 0.
    std::int32_t audioDataSourceRead(std::int32_t bandwidth, std::int16_t* buffer, std::int32_t capacity,
                                     std::int32_t required, krel::time::ntp_timestamp readTime) override;
    void audioDataSourceReset() override;

    // The incoming frame processor (main thread). The factory makes one for a device bandwidth (null:
    // none); enabling without a factory leaves the mix unprocessed. The factory runs under the hub's
    // lock, on either thread, and must not call into the hub. While a processor is active the device
    // gets whole processed frames only: reads return silence until three times the largest request
    // is buffered.
    using FrameProcessorFactory = std::function<std::unique_ptr<Bridge::IAudioFrameProcessor>(std::int32_t)>;
    void setFrameProcessorFactory(FrameProcessorFactory factory);
    void setFrameProcessorEnabled(bool enabled);

    // Tone sources and modes of a session's entry, under the hub's lock (main thread). A source is not
    // owned and must outlive its setting.
    void setDispatcherMohSource(PayloadSinkWithAudioHint& sink, Bridge::IIndependentAudioDataSource* source);
    void setDispatcherRbtSource(PayloadSinkWithAudioHint& sink, Bridge::IIndependentAudioDataSource* source);
    void setSinkMode(PayloadSinkWithAudioHint& sink, SessionMode mode);

    // The bandwidth the device is attached at (8000 before the first attachment).
    std::int32_t optimalBandwidth() const;
    bool attached() const;
    std::int32_t sessionCount() const;
    std::int32_t dispatcherCount() const;

    // A duration in units of 2 ms that is a whole number of samples at 8000, 16000 and 48000 Hz. A
    // negative or non-finite duration gives 0; a huge one the largest 32-bit value.
    static std::int32_t snapDurationToSampleGrid(double seconds) noexcept;

private:
    friend class Session;
    friend class Session::Group;
    using DispatcherMap = std::map<std::string, std::unique_ptr<Dispatcher>>;

    std::string dispatcherKey(const CodecOptions& options, krel::string_ref sinkPayloadName) const;
    Dispatcher* findDispatcher(const CodecOptions& options, krel::string_ref sinkPayloadName) const;
    Dispatcher* forceGetDispatcher(const CodecOptions& options, krel::string_ref sinkPayloadName);
    void removeDispatcher(const CodecOptions& options, krel::string_ref sinkPayloadName);
    bool addSession(Session& session);
    void removeSession(Session& session);
    void updateAudioIoIfNecessary();
    DispatcherMap* mapOf(std::int32_t bandwidth) noexcept;
    std::string existingDispatchers() const;
    void writeTarget(std::int32_t target, DispatcherMap& map, std::unique_ptr<Resampler>& resampler,
                     std::int32_t bandwidth, std::span<const std::int16_t> block);
    void markFailed(DispatcherMap& map, bool failed);
    std::int32_t audioDataReadAccumulate(std::int32_t bandwidth, std::int32_t* accumulator, std::int16_t* scratch,
                                         std::int32_t count, std::int32_t required,
                                         krel::time::ntp_timestamp readTime);
    std::unique_ptr<Bridge::IAudioFrameProcessor> makeFrameProcessor(std::int32_t bandwidth) const;

    [[no_unique_address]] krel::sequence_checker _sequence; // the main thread
    Bridge::IAudioDevice& _device;
    AudioCodecList _codecs;
    mutable krel::critical_section _lock;
    std::vector<Session*> _sessions;
    // Live conference groups, not owned: each registers itself at construction and leaves at destruction.
    std::vector<Session::Group*> _groups;
    DispatcherMap _nbDispatchers, _wbDispatchers, _fbDispatchers;
    std::unique_ptr<Resampler> _nbResampler, _wbResampler, _fbResampler;
    // Capture rate whose conversion to a target failed, per target; 0 when none, so each is logged once.
    std::int32_t _nbRefused = 0, _wbRefused = 0, _fbRefused = 0;
    std::int32_t _optimalBandwidth = 8000;
    std::atomic<std::uint64_t> _refusedBlocks{0};
    // Playback: the accumulator and FIFO are the audio thread's alone; the processor, its factory and
    // bandwidth are guarded by _lock. FIFO positions count samples from the start of _playbackFifo.
    std::vector<std::int32_t> _accumulator;
    std::vector<std::int16_t> _playbackFifo;
    std::int32_t _fifoRead = 0, _fifoReady = 0, _fifoWrite = 0;
    std::int32_t _maxRead = 0;
    bool _priming = false;
    FrameProcessorFactory _frameProcessorFactory;
    std::unique_ptr<Bridge::IAudioFrameProcessor> _frameProcessor;
    std::int32_t _frameProcessorBandwidth = 0;
    // Last: detached first when the object goes, before anything the device may still call into.
    std::unique_ptr<Bridge::IAudioDeviceHandle> _deviceHandle;
};

} // namespace Rtp::Private::AudioIo
