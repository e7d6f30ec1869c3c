#include "shared/Messaging/MessagingTransports.h"

namespace Rurezizer::Messaging {

TransportKind MessagingTransportFactory::incomingKind(krel::string_ref, bool) {
    return TransportKind::none;
}
TransportKind MessagingTransportFactory::outgoingKind(krel::string_ref, bool) {
    return TransportKind::none;
}
TransportKind MessagingTransportFactory::groupManagementKind(krel::string_ref, bool) {
    return TransportKind::none;
}

std::unique_ptr<IncomingTransport::Base> MessagingTransportFactory::createIncoming(TransportKind) {
    return nullptr;
}
std::unique_ptr<OutgoingTransport::Base> MessagingTransportFactory::createOutgoing(TransportKind) {
    return nullptr;
}
std::unique_ptr<GroupManagementTransport::Base> MessagingTransportFactory::createGroupManagement(TransportKind) {
    return nullptr;
}

} // namespace Rurezizer::Messaging

#include <atomic>

#include "shared/Registrator/Account.h"

namespace Rurezizer::Messaging {

namespace {

std::atomic<bool> globalMessagingEnabled{true};

MessagingTransportFactory::Makers& makers() {
    static MessagingTransportFactory::Makers installed;
    return installed;
}

// A key counts when the account document carries it with a text that is not empty.
bool hasKey(const Registrator::Account& account, const char* key) {
    const krel::xml::tree& document = account.document();
    const std::int32_t at = document.find_node_index(krel::string_ref(key));
    return at >= 0 && !document.nodes[at].data.empty();
}

bool sipMessageAllowed(const Registrator::Account& account, std::string_view agentKind) {
    return agentKind == std::string_view("regular") && account.allowMessage;
}

} // namespace

TransportKind MessagingTransportFactory::incomingKind(const Registrator::Account& account, std::string_view agentKind) {
    if (!messagingEnabled())
        return TransportKind::none;
    if (hasKey(account, "genericSmsFetchUrl"))
        return TransportKind::genericSms;
    if (hasKey(account, "tarventoMessagingUrl"))
        return TransportKind::tarvento;
    return sipMessageAllowed(account, agentKind) ? TransportKind::sipMessage : TransportKind::none;
}

TransportKind MessagingTransportFactory::outgoingKind(const Registrator::Account& account, std::string_view agentKind) {
    if (!messagingEnabled())
        return TransportKind::none;
    if (hasKey(account, "genericSmsSendUrl"))
        return TransportKind::genericSms;
    if (hasKey(account, "tarventoMessagingUrl"))
        return TransportKind::tarvento;
    return sipMessageAllowed(account, agentKind) ? TransportKind::sipMessage : TransportKind::none;
}

TransportKind MessagingTransportFactory::groupManagementKind(const Registrator::Account& account, std::string_view) {
    if (!messagingEnabled())
        return TransportKind::none;
    if (hasKey(account, "tarventoMessagingUrl"))
        return TransportKind::tarvento;
    if (hasKey(account, "genericFetchStreamInfoUrl"))
        return TransportKind::genericStreamInfo;
    return TransportKind::none;
}

bool MessagingTransportFactory::messagingEnabled() noexcept {
    return globalMessagingEnabled.load();
}

void MessagingTransportFactory::setMessagingEnabled(bool on) noexcept {
    globalMessagingEnabled.store(on);
}

MessagingTransportFactory::Makers MessagingTransportFactory::setMakers(Makers next) {
    Makers previous = std::move(makers());
    makers() = std::move(next);
    return previous;
}

std::unique_ptr<IncomingTransport::Base> MessagingTransportFactory::createIncoming(TransportKind kind,
                                                                                   const Registrator::Account& account) {
    if (kind == TransportKind::none || !makers().incoming)
        return nullptr;
    return makers().incoming(kind, account);
}

std::unique_ptr<OutgoingTransport::Base> MessagingTransportFactory::createOutgoing(TransportKind kind,
                                                                                   const Registrator::Account& account) {
    if (kind == TransportKind::none || !makers().outgoing)
        return nullptr;
    return makers().outgoing(kind, account);
}

std::unique_ptr<GroupManagementTransport::Base> MessagingTransportFactory::createGroupManagement(
    TransportKind kind, const Registrator::Account& account) {
    if (kind == TransportKind::none || !makers().groupManagement)
        return nullptr;
    return makers().groupManagement(kind, account);
}

} // namespace Rurezizer::Messaging

namespace Rurezizer::Messaging {

MediaAgentFactories<MediaUpload::Agent>& MediaUpload::factories() {
    static MediaAgentFactories<Agent> registry;
    return registry;
}

MediaAgentFactories<MediaDownload::Agent>& MediaDownload::factories() {
    static MediaAgentFactories<Agent> registry;
    return registry;
}

} // namespace Rurezizer::Messaging
