#include "krel_mime.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krel_formatter.h"
#include "python_test_support.h"
#include "fuzz_seed_support.h"

namespace {

using krel::array_const_ref;
using krel::mime::content_disposition;
using krel::mime::content_type;
using krel::mime::parameters;

array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}
std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs pairs_of(const parameters& list) {
    pairs out;
    for (const auto& p : list)
        out.emplace_back(text_of(p.name), text_of(p.value));
    return out;
}

std::string printed(const content_type& ct) {
    krel::string out;
    ct.append_to(out);
    return text_of(out);
}
std::string printed(const content_disposition& cd) {
    krel::string out;
    cd.append_to(out);
    return text_of(out);
}
std::string parameter_text(const std::string& name, const std::string& value) {
    krel::string out;
    parameters::append_parameter(out, view(name), view(value));
    return text_of(out);
}

TEST(MimeContentType, ParseAndPrint) {
    struct {
        std::string text;
        bool ok;
        std::string type, subtype;
        pairs params;
        std::string reprinted;
    } cases[] = {
        {"text/plain;charset=utf-8",
         true,
         "text",
         "plain",
         {{"charset", "utf-8"}},
         "text/plain;charset=utf-8"},
        {"TEXT/Plain", true, "TEXT", "Plain", {}, "TEXT/Plain"},
        {"text/plain  ; charset=utf-8",
         true,
         "text",
         "plain",
         {{"charset", "utf-8"}},
         "text/plain;charset=utf-8"},
        // RFC 2045 section 5.1: quoted and unquoted values are the same value.
        {"text/plain; charset=\"us-ascii\"",
         true,
         "text",
         "plain",
         {{"charset", "us-ascii"}},
         "text/plain;charset=us-ascii"},
        // RFC 2046 section 5.1.1: a boundary with a blank is quoted.
        {"multipart/mixed; boundary=\"simple boundary\"",
         true,
         "multipart",
         "mixed",
         {{"boundary", "simple boundary"}},
         "multipart/mixed;boundary=\"simple boundary\""},
        {"multipart/mixed; boundary=gc0p4Jq0M2Yt08jU534c0p",
         true,
         "multipart",
         "mixed",
         {{"boundary", "gc0p4Jq0M2Yt08jU534c0p"}},
         "multipart/mixed;boundary=gc0p4Jq0M2Yt08jU534c0p"},
        {"multipart/form-data; boundary=\"a;b\"",
         true,
         "multipart",
         "form-data",
         {{"boundary", "a;b"}},
         "multipart/form-data;boundary=\"a;b\""},
        {"text/plain; charset=UTF-8;CHARSET=latin1",
         true,
         "text",
         "plain",
         {{"charset", "latin1"}},
         "text/plain;charset=latin1"},
        {"a/b; x=\"\\\"\"", true, "a", "b", {{"x", "\""}}, "a/b;x=\"\\\"\""},
        {"a/b; x=\"back\\\\\"; y=1", true, "a", "b", {{"x", "back\\"}, {"y", "1"}}, "a/b;x=\"back\\\\\";y=1"},
        {"a/b; flag; y = 2 ;; ", true, "a", "b", {{"flag", ""}, {"y", "2"}}, "a/b;flag;y=2"},
        {"a/b; eq=a=b; sl=a/b", true, "a", "b", {{"eq", "a=b"}, {"sl", "a/b"}}, "a/b;eq=\"a=b\";sl=\"a/b\""},
        {"application/sdp", true, "application", "sdp", {}, "application/sdp"},
        {" text/plain", false, "", "", {}, ""},
        {"text/plain/x", false, "", "", {}, ""},
        {"text/", false, "", "", {}, ""},
        {"/plain", false, "", "", {}, ""},
        {"text", false, "", "", {}, ""},
        {"te xt/plain", false, "", "", {}, ""},
        {"text/pl@in", false, "", "", {}, ""},
        {"", false, "", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("mime_fuzz", fuzz_prefix(fuzz_seed::mime_content_type), c.text);
        content_type ct;
        ct.type.assign("old");
        ct.subtype.assign("value");
        ct.parameters.find_or_add("k").value = "v";
        ASSERT_EQ(ct.parse(view(c.text)), c.ok);
        if (!c.ok) {
            EXPECT_EQ(printed(ct), "old/value;k=v");
            continue;
        }
        EXPECT_EQ(text_of(ct.type), c.type);
        EXPECT_EQ(text_of(ct.subtype), c.subtype);
        EXPECT_EQ(pairs_of(ct.parameters), c.params);
        EXPECT_EQ(printed(ct), c.reprinted);
        // What we print reads back to the same thing.
        content_type again;
        ASSERT_TRUE(again.parse(view(c.reprinted)));
        EXPECT_EQ(pairs_of(again.parameters), c.params);
    }
}

TEST(MimeContentType, KindsAndValidity) {
    content_type ct;
    ASSERT_TRUE(ct.parse("TEXT/Plain"));
    EXPECT_TRUE(ct.is_text());
    EXPECT_FALSE(ct.is_multipart());
    ASSERT_TRUE(ct.parse("Multipart/related; type=\"application/sdp\""));
    EXPECT_TRUE(ct.is_multipart());
    const char* kinds[] = {"application", "audio", "image", "message", "multipart", "text", "video"};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(kinds[i]);
        ct.type.assign(kinds[i]);
        const bool answers[] = {ct.is_application(), ct.is_audio(), ct.is_image(), ct.is_message(),
                                ct.is_multipart(),   ct.is_text(),  ct.is_video()};
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(answers[k], k == i);
    }
    ct.type.assign("texts");
    EXPECT_FALSE(ct.is_text());

    // An invalid type prints nothing, parameters included.
    content_type bad;
    bad.type.assign("te xt");
    bad.subtype.assign("plain");
    bad.parameters.find_or_add("charset").value = "utf-8";
    EXPECT_FALSE(bad.is_valid());
    EXPECT_EQ(printed(bad), "");
    EXPECT_EQ(text_of(krel::string::format("[%{}]", bad)), "[]");
    bad.type.assign("text");
    EXPECT_EQ(text_of(krel::string::format("[%{}]", bad)), "[text/plain;charset=utf-8]");
}

