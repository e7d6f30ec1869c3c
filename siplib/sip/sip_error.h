#pragma once

// The SIP layer's error domain ("SIP", codes 0 to 6) and the two-line trace of call and text-message
// traffic written to the incident log at level "Request Only".

#include <cstdint>

#include "krel_error.h"
#include "krel_incident.h"
#include "sip/sip_message.h"

namespace Sip {

struct sip_error {
    enum code : std::int32_t {
        general = 0,                    // "General"
        protocol_violation = 1,         // "Protocol Violation"
        transport_dead_channel = 2,     // "Transport Dead Channel"
        transport_disconnected = 3,     // "Transport Disconnected"
        transport_failback_attempt = 4, // "Transport Failback Attempt"
        transaction_timed_out = 5,      // "Transaction Timed Out"
        redirection_failure = 6,        // "Redirection Failure"
    };
    class _domain final : public krel::error_domain {
    public:
        krel::array_const_ref<char> name() const noexcept override;
        void code_text(krel::string& out, std::int32_t code) const override;
    };
    // The same object every time.
    static const krel::error_domain& get_domain() noexcept;
    static krel::error_value make(std::int32_t code) noexcept { return krel::error_value(code, get_domain()); }
};

enum class trace_direction : std::int32_t { received = 0, sent = 1 };

// Logs "> host port | transport" (or "<" for a received message) and a second line with Call-ID, CSeq
// and the Request-URI or the status, for INVITE, CANCEL, BYE and MESSAGE traffic only.
void trace_message(trace_direction direction, const tree& message, const krel::incident::scope& context,
                   const krel::location& origin = krel::location::current());
// The two lines trace_message logs, appended to `out`; false (nothing appended) for the methods that are
// not traced.
bool format_trace(krel::string& out, trace_direction direction, const tree& message);

// The message text for a log: Authorization and Proxy-Authorization lines keep their header name and
// scheme but their credentials are replaced by "***".
void mask_credentials(krel::string& out, text_ref message_text);

} // namespace Sip
