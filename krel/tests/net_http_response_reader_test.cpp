// The engine's receiving half: head framing from the receive buffer, the coding and length checks
// and the decoder stack they build.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http_test_support.h"
#include "krel_net_http_error.h"
#include "krel_net_http_response_reader.h"

namespace http = krel::network::http;
using R = http::response_reader;
using D = http::body_decoder;

namespace {

// The copy goes by pointer and length, so a zero byte inside the text does not cut it short.
std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// Keeps only the first error reported. Later calls leave error and note as they were, so a
// follow-up failure cannot hide the cause that the table expects.
struct recorder final : http::decoder_error_sink {
    void set_state_error(const krel::error_value& e, const krel::location&, krel::array_const_ref<char> note) override {
        if (!failed) {
            failed = true;
            error = e;
            this->note = std::string(std::string_view(note));
        }
    }
    bool failed = false;
    krel::error_value error;
    std::string note;
};

// Encodes data as one chunk, the closing zero chunk and an empty trailer. The size is written in
// hex: "abc" starts with 3, a text of 45 bytes with 2d. Data must not be empty, since its own size
// line would then already be the zero chunk.
std::string chunk(std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n0\r\n\r\n";
}

struct result {
    std::int32_t head = R::need_more;
    // Keeps this value when the head fails, because the decoders are not run in that case; the
    // rows with a failed head therefore expect it.
    std::int32_t state = D::more_input_needed;
    std::string body;
    std::string note;
    std::int32_t stack = 0;
    std::string left;
};

// Feeds the wire in pieces, as a socket delivers it, until the body ends or fails.
result run(std::string_view wire, const char* method, std::size_t step, bool close_at_end) {
    recorder sink;
    R reader(sink);
    http::body_buffer io;
    result r;
    std::size_t at = 0;
    // A turn delivers one piece, or after the last piece the close, or else leaves the loop. The
    // step must be above 0, or the position in the wire would never move on.
    while (true) {
        const bool more = at < wire.size();
        if (more) {
            const std::size_t n = std::min(step, wire.size() - at);
            io.data.append(krel::array_const_ref<char>(wire.data() + at, static_cast<std::int32_t>(n)));
            at += n;
        } else if (close_at_end && !io.end_of_stream) {
            io.end_of_stream = true;
        } else {
            break;
        }
        if (r.head != R::final_head) {
            r.head = reader.read_head(io, method);
            // Interim answers are passed over within the same turn. When the whole wire came in
            // one piece, no later turn would come to read the heads still waiting in the buffer.
            while (r.head == R::informational)
                r.head = reader.read_head(io, method);
            if (r.head == R::failed)
                break;
            // An incomplete head waits for the next piece. Once the final head is read this block
            // is skipped, so body bytes are never parsed as a head.
            if (r.head != R::final_head)
                continue;
        }
        // Runs in the same turn that completed the head, because the piece may already carry body
        // bytes.
        r.state = reader.run();
        if (http::body_decoder* top = reader.top()) {
            r.body += s(top->output().data);
            // Emptied after copying, or the next turn would append the same bytes to the body
            // again.
            top->output().data.clear();
        }
        if (r.state == D::finished || r.state == D::failed)
            break;
    }
    r.note = sink.note;
    r.stack = reader.stack_size();
    // What the reader did not take: bytes still in its buffer, then bytes never delivered. With
    // one-byte steps the second part holds the rest, with one large step the first.
    r.left = s(io.data) + std::string(wire.substr(at));
    return r;
}

TEST(HttpResponseReader, Table) {
    const std::string body = "The quick brown fox jumps over the lazy dog. ";
    const std::string gz = http_test::compressed(body, 31);
    // The head is 17 + 3 + 8200 + 4 = 8224 bytes long and otherwise well formed, so its length is
    // the only reason to refuse it.
    const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a') + "\r\n\r\n";
    const struct {
        const char* name;
        std::string wire;
        const char* method;
        bool close;
        std::int32_t head;
        std::int32_t state;
        std::string body;
        const char* note;
        // Decoders stacked when the run ended: 2 for chunked with gzip, 1 for gzip with a plain
        // length, 0 when the head was refused.
        std::int32_t stack;
        // Shows when a head was refused. A framing fault such as conflicting lengths leaves the
        // whole head unread, while an unsupported coding is found after the head was taken, so
        // nothing is left.
        std::string left;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", "GET", false, R::final_head, D::finished,
         "hello", "", 1, "NEXT"},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "GET", false,
         R::final_head, D::finished, "ok", "", 1, ""},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", "GET", false,
         R::failed, D::more_input_needed, "", "Ill-formed or conflicting Content-Length header value(s).", 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
        {"chunked and gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" + chunk(gz),
         "GET", false, R::final_head, D::finished, body, "", 2, ""},
        // RFC 9112 section 6.3: a length beside chunked may hide a second response.
        {"chunked and length refused",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n" + chunk("abc"), "GET", false,
         R::failed, D::more_input_needed, "", "Ill-formed or conflicting Content-Length header value(s).", 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n" + chunk("abc")},
        {"status line of another protocol", "ICY 200 OK\r\n\r\n", "GET", false, R::failed, D::more_input_needed, "",
         "Ill-formed HTTP response header.", 0, "ICY 200 OK\r\n\r\n"},
        {"x-gzip with length",
         "HTTP/1.1 200 OK\r\nContent-Encoding: identity, x-gzip\r\nContent-Length: " + std::to_string(gz.size()) +
             "\r\n\r\n" + gz,
         "GET", false, R::final_head, D::finished, body, "", 1, ""},
        {"unknown content coding", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n", "GET", false, R::failed,
         D::more_input_needed, "", "Content-Encoding: br", 0, ""},
        {"two content codings",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\ncontent-encoding: deflate\r\n\r\n", "GET", false, R::failed,
         D::more_input_needed, "", "Content-Encoding: gzip, deflate", 0, ""},
        {"coding list in the first header", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "GET", false,
         R::failed, D::more_input_needed, "", "Ill-formed HTTP response header.", 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
        {"token after chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", "GET", false, R::failed,
         D::more_input_needed, "", "Transfer-Encoding: chunked, gzip", 0, ""},
        {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 204 No\r\n\r\n",
         "POST", false, R::final_head, D::finished, "", "", 1, ""},
        {"HEAD with length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "HEAD", false, R::final_head, D::finished,
         "", "", 1, ""},
        {"body to close", "HTTP/1.0 200 OK\r\n\r\nall of it", "GET", true, R::final_head, D::finished, "all of it", "", 1,
         ""},
        {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "GET", true,
         R::final_head, D::failed, "", "Unexpected end of stream.", 1, ""},
        {"head cut by close", "HTTP/1.1 200 OK\r\nContent-", "GET", true, R::failed, D::more_input_needed, "",
         "Unexpected end of stream.", 0, "HTTP/1.1 200 OK\r\nContent-"},
        {"ill-formed head", "HTTP/1.1 2xx OK\r\n\r\n", "GET", false, R::failed, D::more_input_needed, "",
         "Ill-formed HTTP response header.", 0, "HTTP/1.1 2xx OK\r\n\r\n"},
        {"head too long", big_head, "GET", false, R::failed, D::more_input_needed, "", "HTTP response header too long.",
         0, big_head},
    };
    for (const auto& c : cases) {
        // One byte at a time puts a break at every possible place; 1000000 is longer than any wire
        // in the table, so everything comes in one piece.
        for (std::size_t step : {std::size_t{1}, std::size_t{1000000}}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const result r = run(c.wire, c.method, step, c.close);
            EXPECT_EQ(r.head, c.head);
            EXPECT_EQ(r.note, c.note);
            EXPECT_EQ(r.stack, c.stack);
            if (c.head == R::final_head) {
                EXPECT_EQ(r.state, c.state);
                // A body that fails may have given bytes first, so only the expected start is
                // compared: the cut chunked row expects an empty text and passes whether or not
                // abc came out. The exact comparison follows for finished bodies.
                EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
                if (c.state == D::finished) {
                    EXPECT_EQ(r.body, c.body);
                    EXPECT_EQ(r.left, c.left);
                }
            } else if (step > 1) {
                EXPECT_EQ(r.left, c.left);
            }
        }
    }
}

TEST(HttpResponseReader, ConnectionReuse) {
    const struct {
        const char* head;
        bool close;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive, Close\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: closed\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        http::response_parser p;
        // A positive result is required before the head is used, as the reuse rule reads the
        // version and the Connection header from it.
        ASSERT_GT(p.feed(c.head), 0);
        // HTTP/1.1 stays open unless a close token is listed, HTTP/1.0 closes unless keep-alive
        // is. Tokens match whole and in any case: "Close" in a list counts, "closed" does not.
        EXPECT_EQ(http::connection_must_close(p.get()), c.close);
    }
}

} // namespace
