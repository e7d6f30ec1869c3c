// The live SIP traffic log: every SIP message the transport's channels send or receive, handed to one
// callback as a record, while capture is switched on.
//
// The transport logs each message as an incident of its message scope (Sip::transport_message_scope,
// level Request Only) with the message text, its credentials already masked, and the fields
// "Direction", "Local Address" and "Remote Address". The capture is an incident consumer whose filter
// wants exactly those entries while enabled, and nothing at all while disabled, so a disabled capture
// costs a SIP message one published-level compare and no filter call.
//
// The context owns one capture, made disabled, and follows the preference "sipMessageCapture" with
// setCaptureEnabled; the SDK's network interface installs messageCallback.
//
// Thread: the default message loop's (the incident dispatcher's): construction, setCaptureEnabled,
// the callback and destruction. The callback runs inside the delivery; a log statement it makes is
// empty (the dispatcher does not feed a consumer its own entries).
#pragma once

#include "krel_callback.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_network_address.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer {

struct SipMessage {
    enum class Direction : std::int32_t { Unspecified = 0, Outgoing = 1, Incoming = 2 };

    // Microseconds since 1970-01-01 UTC: the incident entry's time stamp.
    std::int64_t time = 0;
    Direction direction = Direction::Unspecified;
    krel::network::address localAddress;
    krel::network::address remoteAddress;
    // The message as logged (credentials masked by the transport).
    krel::string text;
};

class SipMessageCapture final : public krel::incident::consumer {
public:
    // Disabled: receives nothing until setCaptureEnabled(true).
    SipMessageCapture();
    // Clears the callback first, then leaves the dispatcher: no record is delivered afterwards.
    ~SipMessageCapture() override;

    // Applies to messages logged from now on.
    void setCaptureEnabled(bool enabled);

    // The filter of a capture in that state: deliver for the transport's message entries when enabled,
    // nothing otherwise.
    static krel::incident::filter makeFilter(bool enabled);

    // The record of one transport message entry.
    static SipMessage recordOf(const krel::incident::entry& e);
    // "Outgoing", "Incoming", "Unspecified" in any letter case; anything else (and none) is Unspecified.
    static SipMessage::Direction parseDirection(const krel::stable_array<char>* text) noexcept;
    // Reads the transport's address fields: the diagnostic form of krel::network::address
    // ("host/a.b.c.d/[v6]:port", each part optional), which includes the plain "host", "host:port",
    // "a.b.c.d:port" and "[v6]:port". Port 0 when none is written. Never raises.
    static krel::network::address parseAddress(krel::string_ref text);

    // Called with every record while installed; empty: accepted entries are dropped unparsed.
    krel::callback<void(SipMessage&)> messageCallback;

    // krel::incident::consumer
    void consume(krel::shared_ptr<const krel::incident::entry> e) override;
};

} // namespace Rurezizer
