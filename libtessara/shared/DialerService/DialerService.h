// Places an outgoing call for code outside the call handler (the web view's "SIP Call IPC message"
// requests, the SDK's public interface): the party or its address, the account to call from, a short
// text naming where the request came from (kept on the call event as "gui"), and optionally the dial
// action per kind of account (the user's tap choices otherwise). The current SDK context's call handler
// applies the dial action, number rewriting and the placing policy.
//
// The shorter forms call the longer ones through this interface, so an implementation that replaces
// one form changes the forms that lead to it.
//
// Registration: the SDK module's ContextBound stage, under DialerService.
// Thread: the main thread (the core message loop); stateless.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer {

class DialerService : public virtual krel::service_base {
public:
    // True when the call handler accepted the call. False, with no event made and nothing logged,
    // for an empty origin; false too for whatever the call handler refuses.
    virtual bool call(EventHistory::StreamParty party, krel::string_ref accountId, krel::string_ref origin,
                      krel::optional<DialAction::IdMap> dialActions) = 0;
    // With the tap choices.
    virtual bool call(EventHistory::StreamParty party, krel::string_ref accountId, krel::string_ref origin) = 0;
    // A party known only by its address.
    virtual bool call(krel::string_ref address, krel::string_ref accountId, krel::string_ref origin,
                      DialAction::IdMap dialActions) = 0;
    virtual bool call(krel::string_ref address, krel::string_ref accountId, krel::string_ref origin) = 0;
};

} // namespace Rurezizer
