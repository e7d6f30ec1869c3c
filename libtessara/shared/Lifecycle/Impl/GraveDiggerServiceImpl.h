// The grave digger: runs the death loop over the application lifecycle, holding a timed elevation
// for the loop's length. The loop looks at the lifecycle as soon as it starts, on each progress
// notice of the lifecycle (queued, one look however many notices arrive before it), once just past
// the deadline, and every kPollPeriodMs as a backstop for a part that finishes without a notice.
// Every look is posted through a source of its own, so destroying the service ends them all.
//
// Thread: the message loop's (checked in debug builds); no lock.
#pragma once

#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Elevation/ElevationService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Lifecycle/GraveDiggerService.h"

namespace Rurezizer::Lifecycle {

class GraveDiggerServiceImpl final : public GraveDiggerService,
                                     public krel::service_base,
                                     public krel::enable_shared_from_this<GraveDiggerServiceImpl> {
public:
    static constexpr std::int32_t kPollPeriodMs = 500;

    GraveDiggerServiceImpl();
    ~GraveDiggerServiceImpl() override;

    // Adds the definition (interface GraveDiggerService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // GraveDiggerService
    krel::handle2 startDeathLoop(krel::one_shot_callback<void()>&& onDeath, krel::time::duration timeout) override;

    bool running() const noexcept { return _started; }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    struct Poll;

    void poll(Poll& state);
    void queueLook(const krel::shared_ptr<Poll>& state);
    void interrupt();

    krel::weak_ptr<Application::Lifecycle> _lifecycle;
    krel::weak_ptr<Elevation::ElevationService> _elevation;
    bool _started = false;
    bool _lookQueued = false;
    krel::handle2 _progressNotice;
    [[no_unique_address]] krel::sequence_checker _sequence;
    krel::message::source _source;
};

} // namespace Rurezizer::Lifecycle
