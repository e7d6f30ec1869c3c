// The small routines the session's parts share: transport-profile names and predicates, the
// per-stream statistics fill and the masking of SDP text for logs.

#include <utility>

#include "Rtp_Session.h"
#include "krel_exception.h"
#include "krel_sdp_writer.h"

namespace Rtp {

namespace {

struct ProfileName {
    std::uint32_t Bit;
    const char* Text;
};
constexpr ProfileName profileNames[] = {
    {TransportRtpAvp, "RTP/AVP"},
    {TransportRtpAvpf, "RTP/AVPF"},
    {TransportRtpSavp, "RTP/SAVP"},
    {TransportRtpSavpf, "RTP/SAVPF"},
    {TransportUdpTlsRtpSavp, "UDP/TLS/RTP/SAVP"},
    {TransportUdpTlsRtpSavpf, "UDP/TLS/RTP/SAVPF"},
    {TransportTcpMsrp, "TCP/MSRP"},
    {TransportTcpTlsMsrp, "TCP/TLS/MSRP"},
};

constexpr bool passes(std::uint32_t set, std::uint32_t named) noexcept {
    return (set & ~named) == 0;
}

} // namespace

bool isPlainProfileSet(std::uint32_t set) noexcept {
    return passes(set, plainProfiles);
}
bool isSdesProfileSet(std::uint32_t set) noexcept {
    return passes(set, sdesProfiles);
}
bool isDtlsProfileSet(std::uint32_t set) noexcept {
    return passes(set, dtlsProfiles);
}
bool isSecureProfileSet(std::uint32_t set) noexcept {
    return passes(set, secureProfiles);
}
bool isMsrpProfileSet(std::uint32_t set) noexcept {
    return passes(set, msrpProfiles);
}

krel::string_ref transportName(std::uint32_t profile) noexcept {
    for (const auto& entry : profileNames)
        if (entry.Bit == profile)
            return krel::string_ref(entry.Text);
    return {};
}

krel::optional<std::uint32_t> parseTransport(krel::string_ref text) noexcept {
    for (const auto& entry : profileNames)
        if (krel::equals_nocase(text, krel::string_ref(entry.Text)))
            return entry.Bit;
    return {};
}

namespace Private {

void fillStreamStatistics(StreamStatistics& record, StreamCounters& counters, StreamStatistics* copy) {
    for (int i = 0; i < 4; ++i)
        record.Counters[i] = counters.Counters[i];
    if (counters.HasRateSource) {
        // Multiplied in 64 bits and kept in 32, as the record holds it.
        record.Rate = static_cast<std::uint32_t>(std::uint64_t{counters.Rate} * 1000u);
        record.FirstTotal = counters.Totals[1];
        record.SecondTotal = counters.Totals[2];
        counters.Totals[0] = counters.Totals[1] = counters.Totals[2] = 0;
    } else {
        record.Rate = 0;
        record.FirstTotal = 0;
        record.SecondTotal = 0;
    }
    record.LossPercent = counters.Sequence.takeLossPercent();
    record.SecondPercent = takePairPercent(counters.PairTotal, counters.PairGood);
    record.ReportMark = counters.LastReport.Mark;
    record.ReportedLoss = counters.LastReport.Loss;
    record.ReportValue = counters.LastReport.Value;
    record.ReportData = counters.LastReport.Data;
    record.LastValue = counters.LastValue;
    if (copy)
        *copy = record;
}

krel::string maskedSdpText(const krel::sdp::session_description& description) {
    const krel::string text = krel::sdp::to_string(description);
    return maskedSdpText(text.view());
}

krel::string maskedSdpText(krel::string_ref in) {
    krel::string out;
    out.reserve(in.size());
    std::int32_t i = 0;
    while (i < in.size()) {
        std::int32_t end = i;
        while (end < in.size() && in[end] != '\n' && in[end] != '\r')
            ++end;
        const krel::string_ref line = in.sub(i, end - i);
        if (line.size() >= 9 && krel::equals_nocase(line.sub(0, 9), krel::string_ref("a=crypto:"))) {
            // RFC 4568 section 9.1: each key parameter's key and salt follow "inline:" up to "|"
            // (lifetime, MKI), ";" (the next key parameter) or a blank (session parameters). A fixed
            // text stands for them, so that not even their length shows.
            std::int32_t p = 0;
            while (p < line.size()) {
                if (p + 7 <= line.size() && krel::equals_nocase(line.sub(p, 7), krel::string_ref("inline:"))) {
                    out.append(line.sub(p, 7));
                    p += 7;
                    while (p < line.size() && line[p] != '|' && line[p] != ';' && line[p] != ' ' && line[p] != '\t')
                        ++p;
                    out.append(krel::string_ref("***"));
                } else {
                    out.push_back(line[p++]);
                }
            }
        } else if (line.size() >= 2 && line[0] == 'k' && line[1] == '=') {
            // RFC 8866 section 5.12: "k=<method>:<key>"; the method alone carries none.
            std::int32_t colon = 2;
            while (colon < line.size() && line[colon] != ':')
                ++colon;
            out.append(line.sub(0, colon));
            if (colon < line.size())
                out.append(krel::string_ref(":***"));
        } else {
            out.append(line);
        }
        // CR LF, a lone CR and a lone LF each end one line; the log shows one LF.
        if (end < in.size()) {
            out.push_back('\n');
            if (in[end] == '\r' && end + 1 < in.size() && in[end + 1] == '\n')
                ++end;
        }
        i = end + 1;
    }
    return out;
}

} // namespace Private

} // namespace Rtp
