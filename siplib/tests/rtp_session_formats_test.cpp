// The session's format and SDES negotiation: naming a peer's formats, choosing the codec we send and
// the telephone events, the format parameters that narrow our options, our answer's formats as the
// SDP writer and parser carry them, the SDES crypto choice of one medium and the local crypto list.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Rtp_Session_Formats.h"
#include "krel_base64.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "rtp_session_formats_cases.h"

namespace Rtp {
namespace {

namespace F = Private::SessionFormats;
using test::sessionText;

// Copies the characters into an owned std::string, so the result stays valid after the krel string
// behind the view is gone and gtest can compare and print it.
std::string s(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Payload numbers 0, 3, 8, 9 and 18 are static in RTP/AVP. Those from 102 up lie in the dynamic
// range and name our codecs on our side only, since a peer may send the same codec under another
// number such as 96. The numbers 4 and 34 must stay out, because one case expects them to be
// dropped as static formats we lack.
const std::vector<std::int32_t> allPayloadNumbers = {0, 3, 8, 9, 18, 102, 103, 107};

// Builds the codec registry that the tests pass as our side, one request with the whole number
// list, so a lookup that fails in these tests fails by rule and not because the codec was left
// out.
AudioCodecList allCodecList() {
    return Codec::createAudioCodecList(allPayloadNumbers);
}

// Takes identifiers as text, such as "9" for G722, and keeps their order, since the order of the
// list is what expresses the preference.
F::CodecPreference preference(const std::vector<std::string_view>& identifiers) {
    F::CodecPreference out;
    for (std::string_view id : identifiers)
        out.push_back(krel::string(id));
    return out;
}

// Wraps the section in a full session text, because the parser reads whole descriptions. The
// checks are EXPECT and not ASSERT, as gtest's ASSERT macros return without a value and so cannot
// be used here. After a failed parse the caller gets an empty section, so the test goes on and
// reports instead of indexing an empty list.
krel::sdp::media_description parseMedia(std::string_view media) {
    krel::sdp::session_description description;
    const std::string text = sessionText(media);
    EXPECT_TRUE(krel::sdp::parse(description, std::string_view(text))) << text;
    EXPECT_EQ(description.media.size(), 1);
    return description.media.empty() ? krel::sdp::media_description{} : description.media[0];
}

// Writes the section into a description and reads the text back, as the peer will read our answer.
krel::sdp::media_description roundTrip(const krel::sdp::media_description& media) {
    // The session-level part comes from parsing a text without media, which gives the writer
    // something complete to write around the one section under test.
    krel::sdp::session_description description;
    const std::string empty = sessionText("");
    EXPECT_TRUE(krel::sdp::parse(description, std::string_view(empty)));
    description.media.push_back(media);
    const krel::string text = krel::sdp::to_string(description);
    krel::sdp::session_description back;
    // A parse failure prints the written text, which shows whether the writer or the parser is at
    // odds with the test.
    EXPECT_TRUE(krel::sdp::parse(back, text.view())) << s(text.view());
    EXPECT_EQ(back.media.size(), 1);
    return back.media.empty() ? krel::sdp::media_description{} : back.media[0];
}

// Gives each format as number, space and name, such as "0 PCMU/8000", in the order of selection,
// so that one vector comparison covers numbers, names and order together.
std::vector<std::string> selectedTexts(const F::SelectedFormats& selected) {
    std::vector<std::string> out;
    for (const F::SelectedFormat& f : selected)
        out.push_back(std::to_string(f.PayloadType) + " " + s(f.Name.view()));
    return out;
}

// Gives each entry as name, equals sign and number in the map's own iteration order. The expected
// lists must therefore be sorted by name: an offer of "0 8" gives PCMA/8000=8 before PCMU/8000=0.
std::vector<std::string> mapTexts(const F::PayloadMap& map) {
    std::vector<std::string> out;
    for (const auto& entry : map)
        out.push_back(s(entry.first.view()) + "=" + std::to_string(entry.second));
    return out;
}

std::vector<std::string> texts(const krel::array<krel::string>& list) {
    std::vector<std::string> out;
    for (const krel::string& t : list)
        out.push_back(s(t.view()));
    return out;
}

// Joins key and value as "101 telephone-event/8000", in the table's iteration order and not in the
// order in which the entries were added.
std::vector<std::string> tableTexts(const krel::sdp::string_table& table) {
    std::vector<std::string> out;
    for (const auto& entry : table)
        out.push_back(s(entry.first.view()) + " " + s(entry.second.view()));
    return out;
}

// Checks two views of one offer: a list of names in the order of the media line, and a map from
// name to number for looking up a payload. They differ when a name occurs twice: Opus on 97 and 96
// gives two names but one map entry, which holds 96 although the media line puts 97 first.
TEST(RtpSessionFormats, TheirFormatNames) {
    const AudioCodecList codecs = allCodecList();
    const F::CodecPreference order = preference(test::allCodecs);
    struct {
        const char* name;
        const char* media;
        // In the order of the media line. A repeated number counts once, so "96 96" yields one
        // name, while two different numbers with the same name yield two.
        std::vector<std::string> names;
        std::vector<std::string> map; // in the map's order: names ignoring case
    } cases[] = {
        {"statics from our codecs, the event from its rtpmap",
         "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         {"PCMU/8000", "PCMA/8000", "telephone-event/8000"},
         {"PCMA/8000=8", "PCMU/8000=0", "telephone-event/8000=101"}},
        {"a dynamic number without rtpmap is dropped", "m=audio 4000 RTP/AVP 96 0\r\n", {"PCMU/8000"},
         {"PCMU/8000=0"}},
        {"an rtpmap never renames a static number", "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMA/8000\r\n",
         {"PCMU/8000"}, {"PCMU/8000=0"}},
        {"a static number we have no codec for is dropped", "m=audio 4000 RTP/AVP 4 34 8\r\n", {"PCMA/8000"},
         {"PCMA/8000=8"}},
        {"the channel count is not part of the name",
         "m=audio 4000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", {"opus/48000"}, {"opus/48000=111"}},
        {"unknown dynamic names are kept", "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 speex/16000\r\n",
         {"speex/16000"}, {"speex/16000=97"}},
        {"one name on two numbers: the map keeps the first",
         "m=audio 4000 RTP/AVP 97 96\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:97 opus/48000/2\r\n",
         {"opus/48000", "opus/48000"}, {"opus/48000=96"}},
        {"AMR-WB in a mode we decode takes our name",
         "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 amr-wb/16000\r\na=fmtp:97 octet-align=1\r\n", {"AMR-WB/16000"},
         {"AMR-WB/16000=97"}},
        {"AMR-WB with robust sorting is a format we lack",
         "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR-WB/16000\r\na=fmtp:97 robust-sorting=1\r\n",
         {"AMR-WB/16000/Unsupported"}, {"AMR-WB/16000/Unsupported=97"}},
        {"repeated, signed, padded, out-of-range and non-numeric formats",
         "m=audio 4000 RTP/AVP 8 8 +0 00 128 999999999999 x 96 96\r\na=rtpmap:96 G722/8000\r\n"
         "a=rtpmap:128 opus/48000/2\r\na=rtpmap:x opus/48000/2\r\n",
         {"PCMA/8000", "G722/8000"}, {"G722/8000=96", "PCMA/8000=8"}},
        {"no formats at all", "m=audio 4000 RTP/AVP x\r\n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the case of odd formats, "8 8" gives PCMA once, "+0" and "00" do not count as 0, 128
        // is past the 7-bit payload range and "x" is no number, so their rtpmap lines do not help
        // them. What remains is 8 and 96. In the robust-sorting case the added "/Unsupported"
        // keeps the name from equaling that of our AMR-WB codec.
        const F::TheirFormats formats = F::theirFormatNames(codecs, parseMedia(c.media), order);
        EXPECT_EQ(texts(formats.Names), c.names);
        EXPECT_EQ(mapTexts(formats.Payloads), c.map);
    }
}

// The identifiers are payload numbers as text and keep the order of the settings. The input 103,
// 0, 107 is deliberately unsorted, so a sorted result would fail.
TEST(RtpSessionFormats, CodecIdentifiersOfTheSettingsList) {
    Settings::CodecList list;
    for (const auto& codec : Codec::createAudioCodecList(std::vector<std::int32_t>{103, 0, 107}))
        list.push_back(codec);
    EXPECT_EQ(texts(F::codecIdentifiers(list)), (std::vector<std::string>{"103", "0", "107"}));
}

// A codec is found only if its encoding matches ignoring case and its identifier is in the
// preference: "g722" is found with "9" listed and gives null with "0" listed. A prefix such as
// "G72" does not match, nor does a name with rate and channels. The lookup by name is looser,
// since it has no preference and accepts a channel count after the rate.
TEST(RtpSessionFormats, FindCodecForEncodingFollowsThePreference) {
    const AudioCodecList codecs = allCodecList();
    EXPECT_EQ(s(F::findCodecForEncoding(codecs, "g722", preference({"9"}))->encodingName()), "G722/8000");
    EXPECT_EQ(F::findCodecForEncoding(codecs, "g722", preference({"0"})), nullptr);
    EXPECT_EQ(F::findCodecForEncoding(codecs, "G72", preference(test::allCodecs)), nullptr);
    EXPECT_EQ(F::findCodecForEncoding(codecs, "PCMU/8000/1", preference(test::allCodecs)), nullptr);
    EXPECT_EQ(s(F::findCodecByName(codecs, "OPUS/48000/2")->encodingName()), "opus/48000");
}

// Runs the shared case table through the matcher. AnswerReadsBackAsChosen uses the same table, so
// a case added there must hold in both tests.
TEST(RtpSessionFormats, MatchFormatsTable) {
    const AudioCodecList codecs = allCodecList();
    for (const test::FormatCase& c : test::formatCases) {
        SCOPED_TRACE(std::string(c.name));
        Settings::DtmfRfc2833 dtmf;
        dtmf.Enabled = c.telephoneEvents;
        dtmf.NegotiateOnly8kHzClockRate = c.only8kHzTelephoneEvents;
        // The matcher writes to these options, so each case gets its own. Their content is checked
        // in PeerParametersNarrowTheStreamOptions and not here.
        CodecOptions options;
        const F::FormatMatch match = F::matchFormats(codecs, preference(c.order), parseMedia(c.media),
                                                     c.honorTheirCodecList, dtmf, options);
        // An empty chosen name in the table means that no codec is in common, and then the match
        // must say so and carry an empty name too.
        EXPECT_EQ(match.hasCodec(), !c.chosen.empty());
        EXPECT_EQ(s(match.Name.view()), c.chosen);
        EXPECT_EQ(match.PayloadType, c.chosenPayload);
        EXPECT_EQ(selectedTexts(match.Selected), std::vector<std::string>(c.selected.begin(), c.selected.end()));
        // One slot each for the telephone event at 8000 Hz, at 16000 Hz and at any other clock
        // rate, with -1 for no event. A single event at 16000 Hz under number 120 would give {-1,
        // 120, -1}.
        std::vector<std::int32_t> events = {-1, -1, -1};
        for (const F::TelephoneEvent& e : match.TelephoneEvents)
            events[e.ClockRate == 8000 ? 0 : e.ClockRate == 16000 ? 1 : 2] = e.PayloadType;
        EXPECT_EQ(events, c.telephoneEventPayloads);
        // The insertion reports false for a number that is already in the set, which catches a
        // payload selected twice even if its names differ.
        std::set<std::int32_t> payloads;
        for (const F::SelectedFormat& f : match.Selected)
            EXPECT_TRUE(payloads.insert(f.PayloadType).second) << "payload selected twice";
    }
}

// The matcher changes the options in place: it lowers what we may send to what the peer's fmtp and
// ptime allow. Each row gives our setting, the peer's section and the values expected afterwards,
// including those that the chosen codec must leave alone.
TEST(RtpSessionFormats, PeerParametersNarrowTheStreamOptions) {
    const AudioCodecList codecs = allCodecList();
    // Number 8 is missing on purpose. An offer of PCMA alone then has no common codec, and the
    // last case can show that its ptime of 60 is ignored.
    const F::CodecPreference order = preference({"103", "107", "102", "0"});
    struct {
        const char* name;
        const char* media;
        // When set, our packet time wins over the peer's: with ours at 20 and a=ptime:40 the
        // result stays 20, while without it the result is 40.
        bool enforceOurPacketTime;
        // The cases with an unusable ptime start from 30 and not 20. The value 4294967316 is 2^32
        // + 20, so cutting it to 32 bits would give a plausible 20, and only a start value other
        // than 20 reveals that.
        std::int32_t ourPacketTime;
        std::int32_t packetTime;
        // Stays at the start value of 48000 unless the peer's Opus parameters carry a
        // maxplaybackrate; the other codecs must not touch it.
        std::int32_t opusBandwidth;
        bool opusFec;
        bool amrwbOctetAlign;
    } cases[] = {
        {"Opus playback rate and in-band FEC",
         "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 maxplaybackrate=16000;useinbandfec=1\r\n",
         false, 20, 20, 16000, true, true},
        {"Opus without FEC from the peer",
         "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 maxplaybackrate=8000\r\n", false, 20, 20,
         8000, false, true},
        {"AMR-WB bandwidth-efficient", "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR-WB/16000\r\na=fmtp:97 octet-align=0\r\n",
         false, 20, 20, 48000, true, false},
        {"iLBC 30 ms mode", "m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 iLBC/8000\r\na=fmtp:98 mode=30\r\n", false, 20,
         30, 48000, true, true},
        {"iLBC 20 ms mode", "m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 iLBC/8000\r\na=fmtp:98 mode=20\r\n", false, 20,
         20, 48000, true, true},
        {"their ptime", "m=audio 4000 RTP/AVP 0\r\na=ptime:40\r\n", false, 20, 40, 48000, true, true},
        {"their ptime while ours is enforced", "m=audio 4000 RTP/AVP 0\r\na=ptime:40\r\n", true, 20, 20, 48000, true,
         true},
        {"a ptime of zero", "m=audio 4000 RTP/AVP 0\r\na=ptime:0\r\n", false, 30, 30, 48000, true, true},
        {"a negative ptime", "m=audio 4000 RTP/AVP 0\r\na=ptime:-20\r\n", false, 30, 30, 48000, true, true},
        {"a ptime past 32 bits", "m=audio 4000 RTP/AVP 0\r\na=ptime:4294967316\r\n", false, 30, 30, 48000, true,
         true},
        {"no common codec leaves the options", "m=audio 4000 RTP/AVP 8\r\na=ptime:60\r\n", false, 20, 20, 48000,
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because the values narrowed by one peer would otherwise be the
        // start values for the next.
        CodecOptions options;
        options.AudioEnforceOurPacketTime = c.enforceOurPacketTime;
        options.AudioPacketTimeInMilliSeconds = c.ourPacketTime;
        // The start values are the widest ones the cases use, so each narrowing shows: FEC starts
        // on and must go off when an Opus peer does not send useinbandfec=1, and octet alignment
        // starts on and must go off for octet-align=0.
        options.Opus_.Bandwidth = 48000;
        options.Opus_.UseInbandFec = true;
        options.AmrwbOctetAlign = true;
        (void)F::matchFormats(codecs, order, parseMedia(c.media), false, Settings::DtmfRfc2833{}, options);
        EXPECT_EQ(options.AudioPacketTimeInMilliSeconds, c.packetTime);
        EXPECT_EQ(options.Opus_.Bandwidth, c.opusBandwidth);
        EXPECT_EQ(options.Opus_.UseInbandFec, c.opusFec);
        EXPECT_EQ(options.AmrwbOctetAlign, c.amrwbOctetAlign);
    }
}

// Feeds the answer writer directly with hand-made selections, so that it can be tested with input
// the matcher should not produce, and reads the result after a round trip through the SDP text.
TEST(RtpSessionFormats, AnswerFormatsRules) {
    const AudioCodecList codecs = allCodecList();
    // Does no checking of its own, which lets a case pass repeated numbers and impossible ones
    // such as 300 and -1 on to the writer.
    const auto list = [](std::vector<std::pair<std::int32_t, const char*>> entries) {
        F::SelectedFormats out;
        for (const auto& [pt, name] : entries)
            out.push_back(F::SelectedFormat{pt, krel::string(name)});
        return out;
    };
    struct {
        const char* name;
        const char* chosen;
        F::SelectedFormats negotiated;
        // When false, only the chosen codec and the telephone events go into the answer: from 0, 8
        // and 101 with PCMU chosen, 8 is left out. When true, the other negotiated codecs follow
        // too.
        bool includeAll;
        // When false, numbers such as 0 and 8 go out without an rtpmap, as their meaning is fixed.
        // Dynamic numbers need the line in either case, and so does 34 here.
        bool rtpmapForWellKnown;
        std::vector<std::string> formats;
        // The keys sort as text and not as numbers, so "120" comes before "96" although the media
        // line lists 96 first. The fmtp table sorts the same way.
        std::vector<std::string> rtpmap; // in table order
        std::vector<std::string> fmtp;
        // The default options give 20, and this is written even where the chosen codec,
        // speex/8000, is not in the registry and has no packet time to offer.
        const char* ptime;
    } cases[] = {
        {"chosen codec and telephone event only", "PCMU/8000",
         list({{0, "PCMU/8000"}, {8, "PCMA/8000"}, {101, "telephone-event/8000"}}), false, false, {"0", "101"},
         {"101 telephone-event/8000"}, {"101 0-15"}, "20"},
        {"every acceptable codec", "PCMU/8000",
         list({{0, "PCMU/8000"}, {8, "PCMA/8000"}, {101, "telephone-event/8000"}}), true, false, {"0", "8", "101"},
         {"101 telephone-event/8000"}, {"101 0-15"}, "20"},
        {"rtpmap for well-known numbers too", "PCMU/8000", list({{0, "PCMU/8000"}}), false, true, {"0"},
         {"0 PCMU/8000"}, {}, "20"},
        {"Opus announced with two channels", "opus/48000", list({{96, "opus/48000"}, {120, "telephone-event/16000"}}),
         false, false, {"96", "120"}, {"120 telephone-event/16000", "96 opus/48000/2"},
         {"120 0-15", "96 maxplaybackrate=16000"}, "20"},
        {"payload 34 always has an rtpmap", "PCMU/8000", list({{0, "PCMU/8000"}, {34, "H263/90000"}}), true, false,
         {"0", "34"}, {"34 H263/90000"}, {}, "20"},
        {"codec attributes of AMR-WB and iLBC", "AMR-WB/16000", list({{97, "AMR-WB/16000"}, {98, "ILBC/8000"}}),
         true, false, {"97", "98"}, {"97 AMR-WB/16000", "98 ILBC/8000"},
         {"97 octet-align=1;max-red=0", "98 mode=20"}, "20"},
        {"repeated and impossible numbers skipped", "PCMA/8000",
         list({{8, "PCMA/8000"}, {8, "PCMA/8000"}, {300, "PCMA/8000"}, {-1, "PCMA/8000"}}), true, false, {"8"}, {},
         {}, "20"},
        {"chosen codec not in the registry keeps our packet time", "speex/8000", list({{97, "speex/8000"}}), false,
         false, {"97"}, {"97 speex/8000"}, {}, "20"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings::Sdp sdp;
        sdp.IncludeAllAcceptableCodecsInAnswers = c.includeAll;
        sdp.IncludeRtpmapForWellKnownCodecs = c.rtpmapForWellKnown;
        // Only what the media line needs besides its formats is filled in here. The formats,
        // rtpmap, fmtp and ptime must all come from the writer under test.
        krel::sdp::media_description ours;
        ours.media = "audio";
        ours.port = "5004";
        ours.protocol = "RTP/AVP";
        F::writeAnswerFormats(codecs, ours, sdp, CodecOptions{}, c.chosen, c.negotiated);
        const krel::sdp::media_description back = roundTrip(ours);
        // Equality over the whole section shows that the text form loses and adds nothing, so the
        // checks below on the copy read back hold for the written section as well.
        EXPECT_EQ(back, ours);
        EXPECT_EQ(texts(back.formats), c.formats);
        EXPECT_EQ(tableTexts(back.attributes.rtpmap), c.rtpmap);
        EXPECT_EQ(tableTexts(back.attributes.fmtp), c.fmtp);
        EXPECT_EQ(s(back.attributes.ptime.view()), c.ptime);
    }
}

// The whole answer path: their offer matched, our answer written and read back by the peer names
// exactly the chosen codec and events under the same payload numbers.
TEST(RtpSessionFormats, AnswerReadsBackAsChosen) {
    // The test chains matcher, answer writer, SDP text and the reader of a peer's formats, so it
    // finds disagreements between them that the separate tables would miss.
    const AudioCodecList codecs = allCodecList();
    for (const test::FormatCase& c : test::formatCases) {
        // Without a common codec there is no choice to write, so these cases have no answer to
        // read back.
        if (c.chosen.empty())
            continue;
        for (const bool includeAll : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (includeAll ? " (all codecs)" : ""));
            Settings::DtmfRfc2833 dtmf;
            dtmf.Enabled = c.telephoneEvents;
            dtmf.NegotiateOnly8kHzClockRate = c.only8kHzTelephoneEvents;
            // The same object goes first to the matcher, which narrows it, and then to the writer,
            // which takes its format parameters from it. The two calls must keep this order.
            CodecOptions options;
            const F::FormatMatch match = F::matchFormats(codecs, preference(c.order), parseMedia(c.media),
                                                         c.honorTheirCodecList, dtmf, options);
            Settings::Sdp sdp;
            sdp.IncludeAllAcceptableCodecsInAnswers = includeAll;
            krel::sdp::media_description ours;
            ours.media = "audio";
            ours.port = "5004";
            ours.protocol = "RTP/AVP";
            F::writeAnswerFormats(codecs, ours, sdp, options, match.Name.view(), match.Selected);
            const krel::sdp::media_description back = roundTrip(ours);

            // Repeats the writer's rule on the selection: everything when all codecs are included,
            // otherwise the chosen number and the telephone events. The order of the selection is
            // kept, as the answer must list its formats in it.
            std::vector<std::string> expected;
            for (const F::SelectedFormat& f : match.Selected)
                if (includeAll || f.PayloadType == match.PayloadType || s(f.Name.view()).starts_with("telephone-event/"))
                    expected.push_back(std::to_string(f.PayloadType) + " " + s(f.Name.view()));
            // This has to be an ASSERT, because front() on the next line needs an element.
            ASSERT_FALSE(expected.empty());
            // The chosen codec leads the answer, which matters because the first format on a media
            // line is the preferred one.
            EXPECT_EQ(expected.front(), std::to_string(match.PayloadType) + " " + s(match.Name.view()));

            // Reads with the full preference and not the order of the case, since the peer that
            // reads our answer has its own settings.
            const F::TheirFormats read = F::theirFormatNames(codecs, back, preference(test::allCodecs));
            std::vector<std::string> got;
            for (std::int32_t i = 0; i < read.Names.size(); ++i) {
                // The names carry no numbers, so each number comes from the map. This works as
                // long as a name occurs once in the answer, because the map holds one number per
                // name.
                const std::int32_t* pt = read.Payloads.find(read.Names[i].view());
                ASSERT_NE(pt, nullptr);
                got.push_back(std::to_string(*pt) + " " + s(read.Names[i].view()));
            }
            // Names compare ignoring case: our rtpmap carries the codec's own spelling.
            ASSERT_EQ(got.size(), expected.size());
            // The sizes were asserted equal just before, so the index is valid in both vectors.
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_TRUE(krel::equals_nocase(std::string_view(got[i]), std::string_view(expected[i]))) << got[i] << " vs " << expected[i];
        }
    }
}

// The search returns an index into the media list, and the size of the list, 8 here, when nothing
// fits. Callers must compare with the size before they index.
TEST(RtpSessionFormats, FindMediaDescription) {
    krel::sdp::session_description description;
    const std::string text = sessionText(
        "m=audio 0 RTP/AVP 0\r\n"               // 0: disabled
        "m=audio 4000 RTP/SAVP 0\r\n"           // 1: another transport
        "m=audio 65536 RTP/AVP 0\r\n"           // 2: no port
        "m=audio 4002x RTP/AVP 0\r\n"           // 3: no port
        "m=AUDIO 4004 rtp/avp 0\r\n"            // 4: the one
        "m=message 5000 TCP/MSRP *\r\na=file-transfer-id:abc\r\n" // 5: a file transfer
        "m=message 5002 TCP/TLS/MSRP *\r\n"     // 6: the text stream
        "m=video 0 RTP/AVP 31\r\n");            // 7
    ASSERT_TRUE(krel::sdp::parse(description, std::string_view(text)));
    // Each list names the transports a caller accepts. The section at index 4 writes its media
    // type and transport in the other case, so both must compare ignoring case.
    const krel::string_ref rtp[] = {"RTP/AVP", "RTP/AVPF"};
    const krel::string_ref msrp[] = {"TCP/MSRP", "TCP/TLS/MSRP"};
    // Indexes 0 to 3 each fail for one reason: port zero, a transport not in the list, a port
    // above 65535, and a port with a trailing letter. The first usable section is therefore 4.
    EXPECT_EQ(F::findMediaDescription(description, "audio", rtp), 4);
    EXPECT_EQ(F::findMediaDescription(description, "video", rtp), 8);
    // The general search does not look at the file-transfer-id and returns 5, whereas the search
    // for text messages passes over that section and returns 6.
    EXPECT_EQ(F::findMediaDescription(description, "message", msrp), 5);
    EXPECT_EQ(F::findTextMessageMedia(description, msrp), 6);
    // With only TCP/MSRP accepted, index 6 no longer fits and index 5 is a file transfer, so the
    // result is the list size.
    EXPECT_EQ(F::findTextMessageMedia(description, krel::array_const_ref<krel::string_ref>(msrp, 1)), 8);
}

// Builds SDES settings with exactly the given suites in the given order. The list is cleared first
// because default settings already enable two suites, which would otherwise come before these.
Settings::Srtp::Sdes sdesOf(const std::vector<std::pair<std::string_view, bool>>& suites) {
    Settings::Srtp::Sdes sdes;
    sdes.CipherSuites.clear();
    for (const auto& [id, enabled] : suites)
        sdes.CipherSuites.push_back(Settings::AlgorithmChoice{krel::string(id), enabled});
    return sdes;
}

// Enables every suite of the shared crypto table. Each call draws new keys, so a test that
// compares keys before and after must copy one list and not call this twice.
F::CryptoList cryptoCaseList() {
    std::vector<std::pair<std::string_view, bool>> suites;
    for (std::string_view id : test::cryptoCaseSuites)
        suites.push_back({id, true});
    return F::makeLocalSdesCryptos(sdesOf(suites));
}

std::vector<unsigned char> bytes(const krel::array<unsigned char>& a) {
    return std::vector<unsigned char>(a.begin(), a.end());
}

// Gives consecutive byte values: counting(1, 3) is 1, 2, 3. The peer's key material in the crypto
// cases runs this way, so a key cut at the wrong offset shows at once in the values.
std::vector<unsigned char> counting(int from, int count) {
    std::vector<unsigned char> out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<unsigned char>(from + i));
    return out;
}

// Follows one crypto choice through the four places where it must agree: the returned record, the
// record in our local list, the crypto line in our answer and the key material handed to SRTP.
TEST(RtpSessionFormats, CryptoChoiceTable) {
    for (const test::CryptoCase& c : test::cryptoCases) {
        SCOPED_TRACE(std::string(c.name));
        F::CryptoList local = cryptoCaseList();
        // The choice writes into the local list, so a copy is kept to prove afterwards that our
        // own keys did not change.
        const F::CryptoList before = local;
        const krel::sdp::media_description theirs = parseMedia(test::cryptoMedia(c.lines));
        krel::sdp::media_description ours = parseMedia("m=audio 5004 RTP/SAVP 0\r\n");
        // Depends on the case name: a case with "FEC" in it must have a FEC key that the parser
        // kept. Otherwise the later check that our answer drops the key would pass without testing
        // anything. Renaming such a case switches this guard off.
        if (c.name.find("FEC") != std::string_view::npos) {
            ASSERT_EQ(theirs.attributes.crypto.size(), 1);
            EXPECT_EQ(theirs.attributes.crypto[0].parameters.fec_key.size(), 1);
        }
        const krel::optional<F::CryptoRecord> chosen = F::chooseSdesCrypto(local, ours, theirs);
        // New records carry tags of their own, "1", "2" and so on. After a choice only the chosen
        // suite may have a tag, and after a failed one no record may, so that no stale tag looks
        // like a negotiated one.
        for (const F::CryptoRecord& r : local) {
            if (!chosen || r.Suite != chosen->Suite) {
                EXPECT_TRUE(r.Tag.empty());
            }
        }
        // An empty tag in the table means that no line of the peer is acceptable. Our answer must
        // then carry no crypto line at all.
        if (c.tag.empty()) {
            EXPECT_FALSE(chosen.has_value());
            EXPECT_TRUE(ours.attributes.crypto.empty());
            continue;
        }
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(s(chosen->Tag.view()), c.tag);
        EXPECT_EQ(s(krel::srtp::suite_name(chosen->Suite)), c.suite);
        EXPECT_EQ(chosen->SrtpLifetime, c.srtpLifetime);
        EXPECT_EQ(chosen->SrtcpLifetime, c.srtcpLifetime);
        EXPECT_EQ(chosen->KeyDerivationRate, c.kdr);
        EXPECT_EQ(bytes(chosen->Mki), std::vector<unsigned char>(c.mki.begin(), c.mki.end()));
        // The suite decides where the peer's bytes split. For a 16-byte key and a 14-byte salt the
        // key is 1 to 16 and the salt 17 to 30.
        const krel::srtp::suite_parameters p = krel::srtp::parameters_of(chosen->Suite);
        EXPECT_EQ(bytes(chosen->TheirMasterKey), counting(1, p.master_key_length));
        EXPECT_EQ(bytes(chosen->TheirMasterSalt), counting(1 + p.master_key_length, p.master_salt_length));

        // The record of that suite now is the choice; our keys are the ones we made.
        const auto record = std::find_if(local.begin(), local.end(), [&](const F::CryptoRecord& r) { return r.Suite == chosen->Suite; });
        ASSERT_NE(record, local.end());
        EXPECT_EQ(s(record->Tag.view()), c.tag);
        EXPECT_EQ(bytes(record->TheirMasterKey), bytes(chosen->TheirMasterKey));
        EXPECT_EQ(bytes(record->Mki), bytes(chosen->Mki));
        // Choosing must not draw new keys; the answer has to carry the keys that the list already
        // held.
        const auto old = std::find_if(before.begin(), before.end(), [&](const F::CryptoRecord& r) { return r.Suite == chosen->Suite; });
        EXPECT_EQ(bytes(chosen->OurMasterKey), bytes(old->OurMasterKey));
        EXPECT_EQ(bytes(chosen->OurMasterSalt), bytes(old->OurMasterSalt));

        // One line of ours, with their tag and parameters and our key, as the peer reads it.
        const krel::sdp::media_description back = roundTrip(ours);
        ASSERT_EQ(back.attributes.crypto.size(), 1);
        const krel::sdp::crypto& line = back.attributes.crypto[0];
        EXPECT_EQ(s(line.tag.view()), c.tag);
        EXPECT_EQ(s(line.suite.view()), c.suite);
        ASSERT_EQ(line.key_parameters.size(), 1);
        // SDES sends the master key and the master salt as one string, the key first, so the
        // expected value is joined in that order.
        std::vector<unsigned char> ourKeyAndSalt = bytes(chosen->OurMasterKey);
        const std::vector<unsigned char> salt = bytes(chosen->OurMasterSalt);
        ourKeyAndSalt.insert(ourKeyAndSalt.end(), salt.begin(), salt.end());
        // After parsing, this field holds the decoded bytes and not the base64 text, which is why
        // it compares directly with the raw key and salt.
        const krel::string_ref written = line.key_parameters[0].key_and_salt.view();
        EXPECT_EQ(std::vector<unsigned char>(written.begin(), written.end()), ourKeyAndSalt);
        for (const krel::sdp::crypto& theirLine : theirs.attributes.crypto)
            if (theirLine.tag == line.tag.view()) {
                // Our line repeats the peer's session parameters except the FEC key, which is the
                // peer's own key material. The copy is cleared of it before the comparison.
                krel::sdp::session_parameters echoed = theirLine.parameters;
                echoed.fec_key.clear();
                EXPECT_EQ(line.parameters, echoed);
                EXPECT_TRUE(line.parameters.fec_key.empty());
                // Lifetime and MKI are compared as text, so the answer must repeat them in the
                // peer's own spelling: "2^20" may not come back as 1048576.
                EXPECT_EQ(line.key_parameters[0].lifetime, theirLine.key_parameters[0].lifetime.view());
                EXPECT_EQ(line.key_parameters[0].mki_value, theirLine.key_parameters[0].mki_value.view());
                EXPECT_EQ(line.key_parameters[0].mki_length, theirLine.key_parameters[0].mki_length.view());
            }

        // The SRTP hand-over carries the MKI in its negotiated length.
        const Private::NetworkSrtp::KeyMaterial keys = F::keyMaterialOf(*chosen);
        // The SRTP side takes the suite as a plain number, so the enumerator's value itself is
        // part of the contract between the two.
        EXPECT_EQ(keys.profile, static_cast<std::int32_t>(chosen->Suite));
        EXPECT_EQ(bytes(keys.mki), bytes(chosen->Mki));
        EXPECT_EQ(bytes(keys.remoteMasterSalt), bytes(chosen->TheirMasterSalt));
        EXPECT_EQ(keys.srtcpLifetime, static_cast<std::int64_t>(c.srtcpLifetime));
    }
}

TEST(RtpSessionFormats, CryptoChoiceRunsAgainOnAReoffer) {
    // One list serves all the choices in this test, as it would over the life of a session, so
    // that anything left from an earlier exchange can show.
    F::CryptoList local = cryptoCaseList();
    krel::sdp::media_description first;
    ASSERT_TRUE(F::chooseSdesCrypto(
        local, first, parseMedia(test::cryptoMedia("a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^20\r\n"))));
    krel::sdp::media_description second;
    const auto again = F::chooseSdesCrypto(
        local, second, parseMedia(test::cryptoMedia("a=crypto:6 AES_CM_128_HMAC_SHA1_32 inline:" SESSION_FORMATS_KEY30 "\r\n")));
    // The second offer moves from tag 5 with the 80-bit suite to tag 6 with the 32-bit one. The
    // record chosen first must lose its tag when the second is chosen.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(s(again->Tag.view()), "6");
    for (const F::CryptoRecord& r : local)
        EXPECT_EQ(s(r.Tag.view()), r.Suite == again->Suite ? "6" : "");
    // What one exchange negotiated does not carry into the next: a re-offer of the same suite without
    // MKI, KDR or lifetime gets none of the earlier line's, and a larger lifetime than before is fine.
    for (const char* lines : {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^20|3:2 KDR=4\r\n",
                              "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n",
                              "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^30\r\n"}) {
        SCOPED_TRACE(lines);
        krel::sdp::media_description ours;
        const auto choice = F::chooseSdesCrypto(local, ours, parseMedia(test::cryptoMedia(lines)));
        ASSERT_TRUE(choice.has_value());
        // The lines are told apart by their content: only the first has the MKI "3:2" and only the
        // last has the lifetime 2^30. The middle one has neither.
        const bool first = std::string_view(lines).find("3:2") != std::string_view::npos;
        const bool third = std::string_view(lines).find("2^30") != std::string_view::npos;
        // In "3:2" the 3 is the value and the 2 its length in bytes, hence two bytes.
        EXPECT_EQ(choice->Mki.size(), first ? 2 : 0);
        // KDR is an exponent of two, so KDR=4 means 2^4 = 16 packets, and 0 means that no rate was
        // given.
        EXPECT_EQ(choice->KeyDerivationRate, first ? 16u : 0u);
        // Without a lifetime on the line the value must return to the default and not stay at the
        // 2^20 of the exchange before.
        EXPECT_EQ(choice->SrtpLifetime, first ? std::uint64_t{1} << 20 : third ? std::uint64_t{1} << 30 : test::lifetime48);
        EXPECT_EQ(F::keyMaterialOf(*choice).mki.size(), first ? 2 : 0);
    }
}

TEST(RtpSessionFormats, SdesModes) {
    using Mode = Settings::SecurityMode;
    const std::string good = test::cryptoMedia("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n");
    // Names a suite that we do not implement, so the line parses but cannot be chosen.
    const std::string unknown = test::cryptoMedia("a=crypto:1 F8_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "\r\n");
    // The mode decides what a missing match means: BestEffort goes on unkeyed and Required
    // refuses. Before that, negotiation runs only if the mode is not Disabled and either the
    // profile is a secured one or opportunistic SRTP is on. This is why Required on a plain
    // profile gives NotRun and not Refused.
    struct {
        Mode mode;
        bool securedProfile;
        bool opportunistic;
        bool matching;
        F::SdesOutcome outcome;
    } cases[] = {
        {Mode::Disabled, true, true, true, F::SdesOutcome::NotRun},
        {Mode::BestEffort, true, false, true, F::SdesOutcome::Chosen},
        {Mode::BestEffort, true, false, false, F::SdesOutcome::Unkeyed},
        {Mode::Required, true, false, false, F::SdesOutcome::Refused},
        {Mode::Required, true, false, true, F::SdesOutcome::Chosen},
        {Mode::Required, false, false, true, F::SdesOutcome::NotRun},
        {Mode::Required, false, true, true, F::SdesOutcome::Chosen},
        {Mode::BestEffort, false, true, false, F::SdesOutcome::Unkeyed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << Settings::securityModeName(c.mode) << " secured "
                                        << c.securedProfile << " opportunistic " << c.opportunistic << " matching "
                                        << c.matching);
        Settings::Srtp srtp;
        srtp.Sdes_.Mode = c.mode;
        srtp.EnableOpportunisticSrtp = c.opportunistic;
        // Uses the default suites, which include the one in the matching line.
        F::CryptoList local = F::makeLocalSdesCryptos(srtp.Sdes_);
        krel::sdp::media_description ours;
        const F::SdesNegotiation result =
            F::negotiateMediaSdes(srtp, c.securedProfile, local, ours, parseMedia(c.matching ? good : unknown));
        EXPECT_EQ(result.Outcome, c.outcome);
        EXPECT_EQ(result.Choice.has_value(), c.outcome == F::SdesOutcome::Chosen);
        // A crypto line in our answer promises keys, so it may appear only when a choice was made.
        EXPECT_EQ(ours.attributes.crypto.size(), c.outcome == F::SdesOutcome::Chosen ? 1 : 0);
    }
}

TEST(RtpSessionFormats, LocalCryptoList) {
    struct {
        const char* name;
        // Pairs of suite name and enabled flag, in the order of preference in which we would offer
        // them.
        std::vector<std::pair<std::string_view, bool>> settings;
        std::vector<std::string> suites;
    } cases[] = {
        {"settings order, disabled left out",
         {{"AEAD_AES_256_GCM", true}, {"AES_CM_128_HMAC_SHA1_80", true}, {"AES_CM_128_HMAC_SHA1_32", false},
          {"AES_192_CM_HMAC_SHA1_32", true}},
         {"AEAD_AES_256_GCM", "AES_CM_128_HMAC_SHA1_80", "AES_192_CM_HMAC_SHA1_32"}},
        {"names ignore case; unknown ones leave no gap",
         {{"F8_128_HMAC_SHA1_80", true}, {"aes_256_cm_hmac_sha1_80", true}, {"", true}, {"AEAD_AES_128_GCM", true}},
         {"AES_256_CM_HMAC_SHA1_80", "AEAD_AES_128_GCM"}},
        {"a suite listed twice counts once",
         {{"AES_CM_128_HMAC_SHA1_80", true}, {"AES_CM_128_HMAC_SHA1_80", true}, {"AES_CM_128_HMAC_SHA1_32", true}},
         {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"}},
        {"nothing enabled", {{"AES_CM_128_HMAC_SHA1_80", false}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const F::CryptoList list = F::makeLocalSdesCryptos(sdesOf(c.settings));
        ASSERT_EQ(list.size(), static_cast<std::int32_t>(c.suites.size()));
        // Tags count the records that were made and not the settings entries. In the first case
        // the disabled third entry is left out, so the fourth one, AES_192_CM_HMAC_SHA1_32, gets
        // tag 3.
        for (std::int32_t i = 0; i < list.size(); ++i) {
            const F::CryptoRecord& r = list[i];
            EXPECT_EQ(s(krel::srtp::suite_name(r.Suite)), c.suites[i]);
            EXPECT_EQ(s(r.Tag.view()), std::to_string(i + 1));
            const krel::srtp::suite_parameters p = krel::srtp::parameters_of(r.Suite);
            EXPECT_EQ(r.OurMasterKey.size(), p.master_key_length);
            EXPECT_EQ(r.OurMasterSalt.size(), p.master_salt_length);
            // Before a choice only our half of the record is filled. The peer's key, salt and MKI
            // come from its crypto line.
            EXPECT_TRUE(r.TheirMasterKey.empty() && r.TheirMasterSalt.empty() && r.Mki.empty());
            // These are the limits that apply while no lifetime has been negotiated. The re-offer
            // test expects the same SRTP value for a line without one.
            EXPECT_EQ(r.SrtpLifetime, test::lifetime48);
            EXPECT_EQ(r.SrtcpLifetime, test::lifetime31);
            EXPECT_EQ(r.KeyDerivationRate, 0u);
        }
    }
    // The key and salt lengths of every suite, as RFC 4568, RFC 6188 and RFC 7714 give them.
    const struct {
        const char* suite;
        std::int32_t key, salt;
    } lengths[] = {
        {"AES_CM_128_HMAC_SHA1_80", 16, 14}, {"AES_CM_128_HMAC_SHA1_32", 16, 14},
        {"AES_192_CM_HMAC_SHA1_80", 24, 14}, {"AES_192_CM_HMAC_SHA1_32", 24, 14},
        {"AES_256_CM_HMAC_SHA1_80", 32, 14}, {"AES_256_CM_HMAC_SHA1_32", 32, 14},
        {"AEAD_AES_128_GCM", 16, 12},        {"AEAD_AES_256_GCM", 32, 12},
    };
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.suite);
        // Each suite is enabled alone, so the single record must be its own and a wrong length
        // cannot hide behind another suite.
        const F::CryptoList list = F::makeLocalSdesCryptos(sdesOf({{l.suite, true}}));
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0].OurMasterKey.size(), l.key);
        EXPECT_EQ(list[0].OurMasterSalt.size(), l.salt);
    }
    // The default settings give the two AES_CM_128 suites.
    const F::CryptoList defaults = F::makeLocalSdesCryptos(Settings::Srtp::Sdes{});
    ASSERT_EQ(defaults.size(), 2);
    // The order matters as well: the suite with the 80-bit tag comes first and is thus the
    // preferred one.
    EXPECT_EQ(defaults[0].Suite, krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_80);
    EXPECT_EQ(defaults[1].Suite, krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_32);
}

// A key filled by a routine that sets the top bit of its number would have that bit set every time;
// over 400 draws each bit position of our keys and salts must be set about half the time (a fair bit
// falls outside 30% to 70% with a chance below 1e-15).
TEST(RtpSessionFormats, LocalKeysAreUniformlyDrawn) {
    constexpr int draws = 400;
    const Settings::Srtp::Sdes sdes = sdesOf({{"AES_256_CM_HMAC_SHA1_80", true}});
    // One counter for each bit position: 32 key bytes give 256 and 14 salt bytes give 112. These
    // sizes belong to the suite enabled above and must change with it.
    std::vector<int> keyBits(32 * 8, 0);
    std::vector<int> saltBits(14 * 8, 0);
    std::set<std::vector<unsigned char>> keys;
    for (int d = 0; d < draws; ++d) {
        const F::CryptoList list = F::makeLocalSdesCryptos(sdes);
        ASSERT_EQ(list.size(), 1);
        keys.insert(bytes(list[0].OurMasterKey));
        // Bits count from the most significant one of each byte: i = 0 is the top bit of byte 0,
        // and i = 15 is the lowest bit of byte 1.
        for (int i = 0; i < 32 * 8; ++i)
            keyBits[i] += (list[0].OurMasterKey[i / 8] >> (7 - i % 8)) & 1;
        for (int i = 0; i < 14 * 8; ++i)
            saltBits[i] += (list[0].OurMasterSalt[i / 8] >> (7 - i % 8)) & 1;
    }
    // The set drops duplicates, so a size of 400 means that no key came up twice.
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(draws));
    for (const auto* bits : {&keyBits, &saltBits})
        for (std::size_t i = 0; i < bits->size(); ++i) {
            // The bounds are 120 and 280 around an expected 200. The standard deviation is 10, so
            // they lie 8 deviations away. A bit that is set in every draw counts 400 and fails the
            // upper bound, and one that stays clear counts 0 and fails the lower.
            EXPECT_GT((*bits)[i], draws * 3 / 10) << "bit " << i;
            EXPECT_LT((*bits)[i], draws * 7 / 10) << "bit " << i;
        }
}

// The description is meant for people to read, so it must name suite, MKI length and lifetimes but
// contain neither our key nor the peer's, in raw or in base64 form.
TEST(RtpSessionFormats, DescriptionMasksKeys) {
    F::CryptoList local = cryptoCaseList();
    krel::sdp::media_description ours;
    const auto chosen = F::chooseSdesCrypto(
        local, ours, parseMedia(test::cryptoMedia("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" SESSION_FORMATS_KEY30 "|2^20|7:2\r\n")));
    ASSERT_TRUE(chosen.has_value());
    const std::string text = s(F::describeCrypto(*chosen).view());
    EXPECT_NE(text.find("suite=AES_CM_128_HMAC_SHA1_80"), std::string::npos) << text;
    EXPECT_NE(text.find("mki=2 bytes"), std::string::npos) << text;
    // The single 2^20 on the line, 1048576, applies to both SRTP and SRTCP, so it shows up twice.
    EXPECT_NE(text.find("lifetime=1048576/1048576"), std::string::npos) << text;
    krel::string ourKey;
    krel::base64::append_encoded(ourKey, chosen->OurMasterKey.view());
    // Built from iterators and not from a C string, because a random key may contain a zero byte
    // that would cut the text short.
    const std::string raw(chosen->OurMasterKey.begin(), chosen->OurMasterKey.end());
    // Searches for the first 8 base64 characters only, which stand for 6 key bytes, so a shortened
    // key in the text is found as well as a full one.
    EXPECT_EQ(text.find(s(ourKey.view()).substr(0, 8)), std::string::npos);
    EXPECT_EQ(text.find(raw), std::string::npos);
    EXPECT_EQ(text.find(SESSION_FORMATS_KEY30), std::string::npos);
}

} // namespace
} // namespace Rtp
