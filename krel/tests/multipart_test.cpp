/*
 * Builds multipart bodies in memory, writes them with format, reads them back with parse and
 * compares both sides as plain lists of headers and bodies. Fixed texts pin the exact bytes and
 * the reading rules, two interop tests exchange bodies with Python, and a random loop covers round
 * trips and damaged input. The tests share only the constant B and the support helpers; each
 * builds its own multiparts. A text reads back only with the boundary it was written with, so the
 * two travel together through each test.
 */
#include "krel_multipart.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krel_multipart_stream.h"
#include "multipart_test_support.h"
#include "python_test_support.h"

namespace {

using krel::array_const_ref;
using krel::mime::multipart;
using namespace krel::multipart_test;

// Held without the leading dashes: format writes the "--" itself, and parse also takes the bare
// boundary.
const std::string B = "b0UnDaRy";

TEST(Multipart, LayoutOfTwoParts) {
    multipart m;
    add_memory_part(m, {{"Content-Type", "text/plain"}}, "body one");
    add_memory_part(m, {{"Content-Type", "application/octet-stream"}}, "body two");
    const std::string text = formatted(m, B);
    // With an empty preamble the first delimiter starts at byte 0. Each later delimiter brings the
    // CRLF in front of it, and with an empty epilogue nothing follows the closing "--".
    EXPECT_EQ(text, "--" + B + "\r\nContent-Type: text/plain\r\n\r\nbody one\r\n--" + B +
                        "\r\nContent-Type: application/octet-stream\r\n\r\nbody two\r\n--" + B + "--");

    multipart back;
    ASSERT_TRUE(back.parse(view(text), view(B)));
    // The CRLF before a delimiter belongs to the delimiter, so the bodies come back as "body one"
    // and "body two" without a line end.
    EXPECT_EQ(describe(back), describe(m));
    EXPECT_TRUE(back.preamble.empty());
    EXPECT_TRUE(back.epilogue.empty());
}

TEST(Multipart, LayoutEdges) {
    multipart empty;
    // With no parts the closing delimiter is the only one, and it keeps its leading CRLF even at
    // the start of the text, unlike the first delimiter of a multipart that has parts.
    EXPECT_EQ(formatted(empty, B), "\r\n--" + B + "--");
    multipart back;
    // The formatted text is a temporary that view points into; it lives until parse has returned,
    // and only the part count is looked at afterwards.
    ASSERT_TRUE(back.parse(view(formatted(empty, B)), view(B)));
    EXPECT_EQ(back.parts.size(), 0);

    // Without parts, what is written reads back to the same preamble and writes the same text again.
    const struct {
        const char* preamble;
        const char* epilogue;
        std::string text;
    } partless[] = {
        {"", "", "\r\n--" + B + "--"},
        {"P", "", "P\r\n--" + B + "--"},
        {"P\r\n", "E", "P\r\n\r\n--" + B + "--\r\nE"},
        {"\r\n", "", "\r\n\r\n--" + B + "--"},
    };
    // One CRLF goes in front of the delimiter and one in front of a non-empty epilogue, and
    // reading takes off exactly those. So preamble "P\r\n" is written as "P\r\n\r\n--" and comes
    // back with its own CRLF intact.
    for (const auto& c : partless) {
        SCOPED_TRACE(krel::test::to_hex(c.preamble));
        multipart first;
        first.preamble.assign(c.preamble);
        first.epilogue.assign(c.epilogue);
        const std::string text = formatted(first, B);
        EXPECT_EQ(text, c.text);
        multipart read;
        ASSERT_TRUE(read.parse(view(text), view(B)));
        EXPECT_EQ(text_of(read.preamble), c.preamble);
        EXPECT_EQ(text_of(read.epilogue), c.epilogue);
        EXPECT_EQ(formatted(read, B), text);
    }

    // Preamble, epilogue, a part without headers and one with repeated header names all survive a
    // round trip.
    multipart m;
    m.preamble.assign("This is the preamble.");
    m.epilogue.assign("This is the epilogue.\r\n");
    add_memory_part(m, {}, "no headers at all");
    // Two headers of the same name and an empty body: describe returns lists, not maps, so a lost
    // duplicate or a changed order would show in the comparison.
    add_memory_part(m, {{"X-A", "1"}, {"X-A", "2"}}, "");
    // The explicit length 6 is needed because the literal starts with a NUL and would otherwise
    // give an empty string. The body also ends in "--", right before the delimiter's CRLF.
    add_memory_part(m, {{"Content-Type", "application/octet-stream"}}, std::string("\0\r\n\xFF--", 6));
    const std::string text = formatted(m, B);
    // The preamble has 21 characters; its CRLF and the two dashes make 25, so the cut ends right
    // after the first boundary.
    EXPECT_EQ(text.substr(0, 25 + B.size()), "This is the preamble.\r\n--" + B);
    multipart again;
    ASSERT_TRUE(again.parse(view(text), view(B)));
    EXPECT_EQ(describe(again), describe(m));
}

// RFC 2046 section 5.1.1, with its line ends as CRLF.
TEST(Multipart, Rfc2046Example) {
    const std::string text = "This is the preamble.  It is to be ignored, though it\r\n"
                             "is a handy place for composition agents to include an\r\n"
                             "explanatory note to non-MIME conformant readers.\r\n"
                             "\r\n"
                             "--simple boundary\r\n"
                             "\r\n"
                             "This is implicitly typed plain US-ASCII text.\r\n"
                             "It does NOT end with a linebreak.\r\n"
                             "--simple boundary\r\n"
                             "Content-type: text/plain; charset=us-ascii\r\n"
                             "\r\n"
                             "This is explicitly typed plain US-ASCII text.\r\n"
                             "It DOES end with a linebreak.\r\n"
                             "\r\n"
                             "--simple boundary--\r\n"
                             "\r\n"
                             "This is the epilogue.  It is also to be ignored.\r\n";
    multipart m;
    // The boundary contains a blank, which is legal inside a boundary though not at its end.
    ASSERT_TRUE(m.parse(view(text), "simple boundary"));
    // The blank line before the first delimiter is that delimiter's CRLF, so the preamble keeps
    // only the CRLF that ends its third line.
    EXPECT_EQ(text_of(m.preamble), "This is the preamble.  It is to be ignored, though it\r\n"
                                   "is a handy place for composition agents to include an\r\n"
                                   "explanatory note to non-MIME conformant readers.\r\n");
    // The first part opens with the blank line at once and so has no headers. The second body
    // keeps one CRLF because the text has two before the closing delimiter.
    EXPECT_EQ(describe(m),
              (parts_description{
                  {{}, "This is implicitly typed plain US-ASCII text.\r\nIt does NOT end with a linebreak."},
                  {{{"Content-type", "text/plain; charset=us-ascii"}},
                   "This is explicitly typed plain US-ASCII text.\r\nIt DOES end with a linebreak.\r\n"},
              }));
    // The CRLF that ends the closing delimiter line is dropped; the empty line after it is already
    // epilogue, hence the leading CRLF.
    EXPECT_EQ(text_of(m.epilogue), "\r\nThis is the epilogue.  It is also to be ignored.\r\n");
}

TEST(Multipart, ReadingRules) {
    struct {
        const char* name;
        std::string text;
        parts_description parts;
        std::string epilogue;
    } cases[] = {
        {"a part with a header line without a colon is dropped",
         "--B\r\nX: 1\r\n\r\none\r\n--B\r\nno colon here\r\n\r\ntwo\r\n--B\r\nY: 3\r\n\r\nthree\r\n--B--",
         {{{{"X", "1"}}, "one"}, {{{"Y", "3"}}, "three"}},
         ""},
        {"empty names and values make a part invalid",
         "--B\r\n: v\r\n\r\none\r\n--B\r\nN:\r\n\r\ntwo\r\n--B\r\nN: ok\r\n\r\nthree\r\n--B--",
         {{{{"N", "ok"}}, "three"}},
         ""},
        {"without a blank line the part is headers only",
         "--B\r\nX: 1\r\nY: 2\r\n--B--",
         {{{{"X", "1"}, {"Y", "2"}}, ""}},
         ""},
        {"transport padding after the boundary is skipped, the epilogue kept",
         "--B  \t \r\nX: 1\r\n\r\nbody\r\n--B-- padding\r\nthe end",
         {{{{"X", "1"}}, "body"}},
         "the end"},
        {"LF before the delimiter stays in the body",
         "--B\r\nX: 1\r\n\r\nbody\n--B--",
         {{{{"X", "1"}}, "body\n"}},
         ""},
        {"header lines split at any run of CR and LF; values trimmed",
         "--B\r\nX:  1 \n\r\rY:2\r\n\r\nbody\r\n--B--",
         {{{{"X", "1"}, {"Y", "2"}}, "body"}},
         ""},
        {"folded header lines are joined",
         "--B\r\nContent-Disposition: form-data;\r\n "
         "name=\"f\";\r\n\tfilename=\"a.txt\"\r\n\r\nbody\r\n--B--",
         {{{{"Content-Disposition", "form-data; name=\"f\";\tfilename=\"a.txt\""}}, "body"}},
         ""},
        {"B without -- in front is not a delimiter",
         "--B\r\nX: 1\r\n\r\nB and -B and xB\r\n--B--",
         {{{{"X", "1"}}, "B and -B and xB"}},
         ""},
    };
    // parse has to succeed for each row, also where parts are dropped: a malformed header costs
    // only its own part, and the neighbours keep their order. The LF row shows that only a full
    // CRLF is taken off before a delimiter: "body\n--B--" still closes, but its LF remains in the
    // body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        multipart m;
        ASSERT_TRUE(m.parse(view(c.text), "B"));
        EXPECT_EQ(describe(m), c.parts);
        EXPECT_EQ(text_of(m.epilogue), c.epilogue);
    }
}

