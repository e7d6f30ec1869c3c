// The signalling channel's addresses of a SIP call: asked of the account's SIP transport before our
// offer, before an incoming call is answered and after every network change, and handed to the RTP
// session as its hint addresses (the base copies them in as they arrive).

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"

namespace Diriziv {

krel::handle2 Call<Sip>::doSignallingChannelAddresses(Private::SignallingChannelCompletion completion) {
    return Private::sipSignallingChannelAddresses(_core->engine(), std::move(completion));
}

void Call<Sip>::queryAddressesThen(void (Call::*next)()) {
    // Armed on the channel: a termination before the query ends deletes it unrun, and a network
    // change meanwhile restarts the query without losing it.
    signallingChannel().updateAddresses(KREL_LOCATION, krel::make_message([this, next] { (this->*next)(); }));
}

} // namespace Diriziv
