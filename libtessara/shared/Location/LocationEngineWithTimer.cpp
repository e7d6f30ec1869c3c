/*
 * Keeps subscribers in a list sorted by key and hands them the engine's current position: all at
 * once, one by key, or from a repeating timer that serves entries marked pending once their
 * minimum interval is over. Each route ends in deliver, which records the time and clears the
 * mark. Marking entries does not start the timer; subscribing does, but only while the status is
 * Running.
 */
#include "shared/Location/LocationEngineWithTimer.h"

#include "krel_time.h"

#include <algorithm>
#include <functional>

namespace Rurezizer {

namespace {

double nowSince2001() {
    return krel::time::now_seconds_since_2001().value;
}


} // namespace

LocationEngineWithTimer::LocationEngineWithTimer() = default;

LocationEngineWithTimer::~LocationEngineWithTimer() {
    // The repeating message captures a bare this, so it is cancelled before the members go.
    stopTimer();
    _location = nullptr;
    // Callbacks are destroyed with the entries, never called.
}

std::vector<LocationEngineWithTimer::Entry>::iterator LocationEngineWithTimer::lowerBound(const void* key) {
    // std::less gives a total order over unrelated pointers, which the built-in < does not
    // promise.
    return std::lower_bound(_subscriptions.begin(), _subscriptions.end(), key,
                            [](const Entry& e, const void* k) { return std::less<const void*>()(e->key, k); });
}

std::vector<LocationEngineWithTimer::Entry>::const_iterator LocationEngineWithTimer::lowerBound(const void* key) const {
    return std::lower_bound(_subscriptions.begin(), _subscriptions.end(), key,
                            [](const Entry& e, const void* k) { return std::less<const void*>()(e->key, k); });
}

bool LocationEngineWithTimer::isSubscribed(const void* key) const noexcept {
    const auto at = lowerBound(key);
    return at != _subscriptions.end() && (*at)->key == key;
}

bool LocationEngineWithTimer::subscribeForLocationChanges(const void* key, SubscriptionOptions options) {
    const auto at = lowerBound(key);
    if (at != _subscriptions.end() && (*at)->key == key)
        return false;
    auto entry = std::make_shared<Subscription>();
    entry->key = key;
    entry->options = std::move(options);
    _subscriptions.insert(at, std::move(entry));
    if (_status == Status::Running)
        startTimer();
    return true;
}

void LocationEngineWithTimer::unsubscribeFromLocationChanges(const void* key) {
    const auto at = lowerBound(key);
    if (at != _subscriptions.end() && (*at)->key == key) {
        // The callback may be the one running now; its entry lives on in the delivery's hold.
        _subscriptions.erase(at);
    }
    if (_subscriptions.empty())
        stopTimer();
}

void LocationEngineWithTimer::startTimer() {
    // Without the flag, each new subscriber in the Running state would post another repeating
    // message.
    if (_timerRunning)
        return;
    _timerRunning = true;
    _timerSource.post_repeating(krel::make_message([this] { onTimer(); }), tickPeriodMs);
}

void LocationEngineWithTimer::stopTimer() {
    _timerRunning = false;
    _timerSource.cancel_all();
}

void LocationEngineWithTimer::deliver(const Entry& entry, double now) {
    // The copy keeps the entry alive if the callback unsubscribes it, as the reference may be to
    // the list's own element. Time and mark are settled before the call, so a mark set during the
    // callback stands.
    const Entry hold = entry;
    hold->lastDelivery = now;
    hold->pending = false;
    if (hold->options.callback)
        hold->options.callback(_location);
}

void LocationEngineWithTimer::onTimer() {
    const double now = nowSince2001();
    // A snapshot: callbacks may change the list; one removed meanwhile is skipped.
    const std::vector<Entry> round = _subscriptions;
    for (const Entry& entry : round) {
        // Comparing entries and not only keys also skips a subscriber that left and came back
        // under the same key during this round.
        if (!entry->pending || !isSubscribed(entry->key) || *lowerBound(entry->key) != entry)
            continue;
        // With a minimum of 10 seconds and a last delivery at 100, a tick at 105 leaves the entry
        // pending and one at 110 delivers.
        if (now - entry->lastDelivery < entry->options.minimumIntervalSeconds)
            continue;
        deliver(entry, now);
    }
}

void LocationEngineWithTimer::notifyAll() {
    const double now = nowSince2001();
    const std::vector<Entry> round = _subscriptions;
    for (const Entry& entry : round) {
        if (!isSubscribed(entry->key) || *lowerBound(entry->key) != entry)
            continue;
        deliver(entry, now);
    }
}

void LocationEngineWithTimer::deliverTo(const void* key) {
    const auto at = lowerBound(key);
    if (at == _subscriptions.end() || (*at)->key != key)
        return;
    deliver(*at, nowSince2001());
}

void LocationEngineWithTimer::markAllPending() noexcept {
    for (const Entry& entry : _subscriptions)
        entry->pending = true;
}

} // namespace Rurezizer
