// The smart contacts of a registration agent as the event history uses them: whether they are in
// use, the peer address that belongs to an address, and a change registry. The agents provide the
// real ones; `inertSmartContacts` stands in when the default account has no agent (never in use,
// its registry never fires).
//
// Thread: the SDK context's.
#pragma once

#include "krel_peer_address.h"
#include "shared/Contacts/ChangeListeners.h"

namespace Rurezizer::Contacts {

class SmartContactsInterface {
public:
    virtual ~SmartContactsInterface() = default;

    virtual bool inUse() = 0;
    // The peer address of the smart contact for the address; an address of kind none when there is
    // none.
    virtual krel::generic_peer_address peerAddressFor(const krel::generic_peer_address& address) = 0;

    ChangeListeners& changeListeners() noexcept { return _changeListeners; }

private:
    ChangeListeners _changeListeners;
};

// The process-wide stand-in (never destroyed).
SmartContactsInterface& inertSmartContacts() noexcept;

} // namespace Rurezizer::Contacts
