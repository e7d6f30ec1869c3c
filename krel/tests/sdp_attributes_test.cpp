/*
 * Runs the SDP attribute readers and writers over tables of texts and compares the parsed fields
 * and the text written back. In the table tests that have a writer, a row's text is first recorded
 * as a fuzz seed, then parsed into a struct holding a marker value, and then either the marker is
 * checked or the fields are compared and written out. The written form may differ from the input,
 * because writers use a fixed order, spacing and letter case. The last tests cover the direction
 * and setup texts, which record no seeds, and the queries that combine session and media
 * attributes.
 */
#include "krel_sdp_attributes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "sdp_test_support.h"

namespace {

using namespace krel::sdp;
using sdp_test::str;
using sdp_test::strs;
using sdp_test::view;

// The attribute inside a small description, as the fuzz target's seed.
void seed(const std::string& attribute) {
    // The "a=" and the closing line break are added here, so callers pass the bare attribute. It
    // sits below the "m=" line and therefore belongs to the media section, not to the session.
    record_fuzz_seed(
        "sdp_fuzz",
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=message 9 TCP/MSRP *\r\na=" + attribute + "\r\n");
}

// The fields are separated by single spaces and found by position, so "typ" must be the seventh.
// In "h  1 typ host" the doubled space yields an empty port and puts "1" where "typ" is expected,
// which refuses the line. The "candidate:" prefix and "typ" are matched with exact case, while the
// transport is kept as it was spelled.
TEST(SdpCandidate, ReadAndWrite) {
    struct {
        std::string text;
        bool ok;
        std::vector<std::string> fields; // nine texts
        // Names and values alternate in one flat list, in the order the candidate keeps them. For
        // "a 1 b 2 a 3" that is a, 3, b, 2: the later value replaces the first one in place.
        std::vector<std::string> extensions;
        std::string written; // empty: the text itself
    } cases[] = {
        {"candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ host",
         true,
         {"1", "1", "UDP", "2130706431", "10.0.1.1", "8998", "host", "", ""},
         {},
         ""},
        {"candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998",
         true,
         {"2", "1", "UDP", "1694498815", "192.0.2.3", "45664", "srflx", "10.0.1.1", "8998"},
         {},
         ""},
        {"candidate:1 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 network-id 1",
         true,
         {"1", "1", "udp", "2122260223", "192.168.0.196", "46243", "host", "", ""},
         {"generation", "0", "network-id", "1"},
         ""},
        // A lone name at the end is dropped; a repeated extension keeps its first place.
        {"candidate:1 1 udp 1 h 1 typ host a 1 b 2 a 3 rport 9 lone",
         true,
         {"1", "1", "udp", "1", "h", "1", "host", "", "9"},
         {"a", "3", "b", "2"},
         "candidate:1 1 udp 1 h 1 typ host rport 9 a 3 b 2"},
        // raddr and rport are written before the extensions, whatever their place.
        {"candidate:1 1 udp 1 h 1 typ relay generation 0 raddr 10.0.0.1 rport 5",
         true,
         {"1", "1", "udp", "1", "h", "1", "relay", "10.0.0.1", "5"},
         {"generation", "0"},
         "candidate:1 1 udp 1 h 1 typ relay raddr 10.0.0.1 rport 5 generation 0"},
        {"candidate:1 1 udp 1 h 1 typ", false, {}, {}, ""},
        {"candidate:1 1 udp 1 h typ host", false, {}, {}, ""},
        {"candidate:1 1 udp 1 h  1 typ host", false, {}, {}, ""}, // the empty field moves "typ"
        {"candidate:1 1 udp 1 h 1 TYP host", false, {}, {}, ""},
        {"Candidate:1 1 udp 1 h 1 typ host", false, {}, {}, ""},
        {"candidate:", false, {}, {}, ""},
        {"candidat", false, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeds are recorded before the parse is judged, so refused texts reach the fuzz corpus as
        // well as accepted ones.
        seed(c.text);
        candidate out;
        // A refused parse must leave its output alone. The row that stops after "typ" already has
        // a good port when it fails, so a parser that filled the struct as it went would overwrite
        // this marker.
        out.port = "untouched";
        // The assertion is fatal because the checks below would otherwise read fields from a parse
        // with the wrong outcome. A mismatch ends the whole test, including the rows still to
        // come.
        ASSERT_EQ(parse_candidate(out, view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(out.port), "untouched");
            continue;
        }
        // The order must match the rows' nine texts: the type follows the port, and the related
        // address and port come last, empty when the line has none.
        const std::vector<std::string> fields = {
            str(out.foundation), str(out.component_id),       str(out.transport),
            str(out.priority),   str(out.connection_address), str(out.port),
            str(out.type),       str(out.related_address),    str(out.related_port)};
        EXPECT_EQ(fields, c.fields);
        std::vector<std::string> ext;
        for (const auto& [n, v] : out.extensions) {
            ext.push_back(str(n));
            ext.push_back(str(v));
        }
        EXPECT_EQ(ext, c.extensions);
        krel::string written;
        write_candidate(written, out);
        EXPECT_EQ(str(written), c.written.empty() ? c.text : c.written);
    }
}

// The limit applies to distinct extension names, not to the number of pairs in the text. Names n0,
// n1 and so on fill the list exactly to max_candidate_extensions, and that is still accepted.
TEST(SdpCandidate, ExtensionCountIsBounded) {
    std::string text = "candidate:1 1 udp 1 h 1 typ host";
    for (int i = 0; i < max_candidate_extensions; ++i)
        text += " n" + std::to_string(i) + " v";
    candidate out;
    EXPECT_TRUE(parse_candidate(out, view(text)));
    EXPECT_EQ(out.extensions.size(), max_candidate_extensions);
    // The name n0 is already stored, so its value is replaced and the full list does not grow.
    EXPECT_TRUE(parse_candidate(out, view(text + " n0 w"))) << "a repeated name adds nothing";
    // Here "extra" is a new name, one more than the limit, and the whole candidate is refused
    // rather than cut short.
    EXPECT_FALSE(parse_candidate(out, view(text + " extra v")));
    std::string many = "candidate:1 1 udp 1 h 1 typ host";
    // The 20000 pairs collapse into a single entry, so a long line passes as long as its names
    // repeat.
    for (int i = 0; i < 20000; ++i)
        many += " a b";
    EXPECT_TRUE(parse_candidate(out, view(many))) << "one name repeated";
    seed(text + " extra v");
}

// A key is "inline:" plus base64, with optional fields after bars: "QUJD" decodes to "ABC". A
// single field after the key is an MKI if it contains a colon, as in "|1:32", and a lifetime if
// not, as in "|2^20". Both halves of an MKI must be present, and an empty key, also in FEC_KEY,
// refuses the line.
TEST(SdpCrypto, ReadAndWrite) {
    struct {
        std::string text;
        bool ok;
        std::string tag, suite;
        // There is one inner list for each key, since several keys can be joined by ";". Lifetime
        // and MKI belong to their own key: in "QUJD;inline:REVG|2^31|7:2" the first key keeps both
        // empty.
        std::vector<std::vector<std::string>> keys; // key bytes, lifetime, MKI value, MKI length
        // The text starts with a space when there are parameters and is empty when there are none.
        // FEC_ORDER is written before FEC_KEY even when the line had them the other way round.
        std::string session;                        // the written session parameters
        std::string written;                        // empty: the text with "a=" when it had none
    } cases[] = {
        {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3|2^20|1:32",
         true,
         "1",
         "AES_CM_128_HMAC_SHA1_80",
         {{"ABCDEFGHIJKLMNOPQRSTUVWXYZ4567", "2^20", "1", "32"}},
         "",
         ""},
        {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:QUJD|1:32",
         true,
         "2",
         "AES_CM_128_HMAC_SHA1_32",
         {{"ABC", "", "1", "32"}},
         "",
         "crypto:2 AES_CM_128_HMAC_SHA1_32 inline:QUJD|1:32"},
        {"crypto:3 S inline:QUJD|2^20", true, "3", "S", {{"ABC", "2^20", "", ""}}, "", ""},
        {"crypto:1  S\t\tinline:QUJD|2^20   KDR=1 WSH=64  UNENCRYPTED_SRTP",
         true,
         "1",
         "S",
         {{"ABC", "2^20", "", ""}},
         " KDR=1 WSH=64 UNENCRYPTED_SRTP",
         "crypto:1 S inline:QUJD|2^20 KDR=1 WSH=64 UNENCRYPTED_SRTP"},
        {"crypto:1 S inline:QUJD;inline:REVG|2^31|7:2 FEC_KEY=inline:R0hJ|2^8 FEC_ORDER=SRTP_FEC kdr=1",
         true,
         "1",
         "S",
         {{"ABC", "", "", ""}, {"DEF", "2^31", "7", "2"}},
         " FEC_ORDER=SRTP_FEC FEC_KEY=inline:R0hJ|2^8 kdr=1",
         "crypto:1 S inline:QUJD;inline:REVG|2^31|7:2 FEC_ORDER=SRTP_FEC FEC_KEY=inline:R0hJ|2^8 kdr=1"},
        // A lifetime with ":" and no MKI is closed so that it is not read back as an MKI.
        {"crypto:1 S inline:QUJD|a:b|", true, "1", "S", {{"ABC", "a:b", "", ""}}, "", ""},
        // An MKI with "|" and no lifetime keeps its empty lifetime field.
        {"crypto:1 S inline:QUJD||1|2:3", true, "1", "S", {{"ABC", "", "1|2", "3"}}, "", ""},
        {"crypto:1 S inline:QUJD|2^20|:32", false, "", "", {}, "", ""},
        {"crypto:1 S inline:QUJD|2^20|1:", false, "", "", {}, "", ""},
        {"crypto:1 S inline:|2^20", false, "", "", {}, "", ""},
        {"crypto:1 S inline:QUJD;", false, "", "", {}, "", ""},
        {"crypto:1 S inline:QUJD FEC_KEY=inline:", false, "", "", {}, "", ""},
        {"crypto:1 S INLINE:QUJD", false, "", "", {}, "", ""},
        {"crypto:1 S", false, "", "", {}, "", ""},
        {"crypto 1 S inline:QUJD", false, "", "", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser accepts a leading "a=", but seed() adds its own, so it is cut off here to
        // keep the recorded line from starting with "a=a=". Searching backwards from position 0
        // can match at the start alone, which makes this a prefix test.
        seed(c.text.rfind("a=", 0) == 0 ? c.text.substr(2) : c.text);
        crypto out;
        // The line "crypto:1 S" has a valid tag and fails later for want of a key, so the marker
        // shows that the tag is not stored early.
        out.tag = "untouched";
        ASSERT_EQ(parse_crypto(out, view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(out.tag), "untouched");
            continue;
        }
        EXPECT_EQ(str(out.tag), c.tag);
        EXPECT_EQ(str(out.suite), c.suite);
        std::vector<std::vector<std::string>> keys;
        for (const auto& k : out.key_parameters)
            keys.push_back({str(k.key_and_salt), str(k.lifetime), str(k.mki_value), str(k.mki_length)});
        EXPECT_EQ(keys, c.keys);
        krel::string session;
        write_session_parameters(session, out);
        EXPECT_EQ(str(session), c.session);
        // The line is put together from its parts to show that the two writers fit side by side.
        // No space is pushed before the session text because that text brings its own.
        krel::string line("crypto:");
        line.append(out.tag);
        line.push_back(' ');
        line.append(out.suite);
        line.push_back(' ');
        write_key_parameters(line, out.key_parameters);
        line.append(session);
        // The rebuilt line has no "a=", so the row whose input starts with it has to spell out its
        // written form.
        EXPECT_EQ(str(line), c.written.empty() ? c.text : c.written);
        // Reading the written line must give an equal value, even where the spacing or the
        // parameter order changed. This is what the closing bar in "|a:b|" protects: without it,
        // "a:b" would come back as an MKI.
        crypto again;
        ASSERT_TRUE(parse_crypto(again, line));
        EXPECT_TRUE(again == out);
    }
}

// A flag counts only as a complete token in its exact case. The lower-case word and the one with a
// trailing X must therefore set nothing, although the latter begins with UNENCRYPTED_SRTP.
TEST(SdpCrypto, FlagTokensAreWholeAndExact) {
    crypto c;
    ASSERT_TRUE(parse_crypto(
        c, view("crypto:1 S inline:QUJD UNENCRYPTED_SRTCP unauthenticated_srtp UNENCRYPTED_SRTPX")));
    EXPECT_TRUE(c.unencrypted_srtcp());
    EXPECT_FALSE(c.unauthenticated_srtp());
    EXPECT_FALSE(c.unencrypted_srtp());
}

// The digest is read as two digits, one skipped character, two digits and so on, so its length
// must be 3n - 1. "ab" (2) and "ab:cd" (5) pass, while "a" (1), "abcd" (4) and "ab:cd:" (6) are
// refused. Spaces around the digest are dropped before that.
TEST(SdpFingerprint, ReadWriteAndNames) {
    struct {
        std::string text;
        bool ok;
        // The digest is stored without separators and in the letter case it was read in; writing
        // makes it upper case and puts the colons in. The hash name keeps its spelling both ways.
        std::string hash, digest, written;
    } cases[] = {
        {"SHA-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB", true, "SHA-1",
         "4AADB9B13F82183B540212DF3E5D496B19E57CAB",
         "SHA-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB"},
        {"sha-256 ab:cd:ef", true, "sha-256", "abcdef", "sha-256 AB:CD:EF"},
        {"sha-1 ab", true, "sha-1", "ab", "sha-1 AB"},
        {"sha-1   ab-cd  ", true, "sha-1", "abcd", "sha-1 AB:CD"}, // separators are not looked at
        {"sha-1 ab:cd:", false, "", "", ""},
        {"sha-1 ab:cd", true, "sha-1", "abcd", "sha-1 AB:CD"},
        {"sha-1 abcd", false, "", "", ""},
        {"sha-1 a", false, "", "", ""},
        {"sha-1", false, "", "", ""},
        {" AB:CD", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        seed("fingerprint:" + c.text);
        fingerprint f{"untouched", ""};
        ASSERT_EQ(parse_fingerprint(f, view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(f.hash_name), "untouched");
            continue;
        }
        EXPECT_EQ(str(f.hash_name), c.hash);
        EXPECT_EQ(str(f.digest), c.digest);
        krel::string out;
        write_fingerprint(out, f);
        EXPECT_EQ(str(out), c.written);
    }
    // The first byte is below 0x10 to show that its leading zero is kept: 0x0a becomes "0A", not
    // "A".
    const unsigned char digest[] = {0x0a, 0xff, 0x10};
    const fingerprint made =
        make_fingerprint(hash_function::sha_256, krel::array_const_ref<unsigned char>(digest, 3));
    EXPECT_EQ(str(made.hash_name), "sha-256");
    EXPECT_EQ(str(made.digest), "0AFF10");

    struct {
        hash_function f;
        const char* name;
    } names[] = {{hash_function::md5, "md5"},         {hash_function::sha_1, "sha-1"},
                 {hash_function::sha_224, "sha-224"}, {hash_function::sha_256, "sha-256"},
                 {hash_function::sha_384, "sha-384"}, {hash_function::sha_512, "sha-512"}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(str(hash_function_name(n.f)), n.name);
        // Names are written in lower case but read in any case, so "SHA-256" must lead back to
        // sha_256. The hyphen is still required, as the "sha256" check below shows.
        std::string upper = n.name;
        // The character goes through unsigned char because toupper is undefined for negative
        // values other than EOF.
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(parse_hash_function(view(upper)), n.f);
    }
    EXPECT_EQ(str(hash_function_name(hash_function::none)), "");
    // A value without a name gives empty text, the same as none does.
    EXPECT_EQ(str(hash_function_name(static_cast<hash_function>(3))), "");
    EXPECT_EQ(parse_hash_function(view("sha256")), hash_function::none);
}

// Quotes, percent signs, CR, LF, NUL and bytes outside ASCII become "%" and two upper-case hex
// digits, while spaces stay. The percent sign has to be among them, or a raw "%22" would read back
// as a quote.
TEST(SdpFileAttributes, QuotingHelpers) {
    // The row with a NUL passes its length, 6, to the string constructor, which would otherwise
    // stop at the NUL and lose the last character.
    struct {
        std::string raw, quoted;
    } cases[] = {
        {"My cool picture.jpg", "\"My cool picture.jpg\""},
        {"a\"b%c", "\"a%22b%25c\""},
        {"caf\xc3\xa9", "\"caf%C3%A9\""},
        {std::string("a\r\nb\0c", 6), "\"a%0D%0Ab%00c\""}, // encoded, not dropped: they read back
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        krel::string q;
        append_quoted(q, view(c.raw));
        EXPECT_EQ(str(q), c.quoted);
        // Both helpers append, so each direction starts from an empty string of its own.
        krel::string back;
        append_unquoted(back, q);
        EXPECT_EQ(str(back), c.raw);
    }
    // Unquoting has no failure result and keeps what it cannot decode. In "%zz%41" the first
    // escape is not hex and is copied, then 0x41 gives "A", for "%zzA". A lone quote counts as an
    // opening one with nothing after it.
    struct {
        std::string in, out;
    } unquoted[] = {{"\"", ""},         {"\"\"", ""},     {"abc", "abc"}, {"%4", "%4"},
                    {"%zz%41", "%zzA"}, {"\"x%\"", "x%"}, {"%", "%"}};
    for (const auto& c : unquoted) {
        SCOPED_TRACE(c.in);
        krel::string out;
        append_unquoted(out, view(c.in));
        EXPECT_EQ(str(out), c.out);
    }
}

// Selectors may come in any order and are written as name, size, type, hash. Their names are
// matched in any case, but the "sha-1:" prefix is exact and needs 20 pairs. A malformed value is
// skipped without refusing the line, yet a line without any known selector is refused. A repeated
// name is appended: "a" and then b give "ab".
TEST(SdpFileAttributes, Selector) {
    struct {
        std::string text;
        bool ok;
        // The params text joins the type's parameters as name=value; in their stored order, with
        // the values unquoted and decoded.
        std::string name, size, type, subtype, params, hash;
        std::string written;
    } cases[] = {
        {"name:\"My cool picture.jpg\" type:image/jpeg size:32349 "
         "hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E",
         true, "My cool picture.jpg", "32349", "image", "jpeg", "",
         "72245FE8653DDAF371362F86D471913EE4A2CE2E",
         "name:\"My cool picture.jpg\" size:32349 type:image/jpeg "
         "hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E"},
        {"type:message/cpim;charset=\"utf-8\";x=a%20b NAME:report.pdf", true, "report.pdf", "", "message",
         "cpim", "charset=utf-8;x=a b;", "",
         "name:\"report.pdf\" type:message/cpim;charset=\"utf-8\";x=\"a%20b\""},
        {"name:\"a\" name:b", true, "ab", "", "", "", "", "", "name:\"ab\""},
        // A hash with 19 pairs or an upper-case prefix is ignored; the rest stays.
        {"size:10 hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE", true, "", "10", "",
         "", "", "", "size:10"},
        {"size:10 hash:SHA-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E", true, "", "10", "",
         "", "", "", "size:10"},
        {"hash:sha-1:72:24:5f:e8:65:3d:da:f3:71:36:2f:86:d4:71:91:3e:e4:a2:ce:2e", true, "", "", "", "", "",
         "72245fe8653ddaf371362f86d471913ee4a2ce2e",
         "hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E"},
        // A size that opens a quote would swallow what follows it once written, so it is ignored.
        {"name:x size:\"12", true, "x", "", "", "", "", "", "name:\"x\""},
        {"type:\"text/plain\" name:x", true, "x", "", "", "", "", "",
         "name:\"x\""}, // a quoted type is no token
        {"type:text/ name:y", true, "y", "", "", "", "", "", "name:\"y\""},
        {"type:text/plain", true, "", "", "text", "plain", "", "", "type:text/plain"},
        {"other:1", false, "", "", "", "", "", "", ""},
        {"name", false, "", "", "", "", "", "", ""},
        {"", false, "", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        seed("file-selector:" + c.text);
        file_selector s;
        s.size = "untouched";
        ASSERT_EQ(parse_file_selector(s, view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(s.size), "untouched");
            continue;
        }
        EXPECT_EQ(str(s.name), c.name);
        EXPECT_EQ(str(s.size), c.size);
        EXPECT_EQ(str(s.type.type), c.type);
        EXPECT_EQ(str(s.type.subtype), c.subtype);
        std::string params;
        // Parameter values are compared decoded: x=a%20b is held as "a b". When written it is
        // quoted and its space is encoded again, unlike a space in the file name, which stays as
        // it is.
        for (const auto& p : s.type.parameters)
            params += str(p.name) + "=" + str(p.value) + ";";
        EXPECT_EQ(params, c.params);
        EXPECT_EQ(str(s.hash), c.hash);
        krel::string out;
        write_file_selector(out, s);
        EXPECT_EQ(str(out), c.written);
        // What was written must parse again to an equal selector, including the rows where a bad
        // size, type or hash was left out.
        file_selector again;
        ASSERT_TRUE(parse_file_selector(again, out));
        // The selectors are compared inside file_attributes, whose other members stay at their
        // defaults, so the result depends on the selector alone. The hash has to compare without
        // regard to case: "5f" is kept as read, but it is written and read back as "5F".
        file_attributes a, b;
        a.selector = s;
        b.selector = again;
        EXPECT_TRUE(a == b);
    }
}

// Dates are stricter than selectors: a value without quotes, or one that is blank after trimming,
// refuses the whole line even when another date in it is good. A repeated date replaces the
// earlier one, so creation "z" followed by "w" leaves "w".
TEST(SdpFileAttributes, DateAndRange) {
    struct {
        std::string text;
        bool ok;
        // The written order is creation, modification, read, whatever the order in the text.
        // Values are trimmed on reading, so " x " is stored and written as "x".
        std::string creation, modification, read, written;
    } dates[] = {
        {"creation:\"Mon, 15 May 2006 15:01:31 +0300\"", true, "Mon, 15 May 2006 15:01:31 +0300", "", "",
         "creation:\"Mon, 15 May 2006 15:01:31 +0300\""},
        {"  read:\" x \" Modification:\"y\" creation:\"z\" creation:\"w\"", true, "w", "y", "x",
         "creation:\"w\" modification:\"y\" read:\"x\""},
        {"creation:\"a%25b\"", true, "a%b", "", "", "creation:\"a%25b\""},
        {"creation:\"x\" read:y", false, "", "", "", ""},
        {"creation \"x\"", false, "", "", "", ""},
        {"other:\"x\"", false, "", "", "", ""},
        {"creation:\"  \"", false, "", "", "", ""},
    };
    for (const auto& c : dates) {
        SCOPED_TRACE(c.text);
        seed("file-date:" + c.text);
        file_date d;
        d.read = "untouched";
        ASSERT_EQ(parse_file_date(d, view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(d.read), "untouched");
            continue;
        }
        EXPECT_EQ(str(d.creation), c.creation);
        EXPECT_EQ(str(d.modification), c.modification);
        EXPECT_EQ(str(d.read), c.read);
        krel::string out;
        write_file_date(out, d);
        EXPECT_EQ(str(out), c.written);
    }
    // The text is split at its first "-" and both sides are trimmed, so "1-2-3" gives "1" and
    // "2-3". Both sides must be non-empty, but they are not checked to be numbers, which is also
    // how "*" gets through as a stop.
    struct {
        std::string text;
        bool ok;
        std::string start, stop, written;
    } ranges[] = {
        {"1-32349", true, "1", "32349", "1-32349"},
        {" 1025 - * ", true, "1025", "*", "1025-*"},
        {"1-2-3", true, "1", "2-3", "1-2-3"},
        {"-5", false, "", "", ""},
        {"5-", false, "", "", ""},
        {"5", false, "", "", ""},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.text);
        seed("file-range:" + c.text);
        file_range r{"untouched", ""};
        ASSERT_EQ(parse_file_range(r, view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(r.start), "untouched");
            continue;
        }
        EXPECT_EQ(str(r.start), c.start);
        EXPECT_EQ(str(r.stop), c.stop);
        krel::string out;
        write_file_range(out, r);
        EXPECT_EQ(str(out), c.written);
    }
    // An unset range writes nothing at all, not a bare "-", which the parser would refuse.
    krel::string none;
    write_file_range(none, file_range{});
    EXPECT_TRUE(none.empty());
}

// Letter case is ignored but spaces are not: "sendrecv " and "setup: active" both give none. A
// role needs its "setup:" prefix, so a bare "actpass" is not taken for one.
TEST(SdpDirectionAndSetup, Texts) {
    struct {
        const char* text;
        direction d;
        setup_role s;
    } cases[] = {
        {"inactive", direction::inactive, setup_role::none},
        {"SendOnly", direction::sendonly, setup_role::none},
        {"recvonly", direction::recvonly, setup_role::none},
        {"SENDRECV", direction::sendrecv, setup_role::none},
        {"sendrecv ", direction::none, setup_role::none},
        {"setup:active", direction::none, setup_role::active},
        {"setup:passive", direction::none, setup_role::passive},
        {"setup:ACTPASS", direction::none, setup_role::actpass},
        {"setup:holdconn", direction::none, setup_role::holdconn},
        {"setup: active", direction::none, setup_role::none},
        {"actpass", direction::none, setup_role::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each text goes through both parsers, so a row also shows that a direction is not read as
        // a role, nor a role as a direction.
        EXPECT_EQ(parse_direction(view(c.text)), c.d);
        EXPECT_EQ(parse_setup(view(c.text)), c.s);
    }
    EXPECT_EQ(str(direction_name(direction::sendonly)), "sendonly");
    EXPECT_EQ(str(direction_name(direction::none)), "");
    EXPECT_EQ(str(direction_name(static_cast<direction>(9))), "");
    // The role's name includes the "setup:" prefix and so is the complete attribute text that
    // parse_setup reads. Values outside the enumeration, above or below, give empty text.
    EXPECT_EQ(str(setup_name(setup_role::holdconn)), "setup:holdconn");
    EXPECT_EQ(str(setup_name(static_cast<setup_role>(-1))), "");
}

// DTLS-SRTP needs a fingerprint and a role, and each may come from the media or, when the media
// has none, from the session. A media role takes precedence, so holdconn there turns the answer to
// false even though the session says active.
TEST(SdpMediaSecurity, Queries) {
    struct {
        const char* what;
        // A hash name alone is enough to count as a fingerprint here: the "session role" row has
        // an empty digest and still expects true.
        fingerprint session_fp, media_fp;
        setup_role session_setup, media_setup;
        bool dtls;
    } cases[] = {
        {"media fingerprint and role", {}, {"sha-256", "AB"}, setup_role::none, setup_role::actpass, true},
        {"session fingerprint, media role",
         {"sha-256", "AB"},
         {},
         setup_role::none,
         setup_role::passive,
         true},
        {"session role", {}, {"sha-256", ""}, setup_role::active, setup_role::none, true},
        {"holdconn", {"sha-256", "AB"}, {}, setup_role::none, setup_role::holdconn, false},
        {"media holdconn wins over session active",
         {"sha-256", "AB"},
         {},
         setup_role::active,
         setup_role::holdconn,
         false},
        {"no role", {"sha-256", "AB"}, {}, setup_role::none, setup_role::none, false},
        {"no fingerprint", {}, {}, setup_role::actpass, setup_role::actpass, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_description d;
        d.attributes.fingerprint = c.session_fp;
        d.attributes.setup = c.session_setup;
        // The reference stays valid because no further media is added to the vector, and this
        // entry is the index 0 asked about below.
        media_description& m = d.media.emplace_back();
        m.attributes.fingerprint = c.media_fp;
        m.attributes.setup = c.media_setup;
        EXPECT_EQ(d.uses_dtls_srtp(0), c.dtls);
    }
    session_description d;
    media_description& m = d.media.emplace_back();
    EXPECT_FALSE(d.has_sdes(0));
    EXPECT_FALSE(d.has_zrtp_hash(0));
    // One crypto entry is enough for has_sdes, even a default one with no suite or keys.
    m.attributes.crypto.emplace_back();
    // The bare word does not count as a ZRTP hash. The attribute needs a colon and a value, like
    // the one added next.
    m.attributes.other.push_back(krel::string("zrtp-hash"));
    EXPECT_TRUE(d.has_sdes(0));
    EXPECT_FALSE(d.has_zrtp_hash(0));
    m.attributes.other.push_back(krel::string("zrtp-hash:1.10 abc"));
    EXPECT_TRUE(d.has_zrtp_hash(0));

    // One value is set in the path, several in the file attributes and one outside both, so that
    // the call can be seen to clear the first two groups.
    m.attributes.path.push_back(krel::string("msrp://a"));
    m.attributes.file.selector.name = "x";
    m.attributes.file.transfer_id = "t";
    m.attributes.file.range = {"1", "2"};
    m.attributes.ptime = "20";
    m.clear_msrp_attributes();
    EXPECT_TRUE(m.attributes.path.empty());
    EXPECT_TRUE(m.attributes.file == file_attributes());
    // ptime is not an MSRP attribute and must survive the clearing.
    EXPECT_EQ(str(m.attributes.ptime), "20");
}

} // namespace
