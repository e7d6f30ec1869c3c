/*
 * Supplies one shared object that reports smart contacts as unused and answers every address with
 * an empty one.
 */
#include "shared/Contacts/SmartContacts.h"

namespace Rurezizer::Contacts {

namespace {

class InertSmartContacts final : public SmartContactsInterface {
public:
    bool inUse() override { return false; }
    krel::generic_peer_address peerAddressFor(const krel::generic_peer_address&) override { return {}; }
};

} // namespace

SmartContactsInterface& inertSmartContacts() noexcept {
    // Created on first call; later calls return the same object.
    static auto* const inert = new InertSmartContacts();
    return *inert;
}

} // namespace Rurezizer::Contacts
