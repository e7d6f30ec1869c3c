// The basic request's body decoders over a scripted connection: identity, chunked2 and deflate,
// their choice from the response head, their notifications and their failures.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "http_test_support.h"
#include "krel_net_http_error.h"
#include "krel_net_http_transfer_decoders.h"
#include "krel_time.h"

namespace http = krel::network::http;

namespace {

std::string s(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// Hands out its pieces one read at a time (a read never spans two pieces), then reports the close.
class scripted_socket final : public http::transfer_socket {
public:
    // Returns -1 for a failure, 0 when there is nothing to give, or else the count copied. A 0
    // does not say whether more may come; disconnected() tells that apart.
    std::int32_t read(krel::array_ref<char> out) override {
        ++reads;
        if (fail_reads)
            return -1;
        if (pieces.empty())
            return 0;
        std::string& front = pieces.front();
        // Gives at most what fits: with room for 4, the piece "hello " comes out as "hell" and
        // then "o ".
        const std::size_t n = std::min<std::size_t>(front.size(), static_cast<std::size_t>(out.size()));
        std::copy_n(front.data(), n, out.data());
        front.erase(0, n);
        // A used-up piece is removed at once, so an empty queue means that every byte was handed
        // out. disconnected() and drain() both rely on this.
        if (front.empty())
            pieces.pop_front();
        return static_cast<std::int32_t>(n);
    }
    // Setting closed does not hide bytes that are still queued. The close shows only after the
    // last of them was read, as with a real connection.
    bool disconnected() const override { return closed && pieces.empty(); }
    bool ended_without_close_notify() const override { return disconnected() && tls_cut; }
    bool notify_can_read(krel::callback<void()> ready) override {
        if (refuse_notify)
            return false;
        // Only one callback is held; a new registration replaces the earlier one.
        pending = std::move(ready);
        armed = true;
        return true;
    }
    // Leaves the callback stored but disarmed, so a later fire() does nothing.
    void cancel_can_read() override { armed = false; }
    void fire() {
        if (armed) {
            // Disarmed before the call, so a callback that registers again from inside stays
            // armed.
            armed = false;
            pending();
        }
    }

    std::deque<std::string> pieces;
    bool closed = false;
    // The close comes over TLS without close_notify.
    bool tls_cut = false;
    bool fail_reads = false;
    bool refuse_notify = false;
    bool armed = false;
    int reads = 0;
    krel::callback<void()> pending;
};

// Builds a response head without parsing any text. Headers keep the order of the list and may
// repeat; the status is text, "200" unless given.
http::response head_of(std::vector<std::pair<const char*, std::string>> headers, const char* status = "200") {
    http::response r;
    r.status_code = status;
    for (auto& [n, v] : headers)
        r.headers.emplace_back(http::header{n, krel::string(std::string_view(v))});
    return r;
}

struct drained {
    std::string body;
    // Result of the last read: negative after a failure, 0 or more otherwise.
    std::int32_t last = 0;
    // Note of the first error on the decoder's stack, or empty if it recorded none.
    std::string note;
};

// Reads until the end, a failure, or a read that gives nothing while no bytes are left to come.
drained drain(http::transfer_decoder& d, scripted_socket& socket, std::int32_t chunk = 100) {
    drained out;
    // The bound ends the test if a decoder neither advances nor fails; without it such a decoder
    // would hang the run.
    for (int guard = 0; guard < 100000; ++guard) {
        std::string buffer(static_cast<std::size_t>(chunk), '\0');
        out.last = d.read(krel::array_ref<char>(buffer.data(), chunk));
        if (out.last > 0)
            out.body.append(buffer.data(), static_cast<std::size_t>(out.last));
        // The end is asked of the decoder and not taken from a 0, because a read may consume only
        // framing, such as a chunk size line, and give no body bytes.
        if (out.last < 0 || d.is_eof())
            break;
        // The first empty read without bytes left closes the socket and reads once more, so that
        // the decoder can react to the close. For "3\r\nabc\r\n" the reads give 3, then 0, then
        // -1. A second empty read after the close stops the loop.
        if (out.last == 0 && socket.pieces.empty()) {
            if (socket.closed)
                break;
            socket.closed = true; // the server goes away
        }
    }
    if (!d.errors().empty())
        out.note = s(d.errors()[0].note);
    return out;
}

class HttpTransferDecoders : public ::testing::Test {
protected:
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher =
        krel::make_shared<krel::message::testing_dispatcher>();
    // Decoders work on this object and withdraw their callback from it when destroyed, so it must
    // outlive them. The tests keep to this by declaring each socket before its decoder.
    scripted_socket socket;
    // Takes the errors of a creation that fails. A decoder that was built reports its own failures
    // through its errors() instead.
    krel::error_stack errors;

    std::unique_ptr<http::transfer_decoder> make(const http::response& head, const char* method = "GET") {
        return http::create_transfer_decoder(dispatcher, socket, method, head, "Test", errors);
    }
};

TEST_F(HttpTransferDecoders, Choice) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, std::string>> headers;
        const char* status;
        const char* method;
        // Whether a decoder is expected; for an unsupported coding the result is null and the
        // reason goes to the error stack.
        bool built;
        // True for answers that have no body whatever their headers say: the 304 row names a
        // length of 10 and is still at its end before the first read.
        bool eof_at_once;
        const char* note;
    } cases[] = {
        {"identity", {{"Content-Length", "3"}}, "200", "GET", true, false, ""},
        {"identity coding counts as none", {{"Transfer-Encoding", "identity"}, {"Content-Length", "3"}}, "200", "GET",
         true, false, ""},
        {"chunked any case", {{"Transfer-Encoding", "Chunked"}}, "200", "GET", true, false, ""},
        {"HEAD is at its end", {{"Transfer-Encoding", "chunked"}}, "200", "HEAD", true, true, ""},
        {"304 is at its end", {{"Content-Length", "10"}}, "304", "GET", true, true, ""},
        {"204 is at its end", {{"Transfer-Encoding", "chunked"}}, "204", "GET", true, true, ""},
        {"br content coding", {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "br"}}, "200", "GET", false, false,
         "Transfer-Encoding: chunked; Content-Encoding: br"},
        {"gzip transfer coding", {{"Transfer-Encoding", "gzip"}}, "200", "GET", false, false, "Transfer-Encoding: gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stack is shared by all rows, and the size check below expects exactly the one error
        // of this row.
        errors = krel::error_stack();
        auto d = make(head_of(c.headers, c.status), c.method);
        // Stops the test on a mismatch, since the branches below use either the decoder or the
        // first error.
        ASSERT_EQ(d != nullptr, c.built);
        if (d) {
            EXPECT_EQ(d->is_eof(), c.eof_at_once);
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors[0].error, http::error::make(http::error::unsupported_transfer_encoding));
            // The note names the transfer and the content coding together, even if only one of
            // them is unsupported, as in the br row.
            EXPECT_EQ(s(errors[0].note), c.note);
        }
    }
}

