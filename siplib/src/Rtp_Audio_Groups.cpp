// Conference groups of the audio hub: membership, the members' rings, and the mix-minus encoding of
// every captured block.

#include "Rtp_Audio_Groups.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Rtp_MediaNames.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_integer_text.h"

namespace Rtp::Private::AudioIo {

namespace {

std::int16_t clip(std::int32_t v) noexcept {
    return static_cast<std::int16_t>(
        std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

krel::string_ref yesNo(bool v) noexcept {
    return krel::string_ref(v ? "Yes" : "No");
}

// Samples a ring must hold before a starving member is mixed again.
std::int32_t refillThreshold(std::int32_t bandwidth) noexcept {
    return bandwidth <= 8000 ? 256 : bandwidth <= 16000 ? 512 : 2048;
}

krel::string exceptionText(const krel::exception& e) {
    krel::string reason;
    e.message(reason);
    return reason;
}

} // namespace

// ---- SampleRing

// A member's decoded samples between the playback path (writer) and the mixer (reader). Positions run
// free and wrap; a slot is a position masked by the power-of-two capacity. A writer that overran is
// caught up with on the next read: the oldest samples are lost, never more than a ring's worth kept.
class Session::Group::SampleRing {
public:
    explicit SampleRing(std::int32_t bandwidth) { resetFor(bandwidth); }

    static std::uint32_t capacityFor(std::int32_t bandwidth) noexcept {
        return bandwidth <= 8000 ? 1u << 13 : bandwidth <= 16000 ? 1u << 14 : 1u << 16;
    }

    void resetFor(std::int32_t bandwidth) {
        _data.assign(capacityFor(bandwidth), 0);
        _mask = static_cast<std::uint32_t>(_data.size()) - 1;
        _read = _write = 0;
    }

    std::uint32_t capacity() const noexcept { return _mask + 1; }
    std::int32_t queued() const noexcept { return static_cast<std::int32_t>(std::min(_write - _read, capacity())); }

    void write(const std::int16_t* samples, std::int32_t count) {
        if (count <= 0)
            return;
        // Only the newest ring's worth can survive.
        const auto n = static_cast<std::uint32_t>(count);
        if (n > capacity()) {
            _write += n - capacity();
            samples += n - capacity();
        }
        std::uint32_t left = std::min(n, capacity());
        while (left > 0) {
            const std::uint32_t slot = _write & _mask;
            const std::uint32_t run = std::min(left, capacity() - slot);
            std::memcpy(_data.data() + slot, samples, run * sizeof(std::int16_t));
            samples += run;
            _write += run;
            left -= run;
        }
    }

    void writeSilence(std::int32_t count) {
        std::uint32_t left = std::min(static_cast<std::uint32_t>(std::max(count, 0)), capacity());
        while (left > 0) {
            const std::uint32_t slot = _write & _mask;
            const std::uint32_t run = std::min(left, capacity() - slot);
            std::fill_n(_data.data() + slot, run, std::int16_t{0});
            _write += run;
            left -= run;
        }
    }

    // n samples into out, silence once the ring runs empty; consume moves the read position.
    void read(std::int16_t* out, std::int32_t count, bool consume) {
        std::uint32_t r = start();
        const std::uint32_t available = _write - r;
        const auto n = static_cast<std::uint32_t>(std::max(count, 0));
        const std::uint32_t take = std::min(available, n);
        for (std::uint32_t done = 0; done < take;) {
            const std::uint32_t slot = r & _mask;
            const std::uint32_t run = std::min(take - done, capacity() - slot);
            std::memcpy(out + done, _data.data() + slot, run * sizeof(std::int16_t));
            r += run;
            done += run;
        }
        std::fill(out + take, out + n, std::int16_t{0});
        if (consume)
            _read = r;
    }

    // Adds up to n queued samples to the accumulator without consuming them.
    void peekAdd(std::int32_t* accumulator, std::int32_t count) const {
        std::uint32_t r = start();
        const std::uint32_t take = std::min(_write - r, static_cast<std::uint32_t>(std::max(count, 0)));
        for (std::uint32_t i = 0; i < take; ++i, ++r)
            accumulator[i] += _data[r & _mask];
    }

    void skip(std::int32_t count) {
        if (count < queued()) {
            _read = start() + static_cast<std::uint32_t>(std::max(count, 0));
        } else {
            _read = _write = 0;
        }
    }

private:
    std::uint32_t start() const noexcept { return _write - _read > capacity() ? _write - capacity() : _read; }

    std::vector<std::int16_t> _data;
    std::uint32_t _mask = 0;
    std::uint32_t _read = 0, _write = 0;
};

// ---- SessionInfo

// One member: its own encoder, which writes here so that the member's send gate also gets the PCM the
// payload was made from (for the outgoing meter), and the ring of its decoded incoming audio.
class Session::Group::SessionInfo final : public IPayloadSink {
public:
    SessionInfo(Session& member, std::int32_t bandwidth)
        : session(&member), encoderBandwidth(bandwidth), ringBandwidth(bandwidth), ring(bandwidth) {}

    void accumulateIncomingData(const krel::string& tag, std::int32_t mb, std::int32_t* accumulator,
                                std::int32_t n, std::vector<std::int16_t>& scratch);
    void audioDataSinkWrite(const krel::string& tag, std::int32_t mb, const std::int32_t* accumulator,
                            std::int32_t n, std::int16_t* output);
    void audioDataSinkWriteDTMF(const krel::string& tag, std::int32_t b, std::int8_t code, bool isEnd,
                                std::int32_t d);
    void writeIncomingData(std::int32_t w, std::span<const std::int16_t> samples);

    // --- IPayloadSink (the member's encoder) ---
    bool payloadSinkReady() override { return session->groupPayloadSink().payloadSinkReady(); }
    void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                          std::int32_t length) override {
        session->groupPayloadSink().payloadSinkWriteWithAudioHint(marker, timestamp, payload, length,
                                                                  _pcmBandwidth, _pcm);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) override {
        return session->groupPayloadSink().payloadSinkWriteDTMF(timestamp, code, end);
    }
    void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                         bool force) override {
        session->groupPayloadSink().payloadSinkTick(marker, timestamp, payload, length, force);
    }

