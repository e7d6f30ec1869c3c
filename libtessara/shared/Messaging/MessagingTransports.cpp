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
