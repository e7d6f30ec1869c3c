// The playback side of the audio hub: received packets choose and feed each session's decoder, and
// the device's read pulls every session's decoded audio at the device bandwidth, sums it, clips it
// and runs it through the incoming frame processor.

#include "Rtp_Audio.h"

#include "Rtp_Audio_Groups.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "Rtp_MediaNames.h"
#include "krel_exception.h"
#include "krel_incident.h"

namespace Rtp::Private::AudioIo {

namespace {

bool startsWithIgnoringCase(krel::string_ref text, const char* prefix) noexcept {
    const std::size_t n = std::strlen(prefix);
    if (static_cast<std::size_t>(text.size()) < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text.data()[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

krel::string exceptionText(const krel::exception& e) {
    krel::string reason;
    e.message(reason);
    return reason;
}

// The processor's bad frame size is a fault of the application's component, not of a stream; one
// warning per process is enough to find it.
std::atomic<bool> frameSizeWarned{false};

} // namespace

// ---- DecoderResampler

DecoderResampler::DecoderResampler(std::shared_ptr<AudioDecoderBasic> decoder, std::int32_t decoderBandwidth,
                                   std::int32_t bandwidth)
    : _decoder(std::move(decoder)), _decoderBandwidth(decoderBandwidth),
      _converter(krel::dsp::make_resampling_ratio(bandwidth, decoderBandwidth)) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::DecoderResampler::DecoderResampler");
        s.add_field("Resampling Ratio", _converter.get_ratio());
    }
}

DecoderResampler::~DecoderResampler() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::DecoderResampler::~DecoderResampler");
        s.add_field("Resampling Ratio", _converter.get_ratio());
    }
}

std::int32_t DecoderResampler::read(std::int16_t* buffer, std::int32_t count, std::int32_t required,
                                    krel::time::ntp_timestamp readTime) {
    const krel::dsp::resampling_ratio ratio = _converter.get_ratio();
    std::int32_t produced = 0;
    // A converter may swallow a short input while its filter fills; a few empty refills in a row end
    // the read rather than spinning on a decoder that only ever gives a sample or two.
    int emptyRefills = 0;
    while (produced < count) {
        if (_pending == 0) {
            const std::int32_t minimum = std::max(_converter.input_length(required), 0);
            const std::int32_t request = std::max(_converter.input_length(count - produced), 1);
            if (_input.size() < static_cast<std::size_t>(request))
                _input.resize(static_cast<std::size_t>(request));
            std::int32_t got = _decoder->audioDataSourceRead(_decoderBandwidth, _input.data(), request,
                                                             std::min(minimum, request), readTime);
            got = std::clamp(got, 0, request);
            if (got == 0)
                break;
            PlayoutPosition position = _decoder->audioDecoderBasicPlayoutPosition();
            if (position.valid) {
                // The report describes the first sample of this refill; move it back to the first
                // sample this call hands out.
                const std::int64_t k = std::int64_t{produced} * ratio.input / ratio.output;
                position.rtpTimestamp -= static_cast<std::uint32_t>(k);
                position.time.value -= (static_cast<std::uint64_t>(k) << 32) /
                                       static_cast<std::uint64_t>(std::max(_decoder->clockRate(), 1));
            }
            _playout = position;
            const std::int32_t room = std::max(_converter.output_length(got), 0);
            if (_output.size() < static_cast<std::size_t>(room))
                _output.resize(static_cast<std::size_t>(room));
            const std::int32_t written =
                _converter.process(krel::array_ref<std::int16_t>(_output.data(), room),
                                   krel::array_const_ref<std::int16_t>(_input.data(), got));
            _pending = std::clamp(written, 0, room);
            if (_pending == 0) {
                if (++emptyRefills >= 4)
                    break;
                continue;
            }
            emptyRefills = 0;
        }
        const std::int32_t take = std::min(count - produced, _pending);
        std::copy_n(_output.begin(), take, buffer + produced);
        std::copy(_output.begin() + take, _output.begin() + _pending, _output.begin());
        produced += take;
        _pending -= take;
        required = std::max(required - take, 0);
    }
    return produced;
}

// ---- Session: incoming