TEST(MimeContentDisposition, ParseAndPrint) {
    content_disposition cd;
    ASSERT_TRUE(cd.parse("form-data; name=file1; filename=a.txt"));
    EXPECT_EQ(text_of(cd.value), "form-data");
    EXPECT_EQ(pairs_of(cd.parameters), (pairs{{"name", "file1"}, {"filename", "a.txt"}}));
    EXPECT_EQ(printed(cd), "form-data;name=file1;filename=a.txt");

    // RFC 2183 section 2.
    ASSERT_TRUE(cd.parse(
        "attachment; filename=genome.jpeg;\tmodification-date=\"Wed, 12 Feb 1997 16:29:51 -0500\";"));
    EXPECT_EQ(pairs_of(cd.parameters),
              (pairs{{"filename", "genome.jpeg"}, {"modification-date", "Wed, 12 Feb 1997 16:29:51 -0500"}}));
    EXPECT_EQ(printed(cd),
              "attachment;filename=genome.jpeg;modification-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"");

    for (const char* bad : {"form data; name=x", "", "; name=x", " inline", "in\"line"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cd.parse(bad));
        EXPECT_EQ(text_of(cd.value), "attachment");
    }
    ASSERT_TRUE(cd.parse("inline  "));
    EXPECT_TRUE(cd.parameters.empty());
    // Parameters whose names are no tokens are kept but write nothing, not even their separator, so the
    // written text reads back to itself.
    for (const auto& [text, written] : {std::pair{"B;/", "B"}, std::pair{"a;/;y=1;@=x", "a;y=1"}}) {
        SCOPED_TRACE(text);
        record_fuzz_seed("mime_fuzz", fuzz_prefix(fuzz_seed::mime_content_disposition), text);
        ASSERT_TRUE(cd.parse(text));
        EXPECT_EQ(printed(cd), written);
        ASSERT_TRUE(cd.parse(written));
        EXPECT_EQ(printed(cd), written);
    }
}

TEST(MimeParameters, ListOperations) {
    parameters list;
    list.find_or_add("Charset").value = "a";
    list.find_or_add("CHARSET").value = "b";
    list.find_or_add("name").value = "n";
    EXPECT_EQ(pairs_of(list), (pairs{{"Charset", "b"}, {"name", "n"}}));
    ASSERT_NE(list.find("charset"), nullptr);
    EXPECT_EQ(text_of(list.value_of("NAME")), "n");
    EXPECT_TRUE(list.value_of("missing").empty());

    // Copies share the strings and are independent lists.
    parameters copy = list;
    EXPECT_EQ(copy[0].value.data(), list[0].value.data());
    copy.find_or_add("extra");
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(copy.size(), 3);

    list.append("name", "second");
    EXPECT_EQ(list.size(), 3);
    list.clear();
    EXPECT_TRUE(list.empty());

    // An empty name is stored like any other.
    ASSERT_TRUE(list.parse("=x; y"));
    EXPECT_EQ(pairs_of(list), (pairs{{"", "x"}, {"y", ""}}));
}

TEST(MimeParameters, PrintingOneParameter) {
    struct {
        std::string name, value, expected;
    } cases[] = {
        {"charset", "utf-8", "charset=utf-8"},
        {"flag", "", "flag"},
        {"", "x", ""},
        {"bad name", "x", ""},
        {"na=me", "x", ""},
        {"filename", "my file.txt", "filename=\"my file.txt\""},
        {"filename", "tab\there", "filename=\"tab\there\""},
        {"q", "say \"hi\"", "q=\"say \\\"hi\\\"\""},
        {"q", "C:\\dir\\f", "q=\"C:\\\\dir\\\\f\""},
        {"filename", "r\xC3\xA9sum\xC3\xA9.pdf", "filename=r\xC3\xA9sum\xC3\xA9.pdf"},
        // Control characters never reach the header raw.
        {"filename", "a\r\nX-Injected: 1", "filename*=utf-8''a%0D%0AX-Injected%3A%201"},
        {"filename", std::string("nul\0byte", 8), "filename*=utf-8''nul%00byte"},
        {"filename", "del\x7F", "filename*=utf-8''del%7F"},
        {"filename", "\xC3\xA9\n", "filename*=utf-8''%C3%A9%0A"},
        {"title*", "a\nb", ""},
        // A "*" elsewhere in the name: its extended form would read back under another name.
        {"*J", "a\nb", ""},
        {"t*1", "a\nb", ""},
        {"a*b", "a\nb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        const std::string out = parameter_text(c.name, c.value);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
        if (c.expected.empty() || c.value.empty())
            continue;
        // Reads back to the same value under the plain name.
        parameters back;
        ASSERT_TRUE(back.parse(view(out)));
        ASSERT_EQ(back.size(), 1);
        EXPECT_EQ(text_of(back[0].name), c.name);
        EXPECT_EQ(text_of(back[0].value), c.value);
    }
}

// RFC 2231 sections 3, 4 and 4.1.
TEST(MimeParameters, Rfc2231Examples) {
    struct {
        std::string text;
        pairs expected;
    } cases[] = {
        {"message/external-body; access-type=URL; URL*0=\"ftp://\"; "
         "URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
         {{"access-type", "URL"}, {"URL", "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"}}},
        {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
         {{"title", "This is ***fun***"}}},
        {"application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; "
         "title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
         {{"title", "This is even more ***fun*** isn't it!"}}},
        // Sections out of order are joined by number.
        {"a/b; t*1=B; t*0=A; t*2=C", {{"t", "ABC"}}},
        // ISO-8859-1 is read as UTF-8; the extended form wins over the plain one in either order.
        {"a/b; filename=plain.txt; filename*=iso-8859-1''na%EFve.txt", {{"filename", "na\xC3\xAFve.txt"}}},
        {"a/b; filename*=UTF-8''%E2%82%AC.txt; filename=\"EUR.txt\"", {{"filename", "\xE2\x82\xAC.txt"}}},
        // Forms that cannot be decoded stay as written.
        {"a/b; t*=koi8-r''%C1", {{"t*", "koi8-r''%C1"}}},
        {"a/b; t*=utf-8''%C", {{"t*", "utf-8''%C"}}},
        {"a/b; t*=no-apostrophes", {{"t*", "no-apostrophes"}}},
        {"a/b; t*1=x", {{"t*1", "x"}}},
        {"a/b; t*01=x; *=y", {{"t*01", "x"}, {"*", "y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("mime_fuzz", fuzz_prefix(fuzz_seed::mime_content_type), c.text);
        content_type ct;
        ASSERT_TRUE(ct.parse(view(c.text)));
        EXPECT_EQ(pairs_of(ct.parameters), c.expected);
    }
}

// Continuation sections that cannot all be written are left out together: writing some of them would
// make the reader join the rest into a value the list never held.
TEST(MimeParameters, ContinuationsAreWrittenWholeOrNotAtAll) {
    struct {
        std::string text;
        std::string written;
    } cases[] = {
        // "title*1*" holds a NUL and cannot be decoded, so the reader keeps both sections as written;
        // "title*0" alone would read back as the value of "title".
        {std::string("a/b; title*0=-; title*1*=\x00%; title", 34), "a/b;title"},
        {"a/b; e*0", "a/b;e"},
        {"a/b; x*0=a; x*1*=%zz", "a/b;x*0=a;x*1*=%zz"},
        {"a/b; t*0=A; t*1=\"\x01\"", "a/b;t*=utf-8''A%01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("mime_fuzz", fuzz_prefix(fuzz_seed::mime_content_type), c.text);
        content_type first;
        ASSERT_TRUE(first.parse(view(c.text)));
        krel::string written;
        first.append_to(written);
        EXPECT_EQ(std::string(written.data(), std::size_t(written.size())), c.written);
        content_type second;
        ASSERT_TRUE(second.parse(written.view()));
        for (const auto& p : second.parameters) {
            const auto* before = first.parameters.find(p.name.view());
            ASSERT_NE(before, nullptr);
            EXPECT_TRUE(before->value.view() == p.value.view());
        }
    }
    // A list built by a caller follows the same rule.
    krel::mime::parameters built;
    built.append("k*0", "ok");
    built.append("k*1", "line\nbreak");
    built.append("k", "plain");
    krel::string out;
    built.append_to(out);
    EXPECT_EQ(std::string(out.data(), std::size_t(out.size())), ";k=plain");
}

TEST(MimeParameters, BoundedReading) {
    // Many parameters: the list stops at its limit and says so.
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += "p" + std::to_string(i) + "=v;";
    parameters list;
    EXPECT_FALSE(list.parse(view(text)));
    EXPECT_EQ(list.size(), parameters::max_count);

    // Unterminated quotes, stray backslashes and escapes at the very end stay inside the text.
    for (const char* odd :
         {"a=\"", "a=\"\\", "a=\"x\\\"", "a*=utf-8''%", "a*=utf-8''%4", "a*0*=utf-8'", "\"", "\\"}) {
        SCOPED_TRACE(odd);
        parameters p;
        EXPECT_TRUE(p.parse(odd));
    }
    parameters p;
    ASSERT_TRUE(p.parse("a=\"x;y"));
    EXPECT_EQ(pairs_of(p), (pairs{{"a", "\"x;y"}}));
}

TEST(MimeText, Helpers) {
    EXPECT_EQ(text_of(krel::trim_right(" \t a b \r\n\v\f")), " \t a b");
    EXPECT_EQ(text_of(krel::trim_left(" \t a b \r\n")), "a b \r\n");
    EXPECT_EQ(text_of(krel::trim_left("   ")), "");
    EXPECT_EQ(text_of(krel::skip_leading(";; ;\tx; y", "; \t")), "x; y");

    struct {
        const char* text;
        bool lenient, ok;
        const char *name, *value;
    } cases[] = {
        {" Via : SIP/2.0/UDP host ", false, true, "Via", "SIP/2.0/UDP host"},
        {"a:b:c", false, true, "a", "b:c"},
        {"name:", false, false, "", ""},
        {"name:", true, true, "name", ""},
        {"name", false, false, "", ""},
        {"  name  ", true, true, "name", ""},
        {" : value", true, false, "", ""},
        {"", true, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        krel::name_value_ref out{"untouched", "untouched"};
        ASSERT_EQ(krel::parse_name_value(out, c.text, ':', c.lenient), c.ok);
        EXPECT_EQ(text_of(out.first), c.ok ? c.name : "untouched");
        EXPECT_EQ(text_of(out.second), c.ok ? c.value : "untouched");
    }
}

// Removes the line breaks of folded header lines (RFC 5322 section 2.2.3).
std::string unfold(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
            (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            ++i;
            continue;
        }
        if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t'))
            continue;
        out.push_back(text[i]);
    }
    return out;
}

const std::vector<std::string>& interop_file_names() {
    static const std::vector<std::string> names = {
        "simple.txt",
        "with blank.txt",
        "semi;colon=and,comma.txt",
        "quote\"and\\backslash",
        "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.pdf",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE5"
        "\x90\x8D"
        "\xE3\x81\xA8\xE3\x81\x8B\xE3\x81\xAA\xE3\x82\x8A\xE9\x95\xB7\xE3\x81\x84\xE5\x90\x8D\xE5\x89\x8D."
        "txt",
        std::string(120, 'L') + ".bin",
    };
    return names;
}

// Python's email package reads the Content-Disposition values we write, with both its classic
// and its current header parsers.
TEST(MimeInterop, PythonReadsOurParameters) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    std::vector<std::string> values = interop_file_names();
    values.push_back("line\r\nbreak");
    values.push_back("bell\x07 and \x1F unit");
    values.push_back("cr only\r");
    std::string input;
    for (const auto& v : values) {
        content_disposition cd;
        cd.value.assign("attachment");
        cd.parameters.find_or_add("name").value = "file";
        cd.parameters.find_or_add("filename").value = view(v);
        input += krel::test::to_hex(printed(cd)) + "\n";
    }
    static const char program[] = R"PY(
import sys, email, email.policy, email.utils
for line in open(sys.argv[1]).read().split():
    header = bytes.fromhex(line)
    raw = b"Content-Disposition: " + header + b"\r\n\r\n"
    # The classic parser reads 8-bit header bytes only from text (from bytes it masks them).
    classic = email.message_from_string(raw.decode("utf-8"), policy=email.policy.compat32)
    value = email.utils.collapse_rfc2231_value(classic.get_param("filename", header="content-disposition"))
    current = email.message_from_bytes(raw, policy=email.policy.default)
    value2 = current["Content-Disposition"].params["filename"]
    print(value.encode("utf-8", "surrogateescape").hex(), value2.encode("utf-8", "surrogateescape").hex())
)PY";
    bool ok = false;
    const auto lines = krel::test::lines_of(krel::test::run_python3(program, input, ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        const std::string expected = krel::test::to_hex(values[i]);
        EXPECT_EQ(lines[i], expected + " " + expected);
    }
}

// We read the Content-Disposition fields Python's email package writes: quoted strings, RFC 2231
// extended values and, for long names, RFC 2231 continuations folded over several lines.
TEST(MimeInterop, WeReadPythonParameters) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    std::vector<std::string> values = interop_file_names();
    std::string input;
    for (const auto& v : values)
        input += krel::test::to_hex(v) + "\n";
    static const char program[] = R"PY(
import sys, email.message, email.policy
for line in open(sys.argv[1]).read().split():
    name = bytes.fromhex(line).decode("utf-8")
    for policy in (email.policy.default, email.policy.compat32):
        msg = email.message.EmailMessage(policy=policy) if policy is email.policy.default else email.message.Message()
        if policy is email.policy.compat32 and not name.isascii():
            msg.add_header("Content-Disposition", "attachment", filename=("utf-8", "", name))
        else:
            msg.add_header("Content-Disposition", "attachment", filename=name)
        text = msg.as_bytes(policy=policy.clone(linesep="\r\n"))
        field = text.split(b"\r\n\r\n")[0]
        print(field.split(b":", 1)[1].hex())
)PY";
    bool ok = false;
    const auto lines = krel::test::lines_of(krel::test::run_python3(program, input, ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), 2 * values.size());
    bool saw_continuation = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string field = unfold(krel::test::from_hex(lines[i]));
        SCOPED_TRACE(field);
        saw_continuation |= field.find("filename*0") != std::string::npos;
        content_disposition cd;
        ASSERT_TRUE(cd.parse(krel::trim_left(view(field))));
        EXPECT_EQ(text_of(cd.value), "attachment");
        EXPECT_EQ(text_of(cd.parameters.value_of("filename")), values[i / 2]);
    }
    EXPECT_TRUE(saw_continuation);
}

} // namespace

namespace {

// Random header values: whatever parses prints as text without line breaks that reads back the same.
TEST(MimeParameters, RandomValuesRoundTrip) {
    std::mt19937 rng(2231);
    const std::string alphabet = std::string("ab=;\"\\*'% 0\t\r\n/\xC3\xA9\x7F") + std::string(1, '\0');
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 30);
    int round_trips = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = "x/y;";
        for (std::size_t n = length(rng); n > 0; --n)
            text += alphabet[pick(rng)];
        SCOPED_TRACE(krel::test::to_hex(text));
        content_type ct;
        ASSERT_TRUE(ct.parse(view(text)));
        bool plain_names = true;
        for (const auto& p : ct.parameters)
            plain_names &= krel::mime::is_token(p.name) && text_of(p.name).find('*') == std::string::npos;
        const std::string out = printed(ct);
        ASSERT_EQ(out.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
        if (!plain_names)
            continue;
        content_type again;
        ASSERT_TRUE(again.parse(view(out)));
        EXPECT_EQ(pairs_of(again.parameters), pairs_of(ct.parameters)) << out;
        ++round_trips;
    }
    EXPECT_GT(round_trips, 1000);
}

} // namespace