    Session* session;
    std::int32_t encoderBandwidth;
    std::unique_ptr<EncoderBasic> encoder; // writes to this object

    std::unique_ptr<Resampler> encodingResampler;
    std::int32_t ringBandwidth;
    SampleRing ring;
    krel::dsp::sample_rate_converter mixingConverter{krel::dsp::resampling_ratio{1, 1}};
    std::vector<std::int16_t> ownContribution;
    bool starving = true;

private:
    void encode(const krel::string& tag, std::int32_t mb, std::span<const std::int16_t> output);

    // Ratios the converters refused, so a refusal is logged once and not retried every block.
    krel::dsp::resampling_ratio _refusedMixing{0, 0};
    krel::dsp::resampling_ratio _refusedEncoding{0, 0};
    std::span<const std::int16_t> _pcm;
    std::int32_t _pcmBandwidth = 0;
};

void Session::Group::SessionInfo::accumulateIncomingData(const krel::string& tag, std::int32_t mb,
                                                         std::int32_t* accumulator, std::int32_t n,
                                                         std::vector<std::int16_t>& scratch) {
    if (starving)
        return;
    if (mb == ringBandwidth) {
        ring.peekAdd(accumulator, n);
        return;
    }
    const krel::dsp::resampling_ratio ratio = krel::dsp::make_resampling_ratio(mb, ringBandwidth);
    if (!(mixingConverter.get_ratio() == ratio)) {
        if (ratio == _refusedMixing) {
            // Audio that cannot be converted is left out rather than mixed at the wrong speed.
            ring.resetFor(ringBandwidth);
            starving = true;
            return;
        }
        if (auto s = krel::incident::log_debug(KREL_LOCATION, tag.view())) {
            s.message("Rtp::Private::AudioIo::Session::Group::SessionInfo::accumulateIncomingData\nMixing resampler "
                      "change required.");
            s.add_field("Current Bandwidth", ringBandwidth);
            s.add_field("Mixing Bandwidth", mb);
            s.add_field("Current Resampling Ratio", mixingConverter.get_ratio());
            s.add_field("Required Resampling Ratio", ratio);
        }
        try {
            mixingConverter = krel::dsp::sample_rate_converter(ratio);
            _refusedMixing = {0, 0};
        } catch (const krel::exception& e) {
            _refusedMixing = ratio;
            if (auto s = krel::incident::log_warning(KREL_LOCATION, tag.view())) {
                s.message("Rtp::Private::AudioIo::Session::Group::SessionInfo::accumulateIncomingData\nMember audio "
                          "cannot be converted to the mixing bandwidth; it is left out.");
                s.add_field("Current Bandwidth", ringBandwidth);
                s.add_field("Mixing Bandwidth", mb);
                s.add_field("Reason", exceptionText(e).view());
            }
            ring.resetFor(ringBandwidth);
            starving = true;
            return;
        }
    }
    const std::int32_t m = std::max(mixingConverter.input_length(n), 0);
    if (ownContribution.size() < static_cast<std::size_t>(n))
        ownContribution.resize(static_cast<std::size_t>(n));
    if (scratch.size() < static_cast<std::size_t>(m))
        scratch.resize(static_cast<std::size_t>(m));
    ring.read(scratch.data(), m, true);
    const std::int32_t written = std::clamp(
        mixingConverter.process(krel::array_ref<std::int16_t>(ownContribution.data(), n),
                                krel::array_const_ref<std::int16_t>(scratch.data(), m)),
        0, n);
    std::fill(ownContribution.begin() + written, ownContribution.begin() + n, std::int16_t{0});
    for (std::int32_t i = 0; i < n; ++i)
        accumulator[i] += ownContribution[static_cast<std::size_t>(i)];
}

void Session::Group::SessionInfo::audioDataSinkWrite(const krel::string& tag, std::int32_t mb,
                                                     const std::int32_t* accumulator, std::int32_t n,
                                                     std::int16_t* output) {
    // The ring is consumed even for a member that sends nothing: left full, it would keep the others
    // hearing this member's audio from a second ago.
    if (!starving) {
        if (mb == ringBandwidth) {
            ring.read(output, n, true);
            for (std::int32_t i = 0; i < n; ++i)
                output[i] = clip(accumulator[i] - output[i]);
        } else {
            for (std::int32_t i = 0; i < n; ++i)
                output[i] = clip(accumulator[i] - ownContribution[static_cast<std::size_t>(i)]);
        }
        starving = ring.queued() == 0;
    } else {
        for (std::int32_t i = 0; i < n; ++i)
            output[i] = clip(accumulator[i]);
    }
    if (encoder)
        encode(tag, mb, std::span<const std::int16_t>(output, static_cast<std::size_t>(n)));
}

void Session::Group::SessionInfo::encode(const krel::string& tag, std::int32_t mb,
                                         std::span<const std::int16_t> output) {
    if (mb == encoderBandwidth) {
        encodingResampler.reset();
        _pcm = output;
        _pcmBandwidth = mb;
        encoder->audioDataSinkWrite(mb, output);
        _pcm = {};
        return;
    }
    const krel::dsp::resampling_ratio ratio = krel::dsp::make_resampling_ratio(encoderBandwidth, mb);
    if (!encodingResampler || !(encodingResampler->ratio() == ratio)) {
        if (ratio == _refusedEncoding)
            return;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, tag.view())) {
            s.message("Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWrite\nEncoding resampler "
                      "change required.");
            s.add_field("Current Bandwidth", mb);
            s.add_field("Encoder Bandwidth", encoderBandwidth);
            s.add_field("Current Resampling Ratio",
                        encodingResampler ? encodingResampler->ratio() : krel::dsp::resampling_ratio{1, 1});
            s.add_field("Required Resampling Ratio", ratio);
        }
        encodingResampler.reset();
        try {
            encodingResampler = std::make_unique<Resampler>(ratio);
            _refusedEncoding = {0, 0};
        } catch (const krel::exception& e) {
            // The member sends nothing rather than its mix at the wrong speed.
            _refusedEncoding = ratio;
            if (auto s = krel::incident::log_warning(KREL_LOCATION, tag.view())) {
                s.message("Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWrite\nCapture bandwidth "
                          "cannot be converted to the encoder's; the member's mix is not sent.");
                s.add_field("Current Bandwidth", mb);
                s.add_field("Encoder Bandwidth", encoderBandwidth);
                s.add_field("Reason", exceptionText(e).view());
            }
            return;
        }
    }
    const std::span<const std::int16_t> converted = encodingResampler->process(output);
    _pcm = converted;
    _pcmBandwidth = encoderBandwidth;
    encoder->audioDataSinkWrite(encoderBandwidth, converted);
    _pcm = {};
}

