// The log descriptions of the RTCP packet records.
#include "Rtp_Rtcp.h"

#include <cstdint>

#include "krel_formatter.h"
#include "krel_xml_tree.h"

namespace Rtp::Private::Rtcp {

namespace {

// Texts that came from a peer (numbers formatted from its fields, SDES texts) are not worth keeping in
// the process-wide string cache.
void set(krel::xml::tree& node, const char* name, const krel::string& value) {
    node.attributes.set(name, krel::xml::value_text(value));
}

krel::string fraction256(std::uint32_t value) {
    return krel::string::format("%{}/256, %{.3f}", value, static_cast<double>(value) / 256.0);
}

template <class Blocks> void describeBlocks(krel::xml::tree& node, const Blocks& blocks, std::uint32_t clockRate) {
    const std::int32_t found = node.find_node_index("ReceiverReports");
    krel::xml::tree& reports = found >= 0 ? node.nodes[found] : node.add_node("ReceiverReports");
    for (const ReportBlock& block : blocks)
        block.describe(reports.add_node("ReceiverReport"), clockRate);
}

} // namespace

void ReportBlock::describe(krel::xml::tree& node, std::uint32_t clockRate) const {
    set(node, "Ssrc", ssrcText(ssrc));
    set(node, "LossFraction", fraction256(fractionLost));
    set(node, "CumulativePacketsLost", krel::string::format("%{}", static_cast<std::int32_t>(cumulativeLost)));
    set(node, "HighestSeqReceived", krel::string::format("%{}", extendedHighestSequence));
    if (clockRate != 0)
        set(node, "InterarrivalJitter",
            krel::string::format("%{} TU, %{} ms", jitter, std::uint64_t{jitter} * 1000 / clockRate));
    else
        set(node, "InterarrivalJitter", krel::string::format("%{} TU", jitter));
    set(node, "TimestampOfLastReceivedSenderReport",
        krel::string::format("%{}, 0x%{08X}; Ntp: %{}, 0x0000%{08X}0000", lastSr, lastSr, std::uint64_t{lastSr} << 16,
                             lastSr));
    set(node, "DelaySinceLastReceivedSenderReport",
        krel::string::format("%{}/65536, %{.3f} s", delaySinceLastSr, static_cast<double>(delaySinceLastSr) / 65536.0));
}

void SenderReport::describe(krel::xml::tree& node, std::uint32_t clockRate) const {
    set(node, "ReporterSsrc", ssrcText(ssrc));
    set(node, "NtpTimestamp", krel::string::format("%{}", ntpTimestamp));
    set(node, "RtpTimestamp", krel::string::format("%{}", rtpTimestamp));
    set(node, "PacketCount", krel::string::format("%{}", packetCount));
    set(node, "OctetCount", krel::string::format("%{}", octetCount));
    describeBlocks(node, blocks, clockRate);
}

void ReceiverReport::describe(krel::xml::tree& node, std::uint32_t clockRate) const {
    set(node, "ReporterSsrc", ssrcText(ssrc));
    describeBlocks(node, blocks, clockRate);
}

void Sdes::describe(krel::xml::tree& node) const {
    static const char* const names[ItemCount] = {"Cname", "Name", "Email", "Phone", "Loc", "Tool", "Note", "Priv"};
    for (const Chunk& chunk : chunks) {
        krel::xml::tree& item = node.add_node("Item");
        set(item, "Ssrc", ssrcText(chunk.ssrc));
        for (std::int32_t type = 0; type < ItemCount; ++type)
            if (!chunk.items[type].empty())
                set(item, names[type], chunk.items[type]);
    }
}

void Xr::describe(krel::xml::tree& node) const {
    set(node, "ReporterSsrc", ssrcText(ssrc));
    for (const krel::optional<VoipMetricsReportBlock>& block : blocks) {
        if (!block.has_value())
            continue;
        const std::int32_t found = node.find_node_index("VoipMetricsReportBlock");
        krel::xml::tree& metrics = found >= 0 ? node.nodes[found] : node.add_node("VoipMetricsReportBlock");
        set(metrics, "Ssrc", ssrcText(block->ssrc));
        set(metrics, "LossRate", fraction256(block->lossRate));
        set(metrics, "DiscardRate", fraction256(block->discardRate));
        set(metrics, "BurstDensity", fraction256(block->burstDensity));
        set(metrics, "GapDensity", fraction256(block->gapDensity));
        set(metrics, "MeanBurstDuration", krel::string::format("%{} ms", block->burstDuration));
        set(metrics, "MeanGapDuration", krel::string::format("%{} ms", block->gapDuration));
        set(metrics, "Gmin", krel::string::format("%{}", block->gmin));
    }
}

void PayloadSpecificFeedback::describe(krel::xml::tree& node) const {
    set(node, "ReporterSsrc", ssrcText(ssrc));
    set(node, "MediaSsrc", ssrcText(mediaSsrc));
    set(node, "MessageType",
        krel::string::format("%{}, %{}", format, format == PictureLossIndication ? "Picture Loss Indication" : "!!!"));
}

} // namespace Rtp::Private::Rtcp
