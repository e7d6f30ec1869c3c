// Dedicated threads: a thread runs a procedure; a server runs requests one at a time on its own
// worker thread and reports back to the thread that made it through that thread's message loop.
// Most work does not need either: it runs on message loops and the background pool.
#pragma once

#include "krel_callback.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace krel::posix {
class semaphore;
}

namespace krel::thread {

// The body of a thread.
class procedure {
public:
    virtual ~procedure();
    virtual void run() = 0;
};

// A procedure that calls a callback (typically bound to a member function). An empty callback
// fails the callback's own "this->_fun == nullptr" check when the thread runs it.
class callback_procedure final : public procedure {
public:
    explicit callback_procedure(callback<void()> fn) noexcept : _fn(std::move(fn)) {}
    ~callback_procedure() override { _fn.reset(); }
    void run() override { _fn(); }

private:
    callback<void()> _fn;
};

// A started thread, owned by whoever started it. Null when the thread did not start. Destroying a
// handle without wait() lets the thread run on by itself.
class handle {
public:
    handle() noexcept = default;
    handle(handle&& other) noexcept;
    handle& operator=(handle&& other) noexcept;
    ~handle();

    bool is_null() const noexcept { return !_joinable; }
    explicit operator bool() const noexcept { return _joinable; }

    // Waits without time limit for the thread to end; the handle becomes null. Asked on the thread
    // itself (its owner let go there), it cannot wait for itself: the thread is let go to end on
    // its own.
    void wait() noexcept;

private:
    friend handle try_begin(auto_ptr<procedure> p);
    pthread_t _thread{};
    bool _joinable = false;
};

// The end of an owner's std::thread: joined from any other thread; from the thread itself, where a
// join would wait for itself (std::system_error "Resource deadlock avoided", which ends the process
// when a destructor meets it), let go to end on its own. Nothing without a thread. True when it was
// joined; false when it was let go, and then whatever the thread reaches next must outlive it.
bool join_or_let_go(std::thread& t) noexcept;

// Starts a thread that runs the procedure, destroys it and ends (a stack of at least 256 KiB).
// Null when the thread does not start; the procedure is then destroyed here.
handle try_begin(auto_ptr<procedure> p);

// The handle, or krel::general_exception "krel::thread::try_begin failed" at `where` when null.
handle begin(handle h, const location& where);

// The calling thread's identifier (the kernel's thread id).
std::uint32_t current_id() noexcept;

// Appends the identifier as an unsigned decimal number (as log entries show threads).
void append_id(string& out, std::uint32_t id);

// A worker that serves requests one at a time on its own thread. The concrete server hands requests
// over under its own lock and calls signal() once per request; the worker calls serve_one() once per
// signal until stopped, and post_back() reports to the owner thread, where on_owner_notify() runs
// only while the server exists. The concrete server's destructor must call stop() first.
//
// Thread: construction, start, stop and destruction on the owner thread (the thread of the creating
// object's message source); signal and is_stopping from any thread; post_back from any thread,
// normally the worker.
class server_base {
public:
    explicit server_base(const message::source& creator);
    virtual ~server_base();
    server_base(const server_base&) = delete;
    server_base& operator=(const server_base&) = delete;

    // Starts the worker thread. Throws "krel::thread::try_begin failed" when it cannot start.
    void start();
    // One more request for the worker.
    void signal();
    // Sets the stop flag, wakes the worker and, if one was started, waits for it to end. Signals
    // given after the flag is set are not served. Not from the worker thread.
    void stop();
    bool is_stopping() const;
    // Posts to the owner thread a message that calls on_owner_notify() there if the server still
    // exists then.
    void post_back();

protected:
    // Worker thread: once at start, once per signal, once at exit. Owner thread: once per post_back.
    virtual void on_thread_start() {}
    virtual void serve_one() {}
    virtual void on_thread_exit() {}
    virtual void on_owner_notify() {}

private:
    struct self_cell {
        server_base* server;
    };

    void worker_main();

    mutable std::mutex _lock;
    bool _stop = false;                          // guarded by _lock
    std::unique_ptr<posix::semaphore> _requests; // counts signals not yet served
    handle _worker;
    shared_ptr<self_cell> _self;
    shared_ptr<message::dispatcher::multi_thread_context> _owner;
};

} // namespace krel::thread