TEST(Multipart, ReadingFailsWithoutClosingDelimiter) {
    multipart m;
    // The multipart is filled first so that a failed parse has something to lose.
    m.preamble.assign("kept");
    add_memory_part(m, {{"K", "v"}}, "kept body");
    const auto before = describe(m);
    // A delimiter line ends at CRLF only (RFC 2046 section 5.1.1), so a body written with bare LF line
    // ends never reaches its closing delimiter.
    for (const char* text : {"", "no delimiter", "--B\r\nX: 1\r\n\r\nbody", "--B\r\nX: 1\r\n\r\nbody\r\n--B",
                             "--B\r\n\r\n-B--", "--b--", "--B\nX: 1\n\nbody\n--B--"}) {
        SCOPED_TRACE(text);
        // The rows miss the closing delimiter in different ways: none at all, a last "--B" without
        // its closing dashes, a single dash in front, or the wrong letter case. The same object
        // goes through all of them and must keep its preamble and parts each time.
        EXPECT_FALSE(m.parse(text, "B"));
        EXPECT_EQ(text_of(m.preamble), "kept");
        EXPECT_EQ(describe(m), before);
    }
}

TEST(Multipart, BoundaryGeneration) {
    multipart m;
    m.preamble.assign("preamble");
    add_memory_part(m, {{"Content-Type", "text/plain"}}, "body");
    std::vector<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string b = text_of(m.generate_boundary());
        // 48 letters and digits stay below the 70 characters that format accepts and need no
        // quoting in a Content-Type parameter.
        ASSERT_EQ(b.size(), 48u);
        EXPECT_EQ(b.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                  std::string::npos);
        for (const auto& s : seen)
            EXPECT_NE(s, b);
        // From here on the multipart holds this boundary in a body, so later boundaries are made
        // against a growing set of parts that contain the earlier ones.
        seen.push_back(b);
        // A body that holds the boundary text still reads back with it.
        add_memory_part(m, {}, "x--" + b + "--y");
    }
    const std::string b = text_of(m.generate_boundary());
    for (const auto& s : seen)
        EXPECT_NE(s, b);
    multipart back;
    // By now there are 51 parts, 50 of them with an earlier boundary between dashes; none of those
    // may be taken for a delimiter.
    ASSERT_TRUE(back.parse(view(formatted(m, b)), view(b)));
    EXPECT_EQ(describe(back), describe(m));
}

