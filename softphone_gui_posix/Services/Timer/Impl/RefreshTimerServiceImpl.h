// The refresh tick over a QTimer (RefreshTimerService.h).
//
// Thread: the GUI thread.
#pragma once

#include "Services/Timer/RefreshTimerService.h"

#include "krel_array.h"
#include "krel_shared_ptr.h"

#include <QTimer>

namespace Timer {

class RefreshTimerServiceImpl final : public RefreshTimerService {
public:
    RefreshTimerServiceImpl();
    ~RefreshTimerServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    void start() override;
    void stop() override;
    bool isActive() const override;
    krel::handle2 observeTicks(krel::callback<void()> callback) override;

    // Runs one tick now (the timer's own handler).
    void tick();
    // The timer whose timeouts tick (tests fire it in place of the clock).
    QTimer& clock() noexcept { return _timer; }

private:
    using Observer = krel::callback<void()>;

    QTimer _timer;
    // In subscription order; released entries are dropped at the next tick.
    krel::array<krel::weak_ptr<Observer>> _observers;
};

} // namespace Timer
