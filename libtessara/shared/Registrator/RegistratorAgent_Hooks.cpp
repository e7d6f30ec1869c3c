// The user agent's remaining notices and the questions others ask through it: incoming file-transfer
// sessions and messages, network changes, the peer capabilities the presence screens show, and what
// the messaging and presence code hands to it (outgoing text messages, the shared presence document).

#include "krel_incident.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorPresenceHolder.h"
#include "shared/Registrator/SipMessageTransport.h"
#include "sip/sip_feature_tags.h"

namespace Registrator {

namespace {

// The store keeps a peer's Contact parameters as they were written; the feature tags are read from
// them as from any Contact.
void fillCapabilities(const Sip::PeerCapabilities::Capabilities& parameters, PeerCapabilityRecord& record) {
    krel::xml::tree contact;
    krel::auto_ptr<krel::xml::tree> params(new krel::xml::tree(krel::stable_array<char>("Params")));
    params->attributes = parameters;
    contact.nodes.append(std::move(params));
    Sip::feature_set tags;
    Sip::read_contact_features(tags, contact);
    deriveCapabilities(tags, record);
}

} // namespace

// ---- incoming sessions and messages

krel::generic_peer_address Agent::forwardAlwaysTarget() const {
    krel::generic_peer_address target;
    if (getAccount().forwardingEnabled)
        target = getAccount().forwardingNumber;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys();
    if (target.kind == krel::generic_peer_address::none && keys && keys->forwardingEnabled.getCurrentValue())
        target = krel::generic_peer_address::parse(keys->forwardingNumber.getStringValue());
    return target;
}

void Agent::onIncomingFileTransferWaiting() {
    // Sessions a forwarding would take stay queued unseen: the owner would otherwise offer the user a
    // transfer the account sends elsewhere.
    if (forwardAlwaysTarget().kind == krel::generic_peer_address::none)
        raiseIncomingMsrpSession();
}

void Agent::onIncomingMessage(Rurezizer::Messaging::IncomingTransport::Base&, MessageEventPointer event) {
    if (!event)
        return;
    if (Rurezizer::EventHistory::Storage* history = eventHistory())
        if (!history->saveEvent(*event))
            if (auto s = Rurezizer::sdkLogScope.log_warning(KREL_LOCATION)) {
                // The owner still hears of it: the message reached us, and only its record is missing.
                s.message("incoming message not stored");
                s.add_field("State", stateField());
            }
    raiseIncomingMessage(std::move(event));
}

Rurezizer::Messaging::IncomingTransport::Base* Agent::getIncomingMessagingTransport() {
    Rurezizer::Messaging::IncomingTransport::Base* transport = AgentBase::getIncomingMessagingTransport();
    // The base makes the transport on first use and again after an account change of its kind.
    if (transport && !transport->onIncomingMessage)
        transport->onIncomingMessage = [this](Rurezizer::Messaging::IncomingTransport::Base& from,
                                              MessageEventPointer event) {
            onIncomingMessage(from, std::move(event));
        };
    return transport;
}

void Agent::onNetworkChanged(Rurezizer::Network::Type, const krel::network::interface_snapshot& interfaces) {
    if (!_userAgent)
        return;
    // Unspecified: the engine is told whatever changed, as the platform gives no detail here.
    _userAgent->networkParametersChanged(interfaces, SipUserAgent::NetworkChange::Unspecified);
}

// ---- peer capabilities

krel::string Agent::capabilityAddress(krel::string_ref contact) const {
    const krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(contact));
    if (address.kind != krel::generic_peer_address::phone_number)
        return address.text;
    const Account& account = getAccount();
    const krel::string& transport =
        account.outboundProxy_enabled ? account.outboundProxy_transport : account.transport;
    krel::string out(krel::string_ref(transport.view() == krel::string_ref("tls") ? "sips:" : "sip:"));
    out.append(address.text.view());
    out.append(krel::string_ref("@"));
    out.append(hostText().view());
    return out;
}

bool Agent::peerCapabilities(PeerCapabilityRecord& record, bool refresh) {
    if (!_userAgent)
        return false;
    const krel::string address = capabilityAddress(record.address.view());
    Sip::PeerCapabilities& store = _userAgent->peerCapabilities();
    if (store.status(address.view()) == Sip::PeerCapabilities::Status::Available) {
        fillCapabilities(store.capabilities(address.view()), record);
        if (!refresh)
            return true;
    }
    store.query(address.view());
    return true;
}

void Agent::knownPeerCapabilities(krel::array<PeerCapabilityRecord>& out) {
    if (!_userAgent)
        return;
    out.clear();
    Sip::PeerCapabilities& store = _userAgent->peerCapabilities();
    krel::array<krel::string> addresses;
    store.knownAddresses(addresses);
    for (const krel::string& address : addresses) {
        const Sip::PeerCapabilities::Status status = store.status(address.view());
        if (status != Sip::PeerCapabilities::Status::Available &&
            status != Sip::PeerCapabilities::Status::Unavailable)
            continue;
        PeerCapabilityRecord record;
        record.address = address;
        fillCapabilities(store.capabilities(address.view()), record);
        out.push_back(std::move(record));
    }
}

void Agent::armPeerCapabilitiesNotice() {
    if (_userAgent)
        _userAgent->peerCapabilities().notifyChanged(
            krel::make_message([this] { peerCapabilitiesChanged(); }));
}

void Agent::peerCapabilitiesChanged() {
    // Whoever hears the notice asks the store again; the list of changed addresses is only taken so
    // that it does not grow with every answer for as long as the user agent lives.
    krel::array<krel::string> changed;
    if (_userAgent)
        _userAgent->peerCapabilities().takeChangedAddresses(changed);
    if (onPeerCapabilitiesChanged)
        onPeerCapabilitiesChanged(getAgentId());
    armPeerCapabilitiesNotice();
}

// ---- text messages and presence

std::unique_ptr<Sip::OutgoingTextMessage> Agent::sendTextMessage(std::unique_ptr<Sip::TextMessage> request) {
    if (!_userAgent || !request)
        return nullptr;
    return _userAgent->sendTextMessage(std::move(request));
}

std::unique_ptr<Rurezizer::Messaging::OutgoingTransport::Base>
Agent::makeOutgoingTransport(Rurezizer::Messaging::TransportKind kind) {
    // A maker installed for the kind (a test's, say) comes first.
    if (auto made = AgentBase::makeOutgoingTransport(kind))
        return made;
    if (kind == Rurezizer::Messaging::TransportKind::sipMessage)
        return std::make_unique<SipMessageTransport>(*this);
    return nullptr;
}

void Agent::attachPresenceHolder(const PresenceHolder* holder) {
    _presenceHolder = holder;
    _presence = holder ? holder->presence() : nullptr;
    // The contact-list storage is attached to the document it was built with: built again for this one.
    applyPresenceSettings(buildPresenceSettings());
    if (_userAgent)
        _userAgent->setPresence(holder ? holder->presence() : nullptr);
}

} // namespace Registrator