// Header fields and boundaries that would break the body's structure are refused before anything
// is written.
TEST(Multipart, WritingRefusesBrokenHeadersAndBoundaries) {
    struct {
        std::string name, value;
    } headers[] = {
        {"X-Injected", "a\r\nContent-Type: text/html"},
        {"X", "line\nfeed"},
        {"X", "carriage\rreturn"},
        {"X", std::string("nul\0", 4)},
        {"Bad Name", "v"},
        {"Bad:Name", "v"},
        {"", "v"},
        {"X\r\nY", "v"},
    };
    // The bad header sits in the second part, behind a valid one. If format checked each part only
    // when writing it, the first part would already be in the output when the exception came.
    for (const auto& h : headers) {
        SCOPED_TRACE(h.name + ": " + h.value);
        multipart m;
        add_memory_part(m, {{"Content-Type", "text/plain"}}, "fine");
        add_memory_part(m, {{h.name, h.value}}, "body");
        // Starts with text so the check below can tell an untouched output from one that was
        // cleared or partly written.
        krel::string out("kept");
        expect_general_exception([&] { m.format(out, view(B)); }, "Invalid MIME header");
        EXPECT_EQ(text_of(out), "kept");
        // The streaming form must refuse at the call itself, before a stream is handed out; the
        // result is discarded because only the exception counts.
        expect_general_exception([&] { (void)m.format_and_stream(view(B)); }, "Invalid MIME header");
    }
    // A tab and 8-bit bytes are fine in a value.
    multipart ok;
    add_memory_part(ok, {{"X", "tab\there caf\xC3\xA9"}}, "body");
    EXPECT_NE(formatted(ok, B).find("X: tab\there caf\xC3\xA9\r\n"), std::string::npos);

    // The limits come in pairs with the accepted boundaries below: 71 characters fail and 70 pass,
    // a blank at the end fails and one in the middle passes.
    for (const std::string& bad :
         {std::string(""), std::string("with\r\nbreak"), std::string(71, 'a'), std::string("ends in blank "),
          std::string("semi;colon"), std::string("quote\"")}) {
        SCOPED_TRACE(bad);
        // No parts are added, so the refusal rests on the boundary alone, which is checked even
        // when there is nothing to separate.
        multipart m;
        krel::string out;
        expect_general_exception([&] { m.format(out, view(bad)); }, "Invalid MIME multipart boundary");
        EXPECT_TRUE(out.empty());
    }
    multipart m;
    EXPECT_EQ(formatted(m, "simple boundary"), "\r\n--simple boundary--");
    EXPECT_EQ(formatted(m, std::string(70, 'z')), "\r\n--" + std::string(70, 'z') + "--");
}

