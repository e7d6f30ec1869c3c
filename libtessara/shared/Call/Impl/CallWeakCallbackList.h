// A list of subscribed callbacks as the call repository keeps them: the subscriber's handle owns
// the callback, the list refers to it weakly, and a call walks the list without trusting the
// callbacks it runs.
//
//  - add() refuses an empty callback (krel::general_exception "callback is null") and returns the
//    handle; releasing it ends the subscription at once (a callback running then finishes first).
//  - callAll() walks a snapshot of the list in subscription order: a callback may add to the list
//    or release handles, its own included, while it runs; what it adds is called from the next
//    callAll on. A callback that throws is handed to `onFailure` with the exception and the walk
//    goes on. Entries of ended subscriptions are dropped at the end of the walk.
//
// Thread: one thread (the repository's); no lock.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_exception.h"
#include "krel_handle.h"
#include "krel_location.h"
#include "krel_shared_ptr.h"

namespace Call {

template <class Signature> class WeakCallbackList;

template <class... Args> class WeakCallbackList<void(Args...)> {
public:
    using Callback = krel::callback<void(Args...)>;

    [[nodiscard]] krel::handle2 add(Callback callback, krel::location where = krel::location::current()) {
        // Refused here rather than met at delivery, where it would fail every call of the list.
        if (callback.empty())
            krel::throw_general_exception("callback is null", where);
        auto holder = krel::make_shared<Callback>(std::move(callback));
        mEntries.push_back(krel::weak_ptr<Callback>(holder));
        return krel::handle2(holder);
    }

    template <class OnFailure> void callAll(OnFailure&& onFailure, Args... args) {
        const krel::array<krel::weak_ptr<Callback>> snapshot(mEntries);
        for (const krel::weak_ptr<Callback>& entry : snapshot) {
            // Held for the call: a callback that releases its own handle is destroyed after it returns.
            const krel::shared_ptr<Callback> callback = entry.lock();
            if (!callback)
                continue;
            try {
                (*callback)(args...);
            } catch (...) {
                onFailure(std::current_exception());
            }
        }
        dropEnded();
    }

    // Entries, those of ended subscriptions not yet dropped included.
    std::int32_t entryCount() const noexcept { return mEntries.size(); }

private:
    void dropEnded() noexcept {
        std::int32_t kept = 0;
        for (std::int32_t i = 0; i < mEntries.size(); ++i) {
            if (mEntries[i].expired())
                continue;
            if (kept != i)
                mEntries[kept] = std::move(mEntries[i]);
            ++kept;
        }
        mEntries.erase_back(mEntries.size() - kept);
    }

    krel::array<krel::weak_ptr<Callback>> mEntries;
};

} // namespace Call
