#include "Rurezizer/Delegates/NetworkDelegate.h"

NetworkDelegate::~NetworkDelegate() = default;

void NetworkDelegate::onNetworkChangeDetected(Rurezizer::Network::Type) {}
void NetworkDelegate::overrideNetworkPriorities(krel::network::interface_snapshot&) {}
void NetworkDelegate::onDnsSrvQueryDone(std::uint32_t, const krel::array<Rurezizer::SrvRecord>&) {}
void NetworkDelegate::onNetworkCertificateVerificationFailed(const krel::string&, const krel::string&) {}
