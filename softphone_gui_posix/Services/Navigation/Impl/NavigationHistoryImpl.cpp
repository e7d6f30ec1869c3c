/*
 * Tracks the current layout and a bounded list of those left behind, and tells subscribers of each
 * change. A change files the old layout, installs the new one, drops dead subscriptions and then
 * notifies, so an observer that asks back sees the new state.
 */
#include "Services/Navigation/Impl/NavigationHistoryImpl.h"

#include "krel_incident.h"

#include <utility>

namespace Rurezizer::Navigation {

NavigationHistoryImpl::NavigationHistoryImpl() = default;

NavigationHistoryImpl::~NavigationHistoryImpl() {
    _observers.clear();
}

void NavigationHistoryImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NavigationHistoryImpl, NavigationHistory>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NavigationHistoryImpl>()); }));
}

void NavigationHistoryImpl::setCurrentScreenLayout(ScreenLayout layout, bool remember) {
    // The flag belongs to the layout being left, not to the new one. Setting a first layout with
    // true, a second with false and then a third leaves only the first in the history.
    if (_rememberCurrent) {
        _history.push_back(_current);
        if (_history.size() > maxEntries)
            _history.erase(0, _history.size() - maxEntries);
    }
    _current = layout;
    _rememberCurrent = remember;
    krel::array<krel::weak_ptr<Observer>> live;
    for (krel::weak_ptr<Observer>& weak : _observers)
        if (!weak.expired())
            live.push_back(std::move(weak));
    _observers = std::move(live);
    // A snapshot: an observer may subscribe, release or change the layout while it is told.
    const krel::array<krel::weak_ptr<Observer>> snapshot = _observers;
    // Copied so that everyone in this round hears the same layout, even if an observer changes it
    // meanwhile.
    const ScreenLayout told = _current;
    for (const krel::weak_ptr<Observer>& weak : snapshot)
        if (const krel::shared_ptr<Observer> observer = weak.lock(); observer && *observer)
            (*observer)(told);
}

void NavigationHistoryImpl::removeFromHistory(krel::optional<ScreenLayout> layout) {
    if (!layout) {
        _history.clear();
        return;
    }
    // Goes backwards, so an erase shifts only entries already checked.
    for (std::int32_t i = _history.size() - 1; i >= 0; --i)
        if (_history[i] == *layout)
            _history.erase(i, 1);
}

ScreenLayout NavigationHistoryImpl::previousScreenLayout() {
    if (_history.empty()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Cannot go back to previous screen. History is not full enough.");
        return _default;
    }
    return _history[_history.size() - 1];
}

krel::handle2 NavigationHistoryImpl::observeScreenLayout(krel::callback<void(const ScreenLayout&)> observer) {
    // The handle is the sole lasting owner of the callback; the list holds a weak reference that
    // expires on release.
    auto held = krel::make_shared<Observer>(std::move(observer));
    _observers.push_back(krel::weak_ptr<Observer>(held));
    return krel::handle2(held);
}

} // namespace Rurezizer::Navigation
