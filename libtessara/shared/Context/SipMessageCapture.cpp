#include "shared/Context/SipMessageCapture.h"

#include "krel_string.h"
#include "sip/sip_transport_records.h"

#include <limits>
#include <utility>

namespace Rurezizer {

namespace {

using krel::incident::filter_input;
using krel::incident::filter_result;

constexpr std::int32_t never = std::numeric_limits<std::int32_t>::max();

bool isMessageScope(const krel::incident::scope* s) noexcept {
    return s == &Sip::transport_message_scope;
}

} // namespace

SipMessageCapture::SipMessageCapture() : consumer(makeFilter(false)) {}

SipMessageCapture::~SipMessageCapture() {
    // The callback's owner may already be going away; no delivery may reach it from here on.
    messageCallback = nullptr;
}

void SipMessageCapture::setCaptureEnabled(bool enabled) {
    set_filter(makeFilter(enabled));
}

krel::incident::filter SipMessageCapture::makeFilter(bool enabled) {
    if (!enabled) {
        // The promise "no level anywhere" closes every scope at the gate, so a disabled capture is
        // never asked about a statement.
        return krel::make_shared<krel::incident::filter_function>(
            krel::incident::lowest_levels(never), [](const filter_input&) { return filter_result::none; });
    }
    krel::incident::lowest_levels lowest([](const krel::incident::scope& s) -> std::int32_t {
        return isMessageScope(&s) ? static_cast<std::int32_t>(krel::incident::level::request_only) : never;
    });
    return krel::make_shared<krel::incident::filter_function>(std::move(lowest), [](const filter_input& in) {
        return isMessageScope(in.scope) ? filter_result::deliver : filter_result::none;
    });
}

SipMessage::Direction SipMessageCapture::parseDirection(const krel::stable_array<char>* text) noexcept {
    if (!text)
        return SipMessage::Direction::Unspecified;
    if (krel::equals_nocase(text->view(), krel::string_ref("Outgoing")))
        return SipMessage::Direction::Outgoing;
    if (krel::equals_nocase(text->view(), krel::string_ref("Incoming")))
        return SipMessage::Direction::Incoming;
    return SipMessage::Direction::Unspecified;
}

krel::network::address SipMessageCapture::parseAddress(krel::string_ref text) {
    using krel::network::address;
    // The diagnostic form joins the host name, the IPv4 text and the bracketed IPv6 text with "/"
    // (none of them can hold one) and puts the port after the last part.
    std::int32_t last = text.size();
    while (last > 0 && text[last - 1] != '/')
        --last;
    address out = address::parse(text.sub(last), 0, true);
    if (out.host.view() == krel::string_ref("(unspecified)"))
        out.host.clear();
    std::int32_t begin = 0;
    while (begin < last) {
        std::int32_t end = begin;
        while (end < last && text[end] != '/')
            ++end;
        const krel::string_ref part = text.sub(begin, end - begin);
        const address earlier = address::parse(part, 0, true);
        if (earlier.ipv4 != 0 && out.ipv4 == 0)
            out.ipv4 = earlier.ipv4;
        else if (earlier.has_ipv6() && !out.has_ipv6())
            out.ipv6 = earlier.ipv6;
        else if (earlier.ipv4 == 0 && !earlier.has_ipv6() && out.host.empty())
            out.host = earlier.host;
        begin = end + 1;
    }
    return out;
}

SipMessage SipMessageCapture::recordOf(const krel::incident::entry& e) {
    SipMessage record;
    record.time = e.timestamp;
    record.direction = parseDirection(e.find("Direction"));
    if (const krel::stable_array<char>* local = e.find("Local Address"))
        record.localAddress = parseAddress(local->view());
    if (const krel::stable_array<char>* remote = e.find("Remote Address"))
        record.remoteAddress = parseAddress(remote->view());
    // The transport puts the wire text into the details and leaves the message empty; an entry made
    // the other way round still gives its text.
    record.text = e.details.empty() ? e.message : e.details;
    return record;
}

void SipMessageCapture::consume(krel::shared_ptr<const krel::incident::entry> e) {
    if (!messageCallback || !e)
        return;
    SipMessage record = recordOf(*e);
    messageCallback(record);
}

} // namespace Rurezizer
