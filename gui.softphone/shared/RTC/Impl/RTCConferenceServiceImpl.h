// Rurezizer::RTC::RTCConferenceServiceImpl: the conference service of the GUI logic. It keeps the one
// controller of the conference page (weakly: the page's strategy owns itself) and ends the user's
// participation when a native call becomes established, when the SDK context is destroyed and when
// the application is about to terminate. The plain service reports conferencing as disabled; an
// edition that computes it derives from this class (every operation and both start hooks are
// virtual, and the versions here may be called from overrides).
//
// The three subscriptions are made when all services have started; a dependency that is gone at
// that moment (or, for the call observer, when the context has initialised) leaves its subscription
// out. Every handle is kept until the service is destroyed.
//
// Registration: the softphone GUI module's ContextBound stage, ahead of the SDK's stand-by service.
// Thread: the main thread; no lock.
#pragma once

#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/RTC/ConferenceService.h"

namespace Call {
class Repository;
}
namespace Application {
class Lifecycle;
}

namespace Rurezizer {
class ContextCallbacksService;
}

namespace Rurezizer::RTC {

class RTCConferenceServiceImpl : public krel::enable_handle2_disposer, public ConferenceService {
public:
    RTCConferenceServiceImpl();
    ~RTCConferenceServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // ConferenceService
    krel::handle2 registerController(ConferenceController&& controller) override;
    bool isInConference() override;
    void leaveConference() override;
    bool isConferencingEnabled() override;
    krel::belts::belt<bool> isConferencingEnabledOnBelt() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    void observeCalls();

    krel::optional<ConferenceController> _controller;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<Application::Lifecycle> _lifecycle;
    krel::weak_ptr<::Call::Repository> _callRepository;
    // Lets a registration handle that outlives the service do nothing.
    krel::shared_ptr<RTCConferenceServiceImpl*> _self;
};

} // namespace Rurezizer::RTC