// Python's email package reads the bodies we write: form-data with file names of every kind, a
// binary body, preamble and epilogue.
TEST(MultipartInterop, PythonReadsOurBodies) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    multipart m;
    m.preamble.assign("preamble text");
    m.epilogue.assign("epilogue text");
    const std::vector<std::string> file_names = {"plain.txt", "with blank.txt", "na\xC3\xAFve.pdf",
                                                 "quote\"back\\slash", "line\r\nbreak.txt"};
    // Holds each byte value once, including NUL, CR and LF, to show that bodies travel as raw
    // bytes.
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    for (std::size_t i = 0; i < file_names.size(); ++i) {
        // format refuses CR and LF in header values, so the file name with a line break can be
        // written only if the printed disposition has encoded it. Python must then decode it to
        // the same name.
        krel::mime::content_disposition cd;
        cd.value.assign("form-data");
        cd.parameters.find_or_add("name").value = ("file" + std::to_string(i)).c_str();
        cd.parameters.find_or_add("filename").value = view(file_names[i]);
        // File 0 carries the binary body. The others end in a CRLF of their own, which must
        // survive next to the one that belongs to the delimiter.
        add_memory_part(m,
                        {{"Content-Disposition", printed(cd)}, {"Content-Type", "application/octet-stream"}},
                        i == 0 ? binary : "body " + std::to_string(i) + "\r\n");
    }
    // This part has no file name, so the script prints an empty first field for it. Its body
    // contains an empty line, which must not be taken for the end of the headers again.
    add_memory_part(m, {{"Content-Type", "text/plain; charset=utf-8"}},
                    "caf\xC3\xA9\r\n\r\nsecond paragraph");
    const std::string boundary = text_of(m.generate_boundary());
    const std::string body = formatted(m, boundary);

    // The input is the boundary, a newline and the body; split with a limit of 1 cuts at the first
    // newline only, so those in the body stay. Fields are printed as hex, which keeps each part on
    // one output line whatever bytes it holds. Any defect Python notes trips an assert.
    static const char program[] = R"PY(