void Session::Group::SessionInfo::audioDataSinkWriteDTMF(const krel::string& tag, std::int32_t b, std::int8_t code,
                                                         bool isEnd, std::int32_t d) {
    // The member's own samples of the key press's length are skipped whether or not it can send, so
    // its ring stays in step with the capture.
    if (!starving && b == ringBandwidth) {
        ring.skip(d);
        starving = ring.queued() == 0;
    }
    if (!encoder) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION, tag.view())) {
            s.message("Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWriteDTMF\nIgnoring DTMF "
                      "event.");
            s.add_field("Reason", krel::string_ref("Encoder is not available."));
            s.add_field("Code", std::int32_t{code});
            s.add_field("Is End", yesNo(isEnd));
            s.add_field("Input Bandwidth", b);
            s.add_field("Input Size", d);
        }
        return;
    }
    const std::int64_t converted =
        b == encoderBandwidth ? d : static_cast<std::int64_t>(d) * encoderBandwidth / std::max(b, 1);
    const auto size = static_cast<std::int32_t>(std::clamp<std::int64_t>(converted, 0, std::numeric_limits<std::int32_t>::max()));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, tag.view())) {
        s.message("Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWriteDTMF");
        s.add_field("Code", std::int32_t{code});
        s.add_field("Is End", yesNo(isEnd));
        s.add_field("Input Bandwidth", b);
        s.add_field("Input Size", d);
        s.add_field("Encoder Bandwidth", encoderBandwidth);
        s.add_field("Encoder Size", size);
    }
    encoder->audioDataSinkWriteDTMF(encoderBandwidth, code, isEnd, size);
}

