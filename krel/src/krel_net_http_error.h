// The error domains of the HTTP client ("HTTP") and of a web-socket protocol layer
// ("KREL-WEB-SOCKET"). Each domain is one immutable object with static storage; codes compare by
// the domain's address, so take the HTTP domain from krel::network::http::error::domain().
// Thread: any.
#pragma once

#include <cstdint>

#include "krel_error.h"

namespace krel::network::http::error {

enum code : std::int32_t {
    protocol_violation = 0,            // "Protocol Violation"
    ill_formed_url = 1,                // "Ill-Formed URL"
    unsupported_transfer_encoding = 2, // "Unsupported Transfer Encoding"
    request_timed_out = 3,             // "Request Timed Out"
};

class _domain final : public error_domain {
public:
    array_const_ref<char> name() const noexcept override;
    void code_text(string& out, std::int32_t code) const override;
};

// The same object on every call.
const error_domain& domain() noexcept;

inline error_value make(std::int32_t code) noexcept { return error_value(code, domain()); }

} // namespace krel::network::http::error

namespace krel::protocol::web_socket::error {

enum code : std::int32_t {
    general_error = 0,
    ill_formed_uri = 1,
    client_handshake_request_too_large = 2,
    client_handshake_response_too_large = 3,
    ping_request_timed_out = 4,
    protocol_violation = 5,
    unexpected_end_of_stream = 6,
};

class _domain final : public error_domain {
public:
    array_const_ref<char> name() const noexcept override;
    void code_text(string& out, std::int32_t code) const override;

    // The same object on every call.
    static const error_domain& get() noexcept;
};

} // namespace krel::protocol::web_socket::error
