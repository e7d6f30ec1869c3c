#pragma once

// Background work: a function run on the background pool of the default message loop, whose outcome
// is announced back on the loop's thread.
//
// A launch returns a handle that its owner keeps. The work shares a context with the handle: an
// optional result of type T (empty until the work sets it), the exception the work raised (if any), a
// lock, and a pointer back to the handle that is null once the handle is released. The work may ask the
// context whether its handle still exists (and give up when it does not). When the work has run, a
// completion message on the loop's thread marks the handle done and posts the notice message that the
// owner placed in the handle's holder.
//
// Releasing (destroying) the handle detaches it: a work not yet started is skipped, a running work sees
// the handle gone, and a completion not yet delivered posts nothing.
//
// Thread: the handle lives on the loop's thread; the work runs on a pool thread and touches only the
// context. The result is written by the work before the completion is posted and read by the owner
// only once the handle is done.
//
// Brief work (background_work_placement::owner_thread) runs instead as a message of its own on the
// loop's thread, followed there by its completion, as when the loop has no pool: handing it to a pool
// thread and its answer back would take two thread wake-ups, each about as long as the work itself,
// while the owner waits for the answer anyway. Everything else holds: the work never runs inside the
// launch, the notice comes through the loop, and releasing the handle skips what has not run.

#include "krel_exception.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"

#include <mutex>
#include <type_traits>
#include <utility>

namespace krel {

template <class T> class background_work_handle;

// Where a launch runs its work (see the header's text).
enum class background_work_placement { pool, owner_thread };

template <class T> class background_work_context {
public:
    // Set by the work.
    optional<T> result;
    // Set when the work raised an exception (instead of a result).
    exception_ptr exception;

    // Whether the handle still exists; a work calls this to give up early.
    bool wanted() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _handle != nullptr;
    }

private:
    template <class U> friend class background_work_handle;
    template <class U> friend struct hidden_background_work_access;

    mutable std::mutex _lock;
    background_work_handle<T>* _handle = nullptr; // guarded by _lock
};

template <class T> struct hidden_background_work_access;

template <class T> class background_work_handle {
public:
    // The notice is posted to `dispatcher` (the default message loop when empty).
    explicit background_work_handle(shared_ptr<background_work_context<T>> context,
                                    shared_ptr<message::dispatcher> dispatcher = {}) noexcept
        : _context(std::move(context)), _notice(std::move(dispatcher)) {}
    ~background_work_handle() { release(); }
    background_work_handle(const background_work_handle&) = delete;
    background_work_handle& operator=(const background_work_handle&) = delete;

    // Where the owner places the message to post when the work is done.
    message::holder& notice() noexcept { return _notice; }

    // The completion has been delivered: the context holds the result or the exception.
    bool done() const noexcept { return _done; }

    // The shared state; empty after release().
    const shared_ptr<background_work_context<T>>& context() const noexcept { return _context; }

    // Detaches the handle from the work (see the header's text). Idempotent.
    void release() noexcept {
        if (_context) {
            std::lock_guard<std::mutex> guard(_context->_lock);
            _context->_handle = nullptr;
        }
        _notice.reset();
        _context = shared_ptr<background_work_context<T>>();
    }

private:
    friend struct hidden_background_work_access<T>;

    shared_ptr<background_work_context<T>> _context;
    message::holder _notice;
    bool _done = false;
};

template <class T> struct hidden_background_work_access {
    static void link(background_work_context<T>& context, background_work_handle<T>* handle) {
        std::lock_guard<std::mutex> guard(context._lock);
        context._handle = handle;
    }

    // The completion: under the context's lock, a handle that still exists is marked done and its
    // notice posted.
    static void complete(background_work_context<T>& context) {
        std::lock_guard<std::mutex> guard(context._lock);
        if (background_work_handle<T>* h = context._handle) {
            h->_done = true;
            h->_notice.post();
        }
    }
};

namespace hidden {

template <class T> class background_work_launcher {
public:
    // Launches `work` (callable as work(background_work_context<T>&), move-only captures allowed) and
    // returns its handle. Throws when the loop cannot take the work (no default message loop).
    template <class Work>
    static auto_ptr<background_work_handle<T>> launch(const location& where, Work&& work) {
        return launch(where, shared_ptr<message::dispatcher>(), std::forward<Work>(work));
    }

    // The same for an owner that lives on `dispatcher`'s thread: the work runs through that dispatcher,
    // and its completion and the notice come back there. An empty dispatcher means the default loop.
    template <class Work>
    static auto_ptr<background_work_handle<T>> launch(const location& where,
                                                      const shared_ptr<message::dispatcher>& dispatcher,
                                                      Work&& work) {
        return launch(where, dispatcher, std::forward<Work>(work), background_work_placement::pool);
    }

    // The same, with the work run where `placement` says.
    template <class Work>
    static auto_ptr<background_work_handle<T>> launch(const location& where,
                                                      const shared_ptr<message::dispatcher>& dispatcher,
                                                      Work&& work, background_work_placement placement) {
        auto context = make_shared<background_work_context<T>>();
        auto_ptr<background_work_handle<T>> handle(new background_work_handle<T>(context, dispatcher));
        hidden_background_work_access<T>::link(*context, handle.get());
        auto_ptr<message> run(new work_message<std::decay_t<Work>>(where, context, std::forward<Work>(work)));
        auto_ptr<message> completion(new completion_message(where, context));
        if (placement == background_work_placement::owner_thread) {
            post_immediate(where, dispatcher, std::move(run));
            post_immediate(where, dispatcher, std::move(completion));
        } else if (dispatcher) {
            dispatcher->run_work(std::move(run), std::move(completion));
        } else {
            message_loop::run_work(std::move(run), std::move(completion));
        }
        return handle;
    }

private:
    static void post_immediate(const location& where, const shared_ptr<message::dispatcher>& dispatcher,
                               auto_ptr<message> m) {
        if (dispatcher)
            dispatcher->post(std::move(m), 0, message::mode::immediate, nullptr, nullptr);
        else
            message_loop::post(std::move(m), 0, message::mode::immediate, nullptr, nullptr, where);
    }

    template <class Work> class work_message final : public message {
    public:
        work_message(const location& where, shared_ptr<background_work_context<T>> context, Work&& work)
            : message(where), _context(std::move(context)), _work(std::move(work)) {}

        void run() override {
            if (!_context->wanted())
                return;
            try {
                _work(*_context);
            } catch (...) {
                _context->exception = std::current_exception();
            }
        }

    private:
        shared_ptr<background_work_context<T>> _context;
        Work _work;
    };

    class completion_message final : public message {
    public:
        completion_message(const location& where, shared_ptr<background_work_context<T>> context)
            : message(where), _context(std::move(context)) {}
        void run() override { hidden_background_work_access<T>::complete(*_context); }

    private:
        shared_ptr<background_work_context<T>> _context;
    };
};

} // namespace hidden

} // namespace krel
