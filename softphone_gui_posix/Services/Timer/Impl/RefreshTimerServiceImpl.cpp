#include "Services/Timer/Impl/RefreshTimerServiceImpl.h"

#include <utility>

namespace Timer {

RefreshTimerServiceImpl::RefreshTimerServiceImpl() {
    _timer.setInterval(intervalMs);
    // Connected once: a second start must not make every tick run twice.
    QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
}

RefreshTimerServiceImpl::~RefreshTimerServiceImpl() {
    _observers.clear();
}

void RefreshTimerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<RefreshTimerServiceImpl, RefreshTimerService>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<RefreshTimerServiceImpl>());
    }));
}

void RefreshTimerServiceImpl::start() {
    if (!_timer.isActive())
        _timer.start();
}

void RefreshTimerServiceImpl::stop() {
    _timer.stop();
}

bool RefreshTimerServiceImpl::isActive() const {
    return _timer.isActive();
}

krel::handle2 RefreshTimerServiceImpl::observeTicks(krel::callback<void()> callback) {
    auto observer = krel::make_shared<Observer>(std::move(callback));
    _observers.push_back(krel::weak_ptr<Observer>(observer));
    return krel::handle2(observer);
}

void RefreshTimerServiceImpl::tick() {
    // A snapshot: an observer may subscribe or let go of others while it runs; those it adds hear
    // the next tick.
    krel::array<krel::weak_ptr<Observer>> observers = _observers;
    for (const krel::weak_ptr<Observer>& weak : observers)
        if (krel::shared_ptr<Observer> observer = weak.lock(); observer && *observer)
            (*observer)();
    krel::array<krel::weak_ptr<Observer>> live;
    for (krel::weak_ptr<Observer>& weak : _observers)
        if (!weak.expired())
            live.push_back(std::move(weak));
    _observers = std::move(live);
}

} // namespace Timer
