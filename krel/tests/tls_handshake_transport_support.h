#pragma once

// Handshake layers set up as an endpoint would set them up, on a dispatcher whose clock moves only when
// a test says so, and the byte builders of handshake messages, DTLS fragments and records. Shared by
// the handshake transport tests and the handshake transport fuzz target, so that seeds recorded from
// the tests meet the same layers.

#include "krel_message.h"
#include "krel_protocol_tls_handshake_transport2.h"
#include "tls_record_layer_support.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tls_handshake_transport_support {

using bytes = std::vector<unsigned char>;
namespace tls = krel::protocol::tls;
namespace hs = krel::protocol::tls::handshake;
namespace transport2 = krel::protocol::tls::handshake::transport2;

inline constexpr std::uint8_t ccs_type = 20, handshake_type = 22, app_data_type = 23, ack_type = 26;

// Message types.
inline constexpr std::uint8_t hello_request = 0, client_hello = 1, server_hello = 2, hello_verify_request = 3,
                              new_session_ticket = 4, encrypted_extensions = 8, certificate = 11,
                              server_key_exchange = 12, certificate_request = 13, server_hello_done = 14,
                              certificate_verify = 15, client_key_exchange = 16, finished = 20, key_update = 24;

using tls_record_layer_support::cat;
using tls_record_layer_support::to_bytes;
using tls_record_layer_support::to_string;

