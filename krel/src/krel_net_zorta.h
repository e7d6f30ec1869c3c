#pragma once

// The push channel's protocol: one XML element per message on a long-lived TLS connection (framing by
// the XML stream, krel_xml_stream.h), "Request" elements with a "Method" ("Register", "Ping",
// "Notify") and an "Id", "Response" elements with "Code", "Phrase" and the "Id" they answer.
//
// Beside what both sides share (the response phrases, the answer builder and the request
// identifiers) this file holds the device's side, `client`: it opens the TLS stream through the socket
// factory, registers the device, keeps the device token, hands Notify requests to its owner, answers
// the server's requests and probes a silent connection with Ping. It never reconnects: once failed it
// stays in Error, and an owner that wants the channel again makes a new client.

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_mime.h"
#include "krel_net_high_level_stream_socket.h"
#include "krel_network_address.h"
#include "krel_protocol_tls_prf.h"
#include "krel_sequence_checker.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_uuid.h"
#include "krel_xml_stream.h"

namespace krel::network {
class communicator2;
}

namespace krel::network::zorta {

// "OK", "Accepted", "Bad Request", "Forbidden", "Not Found", "Method Not Allowed",
// "Internal Server Error", "Not Implemented" for 200, 202, 400, 403, 404, 405, 500, 501; "Unknown"
// for any other code (this side produces none).
array_const_ref<char> response_phrase(std::int32_t code) noexcept;

// A "Response" element with "Code" (decimal), "Phrase" and, when the request has a non-empty "Id",
// that "Id"; no body. A code of more than three digits raises the capacity error of the core library.
protocol::xml_stream::message make_response(std::int32_t code, array_const_ref<char> phrase,
                                            const protocol::xml_stream::message& request);

// What the device makes of a message the server sent: a "Response" (matched to a request of ours by
// its "Id"), a "Request" whose "Method" is exactly "Notify" (handed to the owner, answered 200 once
// read), "Ping" (answered 200 at once) or anything else (answered 501), or any other element, which
// is a protocol error that closes the stream.
enum class incoming_kind : std::int32_t { response = 0, notify = 1, ping = 2, other_request = 3, unexpected = 4 };
incoming_kind classify_incoming(const protocol::xml_stream::message& m) noexcept;

// Request identifiers: 8 characters of the lower-case base32 alphabet ("a" to "z", "2" to "7"), each
// encoding the next 5 bytes of a TLS 1.2 SHA-256 PRF keystream keyed with 64 secret bytes, labelled
// with the owner's log name and seeded with 64 bytes from the secure random source. The keystream is
// never restarted, so identifiers of one generator do not repeat in practice and cannot be guessed
// from earlier ones; the seed and secret are wiped when the generator goes.
class request_id_generator {
public:
    request_id_generator(array_const_ref<char> label, array_const_ref<unsigned char> secret);
    ~request_id_generator();
    request_id_generator(const request_id_generator&) = delete;
    request_id_generator& operator=(const request_id_generator&) = delete;

    string next();

private:
    // The PRF refers to these for its whole life.
    array<unsigned char> _secret;
    array<unsigned char> _label;
    unsigned char _seed[64];
    protocol::tls::prf::holder _prf;
};

// The device's end of the channel. Thread: everything runs on the socket factory's dispatcher thread,
// where socket and stream events arrive as posted messages; no locks.
class client {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum state_type : std::int32_t { stopped = 0, connecting = 1, registering = 2, registered = 3, error = 4 };

    struct configuration {
        address server;
        uuid device_uuid;
        // Milliseconds of a monotonic clock; empty: the process's uptime. Tests pass their own.
        callback<std::int64_t()> clock;
    };

    struct notification {
        mime::content_type content_type; // empty when the request had none
        string body;
    };

    // Nothing is sent until start. `comm` must outlive the client.
    client(communicator2& comm, configuration config, array_const_ref<char> log_prefix);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Stopped: opens the stream and starts the 5-second liveness tick. Registered: registers the new
    // token at once. Otherwise the token waits for the next Register.
    void start(stable_array<char> sso_token);
    // The message posted at the next state change (once; install the next one after it ran).
    void set_state_message(auto_ptr<message> m);
    // The message posted when Notify requests wait; posted at once when some already do.
    void set_notifications_message(auto_ptr<message> m);
    // Appends the waiting notifications in arrival order and answers each with 200 OK (unless the
    // stream is closing).
    void read_notifications(array<notification>& out);

    state_type state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    const stable_array<char>& device_token() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _device_token;
    }
    // The failure that ended the client, then the socket's errors once the stream closed.
    const error_stack& errors() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _errors;
    }

    // The liveness step the tick runs with the clock's time: a Ping after 30 s without incoming data,
    // failure when that Ping stays unanswered for more than 10 s. Public so that tests drive it.
    void stream_application_outgoing_ping(std::int64_t now_ms);

    // "Stopped", "Connecting", "Registering", "Registered", "Error"; "!!!" otherwise.
    static array_const_ref<char> state_name(std::int32_t state) noexcept;

private:
    struct request_info;
    using response_handler = callback<void(protocol::xml_stream::message&&)>;

    std::int64_t now() const;
    void set_state(state_type s);
    void set_error(std::int32_t code, const location& where, array_const_ref<char> note = {});
    void stream_start();
    void stream_flags_changed();
    void stream_connected();
    void stream_application_outgoing_register();
    void register_response(protocol::xml_stream::message&& response);
    void incoming_step();
    void stream_application_incoming(protocol::xml_stream::message&& m);
    void stream_application_incoming_notify(protocol::xml_stream::message&& m);
    void xml_state_changed();
    void xml_output();
    void socket_input();
    std::shared_ptr<request_info> send_request(protocol::xml_stream::message&& request, response_handler handler);
    void dispatch_response(protocol::xml_stream::message&& response);
    void queue(protocol::xml_stream::message&& m);
    bool closing() noexcept;
    void close_stream();
    void post_write_step();
    void log_entry(incident::level level, array_const_ref<char> operation, array_const_ref<char> text);

    communicator2& _comm;
    string _log_name;
    state_type _state = stopped;
    message::holder _state_message;
    error_stack _errors;
    stable_array<char> _device_token;
    stable_array<char> _sso_token;
    stable_array<char> _next_sso_token;
    std::vector<protocol::xml_stream::message> _notifications;
    message::holder _notifications_message;
    high_level::stream_socket _socket;
    high_level::stream_transport _transport;
    protocol::xml_stream::message_endpoint<protocol::xml_stream::message> _incoming;
    protocol::xml_stream::byte_endpoint _xml_output;
    protocol::xml_stream::processor _xml;
    std::int64_t _last_received = 0;
    std::int64_t _ping_sent = 0;
    std::shared_ptr<request_info> _outstanding_ping;
    std::shared_ptr<request_info> _pending_register;
    std::vector<std::weak_ptr<request_info>> _pending;
    message::source _write_step;
    bool _write_posted = false;
    low_latency::endpoints _endpoints;
    std::unique_ptr<request_id_generator> _ids;
    configuration _config;
    message::source _tick;
};

} // namespace krel::network::zorta
