#include "Rtp_NetworkRtcp.h"

#include "Rtp_RtcpCompound.h"
#include "krel_xml_tree.h"

namespace Rtp::Private::NetworkRtcp {

void RoundTripWindow::add(std::uint32_t sample) {
    if (_samples.size() == Capacity) {
        for (std::int32_t i = 1; i < Capacity; ++i)
            _samples[i - 1] = _samples[i];
        _samples.erase_back(1);
    }
    _samples.push_back(sample);
}

namespace {

class Reader final : public Rtcp::CompoundVisitor {
public:
    Reader(const ReadContext& context, PeerReports& reports, krel::xml::tree* description)
        : _context(context), _reports(reports), _description(description) {}

    bool recognised = false;

    void senderReport(const Rtcp::SenderReport& packet) override {
        recognised = true;
        if (_description)
            packet.describe(_description->add_node("SenderReport"));
        if (_context.remoteSource != nullptr && _context.remoteSource->ssrc == packet.ssrc)
            _context.remoteSource->senderReportReceived(packet.ntpTimestamp, _context.nowUs);
        blocks(packet.blocks);
        _reports.remoteSenderReport = true;
        _reports.remoteNtpTimestamp = packet.ntpTimestamp;
        _reports.remoteRtpTimestamp = packet.rtpTimestamp;
    }
    void receiverReport(const Rtcp::ReceiverReport& packet) override {
        recognised = true;
        if (_description)
            packet.describe(_description->add_node("ReceiverReport"));
        blocks(packet.blocks);
    }
    void payloadSpecificFeedback(const Rtcp::PayloadSpecificFeedback& packet) override {
        recognised = true;
        if (_description)
            packet.describe(_description->add_node("PayloadSpecificFeedback"));
        if (packet.format == Rtcp::PayloadSpecificFeedback::PictureLossIndication)
            _reports.keyFrameRequested = true;
    }
    void fullIntraRequest(std::uint32_t) override {
        recognised = true;
        _reports.keyFrameRequested = true;
    }

private:
    void blocks(krel::array_const_ref<Rtcp::ReportBlock> list) {
        for (const Rtcp::ReportBlock& block : list) {
            if (block.ssrc != _context.ourSsrc)
                continue;
            ++_reports.reportsAboutUs;
            _reports.fractionLostPercent = fractionLostPercent(block.fractionLost);
            // RFC 3550 section 6.4.1: a peer that has seen no sender report of ours sends LSR 0, and the
            // difference would be a time of day, not a round trip.
            if (block.lastSr != 0) {
                const std::uint32_t middle = static_cast<std::uint32_t>(_context.ntpNow >> 16);
                const std::uint32_t roundTrip = middle - block.lastSr - block.delaySinceLastSr;
                if (roundTrip <= RoundTripWindow::Limit)
                    _reports.roundTrips.add(roundTrip);
            }
            return;
        }
    }

    const ReadContext& _context;
    PeerReports& _reports;
    krel::xml::tree* _description;
};

} // namespace

bool readCompound(Rtcp::Bytes datagram, const ReadContext& context, PeerReports& reports,
                  krel::xml::tree* description) {
    Reader reader(context, reports, description);
    if (!Rtcp::readCompound(datagram, reader))
        return false;
    return reader.recognised;
}

void writeCompound(std::uint32_t requests, const WriteContext& context, Rtcp::Buffer& out,
                   krel::xml::tree* description) {
    const auto remoteBlock = [&](auto& report) {
        if (context.remoteSource != nullptr)
            report.blocks.push_back(Rtcp::ReportBlock::fromReceptionStats(*context.remoteSource, context.nowUs));
    };
    // A sender report only describes what was sent; until then the receiver report stands in for it.
    if ((requests & Request::SenderReport) != 0 && context.sentPackets == 0)
        requests |= Request::ReceiverReport;
    if ((requests & Request::SenderReport) != 0 && context.sentPackets != 0) {
        Rtcp::SenderReport report;
        report.ssrc = context.ourSsrc;
        report.ntpTimestamp = context.ntpNow;
        report.rtpTimestamp = context.rtpNow;
        report.packetCount = context.sentPackets;
        report.octetCount = context.sentOctets;
        remoteBlock(report);
        report.write(out);
        if (description)
            report.describe(description->add_node("SenderReport"), context.clockRate);
    }
    if ((requests & Request::ReceiverReport) != 0) {
        Rtcp::ReceiverReport report;
        report.ssrc = context.ourSsrc;
        remoteBlock(report);
        report.write(out);
        if (description)
            report.describe(description->add_node("ReceiverReport"), context.clockRate);
        if (context.audio && context.xrSource != nullptr && context.xrSource->stats != nullptr) {
            Rtcp::Xr xr;
            xr.ssrc = context.ourSsrc;
            // Values this stack does not measure: 127 where RFC 3611 section 4.7 has an "unavailable"
            // code, 0 elsewhere.
            Rtcp::Xr::VoipMetricsReportBlock block;
            block.rFactor = block.externalRFactor = block.mosLq = block.mosCq = 127;
            block.fromReceiverStats(context.xrSource->ssrc, context.xrSource->packetDurationMs, *context.xrSource->stats);
            xr.blocks.emplace_back(block);
            xr.write(out);
            if (description)
                xr.describe(description->add_node("ExtendedReport"));
        }
    }
    if ((requests & Request::SourceDescription) != 0) {
        Rtcp::Sdes sdes;
        Rtcp::Sdes::Chunk& chunk = sdes.chunks.emplace_back();
        chunk.ssrc = context.ourSsrc;
        chunk.items[Rtcp::Sdes::Cname].assign(context.cname);
        sdes.write(out);
        if (description)
            sdes.describe(description->add_node("Sdes"));
    }
    if ((requests & Request::PictureLossIndication) != 0) {
        Rtcp::PayloadSpecificFeedback feedback;
        feedback.ssrc = context.ourSsrc;
        feedback.mediaSsrc = context.remoteSsrc;
        feedback.format = Rtcp::PayloadSpecificFeedback::PictureLossIndication;
        feedback.write(out);
        if (description)
            feedback.describe(description->add_node("PayloadSpecificFeedback"));
    }
}

} // namespace Rtp::Private::NetworkRtcp
