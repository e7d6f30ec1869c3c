/*
 * Holds tables of SDP text as a peer might send it, each row paired with the result expected from
 * choosing audio formats or an SDES key line. A row is plain data: a user feeds its text through
 * the wrapping helpers, runs the negotiation with the row's options, and compares the outcome
 * field by field. Key lines are wrapped twice, first into an audio section and then into a whole
 * description. Rows are filled by position, so a change to a struct's field order has to be made
 * in every row too.
 */
#pragma once

// Peers' media descriptions with what the session's format and SDES negotiation must make of them,
// shared by the negotiation tests and the fuzz target that starts from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Rtp::test {

// A whole description around one media section.
inline std::string sessionText(std::string_view media) {
    // The session-level connection line serves the media section, which therefore needs none of
    // its own. The media text is appended unchanged and must bring its own line ends.
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    text.append(media);
    return text;
}

// The string views refer to literals, which live as long as the program; a row built from
// temporary strings would dangle.
struct FormatCase {
    std::string_view name;
    std::string_view media;
    std::vector<std::string_view> order; // codec identifiers, ours first
    // Says whose order ranks the common codecs. For a peer's "8 0" against our "0", "8", false
    // chooses PCMU and true chooses PCMA. Our list still limits the choice when this is true: with
    // only "0" in it, PCMA is dropped.
    bool honorTheirCodecList;
    bool telephoneEvents;
    // When true, events at 16000 and 48000 are left out even if offered, and their slots below
    // stay -1.
    bool only8kHzTelephoneEvents;
    // The chosen codec ("" for none) and what is selected, "pt name" in order.
    std::string_view chosen;
    // The number is the peer's, not our identifier: opus is "103" in our lists but 99 in the row
    // where the peer maps it so. It is -1 when no codec is chosen.
    std::int32_t chosenPayload;
    // Names come out in our spelling and without the channel count, so a peer's "OPUS/48000/2" is
    // listed as "opus/48000". Telephone events follow the codecs.
    std::vector<std::string_view> selected;
    std::vector<std::int32_t> telephoneEventPayloads; // at 8000, 16000, 48000 (-1: none)
};

// Must stay above the table, whose rows copy it while they are being initialized.
inline const std::vector<std::string_view> allCodecs = {"0", "8", "9", "3", "18", "102", "103", "107"};

// The row with hostile numbers shows the parsing rules: 200 is beyond the seven bits of a payload
// type, and signs, a leading zero and letters are refused together with their mappings. Repeated
// numbers count once, 127 has no mapping, and 0 stays PCMU although the peer maps it to opus. What
// remains is 96 as PCMA and 0, and our order puts PCMA first.
inline const std::vector<FormatCase> formatCases = {
    {"our order picks PCMU over their PCMA", "m=audio 4000 RTP/AVP 8 0\r\n", {"0", "8"}, false, true, true,
     "PCMU/8000", 0, {"0 PCMU/8000", "8 PCMA/8000"}, {-1, -1, -1}},
    {"their order picks PCMA", "m=audio 4000 RTP/AVP 8 0\r\n", {"0", "8"}, true, true, true, "PCMA/8000", 8,
     {"8 PCMA/8000", "0 PCMU/8000"}, {-1, -1, -1}},
    {"telephone event alone chooses nothing",
     "m=audio 4000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n", allCodecs, false, true,
     true, "", -1, {"101 telephone-event/8000"}, {101, -1, -1}},
    {"no common codec", "m=audio 4000 RTP/AVP 4 97\r\na=rtpmap:97 speex/8000\r\n", allCodecs, false, true, true, "",
     -1, {}, {-1, -1, -1}},
    {"a codec outside the order list is never used", "m=audio 4000 RTP/AVP 8 0\r\n", {"0"}, true, true, true,
     "PCMU/8000", 0, {"0 PCMU/8000"}, {-1, -1, -1}},
    {"every telephone-event rate when not only 8 kHz",
     "m=audio 4000 RTP/AVP 96 101 120 121\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"
     "a=rtpmap:120 telephone-event/16000\r\na=rtpmap:121 telephone-event/48000\r\n",
     allCodecs, false, true, false, "opus/48000", 96,
     {"96 opus/48000", "101 telephone-event/8000", "120 telephone-event/16000", "121 telephone-event/48000"},
     {101, 120, 121}},
    {"only the 8 kHz telephone event",
     "m=audio 4000 RTP/AVP 96 100 110\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:100 telephone-event/8000\r\n"
     "a=rtpmap:110 telephone-event/48000\r\n",
     allCodecs, false, true, true, "opus/48000", 96, {"96 opus/48000", "100 telephone-event/8000"}, {100, -1, -1}},
    {"telephone events off", "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n", allCodecs,
     false, false, true, "PCMU/8000", 0, {"0 PCMU/8000"}, {-1, -1, -1}},
    {"dynamic numbers of every codec in our order",
     "m=audio 4000 RTP/SAVP 97 98 99 9\r\na=rtpmap:97 AMR-WB/16000\r\na=fmtp:97 octet-align=0\r\n"
     "a=rtpmap:98 iLBC/8000\r\na=fmtp:98 mode=30\r\na=rtpmap:99 OPUS/48000/2\r\n",
     {"103", "107", "102", "9"}, false, true, true, "opus/48000", 99,
     {"99 opus/48000", "97 AMR-WB/16000", "98 ILBC/8000", "9 G722/8000"}, {-1, -1, -1}},
    {"an AMR-WB mode we cannot decode is not AMR-WB",
     "m=audio 4000 RTP/AVP 97 8\r\na=rtpmap:97 AMR-WB/16000\r\na=fmtp:97 mode-set=2; octet-align=1\r\n",
     {"107", "8"}, false, true, true, "PCMA/8000", 8, {"8 PCMA/8000"}, {-1, -1, -1}},
    {"hostile payload numbers are ignored",
     "m=audio 4000 RTP/AVP 200 -1 +8 08 abc 96 96 0 0 127\r\na=rtpmap:96 PCMA/8000\r\na=rtpmap:200 opus/48000/2\r\n"
     "a=rtpmap:08 G722/8000\r\na=rtpmap:0 opus/48000/2\r\n",
     {"103", "9", "8", "0"}, false, true, true, "PCMA/8000", 96, {"96 PCMA/8000", "0 PCMU/8000"}, {-1, -1, -1}},
};

