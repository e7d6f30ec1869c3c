// The process's background thread pool: a few threads of our own that run submitted work. The
// message loops use it for run_work; results travel back through the loops' thread-safe contexts,
// never by calling into the owner's objects from a pool thread.
#pragma once

#include "krel_callback.h"

#include <cstdint>
#include <memory>

namespace krel::posix {

// One kind of background work, bound to a callback. Every submit() runs the callback once on some
// pool thread; several runs of one work object may overlap on different
// threads. Thread: submit() from any thread; destruction and cancel_pending_and_wait() from a
// thread that is not running this work's callback.
class pool_work {
public:
    // Null when the pool cannot run work (no pool thread could be started). An exception that
    // escapes the callback is logged as an error at the callback's origin and goes no further.
    static std::unique_ptr<pool_work> create(callback<void()> fn);

    // Cancels runs not yet started and waits for the running ones.
    ~pool_work();
    pool_work(const pool_work&) = delete;
    pool_work& operator=(const pool_work&) = delete;

    void submit();

    // Drops the submitted runs that have not started and waits for those that have.
    void cancel_pending_and_wait();

private:
    friend class thread_pool;
    explicit pool_work(callback<void()> fn) : _callback(std::move(fn)) {}

    const callback<void()> _callback; // called concurrently: never changed after construction
    std::uint32_t _running = 0;       // guarded by the pool's lock
};

// Makes pool_work::create fail while it lives, to exercise the callers' fallbacks in tests.
class scoped_pool_unavailable {
public:
    scoped_pool_unavailable();
    ~scoped_pool_unavailable();
    scoped_pool_unavailable(const scoped_pool_unavailable&) = delete;
    scoped_pool_unavailable& operator=(const scoped_pool_unavailable&) = delete;
};

// The most threads the pool starts; they are started as work waits and none is idle.
inline constexpr unsigned max_pool_threads = 8;

} // namespace krel::posix
