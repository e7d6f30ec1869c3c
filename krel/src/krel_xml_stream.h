#pragma once

// krel::protocol::xml_stream::processor turns a byte stream into a sequence of messages and back. A
// message is one XML element, optionally followed by a block of bytes whose length the element announces
// in its "ContentLength" attribute. Wire format, both directions, repeated without separators:
//   1. one element in the compact form (no declaration, nothing around it), carrying "ContentLength" (the
//      content's length in decimal) when the message has content;
//   2. exactly that many bytes of content, of any kind, right after the element's last ">".
// Bytes before the next "<" are ignored by the receiver. A received message may take at most 1,048,576
// bytes, counted from the first byte fed for it (ignored ones included) to the end of its content.
//
// The processor sits between a byte transport below and an application above, connected through stream
// endpoints: the owner points `application` at the application's incoming message queue and `transport`
// at the transport's outgoing byte buffer; the transport appends to incoming() and the application queues
// messages in outgoing(), each then invoking the endpoint's callback. A producer copies its end-of-stream
// flag into the endpoint it feeds and invokes the consumer's callback when it appended something or the
// flag is set.
//
// After the first protocol error (malformed XML, a refused end tag, a message over the limit, a
// "ContentLength" that is not a decimal integer from 0 to 2147483647) the processor is in state Error for
// good: incoming bytes are discarded, outgoing messages are still sent, and the state notice the owner put
// in state_notice() is posted once on the owner's dispatcher. Messages completed before the error in the
// same run are still delivered.
//
// Everything it does is logged at Debug level, protocol errors about the content length at Error level,
// each entry carrying the correlation tag.
//
// Thread: the owner's dispatcher thread; every step runs from the endpoints' callbacks there.

#include <cstdint>
#include <utility>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_parser.h"
#include "krel_xml_tree.h"

namespace krel::protocol::xml_stream {

// The largest message received: element bytes (and those ignored before it) plus content.
inline constexpr std::int32_t max_message_size = 0x100000;

struct message {
    // The element. Delivered without its "ContentLength" attribute; on sending the processor sets or
    // removes that attribute itself.
    xml::tree xml;
    // The content bytes; empty when there is none.
    string content;
};

// A queue of values between a producer and a consumer: a growable ring (head index and count), the
// consumer's notification callback and an end-of-stream flag.
template <class T> class message_endpoint {
public:
    callback<void()> notify;
    bool end_of_stream = false;

    std::int32_t size() const noexcept { return _count; }
    bool empty() const noexcept { return _count == 0; }
    T& front() noexcept { return _ring[_head]; }
    T& operator[](std::int32_t i) noexcept { return _ring[(_head + i) % _ring.size()]; }

    void push_back(T&& value) {
        if (_count == _ring.size())
            grow();
        _ring[(_head + _count) % _ring.size()] = std::move(value);
        ++_count;
    }

    // Takes the first value out; the head returns to 0 when the queue empties.
    T pop_front() {
        T value = std::move(_ring[_head]);
        _ring[_head] = T();
        _head = (_head + 1) % _ring.size();
        if (--_count == 0)
            _head = 0;
        return value;
    }

private:
    void grow() {
        array<T> bigger;
        bigger.resize(_ring.size() < 4 ? 4 : _ring.size() * 2);
        for (std::int32_t i = 0; i < _count; ++i)
            bigger[i] = std::move(_ring[(_head + i) % _ring.size()]);
        _ring = std::move(bigger);
        _head = 0;
    }

    array<T> _ring;
    std::int32_t _head = 0;
    std::int32_t _count = 0;
};

// Bytes between a producer and a consumer, with the consumer's callback and an end-of-stream flag.
struct byte_endpoint {
    string buffer;
    callback<void()> notify;
    bool end_of_stream = false;
};

class processor {
public:
    enum state_type : std::int32_t { ready = 0, error = 1 };

    // The element reader of the stream: builds one element at a time like krel::xml::tree_builder, but a
    // finished top-level element replaces an earlier one, and character data is kept only inside elements
    // nested in the top-level element (the top-level element of a message has no data).
    class xml final : public krel::xml::tree_builder {
    public:
        xml() noexcept : tree_builder(true, 2) {}
    };

    // `owner_tag` starts the correlation tag of every entry the processor logs; `dispatcher` is the
    // owner's, where the state notice is posted (empty: the default message loop).
    processor(array_const_ref<char> owner_tag, shared_ptr<krel::message::dispatcher> dispatcher);
    processor(const processor&) = delete;
    processor& operator=(const processor&) = delete;
    ~processor();

    // Set by the owner after construction; the processor does not own them. Steps that need an end that
    // is not set leave their work waiting.
    message_endpoint<message>* application = nullptr;
    byte_endpoint* transport = nullptr;

    // The processor's own endpoints.
    message_endpoint<message>& outgoing() noexcept { return _outgoing; }
    byte_endpoint& incoming() noexcept { return _incoming; }

    // The message to post when the state becomes Error; the owner puts it in.
    krel::message::holder& state_notice() noexcept { return _state_notice; }

    state_type state() const noexcept { return _state; }
    const string& correlation_tag() const noexcept { return _correlation_tag; }

    // The steps behind the endpoints' callbacks, public for owners that drive them directly.
    void transport_incoming_to_application();
    void transport_incoming_to_null();
    void application_outgoing_to_transport();
    void set_state_error();

private:
    void deliver(bool& delivered);
    void log_protocol_error(const char* step, std::int32_t level, const char* reason, bool with_size,
                            std::int64_t content_length, bool with_buffer);
    void log_message(const char* step, const message& m, bool with_size);

    message_endpoint<message> _outgoing;
    byte_endpoint _incoming;
    string _correlation_tag;
    state_type _state = ready;
    krel::message::holder _state_notice;
    xml _observer;
    krel::xml::parser _parser;
    // Bytes counted for the message being received (element bytes, then its content length).
    std::int64_t _message_size = 0;
    // Content still to be taken for the received element.
    std::int32_t _pending_content = 0;
    string _scratch;
};

// "Ready", "Error", or "!!!" for any other value.
array_const_ref<char> state_name(std::int32_t state) noexcept;

// The log form of a message: nothing for an empty element; else the element in the indented form and,
// when there is content, its printable rendering followed by a line feed.
void append_log_form(string& out, const message& m);

} // namespace krel::protocol::xml_stream
