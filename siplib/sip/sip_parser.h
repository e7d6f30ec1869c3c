#pragma once

// The incremental SIP message parser: one object per channel. Stream channels feed it whatever their
// connection delivered, the UDP channel one datagram at a time (resetting it before each). It joins
// folded header lines, parses the start line and hands every header line to the header table's value
// parser, reads the body by Content-Length and queues each complete message.
//
// A message it cannot frame is still queued, without a tree, and the parser stays failed until reset:
// a bad start line, a Content-Length that is not a whole number from 0 to 2147483647, on a stream a
// header block with more than one Content-Length, or a message that exceeds the parser's limits (line
// length, header block, body). The limits keep a peer from making the
// parser buffer without bound; the channel then answers or drops the connection.
//
// Framing differs by transport: on a stream a message without Content-Length has an empty body (RFC 3261
// section 18.3 makes the header mandatory there, and taking "the rest of the read" would swallow the
// next message); in a datagram the body is the rest of the datagram, and octets after the message that
// Content-Length frames are discarded rather than read as another message.
//
// Not synchronised: the parser and its queue belong to one channel's thread.

#include <cstdint>

#include "krel_array.h"
#include "krel_error.h"
#include "krel_string.h"
#include "sip/sip_message.h"

namespace Sip {

struct parsed_message {
    // The header block as received, without CR LF, folded lines joined; the start line first and the
    // empty line that ended the block last.
    krel::array<krel::string> lines;
    // The body; for an ill-formed message the unread rest of the bytes of the call that failed.
    krel::string body;
    // Absent for an ill-formed message.
    krel::auto_ptr<tree> message;
};

// First in, first out; arrival order survives growth.
class parsed_message_queue {
public:
    bool empty() const noexcept { return _count == 0; }
    std::int32_t size() const noexcept { return _count; }
    parsed_message& front() noexcept { return _ring[_head]; }
    void push(parsed_message&& m);
    parsed_message pop();
    void clear();

private:
    krel::array<parsed_message> _ring;
    std::int32_t _head = 0;
    std::int32_t _count = 0;
};

enum class framing : std::int32_t { datagram = 0, stream = 1 };

struct parser_limits {
    // One header line after unfolding, in bytes.
    std::int32_t line = 16 * 1024;
    // The whole header block, in bytes.
    std::int32_t header_block = 64 * 1024;
    // A body, in bytes.
    std::int32_t body = 4 * 1024 * 1024;
};

class parser {
public:
    explicit parser(framing kind = framing::datagram, parser_limits limits = {}) noexcept
        : _framing(kind), _limits(limits) {}

    // Consumes all of `bytes`, queueing every message they complete. False when the parser is failed
    // after the call (then the bytes were discarded or ended in an ill-formed message).
    [[nodiscard]] bool consume(parsed_message_queue& queue, text_ref bytes);
    // Back to the initial state: drops a half-assembled message and the errors.
    void reset();
    bool failed() const noexcept { return _state == state::failed; }
    // Why the parser failed: one entry of the SIP error domain, code 1 "Protocol Violation".
    const krel::error_stack& errors() const noexcept { return _errors; }

    // Builds the tree from a complete header block; leaves `message.message` empty when the start line
    // does not parse.
    static void parse_header(parsed_message& message);
    [[nodiscard]] static bool parse_request_line(tree& root, text_ref line);
    [[nodiscard]] static bool parse_status_line(tree& root, text_ref line);

private:
    enum class state { header, body, failed };

    void fail(parsed_message_queue& queue, text_ref rest, const char* note);
    void finish(parsed_message_queue& queue);

    framing _framing;
    parser_limits _limits;
    state _state = state::header;
    bool _have_current = false;
    parsed_message _current;
    std::int64_t _body_length = 0;
    std::int64_t _header_bytes = 0;
    krel::error_stack _errors;
};

} // namespace Sip
