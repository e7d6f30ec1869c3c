// NAT64 prefix discovery (RFC 7050): asks for the AAAA records of the IPv4-only name and finds the
// well-known IPv4 addresses embedded at one of the RFC 6052 positions. Until a rule is found, and
// when discovery fails, the rule is the well-known prefix 64:ff9b::/96. Starts nothing by itself:
// users call detect, subscribe to the next state change and read state and rule.
//
// Thread: the message loop's; no locks. Results and notifications arrive as posted messages.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_nat64.h"
#include "krel_net_dns.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

namespace krel::network {

class nat64_detector {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum state : std::int32_t { default_state = 0, detecting = 1, ready = 2 };

    struct translation_rule {
        std::uint32_t prefix[8] = {0x64, 0xff9b, 0, 0, 0, 0, 0, 0};
        std::int32_t prefix_length = 96;

        // The rule of an address that embeds 192.0.0.170 or .171 at a position of RFC 6052 (tried
        // for the lengths 32, 40, 48, 56, 64, 96); false leaves the rule unchanged.
        bool derive(const ipv6_address& address);
        void append_to(string& out) const;
    };

    using dns_callback = callback<void(auto_ptr<dns::request>, auto_ptr<array<dns::aaaa::record>>)>;
    using query_function_type = callback<handle2(auto_ptr<dns::request>, dns_callback)>;

    // `query` starts an AAAA query and returns its handle (empty when it could not start).
    explicit nat64_detector(query_function_type query, shared_ptr<krel::message::dispatcher> dispatcher = {});

    void detect();
    void reset();
    // The message is posted once, at the next change of state, while the handle is held.
    handle2 subscribe(auto_ptr<krel::message> m);

    state get_state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    const translation_rule& rule() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _rule;
    }

    static array_const_ref<char> state_name(std::int32_t s) noexcept;

private:
    void dns_done(auto_ptr<dns::request> r, auto_ptr<array<dns::aaaa::record>> records);
    void set_state(state next);

    shared_ptr<krel::message::dispatcher> _dispatcher;
    query_function_type _query_function;
    state _state = default_state;
    array<weak_ptr<krel::message::holder>> _subscribers;
    translation_rule _rule;
    handle2 _query;
};

// The text names of the network-change reset strategy.
struct network_change_reset_strategy {
    enum value_type : std::int32_t { always = 0, if_different = 1, if_needed = 2 };
    std::int32_t value = always;

    // "always", "if_different", "if_needed"; "bug" for any other value.
    static array_const_ref<char> to_string(std::int32_t v) noexcept;
    // Exactly one of the names (case-sensitive); false leaves the value unchanged.
    bool from_string(array_const_ref<char> text) noexcept;
};

} // namespace krel::network
