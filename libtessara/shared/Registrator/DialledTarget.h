// What an outgoing call event dials, as an account's SIP target text: the dial action's rewritten
// target or the first remote party ("__dummy__" without one), a smart-dialling target unless the
// dial action forces the call off-net, numbers in the "tel" scheme when the account asks for it,
// the account's number rewriting, and the post-dial digits cut off. The SIP agent and the push-only
// agent place their calls from it.
//
// Thread: the main thread; no lock.
#pragma once

#include <functional>

#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/Registrator/Account.h"

namespace Registrator {

struct DialledTarget {
    // The rewritten text the call goes to, without its post-dial part.
    krel::string dial;
    // Starts with the ',' or ';' it was cut at; empty when nothing was cut. Only a telephone number
    // (or a "tel:" URI) is cut: in a SIP URI ',' and ';' belong to the URI and reach the server.
    krel::string postDial;
    // The dial action is "forceOffnet": the target gets the URI parameter "offnet".
    bool forceOffnet = false;
    // The remote party's smart-dialling target replaced the dialled one: the target gets "smart".
    bool smart = false;
};

// Writes the event's "rewrittenTransportUri" (the dial text). `rewrite` is the account's number
// rewriting in the context the agent rewrites in.
DialledTarget dialledTarget(Rurezizer::EventHistory::CallEvent& event, const Account& account,
                            const std::function<krel::string(const krel::string&)>& rewrite);

} // namespace Registrator
