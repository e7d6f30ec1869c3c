// The SDK's callback registries (context callbacks, lifecycle events, terminators, the event bus):
// the list keeps only a weak reference to each callback and hands the strong holder back as the
// registration handle, so releasing the handle ends the registration and no callback outlives the
// owner that holds it. Callbacks run in registration order, each under a temporary strong
// reference; entries whose handle is gone are skipped and dropped.
//
// A walk covers the callbacks registered when it began: callbacks added meanwhile wait for the next
// walk, and a callback may release any handle (its own included) or fire the list again. Expired
// entries are dropped only when the outermost walk ends, so that nested walks never see the list
// move under them.
//
// Thread: one thread (the message loop's); no lock.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_shared_ptr.h"

#include <cstdint>
#include <utility>

namespace Rurezizer {

template <class Signature> class WeakCallbackList;

template <class R, class... Args> class WeakCallbackList<R(Args...)> {
public:
    using Callback = krel::callback<R(Args...)>;
    using Handle = krel::shared_ptr<Callback>;

    // The registration handle; an empty callback is not registered (empty handle).
    [[nodiscard]] Handle add(Callback&& callback) {
        if (!callback)
            return {};
        Handle holder = krel::make_shared<Callback>(std::move(callback));
        _entries.push_back(krel::weak_ptr<Callback>(holder));
        return holder;
    }

    // Calls every live callback with the arguments, in registration order. A callback's exception
    // propagates; the callbacks after it are not called.
    void invokeAll(const Args&... args) {
        forEach([&](Callback& callback) { callback(args...); });
    }

    // Calls f(callback) for every live callback, in registration order.
    template <class F> void forEach(F&& f) {
        const std::int32_t count = _entries.size();
        ++_walking;
        struct Finish {
            WeakCallbackList& list;
            ~Finish() {
                if (--list._walking == 0)
                    list.dropExpired();
            }
        } finish{*this};
        for (std::int32_t i = 0; i < count; ++i) {
            // Read by index each time: a callback may have added entries and moved the storage.
            if (Handle alive = _entries[i].lock())
                f(*alive);
        }
    }

    // Live registrations (expired ones not yet dropped are not counted).
    std::int32_t liveCount() const noexcept {
        std::int32_t n = 0;
        for (const auto& entry : _entries)
            n += entry.expired() ? 0 : 1;
        return n;
    }
    // Entries held, expired ones included until the next walk drops them.
    std::int32_t size() const noexcept { return _entries.size(); }

private:
    void dropExpired() noexcept {
        std::int32_t kept = 0;
        for (std::int32_t i = 0; i < _entries.size(); ++i)
            if (!_entries[i].expired()) {
                if (kept != i)
                    _entries[kept] = std::move(_entries[i]);
                ++kept;
            }
        _entries.erase_back(_entries.size() - kept);
    }

    krel::array<krel::weak_ptr<Callback>> _entries;
    std::int32_t _walking = 0;
};

} // namespace Rurezizer
