#include "krel_net_nat64_detector.h"

#include "krel_incident.h"

namespace krel::network {

bool nat64_detector::translation_rule::derive(const ipv6_address& address) {
    ipv6_prefix found;
    if (!ipv6_prefix::find_well_known(found, address))
        return false;
    for (int i = 0; i < 8; ++i)
        prefix[i] = found.groups[i];
    prefix_length = found.length;
    return true;
}

void nat64_detector::translation_rule::append_to(string& out) const {
    ipv6_prefix p;
    for (int i = 0; i < 8; ++i)
        p.groups[i] = prefix[i];
    p.length = prefix_length;
    p.append_to(out);
}

nat64_detector::nat64_detector(query_function_type query, shared_ptr<krel::message::dispatcher> dispatcher)
    : _dispatcher(std::move(dispatcher)), _query_function(std::move(query)) {}

array_const_ref<char> nat64_detector::state_name(std::int32_t s) noexcept {
    switch (s) {
    case default_state: return "default";
    case detecting: return "detecting";
    case ready: return "ready";
    default: return "!!!";
    }
}

void nat64_detector::detect() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != default_state)
        return;
    auto r = make_auto<dns::request>();
    r->name = "ipv4only.arpa";
    r->context = 0;
    _query = _query_function(std::move(r), dns_callback([this](auto_ptr<dns::request> req, auto_ptr<array<dns::aaaa::record>> records) {
        dns_done(std::move(req), std::move(records));
    }));
    set_state(_query ? detecting : ready);
}

void nat64_detector::dns_done(auto_ptr<dns::request>, auto_ptr<array<dns::aaaa::record>> records) {
    bool derived = false;
    if (records)
        for (const auto& r : *records)
            if (_rule.derive(r.address)) {
                derived = true;
                break;
            }
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message(derived ? "krel::network::nat64_detector::dns_done\nDiscovered the translation rule."
                          : "krel::network::nat64_detector::dns_done\nFailed to discover the translation rule.");
        string text;
        _rule.append_to(text);
        s.add_field("Translation Rule", text.view());
    }
    set_state(ready);
}

void nat64_detector::set_state(state next) {
    if (next == _state)
        return;
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::nat64_detector::set_state");
        s.add_field("State", state_name(_state));
        s.add_field("Next State", state_name(next));
    }
    _state = next;
    array<weak_ptr<krel::message::holder>> subscribers = std::move(_subscribers);
    _subscribers.clear();
    for (std::int32_t i = subscribers.size(); i-- > 0;)
        if (auto holder = subscribers[i].lock())
            holder->post();
}

void nat64_detector::reset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _query = nullptr;
    _rule = translation_rule();
    set_state(default_state);
}

handle2 nat64_detector::subscribe(auto_ptr<krel::message> m) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (m)
        m->stamp_origin(KREL_LOCATION);
    auto holder = make_shared<krel::message::holder>(_dispatcher);
    *holder = std::move(m);
    _subscribers.push_back(weak_ptr<krel::message::holder>(holder));
    return handle2(holder);
}

array_const_ref<char> network_change_reset_strategy::to_string(std::int32_t v) noexcept {
    switch (v) {
    case always: return "always";
    case if_different: return "if_different";
    case if_needed: return "if_needed";
    default: return "bug";
    }
}

bool network_change_reset_strategy::from_string(array_const_ref<char> text) noexcept {
    for (std::int32_t v : {always, if_different, if_needed})
        if (text == to_string(v)) {
            value = v;
            return true;
        }
    return false;
}

} // namespace krel::network