// A row in which every line is refused has empty texts and zeros in all the expected fields.
struct CryptoCase {
    std::string_view name;
    std::string_view lines; // a=crypto lines of the peer
    // The chosen line's tag ("" for none), suite, lifetimes, key derivation rate, MKI bytes.
    std::string_view tag;
    std::string_view suite;
    // A line without a lifetime gets 2^48 here and 2^31 for SRTCP; one that names a lifetime sets
    // both, so "2^20" gives 1048576 twice.
    std::uint64_t srtpLifetime;
    std::uint64_t srtcpLifetime;
    // Holds the rate itself, not the exponent in the line: KDR=24 becomes 2^24, and 0 stands for
    // no rate.
    std::uint64_t kdr;
    // Big-endian and padded to the stated length: 258 in four bytes is 0, 0, 1, 2, as 258 = 1 *
    // 256 + 2.
    std::vector<std::uint8_t> mki;
};

// Key material of 30 bytes (AES-CM-128: 16 + 14), 46 bytes (AES-CM-256), 28 (AES-GCM-128), 29 (too short).
#define SESSION_FORMATS_KEY30 "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e"
// Macros, because the rows join them to the neighbouring literals at compile time, which a
// constant could not do.
#define SESSION_FORMATS_KEY46 "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLg=="
#define SESSION_FORMATS_KEY28 "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHA=="
#define SESSION_FORMATS_KEY29 "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0="

// The 64-bit type comes before the shift, since shifting a plain int by 48 is undefined.
inline constexpr std::uint64_t lifetime48 = std::uint64_t{1} << 48;
inline constexpr std::uint64_t lifetime31 = std::uint64_t{1} << 31;