TEST_F(HttpTransferDecoders, Identity) {
    auto d = make(head_of({{"Content-Length", "11"}}));
    EXPECT_EQ(d->size(), 11);
    // The length of 11 covers the first two pieces, 6 + 5 bytes. With room for 4 the reads give 4,
    // 2, 4 and 1 bytes, and the third piece must stay whole.
    socket.pieces = {"hello ", "world", "EXTRA"};
    const drained r = drain(*d, socket, 4);
    EXPECT_EQ(r.body, "hello world");
    EXPECT_TRUE(d->is_eof());
    EXPECT_EQ(socket.pieces.front(), "EXTRA"); // the next response's bytes stay unread

    scripted_socket closing;
    auto to_close = http::create_transfer_decoder(dispatcher, closing, "GET", head_of({}), "T", errors);
    // With neither a length nor a coding the size is unknown, told as -1, and the body runs until
    // the close that drain() sets after the last piece.
    EXPECT_EQ(to_close->size(), -1);
    closing.pieces = {"until ", "close"};
    EXPECT_EQ(drain(*to_close, closing).body, "until close");
    EXPECT_TRUE(to_close->is_eof());

    scripted_socket broken;
    // Makes the very first socket read fail, so the decoder must turn that -1 into a recorded
    // error of its own.
    broken.fail_reads = true;
    auto failing = http::create_transfer_decoder(dispatcher, broken, "GET", head_of({{"Content-Length", "5"}}), "T",
                                                 errors);
    const drained f = drain(*failing, broken);
    EXPECT_EQ(f.last, -1);
    EXPECT_EQ(f.note, "_comm.read()");
    // The failure is lasting: even a read with no room reports -1 and not 0.
    EXPECT_EQ(failing->read(krel::array_ref<char>()), -1);
}

