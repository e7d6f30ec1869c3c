// The session's statistics update: each request of the call layer is one sample of the loss each way
// of each medium, and in an audio-and-video call the samples decide whether the outgoing video may
// use more of the link or must give some of it back to the audio.

#include "Rtp_Session_Statistics.h"

#include <algorithm>
#include <cmath>

#include "Rtp_Network.h"
#include "Rtp_Session.h"
#include "krel_incident.h"

namespace Rtp {

namespace Private {

void LossHistory::add(std::int32_t percent) noexcept {
    _samples[static_cast<std::size_t>(_next)] = percent;
    _next = (_next + 1) % size;
    if (_next == 0)
        _full = true;
}

std::int32_t LossHistory::median() const noexcept {
    std::array<std::int32_t, size> sorted = _samples;
    std::sort(sorted.begin(), sorted.end());
    return sorted[size / 2];
}

std::int32_t VideoBitRateDecision::reductionPercent() const noexcept {
    // Rounded: in single precision 1 - 0.8f is a hair below 0.2, and truncating would log a 20 %
    // reduction as 19 %.
    return static_cast<std::int32_t>(std::lround((1.0f - Factor) * 100.0f));
}

krel::optional<VideoBitRateDecision> decideVideoBitRate(const LossHistories& h, bool newAudioReport,
                                                        bool newVideoReport) noexcept {
    const auto reduce = [](std::int32_t loss, const char* reason) {
        VideoBitRateDecision d;
        d.Factor = std::clamp(1.0f - static_cast<float>(loss) / 100.0f, 0.5f, 0.9f);
        d.Reason = reason;
        d.Loss = loss;
        return krel::optional<VideoBitRateDecision>(d);
    };
    // The incoming-loss rules stand in for the peer's reports only while the peer sends none: once
    // five reports were kept, the reported loss speaks for the link.
    if (!h.AudioReported.full() && h.AudioIncoming.full() && h.AudioIncoming.median() >= 2)
        return reduce(h.AudioIncoming.median(), "Incoming audio packet loss too high.");
    if (newAudioReport && h.AudioReported.full() && h.AudioReported.median() >= 2)
        return reduce(h.AudioReported.median(), "Reported outgoing audio packet loss too high.");
    if (!h.VideoReported.full() && h.VideoIncoming.full() && h.VideoIncoming.median() >= 5)
        return reduce(h.VideoIncoming.median(), "Incoming video packet loss too high.");
    if (newVideoReport && h.VideoReported.full() && h.VideoReported.median() >= 5)
        return reduce(h.VideoReported.median(), "Reported outgoing video packet loss too high.");
    if ((newAudioReport || newVideoReport) && h.AudioReported.full() && h.AudioReported.median() < 2 &&
        h.VideoReported.full() && h.VideoReported.median() < 3) {
        VideoBitRateDecision d;
        d.Factor = 1.1f;
        return d;
    }
    return {};
}

std::int64_t jitterMicroseconds(const Rtcp::ReceptionStats* source, std::uint32_t clockRateKhz) noexcept {
    if (source == nullptr || clockRateKhz == 0)
        return -1;
    return static_cast<std::int64_t>(source->jitter * 1000.0 / clockRateKhz);
}

std::int32_t meanRoundTripMs(const NetworkRtcp::RoundTripWindow& window) noexcept {
    const krel::array_const_ref<std::uint32_t> samples = window.samples();
    if (samples.size() == 0)
        return -1;
    std::uint64_t sum = 0;
    for (std::uint32_t sample : samples)
        sum += sample;
    // The samples are in 1/65536 s.
    return static_cast<std::int32_t>(sum * 1000 / (std::uint64_t{65536} * static_cast<std::uint64_t>(samples.size())));
}

std::uint32_t ReceptionInterval::takeLossPercent(const Rtcp::ReceptionStats& source) noexcept {
    if (!_started || source.ssrc != _ssrc) {
        // A new source counts from its first packet (RFC 3550 appendix A.3).
        _started = true;
        _ssrc = source.ssrc;
        _priorExtended = source.baseSequence - 1;
        _priorReceived = 0;
    }
    const std::uint32_t expected = source.extendedMaxSequence - _priorExtended;
    const std::uint32_t received = source.received - _priorReceived;
    _priorExtended = source.extendedMaxSequence;
    _priorReceived = source.received;
    // A jump of more than 2^31 is a restarted stream, not billions lost.
    if (static_cast<std::int32_t>(expected) <= 0 || expected < received)
        return 0;
    return static_cast<std::uint32_t>(std::uint64_t{expected - received} * 100 / expected);
}

} // namespace Private

namespace {

struct StreamStatisticsState {
    Private::StreamCounters Counters;
    Private::ReceptionInterval Reception;
    // The network the kept report belongs to: a new network starts with no report kept.
    const NetworkHolder* Holder = nullptr;
    Private::StreamCounters::Report LastReport;
};

// Fills `record` from the stream's shared record (the network's, else the session's): traffic
// counters, the incoming loss of the interval and the peer's latest report on our stream.
void collectStreamStatistics(MediaStream& stream, Private::NetworkShared& sessionRecord,
                             StreamStatisticsState& per, Private::StreamStatistics& record) {
    NetworkHolder* holder = stream.network();
    if (holder != per.Holder) {
        per.Holder = holder;
        per.LastReport = {};
        per.Reception.reset();
    }
    Private::Network* network = holder ? holder->Network.get() : nullptr;
    Private::NetworkShared& shared = network ? network->sharedRecord() : sessionRecord;
    std::uint32_t loss = 0;
    std::int64_t jitterUs = -1;
    std::int32_t roundTripMs = -1;
    {
        const std::lock_guard<std::mutex> guard(shared.lock);
        per.Counters.Counters[0] = static_cast<std::uint32_t>(shared.packetsSent);
        per.Counters.Counters[1] = static_cast<std::uint32_t>(shared.bytesSent);
        per.Counters.Counters[2] = static_cast<std::uint32_t>(shared.datagramsReceived);
        per.Counters.Counters[3] = static_cast<std::uint32_t>(shared.bytesReceived);
        per.Counters.LastReport.Mark = shared.peer.reportsAboutUs;
        per.Counters.LastReport.Loss = shared.peer.fractionLostPercent;
        if (shared.remoteSource)
            loss = per.Reception.takeLossPercent(*shared.remoteSource);
        jitterUs = Private::jitterMicroseconds(shared.remoteSource ? &*shared.remoteSource : nullptr, shared.clockRateKhz);
        roundTripMs = Private::meanRoundTripMs(shared.peer.roundTrips);
    }
    Private::fillStreamStatistics(record, per.Counters, nullptr);
    record.LossPercent = loss;
    record.JitterUs = jitterUs;
    record.RoundTripMs = roundTripMs;
}

} // namespace

struct Session::StatusReports::StatisticsState {
    Private::LossHistories Histories;
    StreamStatisticsState Audio;
    StreamStatisticsState Video;
};

Private::StreamStatistics& Session::StatusReports::updateStats(Private::StreamStatistics& record) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_statistics)
        _statistics = std::make_shared<StatisticsState>();
    StatisticsState& state = *_statistics;
    Private::LossHistories& h = state.Histories;

    const auto active = [](const MediaStream& stream, bool component) {
        return stream.network() && component;
    };
    const bool audioActive = active(_session._audio, _session._audio.hasMediaComponent());
    const bool videoActive = active(_session._video, _session._video.hasMediaComponent());

    // A report counts as new when the peer's report count moved since the one kept for this network.
    const auto take = [&](MediaStream& stream, Private::NetworkShared& shared, bool audio,
                          Private::StreamStatistics& into, Private::LossHistory& incoming,
                          Private::LossHistory& reported) {
        StreamStatisticsState& per = audio ? state.Audio : state.Video;
        collectStreamStatistics(stream, shared, per, into);
        incoming.add(static_cast<std::int32_t>(into.LossPercent));
        auto& kept = per.LastReport;
        if (into.ReportMark == kept.Mark)
            return false;
        kept.Mark = into.ReportMark;
        kept.Loss = into.ReportedLoss;
        kept.Value = into.ReportValue;
        kept.Data = into.ReportData;
        reported.add(static_cast<std::int32_t>(into.ReportedLoss));
        return true;
    };
    bool newAudioReport = false, newVideoReport = false;
    if (audioActive)
        newAudioReport =
            take(_session._audio, _session._common.audio(), true, record, h.AudioIncoming, h.AudioReported);
    if (videoActive) {
        Private::StreamStatistics video;
        newVideoReport =
            take(_session._video, _session._common.video(), false, video, h.VideoIncoming, h.VideoReported);
    }

    if (!audioActive || !videoActive || _session._hold.Ours != HoldState::Active ||
        _session._hold.Theirs != HoldState::Active)
        return record;
    const krel::optional<Private::VideoBitRateDecision> decision =
        Private::decideVideoBitRate(h, newAudioReport, newVideoReport);
    if (!decision)
        return record;
    // No video encoder exists yet to scale; the decision stands in the log for it.
    if (decision->Reason) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION, _session.label())) {
            s.message("Rtp::Session::updateStats");
            _session.addStateField(s);
            s.details("\n%{}\nReducing outgoing video bit rate by %{}%.", krel::string_ref(decision->Reason),
                      decision->reductionPercent());
            s.add_formatted_field("Packet Loss", "%{}%", decision->Loss);
        }
    } else if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::updateStats");
        _session.addStateField(s);
        s.details("\nGood reception conditions detected.\nIncreasing outgoing video bit rate by 10%.");
    }
    return record;
}

Private::StreamStatistics& Session::updateStats(Private::StreamStatistics& record) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _status.updateStats(record);
}

} // namespace Rtp
