// The facade's smart-contacts area: the smart contacts of the account the SDK names (records that
// tie numbers to service addresses), whether the user allows them, and invitations to contacts.
// Each operation asks the context for its smart contacts at the moment of the call; without a
// context, or without an account that has them, the answers are null, an empty address, false and
// empty data.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Contacts.h"

#include "krel_array.h"
#include "krel_handle.h"
#include "krel_json.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "shared/Invite/Request.h"

namespace Rurezizer {

class Instance::Contacts::Smart {
public:
    virtual ~Smart();

    // The cached record for a number or address, or null.
    virtual const krel::json::dict* smartContactFor(krel::string_ref numberOrAddress) = 0;
    // The smart contact's address for the address; an address of kind none when there is none.
    virtual krel::generic_peer_address smartAddressFor(const krel::generic_peer_address& address) = 0;
    // The shared preference "smartContactsPermitted" reads "1" or "on" (any case).
    virtual bool isPermitted() = 0;
    virtual const krel::json::dict& allSmartContacts() = 0;
    virtual void refresh() = 0;
    // Releasing the handle ends the request, and its completion is then never called. An empty
    // handle when nothing was sent; the completion is dropped uncalled then.
    virtual krel::handle2 sendInvitations(const krel::array<krel::string>& invitees, const krel::string& message,
                                          Invite::Request::Completion completion) = 0;
};

} // namespace Rurezizer
