// The facade's observer with the operations every observer must provide and nothing more: a test's
// observer derives from it and overrides only what it watches.
#pragma once

#include "shared/Interface/Observer.h"

namespace sdk_test {

class QuietObserver : public Rurezizer::Observer {
public:
    void onNetworkChangeDetected(Rurezizer::Network::Type) override {}
    void onNewEvent(EventPointer) override {}
    void onRegistrationStateChanged(const krel::string&, Registrator::State::Type) override {}
    void onCallStateChanged(CallEventPointer, Call::State::Type) override {}
    void onCallHoldStateChanged(CallEventPointer, const Call::HoldState&) override {}
    void onEventsChanged(const krel::array_set<std::uint32_t>&, const krel::array_set<krel::string>&) override {}
};

} // namespace sdk_test