void Session::packetSinkWrite(const ReceivedRtpPacket& packet) {
    krel::scoped_lock hold(_lock);
    if (packet.payloadType != _incomingPayloadNumber) {
        const AudioCodecList& codecs = _audioIo._codecs;
        krel::string name;
        const auto entry = std::find_if(_parameters.payloadMap.begin(), _parameters.payloadMap.end(),
                                        [&](const auto& e) { return e.first == packet.payloadType; });
        if (entry != _parameters.payloadMap.end() && !entry->second.empty())
            name = entry->second;
        else if (const Bridge::IAudioCodecInfo* byNumber =
                     findAudioCodecByPayloadNumber(codecs, krel::string::format("%{}", packet.payloadType).view()))
            name = krel::string(byNumber->encodingName());
        if (name.empty())
            return;
        // DTMF events are the stream's business; they must not tear down the speech decoder.
        if (startsWithIgnoringCase(name.view(), "telephone-event/"))
            return;

        _decoderResampler.reset();
        _decoder.reset();
        _decoderBandwidth = 0;
        _refusedBandwidth = 0;
        _incomingFailed.store(false, std::memory_order_relaxed);
        _incomingPayloadNumber = packet.payloadType;
        // A name with no codec, a codec without a decoder, or a codec whose description the decoder
        // path refuses leaves the session without a decoder: its packets are dropped until the
        // payload type changes, and the other sessions play on.
        if (const Bridge::IAudioCodecInfo* codec = findAudioCodec(codecs, name.view())) {
            const std::int32_t bandwidth = codec->audioCodecInfoSampleRate(_parameters.codecOptions);
            try {
                std::unique_ptr<Bridge::IAudioDecoder> core = codec->audioCodecInfoCreateDecoder(_parameters.codecOptions);
                if (core && bandwidth > 0 && bandwidth <= AudioIo::maximumBandwidth) {
                    AudioDecoderBasic::JitterBufferSettings jitter;
                    jitter.minimumMs = _parameters.jitterMinimumDelayMs;
                    jitter.maximumMs = _parameters.jitterMaximumDelayMs;
                    jitter.mode = static_cast<std::uint32_t>(_parameters.jitterShrinkMode);
                    _decoder = std::make_shared<AudioDecoderBasic>(_decoderShared, codec->clockRate(), bandwidth,
                                                                   _parameters.codecOptions, jitter, std::move(core));
                    _decoderBandwidth = bandwidth;
                }
            } catch (const krel::exception& e) {
                if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                    s.message("Rtp::Private::AudioIo::Session::packetSinkWrite\nDecoder cannot be made.");
                    s.add_field("Incoming Payload Name", name.view());
                    s.add_field("Reason", exceptionText(e).view());
                }
            }
        }
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::AudioIo::Session::packetSinkWrite\nUpdated decoder for incoming data.");
            s.add_field("Incoming Payload Number", static_cast<std::int32_t>(packet.payloadType));
            s.add_field("Incoming Payload Name", name.view());
            s.add_field("Decoder Bandwidth", bandwidthName(_decoderBandwidth).view());
        }
    }
    if (_decoder)
        _decoder->packetSinkWrite(packet);
}

