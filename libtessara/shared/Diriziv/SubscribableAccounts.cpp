#include "shared/Diriziv/SubscribableAccounts.h"

#include <utility>

namespace Rurezizer::Diriziv {

Diriziv::~Diriziv() = default;

std::unique_ptr<::Sip::Uri> SipUserAgentDiriziv::parseUri(krel::string text) {
    auto uri = std::make_unique<::Sip::Uri>();
    if (!_userAgent.parseDestination(*uri, std::move(text)))
        return nullptr;
    return uri;
}

krel::auto_ptr<::Sip::Subscription> SipUserAgentDiriziv::createSubscription(SubscriptionRequest request) {
    if (!request.notify)
        return {};
    krel::auto_ptr<::Sip::Subscription::Parameters> parameters(new ::Sip::Subscription::Parameters());
    parameters->uri = std::move(request.uri);
    parameters->to = std::move(request.to);
    parameters->package = std::move(request.package);
    parameters->accept = std::move(request.accept);
    parameters->supported = std::move(request.supported);
    return _userAgent.newSubscription(std::move(parameters), std::move(request.notify));
}

} // namespace Rurezizer::Diriziv
