#pragma once

// What the engine's fuzz targets share: their input is a list of records (`forEachRawRecord`) of SIP
// datagrams, and the responses they feed in are made to belong to a request the engine sent.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Sip_Shared.h"
#include "sip/sip_parser.h"
#include "siplib_fuzz_support.h"

namespace siplib_fuzz {

inline std::vector<std::uint8_t> record(std::uint8_t control, const std::string& datagram) {
    std::vector<std::uint8_t> out{control, static_cast<std::uint8_t>(datagram.size() >> 8),
                                  static_cast<std::uint8_t>(datagram.size())};
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

inline std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The account the targets' engines serve: alice@example.com, its requests routed to a server on
// 127.0.0.1:5060 over UDP.
inline krel::auto_ptr<Sip::Settings> fuzzAccount() {
    auto settings = krel::auto_ptr<Sip::Settings>(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    Sip::tree& uri = settings->RouteSet.add_node(Sip::shared_name("Route")).add_node(Sip::shared_name("Uri"));
    Sip::set_attribute(uri, "host", "127.0.0.1");
    Sip::set_attribute(uri, "port", "5060");
    Sip::set_attribute(uri, "transport", "udp");
    return settings;
}

// The parts of the sent request that tie a response to its transaction and dialog.
inline void belongTo(Sip::tree& response, const Sip::tree& request) {
    Sip::tree& headers = Sip::child_add(response, "Headers");
    const Sip::tree& sent = Sip::child(request, "Headers");
    for (const char* name : {"Via-List", "Call-ID", "CSeq", "From"}) {
        headers.remove_nodes(Sip::text_ref(name));
        const std::int32_t at = sent.find_node_index(Sip::text_ref(name));
        if (at >= 0)
            headers.add_node(sent.nodes[at]);
    }
}

// The first message of a datagram, or null when it does not parse.
inline krel::auto_ptr<Sip::tree> parseDatagram(krel::array_const_ref<char> bytes) {
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    (void)p.consume(q, bytes);
    return q.empty() ? krel::auto_ptr<Sip::tree>() : std::move(q.front().message);
}

// Calls `each(control, message)` for every record, in order; the message, marked as come over UDP, is
// empty when the datagram does not parse.
template <class Each> void forEachRecord(const std::uint8_t* data, std::size_t size, Each&& each) {
    forEachRawRecord(data, size, [&](std::uint8_t control, krel::array_const_ref<char> bytes) {
        krel::auto_ptr<Sip::tree> message = parseDatagram(bytes);
        if (message)
            Sip::set_attribute(*message, "transport", "udp");
        each(control, std::move(message));
    });
}

} // namespace siplib_fuzz
