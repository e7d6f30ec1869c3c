// krel::suspend_lock: a held permission (to keep running, to stay awake) whose end is a callback.
// It owns one callback; destroying the lock destroys the callback and whatever the callback owns,
// which is how the issuer learns that the permission has ended. Shared through krel::shared_ptr:
// the permission lasts while any holder keeps a reference. The callback is never called.
//
// Thread: any (the shared pointer's counts are atomic); the callback's captures are destroyed on the
// thread that releases the last reference.
#pragma once

#include "krel_callback.h"
#include "krel_noncopyable.h"

namespace krel {

class suspend_lock : noncopyable {
public:
    suspend_lock() = default;
    explicit suspend_lock(callback<void()> release) : _release(std::move(release)) {}
    ~suspend_lock();

private:
    callback<void()> _release;
};

} // namespace krel
