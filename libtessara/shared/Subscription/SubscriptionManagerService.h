// The SDK's SIP subscriptions: features ask here for the event subscriptions they need, and the
// service's subscription manager runs them (see SubscriptionManager.h).
//
// Thread: the main thread (the core message loop's); no lock.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Subscription/SubscriptionManager.h"

namespace Rurezizer::Subscription {

class SubscriptionManagerService : public virtual krel::service_base {
public:
    // As Manager::addSubscription: the requester keeps the record as long as it wants the
    // subscription; null when `notify` is empty.
    [[nodiscard]] virtual krel::shared_ptr<Manager::SubscriptionInfo> addSubscription(Request request, NotifyCallback notify,
                                                                                      StateCallback stateCallback) = 0;
};

} // namespace Rurezizer::Subscription
