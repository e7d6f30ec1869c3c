#pragma once

// The records that cross between the transport and the transaction layer: the names a destination is
// known under, a failed destination's report, and the addresses a channel uses.

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_string.h"

namespace Sip {

// The traffic and trace lines of the transport and its channels.
inline constexpr krel::incident::scope transport_scope{"SipTransport"};
// The traffic capture: every SIP message a channel sends or receives, as it went over the wire (its
// credentials masked), at level Request Only. A scope of its own so that a consumer can take these
// and nothing else of the transport.
inline constexpr krel::incident::scope transport_message_scope{"Message", &transport_scope};

// One name a destination is known under: the name the user agent asked for, the name or IP text used
// to reach it, and the decimal port.
struct name_record {
    krel::string host_name;
    krel::string host;
    krel::string port;
};

// All three texts equal, byte for byte.
bool same_name_record(const name_record& a, const name_record& b) noexcept;

// "host-name/host:port; ..." (the host name and "/" only when there is one, ":" and the port only
// when there is one).
void append_name_list(krel::string& out, krel::array_const_ref<name_record> names);

// A failed destination: every name it was used under, its transport and why it failed.
struct transport_error_info {
    // A peer that answers from ever new ports would otherwise grow the list without end.
    static constexpr std::int32_t max_destinations = 64;

    krel::array<name_record> destinations;
    krel::string transport;
    krel::error_stack errors;

    // Adds the record unless an equal one is present (or the list is full); true when added.
    bool add_name_record(const name_record& record);
};

struct transport_channel_addresses {
    krel::network::address local;
    krel::network::address mapped;
    krel::network::address remote;
};

struct transport_channel_addresses_info {
    krel::array<name_record> destinations;
    krel::string transport;
    transport_channel_addresses addresses;
};

// A posted message that hands an owned record to a callback; destroyed unrun, it destroys the record.
template <class T> class owned_delivery final : public krel::message {
public:
    owned_delivery(krel::callback<void(krel::auto_ptr<T>)> to, krel::auto_ptr<T> value)
        : _to(std::move(to)), _value(std::move(value)) {}
    void run() override { _to(std::move(_value)); }

private:
    krel::callback<void(krel::auto_ptr<T>)> _to;
    krel::auto_ptr<T> _value;
};

template <class T>
krel::auto_ptr<krel::message> make_owned_delivery(krel::callback<void(krel::auto_ptr<T>)> to,
                                                  krel::auto_ptr<T> value) {
    return krel::auto_ptr<krel::message>(new owned_delivery<T>(std::move(to), std::move(value)));
}

} // namespace Sip