import sys, email, email.policy, email.utils
data = open(sys.argv[1], "rb").read()
boundary, body = data.split(b"\n", 1)
raw = b"Content-Type: multipart/form-data; boundary=\"" + boundary + b"\"\r\n\r\n" + body
msg = email.message_from_bytes(raw, policy=email.policy.default)
assert not msg.defects, msg.defects
print((msg.preamble or "").encode().hex(), (msg.epilogue or "").encode().hex())
for part in msg.iter_parts():
    assert not part.defects, part.defects
    name = part.get_filename() or ""
    print(name.encode("utf-8", "surrogateescape").hex(), part.get_content_type(), part.get_payload(decode=True).hex())
)PY";
    bool ok = false;
    const auto lines = krel::test::lines_of(krel::test::run_python3(program, boundary + "\n" + body, ok));
    ASSERT_TRUE(ok);
    // One line for preamble and epilogue, then one for each part: 1 + 6 = 7.
    ASSERT_EQ(lines.size(), 1 + m.parts.size());
    EXPECT_EQ(lines[0], krel::test::to_hex("preamble text") + " " + krel::test::to_hex("epilogue text"));
    for (std::int32_t i = 0; i < m.parts.size(); ++i) {
        SCOPED_TRACE(i);
        // The parts with file names were added first, so an index below their count is a file and
        // the last part is the plain text one.
        const bool file = static_cast<std::size_t>(i) < file_names.size();
        const std::string expected = krel::test::to_hex(file ? file_names[static_cast<std::size_t>(i)] : "") +
                                     " " + (file ? "application/octet-stream" : "text/plain") + " " +
                                     krel::test::to_hex(text_of(m.parts[i]->body));
        EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], expected);
    }
}

// We read the bodies Python's email package writes, including folded header lines and base64 parts,
// and agree with Python's own reading of them.
TEST(MultipartInterop, WeReadPythonBodies) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    static const char program[] = R"PY(
import sys, re, email, email.policy
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.application import MIMEApplication
outer = MIMEMultipart("mixed")
outer.preamble = "This is a multi-part message in MIME format."
outer.epilogue = "trailing words"
outer.attach(MIMEText("plain text body\nwith two lines\n", "plain", "utf-8"))
outer.attach(MIMEText("<p>caf\u00e9</p>", "html", "utf-8"))
app = MIMEApplication(bytes(range(256)) * 3, "octet-stream")
app.add_header("Content-Disposition", "attachment", filename=("utf-8", "", "\u65e5\u672c\u8a9e " + "long-name-" * 8 + ".bin"))
outer.attach(app)
outer.attach(MIMEText("", "plain"))
data = outer.as_bytes(policy=email.policy.default.clone(linesep="\r\n"))
head, body = data.split(b"\r\n\r\n", 1)
out = [outer.get_boundary().encode().hex(), body.hex()]
again = email.message_from_bytes(data, policy=email.policy.compat32)
out.append((again.preamble or "").encode().hex())
out.append((again.epilogue or "").encode().hex())
for part in again.get_payload():
    fields = ";".join((k.encode().hex() + "=" + re.sub(r"\r?\n(?=[ \t])", "", v).encode().hex()) for k, v in part.items())
    out.append(fields + " " + part.get_payload().encode("utf-8", "surrogateescape").hex())
