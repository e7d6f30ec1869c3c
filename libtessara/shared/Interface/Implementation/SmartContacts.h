// The SDK's smart-contacts area behind the facade: the context's smart contacts and the invitation
// service.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Implementation/Contacts.h"
#include "shared/Interface/SmartContacts.h"

namespace Rurezizer::Contacts {
class SmartContactsInterface;
}

namespace Rurezizer {

class Implementation::Contacts::Smart final : public Instance::Contacts::Smart {
public:
    // Follows the changes of the smart contacts the context has now (until destroyed).
    explicit Smart(Implementation& facade);
    ~Smart() override;

    const krel::json::dict* smartContactFor(krel::string_ref numberOrAddress) override;
    krel::generic_peer_address smartAddressFor(const krel::generic_peer_address& address) override;
    bool isPermitted() override;
    const krel::json::dict& allSmartContacts() override;
    void refresh() override;
    krel::handle2 sendInvitations(const krel::array<krel::string>& invitees, const krel::string& message,
                                  Invite::Request::Completion completion) override;

private:
    Implementation& _facade; // outlives this area
    // Where the change listener was registered; compared only, never followed unless it is the
    // process-wide stand-in (which is never destroyed).
    const Rurezizer::Contacts::SmartContactsInterface* _registeredOn = nullptr;
};

} // namespace Rurezizer
