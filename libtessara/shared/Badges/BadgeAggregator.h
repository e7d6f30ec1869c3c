// Rurezizer::Badges::BadgeAggregator: the service that keeps the "calls", "messages" and "voicemail"
// channels of the badge manager up to date from the SDK's own sources. It offers nothing to other
// parts; it works from the subscriptions it makes when the SDK context is initialized.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::Badges {

class BadgeAggregator : public virtual krel::service_base {
public:
    ~BadgeAggregator() override = default;
};

} // namespace Rurezizer::Badges
