// The per-account SIP phones (dirizivs) as the SDK's features reach them: each account's diriziv, if
// it has one, with the account's registration state, looked up by account id or followed on a belt.
//
// A `Diriziv` is what a feature may ask of an account's SIP phone: parse an address with the
// account's settings and open an event subscription on the account's SIP user agent.
// `SipUserAgentDiriziv` is the diriziv of a SIP user agent; it does not own the user agent, which
// must outlive it.
//
// Thread: the main thread (the SIP stack's message loop); no lock.
#pragma once

#include <memory>
#include <vector>

#include "Sip_Subscription.h"
#include "Sip_UserAgent.h"
#include "krel_belts.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Registrator/AgentState.h"

namespace Rurezizer::Diriziv {

class Diriziv {
public:
    struct SubscriptionRequest {
        ::Sip::Uri uri;
        ::Sip::Uri to;
        krel::string package;
        std::vector<krel::string> accept;
        std::vector<krel::string> supported;
        ::Sip::Subscription::HeaderCallback notify;
    };

    virtual ~Diriziv();
    // A SIP URI, or a number or name completed with the account's settings; null when the text cannot
    // be parsed.
    virtual std::unique_ptr<::Sip::Uri> parseUri(krel::string text) = 0;
    // A subscription bound to the account's SIP user agent, which sends the first SUBSCRIBE (or asks
    // its refresh coordinator for a slot); null when it cannot be made.
    virtual krel::auto_ptr<::Sip::Subscription> createSubscription(SubscriptionRequest request) = 0;
};

class SipUserAgentDiriziv final : public Diriziv {
public:
    explicit SipUserAgentDiriziv(::Sip::UserAgent& userAgent) noexcept : _userAgent(userAgent) {}
    std::unique_ptr<::Sip::Uri> parseUri(krel::string text) override;
    krel::auto_ptr<::Sip::Subscription> createSubscription(SubscriptionRequest request) override;

private:
    ::Sip::UserAgent& _userAgent;
};

struct SubscribableAccount {
    krel::string accountId;
    // Null when the account has no diriziv.
    krel::shared_ptr<Diriziv> diriziv;
    Registrator::State::Type state = Registrator::State::Type::None;
};

class SubscribableAccounts : public virtual krel::service_base {
public:
    // Every change of an account's diriziv or registration state.
    virtual krel::belts::belt<SubscribableAccount> accountStates() const = 0;
    // The account's current diriziv (null when none) and state; an unknown account reads as no
    // diriziv in state None.
    virtual SubscribableAccount lookup(const krel::string& accountId) const = 0;
};

} // namespace Rurezizer::Diriziv
