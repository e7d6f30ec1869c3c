#include "shared/Call/RedirectionData.h"

#include "krel_peer_address.h"

namespace Call::Redirection {

RedirectionParticipantType parseReferDirection(krel::string_ref text) {
    // from_string tries the exact name before the case-blind one, so "Target" and "target" agree and
    // no text can pick the other participant by a letter-case accident.
    const krel::optional<RedirectionParticipantType> parsed = RedirectionParticipantType::from_string(text, false);
    return parsed ? *parsed : RedirectionParticipantType::Source();
}

namespace {

krel::string normalisedAddress(const Rurezizer::EventHistory::RemoteUser& user) {
    return krel::generic_peer_address::parse(krel::string(user.transportUri.view())).text;
}

} // namespace

krel::string redirectTransportUri(const Rurezizer::EventHistory::CallEvent& event) {
    const Rurezizer::EventHistory::RemoteUser& user = Rurezizer::EventHistory::getRemoteUser(event);
    if (const auto* rewritten =
            event.attributes.find(krel::string_ref(Rurezizer::EventHistory::CallEvent::dialActionRewrittenTransportUriKey))) {
        if (!rewritten->value.empty())
            return krel::string(rewritten->value.view());
        return normalisedAddress(user);
    }
    if (const auto* full = user.attributes.find(krel::string_ref(Rurezizer::EventHistory::RemoteUser::fullTransportUriKey)))
        return krel::string(full->value.view());
    return normalisedAddress(user);
}

} // namespace Call::Redirection