inline bytes pattern(std::size_t n, unsigned char start) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + 31 * i + (i >> 8));
    return b;
}
inline bytes u24(std::uint32_t v) {
    return bytes{static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
// A handshake message with its TLS 4-byte header.
inline bytes message(std::uint8_t type, const bytes& body) {
    return cat({bytes{type}, u24(static_cast<std::uint32_t>(body.size())), body});
}
// A message of `length` body bytes whose content tells messages apart.
inline bytes message(std::uint8_t type, std::size_t length) {
    return message(type, pattern(length, static_cast<unsigned char>(type * 7 + length)));
}
// One DTLS handshake fragment of a message in TLS form (header and whole body).
inline bytes fragment(const bytes& whole, std::uint16_t sequence, std::uint32_t offset, std::uint32_t length) {
    return cat({bytes(whole.begin(), whole.begin() + 4),
                bytes{static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence)}, u24(offset),
                u24(length), bytes(whole.begin() + 4 + offset, whole.begin() + 4 + offset + length)});
}
inline bytes whole_fragment(const bytes& whole, std::uint16_t sequence) {
    return fragment(whole, sequence, 0, static_cast<std::uint32_t>(whole.size() - 4));
}

inline tls::record make_record(std::uint8_t type, std::int32_t epoch, const bytes& payload,
                               std::uint64_t number = 0) {
    tls::record r;
    r.epoch = epoch;
    r.content_type = type;
    r.fragment = to_string(payload);
    r.record_number = number;
    return r;
}
inline hs::flight_entry entry(const bytes& b, std::int32_t epoch = 0, std::uint16_t sequence = 0,
                              std::uint8_t type = handshake_type) {
    hs::flight_entry e;
    e.message_sequence = sequence;
    e.epoch = epoch;
    e.content_type = type;
    e.bytes = to_string(b);
    return e;
}
inline hs::flight make_flight(std::initializer_list<hs::flight_entry> entries) {
    hs::flight f;
    for (const auto& e : entries)
        f.push(e);
    return f;
}

// A dispatcher with a clock of its own: delayed messages run when advance() moves the clock past
// their due time, in due order (posting order among equals). A message is taken out before it runs,
// so it may cancel its own source and post again, as on the real loops.
class virtual_time_dispatcher final : public krel::message::dispatcher {
public:
    using mode = krel::message::mode;

    struct entry {
        krel::auto_ptr<krel::message> msg;
        const void* source = nullptr;
        const void* tag = nullptr;
        std::int64_t due = 0;
        std::uint64_t order = 0;
        mode how = mode::immediate;
        std::int32_t period = 0;
    };

    void run_work(krel::auto_ptr<krel::message> work, krel::auto_ptr<krel::message> completion) override {
        work->run();
        post(std::move(completion), 0, mode::immediate, nullptr, nullptr);
    }
    void post(krel::auto_ptr<krel::message> m, std::int32_t delay_ms, mode how, const void* source,
              const void* tag) override {
        const std::int64_t delay = how == mode::immediate ? 0 : std::max<std::int32_t>(delay_ms, 0);
        _pending.push_back(entry{std::move(m), source, tag, _now + delay, _order++, how, delay_ms});
    }
    void cancel_source(const void* source) override {
        if (source)
            erase([&](const entry& e) { return e.source == source; });
    }
    void cancel_tag(const void* tag) override {
        if (tag)
            erase([&](const entry& e) { return e.tag == tag; });
    }
    void cancel_source_tag(const void* source, const void* tag) override {
        if (source && tag)
            erase([&](const entry& e) { return e.source == source && e.tag == tag; });
    }
    krel::shared_ptr<multi_thread_context> owner_context() override { return {}; }
    krel::shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }

    std::int64_t now() const noexcept { return _now; }

    // Moves the clock forward by ms, running every message that falls due on the way.
    void advance(std::int64_t ms) {
        const std::int64_t target = _now + ms;
        for (;;) {
            auto next = std::min_element(_pending.begin(), _pending.end(), [](const entry& a, const entry& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (next == _pending.end() || next->due > target)
                break;
            entry e = std::move(*next);
            _pending.erase(next);
            _now = e.due;
            e.msg->run();
            if (e.how == mode::repeating)
                post(std::move(e.msg), e.period, e.how, e.source, e.tag);
        }
        _now = target;
    }
    // The time left until each pending message of the source is due, in due order.
    std::vector<std::int64_t> delays_of(const void* source) const {
        std::vector<std::int64_t> out;
        for (const entry& e : _pending)
            if (e.source == source)
                out.push_back(e.due - _now);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t pending() const noexcept { return _pending.size(); }

    ~virtual_time_dispatcher() override {
        while (!_pending.empty())
            _pending.pop_back();
    }

private:
    template <class Match> void erase(Match match) {
        std::vector<entry> removed;
        for (auto it = _pending.begin(); it != _pending.end();) {
            if (match(*it)) {
                removed.push_back(std::move(*it));
                it = _pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::vector<entry> _pending;
    std::int64_t _now = 0;
    std::uint64_t _order = 0;
};

// One handshake layer with the pipes its endpoint would give it: the flights it hands up collect in
// `received`, the records it sends in `sent`; both count the calls of their on_data.
struct endpoint {
    endpoint(tls::endpoint_role role, tls::transport_type transport,
             krel::shared_ptr<virtual_time_dispatcher> clock = krel::make_shared<virtual_time_dispatcher>())
        : dispatcher(std::move(clock)), layer(role, transport, dispatcher) {
        layer.upper_output = &received;
        layer.lower_output = &sent;
        received.on_data = krel::callback<void()>([this] { ++received_calls; });
        sent.on_data = krel::callback<void()>([this] { ++sent_calls; });
    }
    endpoint(const endpoint&) = delete;
    endpoint& operator=(const endpoint&) = delete;

    transport2::abstract_transport& transport() { return *layer.transport; }
    transport2::tls_transport& tls_side() { return static_cast<transport2::tls_transport&>(*layer.transport); }
    transport2::dtls_transport& dtls_side() { return static_cast<transport2::dtls_transport&>(*layer.transport); }
    void set_version(tls::protocol_version v) { layer.transport->version = v; }

    void send(hs::flight f) {
        layer.upper_input.push(std::move(f));
        layer.upper_input.on_data();
    }
    void feed(tls::record r) {
        layer.lower_input.push(std::move(r));
        layer.lower_input.on_data();
    }
    void feed(std::uint8_t type, std::int32_t epoch, const bytes& payload, std::uint64_t number = 0) {
        feed(make_record(type, epoch, payload, number));
    }
    std::vector<hs::flight> take_flights() {
        std::vector<hs::flight> out;
        while (!received.empty())
            out.push_back(received.pop());
        return out;
    }
    std::vector<tls::record> take_sent() {
        std::vector<tls::record> out;
        while (!sent.empty())
            out.push_back(sent.pop());
        return out;
    }

    krel::shared_ptr<virtual_time_dispatcher> dispatcher;
    hs::flight_pipe received;
    tls::record_pipe sent;
    hs::layer layer;
    int received_calls = 0;
    int sent_calls = 0;
};

// The flight as "type type ccs ..." (message types in decimal, "ccs" for a change_cipher_spec).
inline std::string describe(const hs::flight& f) {
    std::string out;
    for (const auto& e : f) {
        if (!out.empty())
            out += ' ';
        out += e.content_type == ccs_type ? std::string("ccs")
                                          : std::to_string(e.bytes.empty() ? 255 : static_cast<unsigned char>(e.bytes[0]));
    }
    return out;
}
inline std::vector<std::string> describe(const std::vector<hs::flight>& flights) {
    std::vector<std::string> out;
    for (const auto& f : flights)
        out.push_back(describe(f));
    return out;
}

// Fuzz input of the transport target: after the selector byte, records as {content type, epoch,
// 16-bit length, payload}; the selector's low bit is DTLS, the next the server role, the next two the
// version (unset, TLS 1.2, TLS 1.3).
inline bytes fuzz_records(std::initializer_list<tls::record> records) {
    bytes out;
    for (const auto& r : records) {
        const bytes payload = to_bytes(r.fragment);
        out.push_back(r.content_type);
        out.push_back(static_cast<unsigned char>(r.epoch));
        out.push_back(static_cast<unsigned char>(payload.size() >> 8));
        out.push_back(static_cast<unsigned char>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}
inline unsigned char fuzz_selector(bool dtls, tls::endpoint_role role, tls::protocol_version version) {
    const unsigned v = version == tls::protocol_version{0, 0} ? 0 : version < tls::tls_1_3 ? 1 : 2;
    return static_cast<unsigned char>((dtls ? 1 : 0) | (role == tls::endpoint_role::server ? 2 : 0) | v << 2);
}

} // namespace tls_handshake_transport_support
