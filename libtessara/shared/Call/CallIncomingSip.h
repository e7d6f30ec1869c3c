// An arriving SIP call (its INVITE) while it waits in the account's user agent, as the push feature
// handles it before the call model takes it over.
#pragma once

#include <cstdint>
#include <memory>

#include "Sip_DialogId.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/EventHistory/CallFunctions.h"

namespace Diriziv {
struct Sip;
template <class T> class Call;
} // namespace Diriziv

namespace Call {

class IncomingSip {
public:
    virtual ~IncomingSip();

    virtual ::Sip::DialogId dialogId() const = 0;
    // The value of the INVITE's header; nothing when the header is absent.
    virtual krel::optional<krel::string> header(krel::string_ref name) const = 0;
    virtual Rurezizer::EventHistory::IncomingSipCall caller() const = 0;
    // The delay of the INVITE's "Call-Info" "answer-after"; nothing when it asks for none.
    virtual krel::optional<std::int32_t> answerAfter() const = 0;
    // Answers the INVITE with a final refusal carrying the reason text.
    virtual void reject(krel::string_ref reason) = 0;
    // The engine call of the INVITE for the call object that takes the dialog over; null once handed
    // on, and for an INVITE that is only being looked at (or a test's scripted one).
    virtual std::unique_ptr<::Diriziv::Call<::Diriziv::Sip>> takeEngineCall();
};

} // namespace Call