std::int32_t Session::audioDataSourceRead(std::int32_t bandwidth, std::int16_t* buffer, std::int32_t capacity,
                                          std::int32_t required, krel::time::ntp_timestamp readTime) {
    krel::scoped_lock hold(_lock);
    if (!_decoder || capacity <= 0) {
        _incomingEnergy.update(bandwidth, {});
        return 0;
    }
    required = std::clamp(required, 0, capacity);
    std::int32_t got = 0;
    if (_decoderBandwidth == bandwidth) {
        _decoderResampler.reset();
        got = _decoder->audioDataSourceRead(bandwidth, buffer, capacity, required, readTime);
        _playout = _decoder->audioDecoderBasicPlayoutPosition();
    } else {
        if (_refusedBandwidth == bandwidth)
            return 0;
        const krel::dsp::resampling_ratio wanted = krel::dsp::make_resampling_ratio(bandwidth, _decoderBandwidth);
        if (!_decoderResampler || _decoderResampler->ratio() != wanted) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::AudioIo::Session::audioDataSourceRead\nResampler change required.");
                s.add_field("Requested Bandwidth", bandwidthName(bandwidth).view());
                s.add_field("Decoder Bandwidth", bandwidthName(_decoderBandwidth).view());
                s.add_field("Current Resampling Ratio",
                            _decoderResampler ? _decoderResampler->ratio() : krel::dsp::resampling_ratio{});
                s.add_field("Required Resampling Ratio", wanted);
            }
            _decoderResampler.reset();
            try {
                _decoderResampler = std::make_unique<DecoderResampler>(_decoder, _decoderBandwidth, bandwidth);
            } catch (const krel::exception& e) {
                // Playing the decoder's samples unconverted would play them at the wrong speed; this
                // session goes silent and is reported, the others keep playing.
                _refusedBandwidth = bandwidth;
                _incomingFailed.store(true, std::memory_order_relaxed);
                if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                    s.message("Rtp::Private::AudioIo::Session::audioDataSourceRead\nDecoder audio cannot be "
                              "converted to the device bandwidth.");
                    s.add_field("Requested Bandwidth", bandwidthName(bandwidth).view());
                    s.add_field("Decoder Bandwidth", bandwidthName(_decoderBandwidth).view());
                    s.add_field("Reason", exceptionText(e).view());
                }
                return 0;
            }
        }
        got = _decoderResampler->read(buffer, capacity, required, readTime);
        _playout = _decoderResampler->playoutPosition();
    }
    _refusedBandwidth = 0;
    _incomingFailed.store(false, std::memory_order_relaxed);
    got = std::clamp(got, 0, capacity);
    const std::span<const std::int16_t> read(buffer, static_cast<std::size_t>(got));
    _incomingEnergy.update(bandwidth, read);
    if (_group) {
        // A peer that holds the call sends nothing worth mixing: its ring runs dry and it drops out of
        // the others' mix. An inactive conference is not played locally; its members still hear it.
        if (_remoteHold != HoldState::Held)
            _group->writeIncomingData(*this, bandwidth, read);
        if (!_group->active())
            return 0;
    }
    return got;
}

PlayoutPosition Session::playoutPosition() const {
    krel::scoped_lock hold(_lock);
    return _playout;
}

// ---- AudioIo: playback

std::int32_t AudioIo::audioDataReadAccumulate(std::int32_t bandwidth, std::int32_t* accumulator,
                                              std::int16_t* scratch, std::int32_t count, std::int32_t required,
                                              krel::time::ntp_timestamp readTime) {
    std::fill_n(accumulator, count, 0);
    std::int32_t largest = 0;
    {
        krel::scoped_lock hold(_lock);
        for (auto it = _sessions.rbegin(); it != _sessions.rend(); ++it) {
            const std::int32_t r =
                std::clamp((*it)->audioDataSourceRead(bandwidth, scratch, count, required, readTime), 0, count);
            // 2^16 sessions of full-scale samples fit a 32-bit sum; the hub never holds so many.
            for (std::int32_t i = 0; i < r; ++i)
                accumulator[i] += scratch[i];
            largest = std::max(largest, r);
        }
    }
    if (largest < required) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("AudioIo::audioDataReadAccumulate\nNot Enough Data.");
            s.add_field("Min Size", required);
            s.add_field("Max Read", largest);
        }
    }
    return std::max(largest, required);
}

std::unique_ptr<Bridge::IAudioFrameProcessor> AudioIo::makeFrameProcessor(std::int32_t bandwidth) const {
    return _frameProcessorFactory ? _frameProcessorFactory(bandwidth) : nullptr;
}