// Lines are tried in the peer's order and the first acceptable one wins; a refused line is skipped
// and does not end the search. The tag tells which line was taken. Limits are tested on both
// sides: an MKI of 2^64 - 1 fills eight bytes while 2^64 is refused, and 256 does not fit into one
// byte. A tag of ten digits is refused just like one with a letter.
inline const std::vector<CryptoCase> cryptoCases = {
    {"plain line", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n", "1",
     "AES_CM_128_HMAC_SHA1_80", lifetime48, lifetime31, 0, {}},
    {"unknown suite skipped, their tag kept",
     "a=crypto:1 F8_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n"
     "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:" SESSION_FORMATS_KEY30 "\r\n",
     "7", "AES_CM_128_HMAC_SHA1_32", lifetime48, lifetime31, 0, {}},
    {"suite text must match with case", "a=crypto:1 aes_cm_128_hmac_sha1_80 inline:" SESSION_FORMATS_KEY30 "\r\n", "",
     "", 0, 0, 0, {}},
    {"a suite we did not enable", "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY46 "\r\n", "", "",
     0, 0, 0, {}},
    {"their order, not ours",
     "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" SESSION_FORMATS_KEY30 "\r\n"
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n",
     "2", "AES_CM_128_HMAC_SHA1_32", lifetime48, lifetime31, 0, {}},
    {"lifetime 2^48 exceeds SRTCP's",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^48\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^31\r\n",
     "2", "AES_CM_128_HMAC_SHA1_80", lifetime31, lifetime31, 0, {}},
    {"decimal lifetime", "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|1000000\r\n", "3",
     "AES_CM_128_HMAC_SHA1_80", 1000000, 1000000, 0, {}},
    {"malformed lifetimes",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^0\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^99999999999999999999\r\n"
     "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|99999999999999999999999\r\n"
     "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|-5\r\n",
     "", "", 0, 0, 0, {}},
    {"MKI of four bytes",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^20|258:4\r\n", "1",
     "AES_CM_128_HMAC_SHA1_80", 1 << 20, 1 << 20, 0, {0, 0, 1, 2}},
    {"MKI of eight bytes, largest value",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|18446744073709551615:8\r\n", "1",
     "AES_CM_128_HMAC_SHA1_80", lifetime48, lifetime31, 0, {255, 255, 255, 255, 255, 255, 255, 255}},
    {"MKI length 9 refused, next line taken",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|1:9\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|1:1\r\n",
     "2", "AES_CM_128_HMAC_SHA1_80", lifetime48, lifetime31, 0, {1}},
    {"malformed MKIs",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|1:0\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|256:1\r\n"
     "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|18446744073709551616:8\r\n"
     "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|x:2\r\n",
     "", "", 0, 0, 0, {}},
    {"KDR 25 refused, KDR 24 taken",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 " KDR=25\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 " KDR=24\r\n",
     "2", "AES_CM_128_HMAC_SHA1_80", lifetime48, lifetime31, std::uint64_t{1} << 24, {}},
    {"KDR 0 means none", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 " KDR=0\r\n", "1",
     "AES_CM_128_HMAC_SHA1_80", lifetime48, lifetime31, 0, {}},
    {"unencrypted or unauthenticated refused",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 " UNENCRYPTED_SRTP\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 " UNENCRYPTED_SRTCP\r\n"
     "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 " UNAUTHENTICATED_SRTP\r\n",
     "", "", 0, 0, 0, {}},
    {"wrong key lengths and two keys refused",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY29 "\r\n"
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY46 "\r\n"
     "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 ";inline:" SESSION_FORMATS_KEY30 "\r\n"
     "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:!!!notbase64\r\n"
     "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:\r\n",
     "", "", 0, 0, 0, {}},
    {"a tag that is not digits is refused",
     "a=crypto:x1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n"
     "a=crypto:1234567890 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n"
     "a=crypto:9 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n",
     "9", "AES_CM_128_HMAC_SHA1_80", lifetime48, lifetime31, 0, {}},
    {"session parameters echoed, their FEC key not",
     "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 " WSH=128 FEC_ORDER=FEC_SRTP FEC_KEY=inline:" SESSION_FORMATS_KEY30 "\r\n",
     "4", "AES_CM_128_HMAC_SHA1_80", lifetime48, lifetime31, 0, {}},
    {"GCM with its 12-byte salt", "a=crypto:1 AEAD_AES_128_GCM inline:" SESSION_FORMATS_KEY28 "\r\n", "1",
     "AEAD_AES_128_GCM", lifetime48, lifetime31, 0, {}},
    {"GCM key of the CM length refused", "a=crypto:1 AEAD_AES_128_GCM inline:" SESSION_FORMATS_KEY30 "\r\n", "", "",
     0, 0, 0, {}},
};

// Our suites for the crypto cases, in our order of preference.
inline const std::vector<std::string_view> cryptoCaseSuites = {"AES_CM_128_HMAC_SHA1_80", "AEAD_AES_128_GCM",
                                                               "AES_CM_128_HMAC_SHA1_32"};

// Payload 0 needs no mapping line, so the key lines are the only attributes and the outcome
// depends on them alone.
inline std::string cryptoMedia(std::string_view lines) {
    std::string media = "m=audio 4000 RTP/SAVP 0\r\n";
    media.append(lines);
    return media;
}

} // namespace Rtp::test
