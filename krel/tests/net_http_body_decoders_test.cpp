// The client2 body decoders: identity, chunked and deflate/gzip, fed whole and in pieces, with
// truncated and over-long input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_seed_support.h"
#include "http_test_support.h"
#include "krel_net_http_body_decoders.h"
#include "krel_net_http_error.h"

namespace http = krel::network::http;
using D = http::body_decoder;

namespace {

// Copies by length, so bytes of value zero inside the text survive.
std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// Stands in for the owner of a decoder and keeps only the first error reported. One entry
// therefore means that at least one error came, not that no other followed.
struct recorder final : http::decoder_error_sink {
    void set_state_error(const krel::error_value& e, const krel::location&, krel::array_const_ref<char> note) override {
        if (errors.empty())
            errors.push_back({e, std::string(std::string_view(note))});
    }
    struct entry {
        krel::error_value error;
        std::string note;
    };
    std::vector<entry> errors;
};

// Sets nothing but the status code. Method and body length go to the decoders as separate
// arguments.
http::response head(const char* status = "200") {
    http::response r;
    r.status_code = status;
    return r;
}

// Feeds the wire in pieces of `step` bytes (then the end of stream when asked) and collects the output.
struct outcome {
    std::string body;
    std::int32_t state;
    std::string note;
    std::string left; // input not consumed
};

// Runs one decoder over a whole wire. Feeding stops as soon as the decoder has finished or failed,
// so bytes after the end of a body may stay partly in the input buffer and partly unfed; the
// result joins both.
outcome drive(D& d, http::body_buffer& input, recorder& sink, std::string_view wire, std::size_t step, bool close) {
    outcome o;
    std::size_t at = 0;
    auto collect = [&] {
        o.body += s(d.output().data);
        // Clears the data only. The end_of_stream flag stays as the decoder set it, and tests look
        // at it after the run.
        d.output().data.clear();
    };
    while (at < wire.size() && d.state() != D::failed && d.state() != D::finished) {
        const std::size_t n = std::min(step, wire.size() - at);
        input.data.append(krel::array_const_ref<char>(wire.data() + at, static_cast<std::int32_t>(n)));
        at += n;
        d.process();
        collect();
    }
    // The close is signalled in a process() call of its own, after the last bytes. With an empty
    // wire the loop above never runs, and this is the first call the decoder gets.
    if (close && d.state() != D::failed && d.state() != D::finished) {
        input.end_of_stream = true;
        d.process();
        collect();
    }
    o.state = d.state();
    o.note = sink.errors.empty() ? "" : sink.errors[0].note;
    // Makes the leftover independent of the step. With "helloEXTRA", a length of 5 and a step of
    // 3, the pieces "hel" and "loE" are fed: "E" is left in the input, "XTRA" was never fed, and
    // the result is "EXTRA".
    o.left = s(input.data) + std::string(wire.substr(at));
    return o;
}

TEST(HttpChunkedDecoder, Table) {
    // One character over the line limit of 1024, which does not count the CRLF. "1;" plus
    // substr(3) gives 2 + 1022 = 1024 and passes, even with a CR already waiting behind it; "1;"
    // plus substr(2) gives 1025 and fails. The letter a is also a hex digit, yet 1024 of them just
    // wait: the size is judged only once its line has ended.
    const std::string long_line(1025, 'a');
    // Sizes are hexadecimal in either case, so 1a and 1A both announce 26 bytes. The size
    // 100000000 is 2 to the power of 32, the first value that needs a 33rd bit.
    const struct {
        const char* name;
        std::string wire;
        bool close;
        std::int32_t state;
        // For a row that fails, this is the most that may have been delivered before the fault. A
        // row that is left waiting does not have its body compared.
        std::string body;
        const char* note = "";
    } cases[] = {
        {"chunks with extensions and trailers",
         "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", false, D::finished,
         "abcdefghijklmnopqrstuvwxyz123"},
        {"upper-case size", "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", false, D::finished,
         "abcdefghijklmnopqrstuvwxyz"},
        {"leftover after the end stays", "1\r\nx\r\n0\r\n\r\nHTTP/1.1", false, D::finished, "x"},
        // RFC 9112 section 7.1.1: blanks around ";" and "=", token or quoted-string values.
        {"blanks around an extension", "3 ; name = value\r\nabc\r\n0\r\n\r\n", false, D::finished, "abc"},
        {"quoted semicolon", "5 ;name=\"x;y\"\r\nhello\r\n0\r\n\r\n", false, D::finished, "hello"},
        {"quoted pair and tab", "3;a=\"q\\\"\tx\";b\t;c=\"\"\r\nabc\r\n0\r\n\r\n", false, D::finished, "abc"},
        {"extension on the last chunk", "3\r\nabc\r\n0;end=1\r\n\r\n", false, D::finished, "abc"},
        {"unterminated quote", "3;a=\"x\r\nabc\r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"extension without a name", "3;=1\r\nabc\r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"value without a token", "3;a=\r\nabc\r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"two words in a value", "3;a=b c\r\nabc\r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"control in a quoted value", std::string("3;a=\"\x01\"\r\nabc\r\n"), false, D::failed, "",
         "Ill-formed chunk size."},
        {"blank before line end", "1a \r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"blank after an extension", "1;a \r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"sign in size", "+1\r\nx\r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"empty size", "\r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"size past 32 bits", "100000000\r\n", false, D::failed, "", "Ill-formed chunk size."},
        {"no CRLF after data", "1\r\nxy\r\n", false, D::failed, "x", "Ill-formed chunk."},
        {"size line too long", long_line, false, D::failed, "", "Chunk header too long."},
        {"size line at the limit waits", long_line.substr(1), false, D::more_input_needed, ""},
        {"trailer line too long", "0\r\n" + long_line, false, D::failed, "", "Chunk trailer line too long."},
        // The limit holds however the bytes arrive: a long line that comes with its line end fails too.
        {"size line too long with its line end", "1;" + long_line.substr(2) + "\r\nx\r\n0\r\n\r\n", false, D::failed,
         "", "Chunk header too long."},
        {"trailer line too long with its line end", "0\r\n" + long_line + "\r\n\r\n", false, D::failed, "",
         "Chunk trailer line too long."},
        {"size line at the limit with a CR waits", "1;" + long_line.substr(3) + "\r", false, D::more_input_needed, ""},
        {"size line at the limit", "1;" + long_line.substr(3) + "\r\nx\r\n0\r\n\r\n", false, D::finished, "x"},
        // A connection closed without the zero-size chunk is cut off, wherever it stops.
        {"closed at a chunk boundary", "3\r\nabc\r\n", true, D::failed, "abc", "Unexpected end of stream."},
        {"closed before the trailer ends", "3\r\nabc\r\n0\r\n", true, D::failed, "abc",
         "Unexpected end of stream."},
        {"closed inside a chunk", "5\r\nab", true, D::failed, "ab", "Unexpected end of stream."},
        {"closed before any byte", "", true, D::failed, "", "Unexpected end of stream."},
    };
    for (const auto& c : cases) {
        // Called once per wire, outside the step loop, as the step does not change the bytes.
        record_fuzz_seed("http_body_fuzz", "c", c.wire);
        // A step of 1 breaks the wire at every point, between CR and LF too. 100000 is longer than
        // any wire here and feeds it in one call. The result must be the same for each step.
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{100000}}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            // Sink, buffer and decoder are new for each run, since a finished or failed decoder
            // would take no further input and the sink would hold on to an old error.
            recorder sink;
            http::body_buffer input;
            http::decoder_chunked d(sink, input, "GET", head());
            const outcome o = drive(d, input, sink, c.wire, step, c.close);
            EXPECT_EQ(o.state, c.state);
            EXPECT_EQ(o.note, c.note);
            if (c.state == D::finished) {
                EXPECT_EQ(o.body, c.body);
                EXPECT_TRUE(d.output().end_of_stream);
            } else if (c.state == D::failed) {
                // What was delivered before the fault is a prefix of the body, never more.
                EXPECT_EQ(c.body.substr(0, o.body.size()), o.body);
                // A body that was cut off must not look complete to whoever reads the output.
                EXPECT_FALSE(d.output().end_of_stream);
                ASSERT_EQ(sink.errors.size(), 1u);
                // Compares addresses: the error must belong to the very domain object of the HTTP
                // errors, not just carry a similar text.
                EXPECT_EQ(&sink.errors[0].error.domain(), &http::error::domain());
            }
        }
    }
}