void Session::Group::SessionInfo::writeIncomingData(std::int32_t w, std::span<const std::int16_t> samples) {
    if (w <= 0)
        return;
    if (w != ringBandwidth) {
        // The member keeps its delay across the change: as much silence as the dropped samples lasted.
        // Worked in 64 bits (a full 48 kHz ring times 48000 passes 2^31) and capped at the new ring.
        const std::int64_t q = std::int64_t{ring.queued()} * w / std::max(ringBandwidth, 1);
        ring.resetFor(w);
        ringBandwidth = w;
        ring.writeSilence(static_cast<std::int32_t>(std::min<std::int64_t>(q, ring.capacity())));
    }
    ring.write(samples.data(), static_cast<std::int32_t>(samples.size()));
    if (starving && ring.queued() >= refillThreshold(ringBandwidth))
        starving = false;
}

// ---- Group

Session::Group::Group(AudioIo& audioIo) : _audioIo(audioIo) {
    krel::append_instance_tag(_tag, "AudioGroup", reinterpret_cast<std::uintptr_t>(this));
    _members.reserve(2);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _tag.view()))
        s.message("AudioIo::Session::Group::Group");
    krel::scoped_lock hold(_audioIo._lock);
    _audioIo._groups.push_back(this);
}

Session::Group::~Group() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _tag.view()))
        s.message("AudioIo::Session::Group::~Group");
    // Once out of the list the audio thread cannot reach the group; the members go after.
    krel::scoped_lock hold(_audioIo._lock);
    std::erase(_audioIo._groups, this);
}