print("\n".join(out))
)PY";
    bool ok = false;
    const auto lines = krel::test::lines_of(krel::test::run_python3(program, "", ok));
    ASSERT_TRUE(ok);
    // Boundary, body, preamble and epilogue take four lines, and the four parts one each.
    ASSERT_EQ(lines.size(), 8u);
    const std::string boundary = krel::test::from_hex(lines[0]);
    const std::string body = krel::test::from_hex(lines[1]);
    multipart m;
    ASSERT_TRUE(m.parse(view(body), view(boundary)));
    EXPECT_EQ(krel::test::to_hex(text_of(m.preamble)), lines[2]);
    EXPECT_EQ(krel::test::to_hex(text_of(m.epilogue)), lines[3]);
    // Compared with the literal as well, so that two empty epilogues could not pass as agreement.
    EXPECT_EQ(text_of(m.epilogue), "trailing words");
    ASSERT_EQ(m.parts.size(), 4);
    // Becomes true once a value contains "filename*1", the second piece of a parameter split for
    // length. It proves that the long file name really came as several pieces and was part of the
    // comparison.
    bool folded = false;
    for (std::int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::string fields;
        // Builds the same "name=value;name=value" text as the script. Names and values are hex, so
        // the separators cannot occur inside them.
        for (const auto& h : m.parts[i]->headers) {
            if (!fields.empty())
                fields += ";";
            fields += krel::test::to_hex(text_of(h.name)) + "=" + krel::test::to_hex(text_of(h.value));
            folded |= text_of(h.value).find("filename*1") != std::string::npos;
        }
        // The script prints payloads without decoding them, so a base64 part is compared as its
        // encoded text.
        EXPECT_EQ(fields + " " + krel::test::to_hex(text_of(m.parts[i]->body)),
                  lines[static_cast<std::size_t>(4 + i)]);
    }
    EXPECT_TRUE(folded);
}

} // namespace

namespace {

// Random multipart bodies: what we write reads back the same; random damage never reads outside the
// text.
TEST(Multipart, RandomBodiesRoundTrip) {
    // The fixed seed gives the same bodies on each run of a build, so a failure can be repeated.
    std::mt19937 rng(2046);
    // Mostly characters with a meaning in the format: dash, CR, LF, colon and blanks. The NUL is
    // appended separately because a string made from a literal stops at the first NUL.
    const std::string alphabet = std::string("ab-\r\n:; \t\xFF") + std::string(1, '\0');
    // Both ends of these ranges are included, hence size() - 1. Lengths and counts may be 0, which
    // brings in empty bodies, parts without headers and multiparts without parts.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 40), count(0, 4);
    auto random_text = [&](std::size_t n) {
        std::string s;
        for (; n > 0; --n)
            s += alphabet[pick(rng)];
        return s;
    };
    for (int i = 0; i < 3000; ++i) {
        multipart m;
        m.preamble.assign(view(random_text(length(rng))));
        m.epilogue.assign(view(random_text(length(rng))));
        for (std::size_t parts = count(rng); parts > 0; --parts) {
            // Header text is kept tame: format would throw on CR, LF or NUL in a value, and
            // reading trims blanks at its ends, which would break the comparison. Names count
            // down, as in X-3, X-2, X-1.
            fields headers;
            for (std::size_t h = count(rng); h > 0; --h)
                headers.emplace_back("X-" + std::to_string(h), "v" + std::to_string(rng() % 100) + " w");
            add_memory_part(m, headers, random_text(length(rng)));
        }
        // Random texts have at most 40 characters and the boundary has 48, so none of them can
        // contain it by chance.
        const std::string boundary = text_of(m.generate_boundary());
        const std::string text = formatted(m, boundary);
        SCOPED_TRACE(krel::test::to_hex(text));
        multipart back;
        ASSERT_TRUE(back.parse(view(text), view(boundary)));
        EXPECT_EQ(describe(back), describe(m));
        EXPECT_EQ(text_of(back.preamble), text_of(m.preamble));
        EXPECT_EQ(text_of(back.epilogue), text_of(m.epilogue));

        // Damaged copies, parsed from a buffer of exactly their size.
        std::string damaged = text;
        // Up to four cuts of 1 to 8 bytes each. erase stops at the end of the string when fewer
        // bytes are left, and the empty check also prevents a modulo by zero.
        for (int edits = 0; edits < 4 && !damaged.empty(); ++edits)
            damaged.erase(rng() % damaged.size(), 1 + rng() % 8);
        // A std::string keeps a NUL behind its last character, which could hide a read one byte
        // too far; the vector's elements end exactly with the text. Either parse result is
        // acceptable here.
        const std::vector<char> exact(damaged.begin(), damaged.end());
        multipart any;
        (void)any.parse(array_const_ref<char>(exact.data(), static_cast<std::int32_t>(exact.size())),
                        view(boundary));
    }
}

} // namespace