// On a connection that is kept open, the bytes behind the final blank line belong to the next
// message, so the decoder must leave them in the input.
TEST(HttpChunkedDecoder, LeavesFollowingBytes) {
    recorder sink;
    http::body_buffer input;
    http::decoder_chunked d(sink, input, "GET", head());
    input.data = "2\r\nok\r\n0\r\n\r\nNEXT";
    EXPECT_EQ(d.process(), D::finished);
    EXPECT_EQ(s(d.output().data), "ok");
    EXPECT_EQ(s(input.data), "NEXT");
    // Progress counts body bytes, not framing: 12 bytes of wire were consumed here for a body of
    // 2. The total is -1 because chunked coding does not announce it.
    EXPECT_EQ(d.progress().first, 2);
    EXPECT_EQ(d.progress().second, -1);
    // Calling process() again after the end just repeats the result.
    EXPECT_EQ(d.process(), D::finished);
}

// Method and status alone settle these cases, in the constructor and against a stated length of
// 10. The method is matched without regard to case.
TEST(HttpBodyDecoders, NoBodyResponsesFinishAtOnce) {
    const struct {
        const char* method;
        const char* status;
    } cases[] = {{"HEAD", "200"}, {"head", "200"}, {"GET", "204"}, {"GET", "304"}, {"GET", "101"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.status);
        recorder sink;
        http::body_buffer input;
        // All three decoders share this buffer, so a single one that read from it would break the
        // check at the end.
        input.data = "junk";
        http::decoder_identity i(sink, input, c.method, head(c.status), 10);
        http::decoder_deflate z(sink, input, c.method, head(c.status), 10);
        http::decoder_chunked k(sink, input, c.method, head(c.status));
        for (D* d : std::initializer_list<D*>{&i, &z, &k}) {
            EXPECT_EQ(d->state(), D::finished);
            EXPECT_EQ(d->process(), D::finished);
            // The flag must be set although no input was read, or a reader of the output would
            // wait for a body that never comes.
            EXPECT_TRUE(d->output().end_of_stream);
        }
        EXPECT_EQ(s(input.data), "junk");
    }
}