void Session::Group::activate(bool active) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _tag.view())) {
        s.message("AudioIo::Session::Group::activate");
        s.add_field("Activate", yesNo(active));
    }
    krel::scoped_lock hold(_lock);
    _active = active;
}

bool Session::Group::active() const {
    krel::scoped_lock hold(_lock);
    return _active;
}

std::int32_t Session::Group::memberCount() const {
    krel::scoped_lock hold(_lock);
    return static_cast<std::int32_t>(_members.size());
}

void Session::Group::add(Session& session) {
    const Bridge::IAudioCodecInfo* codec = findAudioCodec(_audioIo._codecs, session.sinkPayloadName().view());
    const std::int32_t bandwidth = codec ? codec->audioCodecInfoSampleRate(session.codecOptions()) : 0;
    // A session exists only for a codec of a known bandwidth; the narrowband ring is the fallback.
    auto info = std::make_unique<SessionInfo>(session, bandwidth > 0 ? bandwidth : 8000);
    if (codec && bandwidth > 0) {
        try {
            if (std::unique_ptr<Bridge::IAudioEncoder> core = codec->audioCodecInfoCreateEncoder(session.codecOptions()))
            {
                info->encoder = std::make_unique<EncoderBasic>(*info, codec->clockRate(), bandwidth, std::move(core));
                // The member's stream keeps its timestamps: a fresh clock would start at a random one,
                // and the peer would see its RTP timeline (and the sender reports' mapping) jump.
                info->encoder->followTimelineOf(session.outgoingMediaClock());
            }
        } catch (const krel::out_of_memory_exception&) {
            throw;
        } catch (const krel::exception& e) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION, _tag.view())) {
                s.message("Rtp::Private::AudioIo::Session::Group::createGroupEncoder\nEncoder cannot be made.");
                s.add_field("Payload Name", session.sinkPayloadName().view());
                s.add_field("Reason", exceptionText(e).view());
            }
        }
    }
    std::int32_t count = 0;
    {
        krel::scoped_lock hold(_lock);
        _members.push_back(std::move(info));
        count = static_cast<std::int32_t>(_members.size());
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _tag.view())) {
        s.message("AudioIo::Session::Group::add");
        s.add_field("Added Session", session._parameters.logTag.view());
        s.add_field("Session Count", count);
    }
}

void Session::Group::remove(Session& session) {
    std::shared_ptr<Group> group;
    {
        krel::scoped_lock hold(session._lock);
        group = std::move(session._group);
    }
    if (!group)
        return;
    Session* last = nullptr;
    std::int32_t count = 0;
    {
        krel::scoped_lock hold(group->_lock);
        std::erase_if(group->_members, [&](const auto& m) { return m->session == &session; });
        count = static_cast<std::int32_t>(group->_members.size());
        if (count == 1)
            last = group->_members.front()->session;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, group->_tag.view())) {
        s.message("AudioIo::Session::Group::remove");
        s.add_field("Removed Session", session._parameters.logTag.view());
        s.add_field("Session Count", count);
    }
    // A conference of one is no conference: the last member goes back to the shared encoder too.
    if (last)
        remove(*last);
    session.leftGroup();
}

