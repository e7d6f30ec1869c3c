// The session's support routines: numbers of an exact bit length, the transport-profile names and predicates, the statistics fill and the masking
// of SDP text for logs.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "Rtp_Session.h"
#include "krel_sdp_parser.h"

namespace Rtp {
namespace {

std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

TEST(RtpSessionSupport, ProfilePredicatesAndNames) {
    const struct {
        std::uint32_t set;
        bool plain, sdes, dtls, secure, msrp;
    } cases[] = {
        {0, true, true, true, true, true},
        {3, true, false, false, false, false},
        {4, false, true, false, true, false},
        {12, false, true, false, true, false},
        {48, false, false, true, true, false},
        {60, false, false, false, true, false},
        {64, false, false, false, false, true},
        {5, false, false, false, false, false},
        {256, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(isPlainProfileSet(c.set), c.plain);
        EXPECT_EQ(isSdesProfileSet(c.set), c.sdes);
        EXPECT_EQ(isDtlsProfileSet(c.set), c.dtls);
        EXPECT_EQ(isSecureProfileSet(c.set), c.secure);
        EXPECT_EQ(isMsrpProfileSet(c.set), c.msrp);
    }
    for (std::uint32_t bit = 1; bit <= 128; bit <<= 1) {
        const krel::string_ref name = transportName(bit);
        ASSERT_FALSE(name.empty());
        krel::string lower;
        for (char ch : name)
            lower.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
        EXPECT_EQ(parseTransport(lower.view()), krel::optional<std::uint32_t>(bit));
    }
    EXPECT_EQ(text(transportName(TransportUdpTlsRtpSavpf)), "UDP/TLS/RTP/SAVPF");
    EXPECT_TRUE(transportName(3).empty());
    EXPECT_TRUE(transportName(256).empty());
    EXPECT_FALSE(parseTransport("RTP/AVP ").has_value());
    EXPECT_FALSE(parseTransport("").has_value());
}

TEST(RtpSessionSupport, StatisticsFill) {
    Private::StreamCounters counters;
    counters.Counters[0] = 1;
    counters.Counters[3] = 4;
    counters.Totals[0] = 7;
    counters.Totals[1] = 70;
    counters.Totals[2] = 700;
    counters.LastReport.Mark = 9;
    counters.LastReport.Loss = 3;
    counters.LastReport.Data[47] = 0xAB;
    counters.LastValue = 1234;
    counters.PairTotal = 10;
    counters.PairGood = 7;
    // 10 expected, 9 received.
    for (std::uint32_t s = 100; s <= 109; ++s)
        if (s != 105)
            counters.Sequence.add(s);

    Private::StreamStatistics record, copy;
    record.AudioValue = 55; // not the fill's
    // Without a rate source the totals stay where they are.
    Private::fillStreamStatistics(record, counters, &copy);
    EXPECT_EQ(record.Rate, 0u);
    EXPECT_EQ(record.FirstTotal, 0u);
    EXPECT_EQ(counters.Totals[1], 70u);
    EXPECT_EQ(record.Counters[3], 4u);
    EXPECT_EQ(record.LossPercent, 10u);
    EXPECT_EQ(record.SecondPercent, 30u);
    EXPECT_EQ(counters.PairTotal, 0u);
    EXPECT_EQ(record.ReportMark, 9u);
    EXPECT_EQ(record.ReportedLoss, 3u);
    EXPECT_EQ(record.ReportData[47], 0xAB);
    EXPECT_EQ(record.LastValue, 1234u);
    EXPECT_EQ(record.AudioValue, 55u);
    EXPECT_EQ(copy.LossPercent, 10u);
    EXPECT_EQ(copy.AudioValue, 55u);

    // With a rate source the second and third totals are taken and the block restarts; nothing new
    // arrived, so both percentages are 0.
    counters.HasRateSource = true;
    counters.Rate = 64;
    Private::fillStreamStatistics(record, counters, nullptr);
    EXPECT_EQ(record.Rate, 64000u);
    EXPECT_EQ(record.FirstTotal, 70u);
    EXPECT_EQ(record.SecondTotal, 700u);
    EXPECT_EQ(counters.Totals[0] + counters.Totals[1] + counters.Totals[2], 0u);
    EXPECT_EQ(record.LossPercent, 0u);
    EXPECT_EQ(record.SecondPercent, 0u);
}

// Keys and salts of crypto lines and k= lines never reach a log; the rest stays as written, with LF
// line ends.
TEST(RtpSessionSupport, MaskedSdpText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^20|1:4\n"},
        {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:QUJD;inline:REVG KDR=1\r\nm=audio 1 RTP/SAVP 0",
         "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:***;inline:*** KDR=1\nm=audio 1 RTP/SAVP 0"},
        {"k=base64:c2VjcmV0\nk=prompt\r", "k=base64:***\nk=prompt\n"},
        {"a=inline:notcrypto\r\n", "a=inline:notcrypto\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text(Private::maskedSdpText(krel::string_ref(c.in)).view()), c.out);
    }
}

} // namespace
} // namespace Rtp
