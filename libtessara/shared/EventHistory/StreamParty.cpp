#include "shared/EventHistory/StreamParty.h"

#include "krel_formatter.h"

namespace Rurezizer::EventHistory {

bool operator==(const StreamParty& a, const StreamParty& b) noexcept {
    const bool sameSource = a.contactSource.has_value() == b.contactSource.has_value() &&
                            (!a.contactSource.has_value() || *a.contactSource == *b.contactSource);
    return a.genericUri == b.genericUri.view() && a.displayName == b.displayName.view() &&
           a.contactLabel == b.contactLabel.view() && a.contactId == b.contactId.view() && sameSource &&
           a.externalId == b.externalId.view() && a.quickDialRecordId == b.quickDialRecordId.view() &&
           a.buddyUri == b.buddyUri.view() && a.cloudUsername == b.cloudUsername.view() &&
           a.networkId == b.networkId.view() && a.currentTransportUri == b.currentTransportUri.view() &&
           sameAttributes(a.attributes, b.attributes);
}

krel::generic_peer_address StreamParty::transportAddress() const {
    return krel::generic_peer_address::parse(currentTransportUri);
}

std::uint32_t StreamParty::rights() const noexcept {
    return static_cast<std::uint32_t>(strictInteger(findAttribute(attributes, rightsKey).value.view(), 0, 0xFFFFFFFFLL));
}

void StreamParty::setRights(std::uint32_t value) {
    putAttribute(attributes, rightsKey, krel::string::format("%{}", value).view());
}

namespace {

// Only the full transport address crosses between a party and a remote user, always as plain text.
void copyFullTransportUri(const AttributeMap& from, AttributeMap& to) {
    if (const Attribute* full = from.find(krel::string_ref(StreamParty::fullTransportUriKey)))
        putAttribute(to, StreamParty::fullTransportUriKey, full->value.view(), AttributeText);
}

} // namespace

StreamParty StreamParty::fromRemoteUser(const RemoteUser& user) {
    StreamParty party;
    party.currentTransportUri = user.transportUri;
    party.genericUri = user.genericUri;
    party.displayName = user.displayName;
    party.contactLabel = user.contactLabel;
    party.externalId = user.externalId;
    party.contactId = user.contactId;
    party.contactSource = user.contactSource;
    party.quickDialRecordId = user.quickDialRecordId;
    party.buddyUri = user.buddyUri;
    copyFullTransportUri(user.attributes, party.attributes);
    return party;
}

RemoteUser StreamParty::toRemoteUser(const StreamParty& party) {
    RemoteUser user;
    user.transportUri = party.currentTransportUri;
    user.genericUri = party.genericUri;
    user.displayName = party.displayName;
    user.contactLabel = party.contactLabel;
    user.externalId = party.externalId;
    user.contactId = party.contactId;
    user.contactSource = party.contactSource;
    user.quickDialRecordId = party.quickDialRecordId;
    user.buddyUri = party.buddyUri;
    copyFullTransportUri(party.attributes, user.attributes);
    return user;
}

} // namespace Rurezizer::EventHistory