TEST_F(HttpTransferDecoders, OverTlsOnlyCloseNotifyEndsABodyThatTheCloseEnds) {
    // RFC 8446 section 6.1: a TLS close without close_notify may be a cut. A body with a length or chunks
    // shows its own end, and plain TCP has nothing but the close.
    std::string plain;
    for (int i = 0; i < 200; ++i)
        plain += "line " + std::to_string(i) + "\n";
    // 31 selects the gzip wrapper, as opposed to 15 for zlib and -15 for raw deflate.
    const std::string gz = http_test::compressed(plain, 31);
    const struct {
        const char* name;
        std::vector<std::pair<const char*, std::string>> headers;
        std::deque<std::string> pieces;
        bool tls_cut;
        std::string body;
        // An empty note marks a body that ends properly; the checks below derive all their
        // expectations from this.
        const char* note;
    } cases[] = {
        {"close-delimited, close_notify", {}, {"until ", "close"}, false, "until close", ""},
        {"close-delimited, no close_notify", {}, {"until ", "close"}, true, "until close",
         "Unexpected end of stream without TLS close_notify."},
        {"close-delimited and empty, no close_notify", {}, {}, true, "",
         "Unexpected end of stream without TLS close_notify."},
        {"length, no close_notify", {{"Content-Length", "4"}}, {"four"}, true, "four", ""},
        {"chunked, no close_notify", {{"Transfer-Encoding", "chunked"}}, {"4\r\nfour\r\n0\r\n\r\n"}, true, "four", ""},
        // The gzip stream marks its own end; cut short, the close is what ends it.
        {"whole gzip until the close, no close_notify", {{"Content-Encoding", "gzip"}}, {gz}, true, plain, ""},
        {"gzip cut short, no close_notify", {{"Content-Encoding", "gzip"}}, {gz.substr(0, gz.size() / 2)}, true, plain,
         "Unexpected end of stream without TLS close_notify."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_socket peer;
        peer.pieces = c.pieces;
        // Takes effect only when drain() closes the socket after the last piece, so the bytes
        // before the cut are still delivered.
        peer.tls_cut = c.tls_cut;
        auto d = http::create_transfer_decoder(dispatcher, peer, "GET", head_of(c.headers), "T", errors);
        ASSERT_NE(d, nullptr);
        const drained r = drain(*d, peer);
        const bool cut = *c.note != '\0';
        if (cut) {
            // How much a cut gzip stream yields is not fixed, so what came is compared with an
            // equally long start of the full text.
            EXPECT_EQ(c.body.substr(0, r.body.size()), r.body); // what arrived before the cut
        } else {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(d->is_eof(), !cut);
        EXPECT_EQ(r.last < 0, cut);
        bool noted = false;
        // The whole stack is searched, because the note about the missing close_notify need not be
        // the first error.
        for (std::int32_t i = 0; i < d->errors().size(); ++i)
            noted = noted || s(d->errors()[i].note) == c.note;
        EXPECT_EQ(noted, cut);
        // The failure stays: a later read does not turn the cut into an end.
        if (cut) {
            EXPECT_EQ(d->read(krel::array_ref<char>()), -1);
        }
    }
}

TEST_F(HttpTransferDecoders, ChunkedTable) {
    // A size line of 1100 digits without any line end, so the decoder has to give up on its length
    // and not on its form.
    const std::string long_line(1100, '1');
    // A single trailer line of more than 5000 bytes, far above the limit on buffered bytes checked
    // at the end of the test. It can pass only if it is dropped while it arrives.
    const std::string long_trailer = "0\r\nX-Long: " + std::string(5000, 'v') + "\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        // Room per read. In the split row it is 3, so the 26 letters of chunk size 1A need nine
        // reads: eight of 3 bytes and one of 2.
        std::int32_t read_size;
        bool eof;
        std::string body;
        const char* note;
    } cases[] = {
        {"extensions and trailers", {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n", "3\r\n123\r\n0\r\nT: 1\r\n\r\n"},
         100, true, "abcdefghijklmnopqrstuvwxyz123", ""},
        {"byte by byte", {"1", "A", "\r", "\n", "abcdefghijklmnopqrstuvwxyz", "\r", "\n", "0", "\r\n", "\r\n"}, 3, true,
         "abcdefghijklmnopqrstuvwxyz", ""},
        {"long trailer skipped", {"2\r\nok\r\n", long_trailer}, 100, true, "ok", ""},
        {"extensions with blanks and quotes", {"5 ;name=\"x;y\" ; n2 = v\r\nhello\r\n0\r\n\r\n"}, 100, true, "hello", ""},
        {"unterminated quoted extension", {"5;name=\"x\r\nhello\r\n"}, 100, false, "", "Ill-formed chunk size."},
        {"size with blank", {"1a \r\n"}, 100, false, "", "Ill-formed chunk size."},
        {"no CRLF after data", {"2\r\nokX\r\n"}, 100, false, "ok", "Ill-formed chunk."},
        {"size line too long", {long_line}, 100, false, "", "Chunk header too long."},
        // The close decides nothing at a chunk boundary: without the zero chunk the body is cut.
        {"closed after a whole chunk", {"3\r\nabc\r\n"}, 100, false, "abc", "Unexpected end of stream."},
        {"closed inside a chunk", {"5\r\nab"}, 100, false, "ab", "Unexpected end of stream."},
        {"closed in the trailer", {"0\r\nT: 1\r\n"}, 100, false, "", "Unexpected end of stream."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_socket sock;
        sock.pieces.assign(c.pieces.begin(), c.pieces.end());
        auto d = http::create_transfer_decoder(dispatcher, sock, "GET", head_of({{"Transfer-Encoding", "chunked"}}), "T",
                                               errors);
        const drained r = drain(*d, sock, c.read_size);
        EXPECT_EQ(d->is_eof(), c.eof);
        EXPECT_EQ(r.note, c.note);
        // Data before the fault is still delivered and must be a start of the expected text; only
        // a body that reached its end is compared in full.
        EXPECT_EQ(c.body.substr(0, r.body.size()), r.body);
        if (c.eof)
            EXPECT_EQ(r.body, c.body);
        else
            EXPECT_EQ(r.last, -1);
        // The cast holds because a chunked head without a content coding gives this decoder type.
        // A head that put another decoder on top would make it invalid.
        auto* chunked = static_cast<http::transfer_decoder_chunked2*>(d.get());
        // The limit is 1164 bytes: the longest size line in the table, 1100, with a margin of 64.
        EXPECT_LE(chunked->buffered(), 1100 + 64);
    }
}

TEST_F(HttpTransferDecoders, TrailerLinesDoNotGrowTheSideBuffer) {
    scripted_socket sock;
    // The zero chunk is over and a trailer line begins. 200 pieces of 64 bytes follow, so the line
    // grows by 12800 bytes without an end.
    sock.pieces = {"0\r\nX: "};
    for (int i = 0; i < 200; ++i)
        sock.pieces.push_back(std::string(64, 'v'));
    auto d = http::create_transfer_decoder(dispatcher, sock, "GET", head_of({{"Transfer-Encoding", "chunked"}}), "T",
                                           errors);
    auto* chunked = static_cast<http::transfer_decoder_chunked2*>(d.get());
    char buffer[16];
    // 300 turns are more than the 201 pieces queued, so the queue runs empty even if some reads
    // make no progress.
    for (int i = 0; i < 300 && !sock.pieces.empty(); ++i) {
        EXPECT_EQ(d->read(krel::array_ref<char>(buffer, 16)), 0);
        // However long the line gets, no more than one 64-byte piece and 2 further bytes may be
        // held back. Checking after each read catches growth on the way, not only at the end.
        EXPECT_LE(chunked->buffered(), 66);
    }
    // The first CRLF ends the long line, the second is the blank line that ends the trailer and
    // with it the body.
    sock.pieces = {"\r\n\r\n"};
    EXPECT_EQ(d->read(krel::array_ref<char>(buffer, 16)), 0);
    EXPECT_TRUE(d->is_eof());
}

TEST_F(HttpTransferDecoders, DeflateTable) {
    std::string plain;
    for (int i = 0; i < 3000; ++i)
        plain += "row " + std::to_string(i) + ", compressible\n";
    const std::string gz = http_test::compressed(plain, 31);
    const std::string zl = http_test::compressed(plain, 15);
    const struct {
        const char* name;
        // The label put into Content-Encoding, which need not match the data: zlib data labelled
        // gzip and gzip data labelled deflate both decode, so the format is taken from the stream
        // itself. Raw deflate, which has no header to tell it by, is refused.
        const char* coding;
        std::string wire;
        // A given length must match the compressed stream exactly. Three bytes too many or ten too
        // few both fail, although in the first case the gzip stream itself is whole.
        std::string length; // empty: none
        bool eof;
        const char* note;
    } cases[] = {
        {"gzip labelled gzip", "gzip", gz, std::to_string(gz.size()), true, ""},
        {"zlib labelled gzip", "gzip", zl, std::to_string(zl.size()), true, ""},
        {"gzip labelled deflate", "deflate", gz, "", true, ""},
        {"length past the stream", "gzip", gz + "xyz", std::to_string(gz.size() + 3), false,
         "Inconsistent Content-Length header."},
        {"stream past the length", "gzip", gz, std::to_string(gz.size() - 10), false,
         "Inconsistent Content-Length header."},
        {"stream cut by close", "gzip", gz.substr(0, gz.size() / 2), "", false, "Premature end of data."},
        {"raw deflate refused", "deflate", http_test::compressed(plain, -15), "", false, "_zlib.process()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_socket sock;
        // Split into pieces of 700 bytes, so that the compressed stream is cut at places that have
        // nothing to do with its structure.
        for (std::size_t at = 0; at < c.wire.size(); at += 700)
            sock.pieces.push_back(c.wire.substr(at, 700));
        std::vector<std::pair<const char*, std::string>> headers = {{"Content-Encoding", c.coding}};
        if (!c.length.empty())
            headers.push_back({"Content-Length", c.length});
        auto d = http::create_transfer_decoder(dispatcher, sock, "GET", head_of(headers), "T", errors);
        ASSERT_NE(d, nullptr);
        const drained r = drain(*d, sock, 4096);
        EXPECT_EQ(d->is_eof(), c.eof);
        EXPECT_EQ(r.note, c.note);
        if (c.eof)
            EXPECT_EQ(r.body, plain);
        else
            EXPECT_EQ(r.last, -1);
    }
}

// Reads from the inner socket, moving the fake clock on by 30 ms each time.
struct ticking_socket final : http::transfer_socket {
    // Both pointers must be set before the first read; the objects stay with the test that made
    // them.
    scripted_socket* inner;
    krel::time::fake_clock* clock;
    std::int32_t read(krel::array_ref<char> out) override {
        // The time passes before the data is handed over, so each read from the decoder's view
        // took 30 ms.
        clock->advance_ms(30);
        return inner->read(out);
    }
    bool disconnected() const override { return inner->disconnected(); }
    bool notify_can_read(krel::callback<void()> r) override { return inner->notify_can_read(std::move(r)); }
    void cancel_can_read() override { inner->cancel_can_read(); }
};

TEST_F(HttpTransferDecoders, DeflateShares) {
    // Text that compresses only a little, so each 2048-byte step yields a few kilobytes.
    std::string plain;
    std::uint32_t x = 12345;
    for (int i = 0; i < 400000; ++i) {
        // A fixed start value gives the same text in every run; the unsigned arithmetic wraps by
        // definition.
        x = x * 1103515245u + 12345u;
        // 26 about equally frequent letters carry some 4.7 bits each, so gzip can bring the text
        // down only to around 60 percent.
        plain.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    const std::string gz = http_test::compressed(plain, 31);
    {
        krel::time::fake_clock clock;
        scripted_socket sock;
        sock.pieces = {gz};
        ticking_socket tick;
        tick.inner = &sock;
        tick.clock = &clock;
        auto d = http::create_transfer_decoder(dispatcher, tick, "GET", head_of({{"Content-Encoding", "gzip"}}), "T",
                                               errors);
        // Room for 1000000 bytes is more than the 400000 of the whole text, so a short result
        // cannot come from a full buffer.
        std::string big(1000000, '\0');
        const std::int32_t first = d->read(krel::array_ref<char>(big.data(), static_cast<std::int32_t>(big.size())));
        // Two reads of 30 ms pass the 50-ms slice: the call returns with room left.
        EXPECT_GT(first, 0);
        // Two steps of 2048 compressed bytes, at about 4.7 bits a letter, give near 7000 letters.
        // 20000 leaves room for variation yet is far below the whole text.
        EXPECT_LT(first, 20000);
        EXPECT_EQ(big.substr(0, static_cast<std::size_t>(first)), plain.substr(0, static_cast<std::size_t>(first)));
    }
    {
        scripted_socket sock;
        sock.pieces = {gz};
        auto d = http::create_transfer_decoder(dispatcher, sock, "GET", head_of({{"Content-Encoding", "gzip"}}), "T",
                                               errors);
        char small[100];
        // The small buffer is full long before the first compressed step is used up, which leaves
        // the decoder with data of its own for the check that follows.
        EXPECT_EQ(d->read(krel::array_ref<char>(small, 100)), 100);
        // Compressed bytes wait in the decoder, so a notification fires at once, without the socket.
        const auto before = dispatcher->immediate().size();
        EXPECT_TRUE(d->notify_can_read(krel::make_message([] {})));
        EXPECT_EQ(dispatcher->immediate().size(), before + 1);
        // Waiting for the socket here could last forever: its only piece may be read already while
        // the decoder still holds data.
        EXPECT_FALSE(sock.armed);
    }
}

TEST_F(HttpTransferDecoders, Notifications) {
    auto d = make(head_of({{"Content-Length", "4"}}));
    const auto before = dispatcher->immediate().size();
    EXPECT_TRUE(d->notify_can_read(krel::make_message([] {})));
    EXPECT_EQ(dispatcher->immediate().size(), before); // waits for the socket
    // The socket's callback does not run the message itself; it posts it to the dispatcher, where
    // the count rises by one.
    socket.fire();
    EXPECT_EQ(dispatcher->immediate().size(), before + 1);

    // A decoder going away withdraws its callback from the socket.
    EXPECT_TRUE(d->notify_can_read(krel::make_message([] {})));
    EXPECT_TRUE(socket.armed);
    // Without the withdrawal a later fire() would call into a destroyed decoder.
    d.reset();
    EXPECT_FALSE(socket.armed);

    scripted_socket refusing;
    refusing.refuse_notify = true;
    auto r = http::create_transfer_decoder(dispatcher, refusing, "GET", head_of({{"Transfer-Encoding", "chunked"}}),
                                           "T", errors);
    // The refusal reaches the caller as false and is also recorded as an error of the decoder.
    EXPECT_FALSE(r->notify_can_read(krel::make_message([] {})));
    EXPECT_EQ(s(r->errors()[0].note), "_comm.notify_can_read()");
    char buffer[4];
    // A refused notification counts as a failure of the decoder, so reading fails from then on
    // although the socket itself would still answer reads.
    EXPECT_EQ(r->read(krel::array_ref<char>(buffer, 4)), -1);

    // At the end of the body the message is posted at once.
    auto done = make(head_of({{"Content-Length", "0"}}));
    // A length of 0 is at its end from the start. Waiting for the socket would be wrong here,
    // since no further byte belongs to this body.
    const auto at_end = dispatcher->immediate().size();
    EXPECT_TRUE(done->notify_can_read(krel::make_message([] {})));
    EXPECT_EQ(dispatcher->immediate().size(), at_end + 1);
}

} // namespace