TEST(HttpIdentityDecoder, LengthsAndEnds) {
    {
        recorder sink;
        http::body_buffer input;
        http::decoder_identity d(sink, input, "GET", head(), 5);
        const outcome o = drive(d, input, sink, "helloEXTRA", 3, false);
        EXPECT_EQ(o.state, D::finished);
        EXPECT_EQ(o.body, "hello");
        EXPECT_EQ(o.left, "EXTRA");
        EXPECT_EQ(d.progress().first, 5);
        EXPECT_EQ(d.progress().second, 5);
    }
    {
        recorder sink;
        http::body_buffer input;
        // Without a length only the close ends the body, so the decoder still wants more after all
        // 16 bytes.
        http::decoder_identity d(sink, input, "GET", head(), D::unknown_length);
        const outcome o = drive(d, input, sink, "runs until close", 4, true);
        EXPECT_EQ(o.state, D::finished);
        EXPECT_EQ(o.body, "runs until close");
        // The total stays unknown even when the body has ended.
        EXPECT_EQ(d.progress().second, -1);
    }
    {
        recorder sink;
        http::body_buffer input;
        // The same close is an error once a length was promised and only 5 of the 10 bytes came.
        http::decoder_identity d(sink, input, "GET", head(), 10);
        const outcome o = drive(d, input, sink, "short", 5, true);
        EXPECT_EQ(o.state, D::failed);
        EXPECT_EQ(o.note, "Unexpected end of stream.");
    }
    {
        recorder sink;
        http::body_buffer input;
        // Finished straight from the constructor, as no byte will ever arrive to trigger it.
        http::decoder_identity d(sink, input, "GET", head(), 0);
        EXPECT_EQ(d.state(), D::finished);
    }
}

