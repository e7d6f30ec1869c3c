// What a feature asks of the subscription manager, and the state it hears back.
#pragma once

#include "Sip_Subscription.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_mime.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::Subscription {

struct Request {
    krel::string accountId;
    // The SUBSCRIBE's target and To address, parsed by the account's diriziv.
    krel::string requestUri;
    krel::string to;
    // The event package.
    krel::string package;
    // The body types accepted in NOTIFY.
    krel::array<krel::mime::content_type> accept;
    // Option tags offered as Supported.
    krel::array<krel::string> supported;
};

// The same numbering and texts as the SIP subscription's own state.
KREL_STRING_ENUM(State, (NotSubscribed, 0, "NotSubscribed"), (Subscribing, 1, "Subscribing"),
                 (Subscribed, 2, "Subscribed"), (Refreshing, 3, "Refreshing"), (Terminated, 4, "Terminated"),
                 (Error, 5, "Error"));

// The NOTIFY bodies: the Content-Type header node and the body. The manager hands it to the SIP
// subscription and never calls it itself.
using NotifyCallback = ::Sip::Subscription::HeaderCallback;
using StateCallback = krel::callback<void(State)>;

} // namespace Rurezizer::Subscription