void Session::Group::mix(std::int32_t bandwidth, std::span<const std::int16_t> microphone) {
    const auto n = static_cast<std::int32_t>(microphone.size());
    if (n == 0)
        return;
    krel::scoped_lock hold(_lock);
    if (_accumulator.size() < microphone.size())
        _accumulator.resize(microphone.size());
    if (_scratch.size() < microphone.size())
        _scratch.resize(microphone.size());
    if (_active)
        std::copy(microphone.begin(), microphone.end(), _accumulator.begin());
    else
        std::fill_n(_accumulator.begin(), n, 0);
    // A sum of full-scale members overflows 32 bits only beyond 65535 of them.
    for (auto it = _members.rbegin(); it != _members.rend(); ++it)
        (*it)->accumulateIncomingData(_tag, bandwidth, _accumulator.data(), n, _scratch);
    for (auto it = _members.rbegin(); it != _members.rend(); ++it)
        (*it)->audioDataSinkWrite(_tag, bandwidth, _accumulator.data(), n, _scratch.data());
}

void Session::Group::audioDataSinkWriteDTMF(std::int32_t bandwidth, std::int8_t code, bool isEnd,
                                            std::int32_t duration) {
    const std::int32_t d = std::max(duration, 0);
    krel::scoped_lock hold(_lock);
    if (_accumulator.size() < static_cast<std::size_t>(d))
        _accumulator.resize(static_cast<std::size_t>(d));
    if (_scratch.size() < static_cast<std::size_t>(d))
        _scratch.resize(static_cast<std::size_t>(d));
    std::fill_n(_accumulator.begin(), d, 0);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _tag.view())) {
        if (_active) {
            s.message("Rtp::Private::AudioIo::Session::Group::audioDataSinkWriteDTMF");
        } else {
            s.message("Rtp::Private::AudioIo::Session::Group::audioDataSinkWriteDTMF\nIgnoring DTMF event.");
            s.add_field("Reason", krel::string_ref("The group is not active."));
        }
        s.add_field("Code", std::int32_t{code});
        s.add_field("Is End", yesNo(isEnd));
        s.add_field("Bandwidth", bandwidth);
        s.add_field("Size", d);
        s.add_field("Session Count", static_cast<std::int32_t>(_members.size()));
    }
    for (auto it = _members.rbegin(); it != _members.rend(); ++it)
        (*it)->accumulateIncomingData(_tag, bandwidth, _accumulator.data(), d, _scratch);
    if (!_active) {
        for (auto it = _members.rbegin(); it != _members.rend(); ++it)
            (*it)->audioDataSinkWrite(_tag, bandwidth, _accumulator.data(), d, _scratch.data());
    } else {
        for (auto it = _members.rbegin(); it != _members.rend(); ++it)
            (*it)->audioDataSinkWriteDTMF(_tag, bandwidth, code, isEnd, d);
    }
}

void Session::Group::writeIncomingData(const Session& session, std::int32_t bandwidth,
                                       std::span<const std::int16_t> samples) {
    krel::scoped_lock hold(_lock);
    for (auto& m : _members)
        if (m->session == &session)
            m->writeIncomingData(bandwidth, samples);
}

// ---- Session: membership

std::shared_ptr<Session::Group> Session::group() const {
    krel::scoped_lock hold(_lock);
    return _group;
}

std::shared_ptr<Session::Group> Session::forceGetGroup() {
    KREL_ASSERT_SEQUENCE(_sequence);
    {
        krel::scoped_lock hold(_lock);
        if (_group)
            return _group;
    }
    joinedGroup();
    auto group = std::make_shared<Group>(_audioIo);
    group->add(*this);
    krel::scoped_lock hold(_lock);
    _group = group;
    return group;
}

Session& Session::joinGroupOf(Session& other) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Founding a group with oneself as both members would encode this session twice and subtract it
    // only once.
    if (&other == this)
        return *this;
    Group::remove(*this);
    joinedGroup();
    std::shared_ptr<Group> group = other.forceGetGroup();
    group->add(*this);
    krel::scoped_lock hold(_lock);
    _group = std::move(group);
    return *this;
}

} // namespace Rtp::Private::AudioIo