TEST(HttpDeflateDecoder, Table) {
    std::string plain;
    for (int i = 0; i < 2000; ++i)
        plain += "line " + std::to_string(i) + " of a compressible body\n";
    // Both wrappings go to the same decoder, which is not told which one it gets and has to
    // recognise it from the data.
    const std::string gz = http_test::compressed(plain, 31);
    const std::string zl = http_test::compressed(plain, 15);
    const std::int64_t unknown = D::unknown_length;
    const char* bad = "Bad deflate or gzip stream or incorrect Content-Length header value.";
    // Two kinds of failure are kept apart. When the wire stops short and the connection closes,
    // the note is about the end of stream, even if a length was given. When the length and the
    // stream's own end disagree, the note is the shared one above.
    const struct {
        const char* name;
        std::string wire;
        // Counts compressed bytes, not decoded ones. At 5 too few it ends inside the stream; at 2
        // too many the stream is over while "xx" still belongs to the body. With an unknown length
        // the stream's own end decides, so "NEXT" is no error and stays unread.
        std::int64_t length;
        bool close;
        std::int32_t state;
        const char* note;
        std::string left = "";
    } cases[] = {
        {"gzip with length", gz, static_cast<std::int64_t>(gz.size()), false, D::finished, ""},
        {"zlib with length", zl, static_cast<std::int64_t>(zl.size()), false, D::finished, ""},
        {"gzip to close", gz, unknown, true, D::finished, ""},
        {"later input stays unread", zl + "NEXT", unknown, false, D::finished, "", "NEXT"},
        {"length cuts the stream", gz, static_cast<std::int64_t>(gz.size()) - 5, false, D::failed, bad},
        {"stream ends before the length", gz + "xx", static_cast<std::int64_t>(gz.size()) + 2, false, D::failed, bad},
        {"truncated stream, close", gz.substr(0, gz.size() / 2), unknown, true, D::failed,
         "Unexpected end of stream."},
        {"truncated before the length, close", gz.substr(0, 10), static_cast<std::int64_t>(gz.size()), true, D::failed,
         "Unexpected end of stream."},
        {"not compressed", std::string("plain text, not a zlib stream"), unknown, false, D::failed, "_zlib.process()"},
    };
    for (const auto& c : cases) {
        record_fuzz_seed("http_body_fuzz", "z", c.wire);
        for (std::size_t step : {std::size_t{7}, std::size_t{1000000}}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            recorder sink;
            http::body_buffer input;
            http::decoder_deflate d(sink, input, "GET", head(), c.length);
            const outcome o = drive(d, input, sink, c.wire, step, c.close);
            EXPECT_EQ(o.state, c.state);
            EXPECT_EQ(o.note, c.note);
            // For a failed row only the state and the note are compared, not what was decoded
            // before the fault.
            if (c.state == D::finished) {
                EXPECT_EQ(o.body, plain);
                EXPECT_EQ(o.left, c.left);
                EXPECT_TRUE(d.output().end_of_stream);
            }
        }
    }
}

TEST(HttpBodyDecoders, StackedChunkedAndGzip) {
    // Equal bytes compress to very little, so a small input has to produce the whole 50000 bytes
    // of output.
    const std::string plain(50000, 'z');
    const std::string gz = http_test::compressed(plain, 31);
    std::string wire;
    for (std::size_t at = 0; at < gz.size(); at += 100) {
        const std::string piece = gz.substr(at, 100);
        char size[16];
        // The size line is hexadecimal: a full piece of 100 bytes is headed by 64.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        wire += size + piece + "\r\n";
    }
    wire += "0\r\n\r\n";
    recorder sink;
    http::body_buffer input;
    http::decoder_chunked chunked(sink, input, "GET", head());
    // The output buffer of the first decoder is the input buffer of the second, so data and the
    // end_of_stream flag pass between them without any copying here. The length is unknown because
    // chunked coding gives no total.
    http::decoder_deflate inflate(sink, chunked.output(), "GET", head(), D::unknown_length);
    std::string body;
    for (std::size_t at = 0; at < wire.size(); at += 333) {
        input.data.append(krel::array_const_ref<char>(wire.data() + at,
                                                      static_cast<std::int32_t>(std::min<std::size_t>(333, wire.size() - at))));
        // The order matters: unchunking first gives the second decoder something to read in the
        // same round. The other way round, the bytes of the last round would never be inflated.
        chunked.process();
        inflate.process();
        body += s(inflate.output().data);
        inflate.output().data.clear();
    }
    // No close is signalled in this test, so both decoders must find their end in the data itself.
    EXPECT_EQ(chunked.state(), D::finished);
    EXPECT_EQ(inflate.state(), D::finished);
    EXPECT_EQ(body, plain);
}

} // namespace
