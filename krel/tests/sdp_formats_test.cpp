/*
 * Checks the way between payload type numbers, rtpmap and fmtp texts, and content types, in both
 * directions: format_descriptor turns a format of a media section into a descriptor text, and
 * add_format turns a content type into a format of a section. Static numbers resolve without
 * attribute lines, while dynamic ones need the section's own rtpmap. The descriptor tests get a
 * parsed section from section(), and the add_format test fills sections by hand. The tables trace
 * each row, so a failure names the row it came from.
 */
#include "krel_sdp_formats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_sdp_parser.h"
#include "sdp_test_support.h"

namespace {

using namespace krel::sdp;
using krel::string;
using sdp_test::str;
using sdp_test::strs;
using sdp_test::view;

// The text lookup, the yes/no test and the entry lookup must agree on which numbers exist, so one
// empty rtpmap drives all three checks. The rows cover gaps such as 1 and 19, the first number
// past 34, a dynamic number and a negative one.
TEST(SdpFormats, StaticPayloadTypes) {
    struct {
        int number;
        std::string rtpmap; // empty: no entry
    } cases[] = {
        {0, "PCMU/8000"},
        {1, ""},
        {2, ""},
        {3, "GSM/8000"},
        {4, "G723/8000"},
        {5, "DVI4/8000"},
        {6, "DVI4/16000"},
        {7, "LPC/8000"},
        {8, "PCMA/8000"},
        {9, "G722/8000"},
        {10, "L16/44100/2"},
        {11, "L16/44100"},
        {12, "QCELP/8000"},
        {13, "CN/8000"},
        {14, "MPA/90000"},
        {15, "G728/8000"},
        {16, "DVI4/11025"},
        {17, "DVI4/22050"},
        {18, "G729/8000"},
        {19, ""},
        {24, ""},
        {25, "CelB/90000"},
        {26, "JPEG/90000"},
        {27, ""},
        {28, "nv/90000"},
        {29, ""},
        {30, ""},
        {31, "H261/90000"},
        {32, "MPV/90000"},
        {33, "MP2T/90000"},
        {34, "H263/90000"},
        {35, ""},
        {96, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(str(static_rtpmap(c.number)), c.rtpmap);
        EXPECT_EQ(is_static_payload_type(c.number), !c.rtpmap.empty());
        const auto entry = static_payload_type(c.number);
        ASSERT_EQ(entry.has_value(), !c.rtpmap.empty());
        if (entry.has_value()) {
            // Numbers 10 and 11 share name and rate and differ in channels: L16/44100/2 gives "2",
            // while L16/44100 leaves the field empty instead of saying "1".
            EXPECT_EQ(str(entry.get_if()->channels), c.number == 10 ? "2" : "");
        }
    }
    // The text may carry a sign and leading zeros, so "+8" is 8 and "034" is 34, but no blank on
    // either side. "19" is a good number yet fails because it has no static entry, and
    // "2147483648" is one more than a 32-bit signed integer holds.
    struct {
        std::string text;
        bool ok;
        int number;
    } texts[] = {
        {"0", true, 0},   {"+8", true, 8},          {"-0", true, 0},  {"034", true, 34},
        {"35", false, 0}, {"8 ", false, 0},         {" 8", false, 0}, {"", false, 0},
        {"x", false, 0},  {"2147483648", false, 0}, {"19", false, 0},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.text);
        // No row expects -7, so finding it again after a failed parse proves that the output was
        // not written.
        std::int32_t number = -7;
        EXPECT_EQ(parse_static_payload_number(number, view(c.text)), c.ok);
        EXPECT_EQ(number, c.ok ? c.number : -7);
        EXPECT_EQ(parse_static_payload_type(view(c.text)).has_value(), c.ok);
    }
}

// These rates apply to a content type that names none. Audio names without a rate of their own get
// 8000, even opus, whose rtpmap usually says 48000; video gets 90000, and text/plain gets an empty
// text.
TEST(SdpFormats, DefaultClockRates) {
    struct {
        const char* type;
        const char* rate;
    } cases[] = {
        {"audio/amr-wb", "16000"},
        {"audio/AMR", "8000"},
        {"audio/G7221", "16000"},
        {"audio/IP-MR_v2.5", "16000"},
        {"audio/L16", "44100"},
        {"audio/atrac3", "44100"},
        {"audio/G719", "48000"},
        {"audio/AMR-WB+", "72000"},
        {"audio/mpa-robust", "90000"},
        {"audio/opus", "8000"},
        {"AUDIO/PCMU", "8000"},
        {"video/VP8", "90000"},
        {"text/plain", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        krel::mime::content_type t;
        ASSERT_TRUE(t.parse(view(c.type)));
        EXPECT_EQ(str(default_clock_rate(t)), c.rate);
    }
}

// Puts the lines behind a minimal session header, parses the whole and returns a copy of the first
// media section. The check is EXPECT_TRUE because ASSERT_TRUE needs a function returning void; a
// failed parse or a text without m= gives an empty section, so callers can go on.
media_description section(const std::string& lines) {
    const std::string text = "v=0\r\no=- 1 1 IN IP4 a\r\ns=-\r\nt=0 0\r\n" + lines;
    record_fuzz_seed("sdp_fuzz", text);
    session_description d;
    EXPECT_TRUE(parse(d, view(text))) << text;
    return d.media.empty() ? media_description() : d.media[0];
}

// The rtpmap and the descriptor are checked apart because one can exist without the other: "m= 1
// RTP/AVP 0" still resolves to PCMU/8000, but with no media text there is no type to describe.
TEST(SdpFormats, Descriptors) {
    // In the red rows the slashes of the fmtp become commas in pt. For 96/0, the dynamic 96
    // carries its own descriptor in escaped quotes and the static 0 stays a bare number, giving
    // pt="96=\"audio/opus; rate=48000\",0". A red format inside another lists bare numbers, which
    // ends the recursion.
    struct {
        const char* what;
        std::string lines;
        std::string format;
        std::string rtpmap, descriptor;
    } cases[] = {
        {"static PCMU", "m=audio 1 RTP/AVP 0\r\n", "0", "PCMU/8000", "audio/PCMU; rate=8000"},
        {"static L16 stereo", "m=audio 1 RTP/AVP 10\r\n", "10", "L16/44100/2",
         "audio/L16; rate=44100; channels=2"},
        {"no rtpmap over MSRP", "m=message 1 TCP/MSRP 0\r\na=rtpmap:0 PCMU/8000\r\n", "0", "", ""},
        {"protocol case and SAVPF", "m=audio 1 udp/tls/rtp/savpf 0\r\n", "0", "PCMU/8000",
         "audio/PCMU; rate=8000"},
        {"dynamic without rtpmap", "m=audio 1 RTP/AVP 96\r\n", "96", "", ""},
        {"no media text", "m= 1 RTP/AVP 0\r\n", "0", "PCMU/8000", ""},
        {"telephone-event gets events and no ptime",
         "m=audio 1 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n",
         "101", "telephone-event/8000", "audio/telephone-event; rate=8000; events=\"0-15\""},
        {"opus with ptime and fmtp",
         "m=audio 1 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 "
         "useinbandfec=1\r\na=ptime:20\r\na=maxptime:60\r\n",
         "96", "opus/48000/2", "audio/opus; rate=48000; channels=2; ptime=20; maxptime=60; useinbandfec=1"},
        {"video gets no channels", "m=video 1 RTP/AVP 97\r\na=rtpmap:97 H264/90000/2\r\n", "97",
         "H264/90000/2", "video/H264; rate=90000"},
        {"red of static formats", "m=audio 1 RTP/AVP 98 0\r\na=rtpmap:98 red/8000\r\na=fmtp:98 0/0\r\n", "98",
         "red/8000", "audio/red; rate=8000; pt=\"0,0\""},
        {"red of a dynamic format",
         "m=audio 1 RTP/AVP 98 96 0\r\na=rtpmap:98 red/8000\r\na=rtpmap:96 opus/48000\r\na=fmtp:98 96/0\r\n",
         "98", "red/8000", "audio/red; rate=8000; pt=\"96=\\\"audio/opus; rate=48000\\\",0\""},
        {"red escapes the inner quotes",
         "m=audio 1 RTP/AVP 98 101\r\na=rtpmap:98 red/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=fmtp:101 0-15\r\na=fmtp:98 101/101\r\n",
         "98", "red/8000",
         "audio/red; rate=8000; pt=\"101=\\\"audio/telephone-event; rate=8000; events=\\\"0-15\\\"\\\","
         "101=\\\"audio/telephone-event; rate=8000; events=\\\"0-15\\\"\\\"\""},
        // A red format whose redundant formats name red itself is described one level deep only.
        {"red naming itself", "m=audio 1 RTP/AVP 98\r\na=rtpmap:98 red/8000\r\na=fmtp:98 98/98\r\n", "98",
         "red/8000",
         "audio/red; rate=8000; pt=\"98=\\\"audio/red; rate=8000; pt=\\\"98,98\\\"\\\",98=\\\"audio/red; "
         "rate=8000; "
         "pt=\\\"98,98\\\"\\\"\""},
        {"two reds naming each other",
         "m=audio 1 RTP/AVP 98 99\r\na=rtpmap:98 red/8000\r\na=rtpmap:99 red/8000\r\na=fmtp:98 "
         "99\r\na=fmtp:99 98\r\n",
         "98", "red/8000", "audio/red; rate=8000; pt=\"99=\\\"audio/red; rate=8000; pt=\\\"98\\\"\\\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const media_description m = section(c.lines);
        // The same number can resolve differently by section: 0 is PCMU/8000 under RTP protocols
        // in either letter case, but has no rtpmap under TCP/MSRP, even with an rtpmap line
        // present.
        EXPECT_EQ(str(m.rtpmap_of(view(c.format))), c.rtpmap);
        EXPECT_EQ(str(m.format_descriptor(view(c.format))), c.descriptor);
    }
}

// A peer's red format naming one long format many times: only the first few are described.
TEST(SdpFormats, RedDescriptionIsBounded) {
    // Format 96 gets a 2000-byte fmtp, so one full description of it is a little over 2000 bytes
    // long.
    std::string lines = "m=audio 1 RTP/AVP 98 96\r\na=rtpmap:98 red/8000\r\na=rtpmap:96 opus/48000\r\n"
                        "a=fmtp:96 " +
                        std::string(2000, 'x') + "\r\na=fmtp:98 96";
    // With the 96 already on the line, the red format names it 2001 times.
    for (int i = 0; i < 2000; ++i)
        lines += "/96";
    lines += "\r\n";
    const media_description m = section(lines);
    const std::string d = str(m.format_descriptor(view("98")));
    // Leaves room for 20 full descriptions of up to 2100 bytes and 3 bytes, ",96", for each of the
    // 2001 names: 48003 bytes. Describing every name would take over four million.
    EXPECT_LT(d.size(), 20u * 2100u + 3u * 2001u);
    // The names past the limit are still listed, as bare numbers; the ten bytes are three times
    // ",96" and the closing quote.
    EXPECT_EQ(d.substr(d.size() - 10), ",96,96,96\"");
}

// Rate and channels go into the rtpmap, ptime and maxptime into their own attributes, and the
// other parameters into the fmtp; events=0-15 becomes the bare "0-15". Channels without a rate are
// left out, since audio/L16; channels=2 gives just "L16".
TEST(SdpFormats, AddFormat) {
    struct {
        const char* what;
        std::string media; // the section's media text before
        std::string pt, type;
        bool ok;
        std::string rtpmap, fmtp, ptime, media_after;
    } cases[] = {
        {"telephone-event", "", "101", "audio/telephone-event; rate=8000; events=0-15", true,
         "telephone-event/8000", "0-15", "", "audio"},
        {"opus with parameters", "audio", "96",
         "audio/opus; rate=48000; channels=2; ptime=20; useinbandfec=1; maxptime=40; profile=\"a b\"", true,
         "opus/48000/2", "useinbandfec=1; profile=\"a b\"", "20", "audio"},
        {"channels without rate", "", "97", "audio/L16; channels=2", true, "L16", "", "", "audio"},
        {"media case", "AUDIO", "0", "audio/PCMU; rate=8000", true, "PCMU/8000", "", "", "AUDIO"},
        {"other media", "audio", "97", "video/H264; rate=90000", false, "", "", "", "audio"},
        {"red refused", "", "98", "audio/RED; rate=8000", false, "", "", "", ""},
        {"invalid type", "", "98", "audio/a b", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krel::mime::content_type type;
        const bool parsed = type.parse(view(c.type));
        // A subtype with a blank does not get through the content type parser, so it is set by
        // hand to let add_format meet it.
        if (!parsed) {
            type.type = "audio";
            type.subtype = "a b";
        }
        media_description m;
        m.media = view(c.media);
        // A refused type must leave the whole section as it was, including a media text that was
        // still empty.
        const media_description before = m;
        ASSERT_EQ(m.add_format(view(c.pt), type), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(m == before);
            continue;
        }
        EXPECT_EQ(str(m.media), c.media_after);
        EXPECT_EQ(strs(m.formats), std::vector<std::string>{c.pt});
        EXPECT_EQ(str(*m.attributes.rtpmap.find(view(c.pt))), c.rtpmap);
        // A format without parameters may have no fmtp entry at all, so a null result counts as
        // the empty text.
        const string* fmtp = m.attributes.fmtp.find(view(c.pt));
        EXPECT_EQ(fmtp ? str(*fmtp) : "", c.fmtp);
        EXPECT_EQ(str(m.attributes.ptime), c.ptime);
    }
    // The first format that brings a ptime keeps it.
    media_description m;
    krel::mime::content_type a, b;
    ASSERT_TRUE(a.parse(view("audio/PCMU; rate=8000; ptime=20")));
    ASSERT_TRUE(b.parse(view("audio/PCMA; rate=8000; ptime=30; maxptime=60")));
    ASSERT_TRUE(m.add_format(view("0"), a));
    ASSERT_TRUE(m.add_format(view("8"), b));
    // The second format brings ptime=30, but 20 is already set. Its maxptime is taken because the
    // first format brought none.
    EXPECT_EQ(str(m.attributes.ptime), "20");
    EXPECT_EQ(str(m.attributes.maxptime), "60");
    // The section was built without a protocol, and the rtpmap lookup depends on it. The
    // descriptor of 8 then shows ptime=20, as packet times belong to the section and not to one
    // format.
    m.protocol = "RTP/AVP";
    EXPECT_EQ(str(m.format_descriptor(view("8"))), "audio/PCMA; rate=8000; ptime=20; maxptime=60");
}

// Subtypes match as whole words ignoring case, so "telephone" does not match "telephone-event".
// The audio form also looks at the main type, which is why the same subtype under video is
// refused.
TEST(SdpFormats, ContentTypeSubtypeTests) {
    krel::mime::content_type t;
    ASSERT_TRUE(t.parse(view("Audio/Telephone-Event")));
    EXPECT_TRUE(t.is_audio_subtype(view("telephone-event")));
    EXPECT_FALSE(t.is_audio_subtype(view("telephone")));
    EXPECT_TRUE(t.has_subtype(view("TELEPHONE-EVENT")));
    ASSERT_TRUE(t.parse(view("video/telephone-event")));
    EXPECT_FALSE(t.is_audio_subtype(view("telephone-event")));
}

} // namespace
