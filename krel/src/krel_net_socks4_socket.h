// A socket that reaches its target through a SOCKS4 proxy: it wraps the factory's socket object of a
// stream record, connects that inner socket to the proxy, sends the CONNECT request (SOCKS4a when the
// target is known only by name) and, once the proxy grants it, reports Connected and passes reads and
// writes through unchanged. A proxy known by name is resolved with the factory's A look-up. The
// exchange has no time-out of its own; the inner socket's connect time-out still applies.
//
// Threads: the factory's dispatcher thread only; notifications are posted and delivered by its loop.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_net_socket.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

namespace krel::network {

namespace socks4 {

// The reply is this long; its first byte is 0 and its second 90 when the proxy granted the request.
inline constexpr std::int32_t reply_size = 8;
inline constexpr std::uint8_t reply_granted = 90;

// The CONNECT request: version 4, command 1, the target's port and IPv4 address (big-endian), the user
// id and a 0 byte; a target without an IPv4 address is sent as 0.0.0.1 with its host name and a 0 byte
// appended. Absent when the target can not be expressed: no IPv4 address and no host name, or a 0
// byte inside the user id or the host name (which would end the field early and let the rest pass as
// data to the target).
optional<string> make_request(const address& target, array_const_ref<char> user_id);

// Whether a complete reply grants the request (the other six bytes are not examined).
bool is_granted(array_const_ref<unsigned char> reply) noexcept;

} // namespace socks4

class socks4_socket final : public socket {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // `inner` must not be null; `comm` must outlive the socket.
    socks4_socket(communicator2& comm, auto_ptr<socket> inner, const address& proxy, array_const_ref<char> user_id);
    ~socks4_socket() override;

    std::int32_t open(callback<void(int)> notify, std::int32_t id) override;
    void set_local_address(const address& local) override {
        KREL_ASSERT_SEQUENCE(_sequence);
        _inner->set_local_address(local);
    }
    void connect(const address& target) override;
    void disconnect() override;
    void notify_writable(callback<void(int)> fn) override;
    transfer_result write(array_const_ref<unsigned char> data) override;
    void notify_readable(callback<void(int)> fn) override;
    transfer_result read(array_ref<unsigned char> buffer) override;
    message::source& message_source() override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _inner->message_source();
    }
    state get_state() const override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    void get_errors(error_stack& out) const override;
    std::int32_t id() const override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _inner->id();
    }
    bool get_local_host(address& out) const override;
    void set_traffic_callback(callback<void(int, int)> fn) override {
        KREL_ASSERT_SEQUENCE(_sequence);
        _inner->set_traffic_callback(std::move(fn));
    }

private:
    void fail(const error_value& code, const location& where, array_const_ref<char> note = {});
    bool change_state(state s);
    void proxy_resolved(name_query query, ipv4_answer answer);
    void inner_state_changed();
    void send_request();
    void read_reply();

    communicator2* _comm;
    handle2 _dns_query;
    state _state = state::invalid;
    error_stack::entry _error;
    auto_ptr<socket> _inner;
    address _proxy;
    string _user_id;
    callback<void(int)> _notify;
    auto_ptr<message> _prepared;
    // This socket's own notices: replacing an undelivered one must never cancel the inner socket's.
    message::source _notices;
    address _target;
    string _reply;
};

} // namespace krel::network