std::int32_t AudioIo::audioDataSourceRead(std::int32_t bandwidth, std::int16_t* buffer, std::int32_t capacity,
                                          std::int32_t required, krel::time::ntp_timestamp readTime) {
    // The device is outside input too: a nonsense rate or a request beyond a second is refused rather
    // than sized into the buffers.
    if (buffer == nullptr || capacity <= 0 || bandwidth <= 0 || bandwidth > maximumBandwidth ||
        capacity > bandwidth * maximumBlockSeconds)
        return 0;
    const std::int32_t n = capacity;
    required = std::clamp(required, 0, n);
    _maxRead = std::max(_maxRead, n);

    const std::int32_t served = std::min(n, _fifoReady - _fifoRead);
    std::copy_n(_playbackFifo.begin() + _fifoRead, served, buffer);
    _fifoRead += served;
    if (_fifoRead != 0) {
        std::copy(_playbackFifo.begin() + _fifoRead, _playbackFifo.begin() + _fifoWrite, _playbackFifo.begin());
        _fifoReady -= _fifoRead;
        _fifoWrite -= _fifoRead;
        _fifoRead = 0;
    }
    if (_accumulator.size() < static_cast<std::size_t>(n))
        _accumulator.resize(static_cast<std::size_t>(n));
    if (_playbackFifo.size() < static_cast<std::size_t>(_fifoWrite + n))
        _playbackFifo.resize(static_cast<std::size_t>(_fifoWrite + n));

    // The FIFO's free tail is the sessions' scratch.
    std::int16_t* tail = _playbackFifo.data() + _fifoWrite;
    const std::int32_t mixed =
        std::clamp(audioDataReadAccumulate(bandwidth, _accumulator.data(), tail, n, required, readTime), 0, n);
    for (std::int32_t i = 0; i < mixed; ++i)
        tail[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(_accumulator[static_cast<std::size_t>(i)],
                                                                     std::numeric_limits<std::int16_t>::min(),
                                                                     std::numeric_limits<std::int16_t>::max()));
    _fifoWrite += mixed;

    std::int32_t badFrameSize = 0;
    bool warn = false;
    {
        krel::scoped_lock hold(_lock);
        if (!_frameProcessor) {
            _fifoReady = _fifoWrite;
        } else {
            if (bandwidth != _frameProcessorBandwidth) {
                _frameProcessorBandwidth = bandwidth;
                _frameProcessor = makeFrameProcessor(bandwidth);
            }
            if (!_frameProcessor) {
                _priming = false;
                _fifoReady = _fifoWrite;
            } else if (const std::int32_t f = _frameProcessor->audioFrameProcessorFrameSize();
                       f <= 0 || f > bandwidth * maximumBlockSeconds) {
                // A frame longer than a second would keep the FIFO priming, and growing, forever.
                badFrameSize = f;
                warn = !frameSizeWarned.exchange(true);
                _priming = false;
                _fifoReady = _fifoWrite;
            } else {
                // Whole frames only reach the device; while they do not cover a request the output is
                // silence until three times the largest request is buffered, so the stream then runs
                // continuously instead of stuttering frame by frame.
                const std::int32_t threshold = _priming ? 3 * _maxRead : n - served;
                _priming = (_fifoWrite - (_fifoWrite % f)) < threshold;
                if (!_priming)
                    while (_fifoWrite - _fifoReady >= f) {
                        _frameProcessor->audioFrameProcessorProcess(_playbackFifo.data() + _fifoReady);
                        _fifoReady += f;
                    }
            }
        }
    }
    if (warn) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Incoming audio frame processor returned invalid frame size; bypassing frame processor");
            s.add_field("Frame size", badFrameSize);
        }
    }

    if (_priming) {
        std::fill(buffer + served, buffer + n, std::int16_t{0});
        return n;
    }
    const std::int32_t more = std::min(n - served, _fifoReady - _fifoRead);
    std::copy_n(_playbackFifo.begin() + _fifoRead, more, buffer + served);
    _fifoRead += more;
    return served + more;
}

void AudioIo::audioDataSourceReset() {
    krel::scoped_lock hold(_lock);
    for (auto it = _sessions.rbegin(); it != _sessions.rend(); ++it) {
        Session& session = **it;
        krel::scoped_lock sessionHold(session._lock);
        if (session._decoder)
            session._decoder->audioDataSourceReset();
    }
}

void AudioIo::setFrameProcessorFactory(FrameProcessorFactory factory) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::scoped_lock hold(_lock);
    _frameProcessorFactory = std::move(factory);
    if (_frameProcessor)
        _frameProcessor = makeFrameProcessor(_frameProcessorBandwidth);
}

void AudioIo::setFrameProcessorEnabled(bool enabled) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::scoped_lock hold(_lock);
    if ((_frameProcessor != nullptr) != enabled)
        _frameProcessor = enabled ? makeFrameProcessor(_frameProcessorBandwidth) : nullptr;
}

} // namespace Rtp::Private::AudioIo
