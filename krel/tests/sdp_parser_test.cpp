/*
 * Checks which texts the parser accepts, what it keeps of them, and that hostile sizes are
 * refused. The tests mostly observe a parse through the writer: a text is read, written back with
 * to_string and compared with the expected bytes, so a dropped or normalized line shows up there.
 * expect_stable adds that what was written reads back to an equal description. A failed parse
 * leaves its output alone and a successful one replaces it fully, which lets tests reuse one
 * description. Many inputs are also recorded as fuzz seeds.
 */
#include "krel_sdp_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_sdp_writer.h"
#include "sdp_test_corpus.h"
#include "sdp_test_support.h"

namespace {

using namespace krel::sdp;
using sdp_test::str;
using sdp_test::strs;
using sdp_test::view;

// 43 bytes long: 5 for v=, 26 for o=, 5 for s= and 7 for t=, line ends included. head.substr(0,
// 36) therefore stops just before t=, for cases that put something in front of it or leave it out.
const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

// Read, write, read again: the second reading equals the first and writes the same bytes.
void expect_stable(const std::string& text) {
    // The bytes may differ from the input, since the writer normalizes, so the check compares the
    // two descriptions and the two written texts instead. A failed ASSERT here leaves only this
    // helper; the calling test goes on.
    session_description first;
    ASSERT_TRUE(parse(first, view(text)));
    const krel::string written = to_string(first);
    session_description second;
    ASSERT_TRUE(parse(second, written)) << str(written);
    EXPECT_TRUE(second == first) << str(written);
    EXPECT_EQ(str(to_string(second)), str(written));
}

TEST(SdpParser, CorpusRoundTrips) {
    for (const auto& sample : sdp_corpus::well_formed()) {
        SCOPED_TRACE(sample.name);
        record_fuzz_seed("sdp_fuzz", sample.text);
        expect_stable(sample.text);
    }
}

TEST(SdpParser, CorpusFields) {
    // Samples are picked by position, so inserting or reordering entries in the corpus changes
    // what the checks below look at.
    const auto& corpus = sdp_corpus::well_formed();
    session_description d;
    ASSERT_TRUE(parse(d, view(corpus[0].text)));
    EXPECT_EQ(str(d.origin_user_name), "jdoe");
    EXPECT_EQ(str(d.origin_address), "198.51.100.1");
    EXPECT_EQ(str(d.session_name), "Call to John Smith");
    ASSERT_TRUE(d.connection.has_value());
    EXPECT_EQ(str(d.connection.get_if()->address), "198.51.100.1");
    // The size is asserted first because the next lines index the third section.
    ASSERT_EQ(d.media.size(), 3);
    EXPECT_EQ(str(d.media[2].connections[0].address), "2001:db8::2");
    EXPECT_EQ(str(*d.media[2].attributes.rtpmap.find(view("99"))), "h263-1998/90000");

    // The same description is used again for each sample; nothing of the previous one remains
    // after a successful parse.
    ASSERT_TRUE(parse(d, view(corpus[4].text))); // ICE offer
    EXPECT_EQ(strs(d.attributes.ice_options), std::vector<std::string>{"ice2"});
    EXPECT_EQ(str(d.attributes.ice_ufrag), "8hhY");
    ASSERT_EQ(d.media[0].attributes.candidates.size(), 2);
    EXPECT_EQ(str(d.media[0].attributes.candidates[1].related_port), "8998");

    ASSERT_TRUE(parse(d, view(corpus[7].text))); // RFC 5547
    const media_attributes& f = d.media[0].attributes;
    EXPECT_EQ(str(f.file.selector.name), "My cool picture.jpg");
    EXPECT_EQ(str(f.file.selector.hash), "72245FE8653DDAF371362F86D471913EE4A2CE2E");
    EXPECT_EQ(str(f.file.disposition.value), "render");
    EXPECT_EQ(str(f.file.range.stop), "32349");
    EXPECT_EQ(strs(f.accept_types), std::vector<std::string>{"message/cpim"});
    EXPECT_EQ(f.direction, direction::sendonly);

    ASSERT_TRUE(parse(d, view(corpus[12].text))); // browser offer
    // The lookup ignores case, so "bundle" finds the group however the sample spells it. Without a
    // match, indexing would give an empty list and the comparison would fail.
    EXPECT_EQ(strs(d.attributes.groups["bundle"]), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(d.attributes.msid_semantics.size(), 1);
    EXPECT_EQ(str(d.attributes.msid_semantics.entry_at(0).first), "WMS");
    EXPECT_TRUE(d.uses_dtls_srtp(1));
    EXPECT_EQ(str(d.media[1].attributes.ssrcs.find(view("2231627014"))->cname), "4TOk42mSjXCkVIa6");
    EXPECT_EQ(str(d.media[0].attributes.rtcp_connection.get_if()->address), "0.0.0.0");
}

// Which texts read and which fail, and what a read keeps: line order, field counts, line ends.
TEST(SdpParser, LinesTable) {
    // CR LF, a lone LF and a lone CR each end a line, and empty lines are skipped, but the writer
    // always puts CR LF. Lines such as i=, b= and k= must come in the right place, yet their
    // content is not checked or kept, so they are missing from the written text.
    struct {
        const char* what;
        // The row with a NUL byte passes its length, 7, to the string constructor; without it the
        // text would stop after "a=x".
        std::string text;
        bool ok;
        // Absent o= and s= lines are written with empty values: the five blanks after "o="
        // separate six empty fields. An absent t= is not written.
        std::string written; // the description written back (when ok and not empty)
    } cases[] = {
        {"v= alone without line end", "v=0", true, "v=0\r\no=     \r\ns=\r\n"},
        {"v= alone with CR LF", "v=0\r\n", true, "v=0\r\no=     \r\ns=\r\n"},
        {"empty lines first, lone LF and lone CR", "\r\n\n\rv=0\no=a b c d e f\rs=x\n\nt=1 2", true,
         "v=0\r\no=a b c d e f\r\ns=x\r\nt=1 2\r\n"},
        {"empty text", "", false, ""},
        {"line ends only", "\r\n\r\n", false, ""},
        {"leading blank", " v=0\r\n", false, ""},
        {"upper-case V", "V=0\r\n", false, ""},
        {"o= first", "o=- 1 1 IN IP4 x\r\n", false, ""},
        {"blank in v=", "v= 0\r\n", false, ""},
        {"v without =", "v0\r\n", false, ""},
        {"o= with five fields", "v=0\r\no=- 1 1 IN IP4\r\n", false, ""},
        {"o= with seven fields", "v=0\r\no=- 1 1 IN IP4 a b\r\n", false, ""},
        {"o= with an empty field", "v=0\r\no=-  1 IN IP4 a\r\ns=\r\nt=0 0", true,
         "v=0\r\no=-  1 IN IP4 a\r\ns=\r\nt=0 0\r\n"},
        {"text ending inside the session name", "v=0\r\no=- 1 1 IN IP4 a\r\ns=Hi there", true,
         "v=0\r\no=- 1 1 IN IP4 a\r\ns=Hi there\r\n"},
        {"text ending inside the fourth field of o=", "v=0\r\no=- 1 1 IN", false, ""},
        {"two s= lines", "v=0\r\no=- 1 1 IN IP4 a\r\ns=\r\ns=\r\n", false, ""},
        {"second session c=", head.substr(0, 36) + "c=IN IP4 a\r\nc=IN IP4 b\r\nt=0 0\r\n", false, ""},
        {"c= after b=", head.substr(0, 36) + "b=AS:1\r\nc=IN IP4 a\r\nt=0 0\r\n", false, ""},
        {"c= with two fields", head.substr(0, 36) + "c=IN IP4\r\nt=0 0\r\n", false, ""},
        {"t= with three fields", head.substr(0, 36) + "t=0 0 0\r\n", false, ""},
        {"no t=, attribute", head.substr(0, 36) + "a=x\r\n", false, ""},
        {"attribute before t=", head.substr(0, 36) + "a=x\r\nt=0 0\r\n", false, ""},
        {"skipped lines are not checked",
         head.substr(0, 36) + "i hello\r\nu\r\ne=x\r\np=y\r\nb\r\nt=0 0\r\nr=1\r\nr\r\nz\r\nk\r\na=x\r\n",
         true, "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\na=x\r\n"},
        {"second i=", head.substr(0, 36) + "i=a\r\ni=b\r\nt=0 0\r\n", false, ""},
        {"r= before t=", head.substr(0, 36) + "r=1\r\nt=0 0\r\n", false, ""},
        {"t= after z=", head + "z=1\r\nt=0 0\r\n", false, ""},
        {"z= after a=", head + "a=x\r\nz=1\r\n", false, ""},
        {"unknown line type", head + "x=1\r\n", false, ""},
        {"kept line without =", head + "a:x\r\n", false, ""},
        {"session line after media", head + "m=audio 1 RTP/AVP 0\r\nt=0 0\r\n", false, ""},
        {"m= ending after the protocol", head + "m=audio 1 RTP/AVP\r\n", false, ""},
        {"m= with a trailing blank", head + "m=audio 1 RTP/AVP \r\n", true, head + "m=audio 1 RTP/AVP \r\n"},
        {"m= port count", head + "m=audio 49170/2 RTP/AVP 0 8", true,
         head + "m=audio 49170/2 RTP/AVP 0 8\r\n"},
        {"m= with two blanks", head + "m=audio  RTP/AVP 0", true, head + "m=audio  RTP/AVP 0\r\n"},
        {"media attribute before c=", head + "m=audio 1 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nc=IN IP4 a\r\n",
         true, head + "m=audio 1 RTP/AVP 0\r\nc=IN IP4 a\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"media i= after c=", head + "m=audio 1 RTP/AVP 0\r\nc=IN IP4 a\r\ni=x\r\n", false, ""},
        {"media c= after b=", head + "m=audio 1 RTP/AVP 0\r\nb=AS:1\r\nc=IN IP4 a\r\n", false, ""},
        {"media b= after k=", head + "m=audio 1 RTP/AVP 0\r\nk=x\r\nb=AS:1\r\n", false, ""},
        {"media e=", head + "m=audio 1 RTP/AVP 0\r\ne=x\r\n", false, ""},
        {"two media c= lines",
         head + "m=audio 1 RTP/AVP 0\r\nc=IN IP4 a\r\nc=IN IP4 b\r\nb=x\r\nk=y\r\na=z\r\n", true,
         head + "m=audio 1 RTP/AVP 0\r\nc=IN IP4 a\r\nc=IN IP4 b\r\na=z\r\n"},
        {"NUL and high bytes are ordinary", head + std::string("a=x\0\xff y", 7) + "\r\n", true,
         head + std::string("a=x\0\xff y", 7) + "\r\n"},
    };
    // The writer has its own order: a media c= that was read after an a= line comes out before it.
    // At session level the order of the input is strict, and an attribute ahead of t= is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_fuzz_seed("sdp_fuzz", c.text);
        session_description d;
        // A marker that no input contains; it must survive each failed parse.
        d.version = "untouched";
        ASSERT_EQ(parse(d, view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(d.version), "untouched");
            continue;
        }
        EXPECT_EQ(str(to_string(d)), c.written);
        // Parses the original text once more and checks that the written form is a fixed point.
        expect_stable(c.text);
    }
}

// What each attribute becomes: its typed field, or kept whole among the others, or dropped.
TEST(SdpParser, AttributesTable) {
    // A value that does not fit its attribute is handled in one of two ways: a malformed fmtp,
    // candidate, crypto or fingerprint vanishes, while a file-disposition that cannot be written
    // back the same stays whole among the other attributes. Neither makes the parse fail.
    struct {
        const char* what;
        std::string attributes; // session-level lines, then "|" and the media section's lines
        // Typed fields come out in the writer's order, not the order read: for ssrc 11 the label
        // is read before the msid but written after it. "ICE-LITE" is not the typed flag, so it
        // follows the real ice-lite.
        std::string written;    // the attribute lines written back
    } cases[] = {
        {"fmtp without blank is dropped", "|a=fmtp:101\r\na=fmtp:96 0-15", "|a=fmtp:96 0-15\r\n"},
        {"direction ignoring case", "a=SendOnly|a=INACTIVE", "a=sendonly\r\n|a=inactive\r\n"},
        {"ice-lite is exact", "a=ICE-LITE\r\na=ice-lite", "a=ice-lite\r\na=ICE-LITE\r\n|"},
        {"setup ignoring case", "a=setup:ACTPASS|a=setup:Active", "a=setup:actpass\r\n|a=setup:active\r\n"},
        {"ice-pwd keeps its blank", "a=ice-pwd: pw", "a=ice-pwd: pw\r\n|"},
        {"group without blank is dropped", "a=group:BUNDLE", "|"},
        {"groups by semantics ignoring case", "a=group:BUNDLE a\r\na=group:bundle b c",
         "a=group:BUNDLE b c\r\n|"},
        {"msid-semantic alone", "a=msid-semantic: WMS", "a=msid-semantic:WMS\r\n|"},
        {"ssrc lines", "|a=ssrc:11 cname:abc\r\na=ssrc:11 label:x\r\na=ssrc:12\r\na=ssrc:11 msid:s t",
         "|a=ssrc:11 cname:abc\r\na=ssrc:11 msid:s t\r\na=ssrc:11 label:x\r\n"},
        {"ssrc with an empty cname", "|a=ssrc:7 cname:", "|a=ssrc:7 cname:\r\n"},
        {"accept-types outside MSRP stays", "|a=accept-types:text/plain", "|a=accept-types:text/plain\r\n"},
        {"remote candidates in threes",
         "|a=remote-candidates:1 a 1 2\r\na=remote-candidates:1 a 1\r\na=remote-candidates:2 b 2",
         "|a=remote-candidates:1 a 1 2 b 2\r\n"},
        {"rtcp forms", "|a=rtcp:\r\na=rtcp:1 IN IP4\r\na=rtcp:5 IN IP4 a\r\na=rtcp:6",
         "|a=rtcp:6 IN IP4 a\r\n"},
        {"legacy candidate needs ten fields",
         "|a=legacy-candidate:1 2 3 4 5 6 7 8 9\r\na=legacy-candidate:1 2 3 4 5 6 7 8 9 10",
         "|a=legacy-candidate:1 2 3 4 5 6 7 8 9 10\r\n"},
        {"refused candidate and crypto leave no trace", "|a=candidate:1 1 udp 1 h 1 tip host\r\na=crypto:1 S",
         "|"},
        {"later values replace earlier",
         "|a=ptime:20\r\na=ptime: 30\r\na=mid:a\r\na=mid:b\r\na=recvonly\r\na=sendrecv",
         "|a=ptime:30\r\na=mid:b\r\na=sendrecv\r\n"},
        {"rtpmap of the same payload type replaced", "|a=rtpmap:96 a/1\r\na=rtpmap:96 b/2",
         "|a=rtpmap:96 b/2\r\n"},
        {"msid forms", "|a=msid:s t u\r\na=msid:v", "|a=msid:s t u\r\na=msid:v\r\n"},
        {"ice-options list",
         "a=ice-options: a  b|a=ice-options:", "a=ice-options:a  b\r\n|a=ice-options:\r\n"},
        {"media attributes at session level stay",
         "a=rtpmap:0 PCMU/8000\r\na=candidate:1 1 udp 1 h 1 typ host|",
         "a=rtpmap:0 PCMU/8000\r\na=candidate:1 1 udp 1 h 1 typ host\r\n|"},
        {"file disposition with parameters", "|a=file-disposition:attachment;filename=x",
         "|a=file-disposition:attachment;filename=x\r\n"},
        {"file disposition that is no token stays whole", "|a=file-disposition:", "|a=file-disposition:\r\n"},
        {"file disposition whose parameters would not write back stays whole",
         "|a=file-disposition:attachment;fil\xff\xff x", "|a=file-disposition:attachment;fil\xff\xff x\r\n"},
        {"lower-case fingerprint written in upper case", "a=fingerprint:sha-1 ab:cd|",
         "a=fingerprint:sha-1 AB:CD\r\n|"},
        {"refused fingerprint is dropped", "a=fingerprint:sha-1 abc|a=fingerprint:", "|"},
    };
    // Repeated lines can update part of a value. In the rtcp row, "5 IN IP4 a" sets port and
    // connection, then "6" changes just the port, giving "6 IN IP4 a". Groups work alike: "bundle
    // b c" replaces the tags of "BUNDLE a" but keeps the first spelling of the key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Splits the row at the bar; a row without one would be session lines only.
        const std::size_t bar = c.attributes.find('|');
        std::string session = c.attributes.substr(0, bar == std::string::npos ? c.attributes.size() : bar);
        std::string media = bar == std::string::npos ? "" : c.attributes.substr(bar + 1);
        // A line end is added only after a part that is not empty, so an empty side adds no blank
        // line. The m= line between the parts is neither MSRP nor audio, so accept-types stays an
        // ordinary attribute here.
        std::string text = head + (session.empty() ? "" : session + "\r\n") + "m=message 9 RTP/AVP 0\r\n" +
                           (media.empty() ? "" : media + "\r\n");
        record_fuzz_seed("sdp_fuzz", text);
        session_description d;
        ASSERT_TRUE(parse(d, view(text)));
        const std::string written = str(to_string(d));
        // The m= line separates the session attributes from those of the media section.
        const std::size_t m = written.find("m=message 9 RTP/AVP 0\r\n");
        ASSERT_NE(m, std::string::npos);
        // Rebuilds the bar form of the row, relying on head being written back byte for byte. For
        // "a=SendOnly|a=INACTIVE" the m= line is found at 55, so bytes 43 to 54 are "a=sendonly"
        // with its line end, and the media part starts at 78, past the 23 bytes of the m= line.
        EXPECT_EQ(written.substr(head.size(), m - head.size()) + "|" + written.substr(m + 23), c.written);
        expect_stable(text);
    }
}

TEST(SdpParser, MsrpListsAndFileAttributes) {
    const std::string text = head +
                             "m=message 7 TCP/TLS/MSRP *\r\na=accept-types:text/plain  message/cpim \r\n"
                             "a=path:msrps://a/1;tcp msrps://b/2;tcp\r\na=accept-wrapped-types:*\r\n"
                             "a=file-selector:name:\"x%22y\" size:1\r\na=file-date:creation:\"a\" read:b\r\n";
    record_fuzz_seed("sdp_fuzz", text);
    session_description d;
    ASSERT_TRUE(parse(d, view(text)));
    const media_attributes& a = d.media[0].attributes;
    // The list is split at every single blank, so the double blank and the trailing one each leave
    // an empty item. Keeping those items lets the line be written back with the same blanks.
    EXPECT_EQ(strs(a.accept_types), (std::vector<std::string>{"text/plain", "", "message/cpim", ""}));
    EXPECT_EQ(strs(a.path), (std::vector<std::string>{"msrps://a/1;tcp", "msrps://b/2;tcp"}));
    // The selector name is unescaped when read: %22 becomes a quote.
    EXPECT_EQ(str(a.file.selector.name), "x\"y");
    // The creation date is quoted correctly, but the unquoted read date after it spoils the whole
    // attribute.
    EXPECT_TRUE(a.file.date.creation.empty()) << "a date out of quotes refuses the whole value";
    expect_stable(text);
}

TEST(SdpParser, FailureLeavesTheOutputAlone) {
    session_description d;
    ASSERT_TRUE(parse(d, view(sdp_corpus::well_formed()[1].text)));
    const session_description before = d;
    // The header lines are fine and the failure comes at the m= line, after much of the text has
    // been read; even so, nothing of it may reach d.
    EXPECT_FALSE(parse(d, view(head + "m=audio 1 RTP/AVP\r\n")));
    EXPECT_TRUE(d == before);
    // A lone v= line is the shortest text that succeeds, and it must clear the sections left from
    // the corpus sample.
    ASSERT_TRUE(parse(d, view("v=1")));
    EXPECT_TRUE(d.media.empty()) << "a success replaces everything";
}

// A peer's text cannot make us hold more than its size allows, nor cost the square of its length.
TEST(SdpParser, PeerTextIsBounded) {
    // The attribute value alone fills the limit, so the header pushes the text over it.
    std::string big = head + "a=" + std::string(max_text_size, 'x') + "\r\n";
    session_description d;
    EXPECT_FALSE(parse(d, view(big)));

    // Exactly max_media sections are accepted, and one more fails the whole parse.
    std::string media = head;
    for (int i = 0; i < max_media; ++i)
        media += "m=audio 0 RTP/AVP 0\r\n";
    EXPECT_TRUE(parse(d, view(media)));
    EXPECT_FALSE(parse(d, view(media + "m=audio 0 RTP/AVP 0\r\n")));

    // Each line has its own ssrc id, so none merges with another and the table must end up with
    // max_attributes entries.
    std::string attributes = head + "m=audio 0 RTP/AVP 0\r\n";
    for (int i = 0; i < max_attributes; ++i)
        attributes += "a=ssrc:" + std::to_string(i) + " cname:x\r\n";
    EXPECT_TRUE(parse(d, view(attributes)));
    EXPECT_EQ(d.media[0].attributes.ssrcs.size(), max_attributes);
    EXPECT_TRUE(parse(d, view(attributes + "m=audio 0 RTP/AVP 0\r\na=x\r\n"))) << "the count is per section";
    // One line more in the same section is over the limit, though the text above, with its extra
    // line in a second section, was not.
    EXPECT_FALSE(parse(d, view(attributes + "a=x\r\n")));
    // Only the first 2000 bytes are recorded, which keeps the seed small.
    record_fuzz_seed("sdp_fuzz", attributes.substr(0, 2000));

    // One ssrc-group line naming many ids: the writer looks each id up instead of scanning the ids
    // already written.
    std::string group = head + "m=video 0 RTP/AVP 96\r\na=ssrc:1 cname:x\r\na=ssrc-group:FID";
    // All 30000 ids are the same, and the section has one ssrc line for that id.
    for (int i = 0; i < 30000; ++i)
        group += " 1";
    group += "\r\n";
    ASSERT_TRUE(parse(d, view(group)));
    const std::string written = str(to_string(d));
    // The first and the last match are at the same place, so the ssrc line is not repeated for
    // each mention in the group.
    EXPECT_EQ(written.find("a=ssrc:1 cname:x"), written.rfind("a=ssrc:1 cname:x"));
}

} // namespace
