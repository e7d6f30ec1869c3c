#include "shared/EventHistory/StreamParty.h"

#include "krel_peer_address.h"

namespace Rurezizer::EventHistory {

StreamParty StreamParty::fromRemoteUser(const RemoteUser& user) {
    StreamParty party;
    party.remoteAddress = user.address;
    party.key = user.key;
    party.contactId = user.contactId;
    party.contactSource = user.contactSource;
    party.displayName = user.displayName;
    party.transportUri = user.transportUri;
    return party;
}

RemoteUser StreamParty::toRemoteUser() const {
    RemoteUser user;
    user.address = remoteAddress;
    user.key = key;
    user.contactId = contactId;
    user.contactSource = contactSource;
    user.displayName = displayName;
    user.transportUri = transportUri;
    return user;
}

bool StreamParty::matchAddress(StreamParty& party, krel::string_ref) {
    if (party.key.empty()) {
        // Without a contact store nothing matches; the key still records what was looked for, so
        // that two unknown parties with different addresses stay apart.
        const krel::generic_peer_address address = krel::generic_peer_address::parse(party.remoteAddress);
        party.key = krel::string(krel::string_ref(unknownPartyKeyPrefix));
        party.key.append(address.text.view());
    }
    const krel::string_ref prefix(unknownPartyKeyPrefix);
    return !(party.key.size() >= prefix.size() && party.key.view().sub(0, prefix.size()) == prefix);
}

} // namespace Rurezizer::EventHistory
