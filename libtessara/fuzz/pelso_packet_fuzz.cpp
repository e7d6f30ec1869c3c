// libFuzzer target: the relay message parser with its XML body over arbitrary bytes.
// Properties:
//  - the head written back (first line and headers) reads again as the same name, headers and request
//    id, and the request id is the value of the last "RequestId" header (empty without one);
//  - the call lists are in key order (no neighbour sorts before the one in front of it), pending calls
//    are Pending, incoming calls are Missed, AnsweredElsewhere or RejectedByDnd;
//  - calls and the message count written into a fresh XML body (plain printable values only, the
//    domain with its port as one attribute) read back as the same records in the same order;
//  - inputs over the parser's limit are refused.
// Seeds: the datagram table of pelso_packet_test.cpp.
#include "shared/Pelso/PelsoPacket.h"

#include "fuzz_support.h"
#include "krel_formatter.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

#include <cstdint>
#include <string_view>

using Rurezizer::Pelso::CallInfo;
using Rurezizer::Pelso::Packet;

namespace {

std::string_view sv(krel::string_ref t) {
    return std::string_view(t.data(), static_cast<std::size_t>(t.size()));
}

bool printable(krel::string_ref t) {
    for (char c : t)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

bool sameCall(const CallInfo& a, const CallInfo& b) {
    return sv(a.userName) == sv(b.userName) && sv(a.userDisplayName) == sv(b.userDisplayName) &&
           sv(a.domain) == sv(b.domain) && sv(a.timestamp) == sv(b.timestamp) && sv(a.serial) == sv(b.serial) &&
           a.kind == b.kind && sv(a.callId) == sv(b.callId) && sv(a.media) == sv(b.media);
}

bool sameCalls(const krel::array<CallInfo>& a, const krel::array<CallInfo>& b) {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (!sameCall(a[i], b[i]))
            return false;
    return true;
}

bool writable(const krel::array<CallInfo>& calls) {
    for (const CallInfo& c : calls)
        for (const krel::string* t : {&c.userName, &c.userDisplayName, &c.domain, &c.timestamp, &c.serial, &c.callId, &c.media})
            if (!printable(t->view()))
                return false;
    return true;
}

void writeCalls(krel::xml::tree& root, const char* listName, const krel::array<CallInfo>& calls) {
    krel::xml::tree& list = root.add_node(krel::stable_array<char>(krel::string_ref(listName)));
    for (const CallInfo& c : calls) {
        krel::xml::tree& call = list.add_node(krel::stable_array<char>(krel::string_ref("Call")));
        const auto set = [&call](const char* name, const krel::string& value) {
            call.attributes.set(krel::stable_array<char>(krel::string_ref(name)), krel::stable_array<char>(value.view()));
        };
        set("UserName", c.userName);
        set("UserDisplayName", c.userDisplayName);
        set("Domain", c.domain);
        set("Timestamp", c.timestamp);
        set("Serial", c.serial);
        set("CallId", c.callId);
        set("Media", c.media);
        if (c.kind == CallInfo::AnsweredElsewhere)
            set("MissedReason", krel::string("AnsweredElsewhere"));
        else if (c.kind == CallInfo::RejectedByDnd)
            set("MissedReason", krel::string("RejectedByDnd"));
    }
}

void checkOrder(const krel::array<CallInfo>& calls) {
    for (std::int32_t i = 1; i < calls.size(); ++i)
        FUZZ_CHECK(Rurezizer::Pelso::compareCallKeys(calls[i], calls[i - 1]) >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input + 16)
        return 0;
    const krel::string_ref input = fuzz::chars(data, size);
    const krel::auto_ptr<Packet> p = Packet::parse(input);
    if (size > static_cast<std::size_t>(Packet::maxParsedBytes))
        FUZZ_CHECK(!p);
    if (!p)
        return 0;

    std::string_view lastId;
    for (const auto& h : p->headers)
        if (sv(h.name) == "RequestId")
            lastId = sv(h.value);
    FUZZ_CHECK(sv(p->requestId()) == lastId);

    const krel::string head = p->serialize();
    const krel::auto_ptr<Packet> again = Packet::parse(head.view());
    FUZZ_CHECK(again);
    FUZZ_CHECK(sv(again->name) == sv(p->name));
    FUZZ_CHECK(again->headers.size() == p->headers.size());
    for (std::int32_t i = 0; i < p->headers.size(); ++i) {
        FUZZ_CHECK(sv(again->headers[i].name) == sv(p->headers[i].name));
        FUZZ_CHECK(sv(again->headers[i].value) == sv(p->headers[i].value));
    }
    FUZZ_CHECK(sv(again->requestId()) == sv(p->requestId()));
    FUZZ_CHECK(again->incomingCalls.empty() && again->pendingCalls.empty() && again->pendingTextMessages == 0);

    checkOrder(p->incomingCalls);
    checkOrder(p->pendingCalls);
    for (const CallInfo& c : p->pendingCalls)
        FUZZ_CHECK(c.kind == CallInfo::Pending);
    for (const CallInfo& c : p->incomingCalls)
        FUZZ_CHECK(c.kind == CallInfo::Missed || c.kind == CallInfo::AnsweredElsewhere ||
                   c.kind == CallInfo::RejectedByDnd);

    if (!writable(p->incomingCalls) || !writable(p->pendingCalls))
        return 0;
    krel::xml::tree root(krel::stable_array<char>(krel::string_ref("Response")));
    writeCalls(root, "IncomingCalls", p->incomingCalls);
    writeCalls(root, "PendingCalls", p->pendingCalls);
    krel::xml::tree& messages = root.add_node(krel::stable_array<char>(krel::string_ref("PendingTextMessages")));
    krel::string count;
    krel::format(count, "%{}", p->pendingTextMessages);
    messages.attributes.set(krel::stable_array<char>(krel::string_ref("Count")), krel::stable_array<char>(count.view()));
    krel::string rewritten = head;
    rewritten.append(krel::xml::to_string(root).view());
    if (rewritten.size() > Packet::maxParsedBytes)
        return 0;
    const krel::auto_ptr<Packet> withBody = Packet::parse(rewritten.view());
    FUZZ_CHECK(withBody);
    FUZZ_CHECK(sameCalls(withBody->incomingCalls, p->incomingCalls));
    FUZZ_CHECK(sameCalls(withBody->pendingCalls, p->pendingCalls));
    FUZZ_CHECK(withBody->pendingTextMessages == p->pendingTextMessages);
    return 0;
}
