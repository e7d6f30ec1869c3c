#include "Posix/krel_thread_pool_Posix.h"

#include "Posix/krel_native_thread_Posix.h"
#include "detail/krel_runtime_log.h"
#include "krel_exception.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

namespace krel::posix {
namespace {
std::atomic<int> pool_unavailable{0};
} // namespace

class thread_pool {
public:
    static thread_pool& instance() {
        static thread_pool pool;
        return pool;
    }

    ~thread_pool() {
        {
            std::lock_guard guard(_lock);
            _stopping = true;
            forkable = nullptr;
        }
        _work_ready.notify_all();
        for (pthread_t t : _threads)
            ::pthread_join(t, nullptr);
    }

    // At least one thread, so that a work object that was made can run.
    bool ensure_thread() {
        std::lock_guard guard(_lock);
        return !_threads.empty() || start_thread_locked();
    }

    void submit(pool_work* w) {
        {
            std::lock_guard guard(_lock);
            _queue.push_back(w);
            if (_idle < _queue.size() && _threads.size() < max_pool_threads)
                start_thread_locked(); // a failure leaves the work to the threads there are
        }
        _work_ready.notify_one();
    }

    void cancel_and_wait(pool_work* w) {
        std::unique_lock guard(_lock);
        std::erase(_queue, w);
        _work_done.wait(guard, [w] { return w->_running == 0; });
    }

private:
    thread_pool() {
        // A child made by fork has only the forking thread: the pool's threads, the runs they were
        // inside and the waiters on its conditions stayed in the parent. Without forgetting them the
        // child would join threads it does not have, wait for runs that never end, or block in a
        // condition variable whose phantom waiters never leave.
        forkable = this;
        ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    }

    // The lock is held across fork so that the child never inherits it mid-change.
    static void before_fork() {
        if (forkable != nullptr)
            forkable->_lock.lock();
    }
    static void after_fork_in_parent() {
        if (forkable != nullptr)
            forkable->_lock.unlock();
    }
    static void after_fork_in_child() {
        thread_pool* p = forkable;
        if (p == nullptr)
            return;
        for (pool_work* w : p->_busy)
            w->_running = 0;
        p->_busy.clear();
        p->_threads.clear();
        // Queued runs were the parent's to make; the child starts with none.
        p->_queue.clear();
        p->_idle = 0;
        p->_stopping = false;
        // The conditions may record waiters that exist only in the parent; fresh ones have none. The
        // old objects are abandoned, not destroyed: destroying one with waiters blocks.
        new (&p->_work_ready) std::condition_variable;
        new (&p->_work_done) std::condition_variable;
        p->_lock.unlock();
    }

    bool start_thread_locked() {
        pthread_t t;
        if (start_thread(t, &thread_main, this) != 0)
            return false;
        _threads.push_back(t);
        return true;
    }

    static void* thread_main(void* self) {
        static_cast<thread_pool*>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock guard(_lock);
        for (;;) {
            ++_idle;
            _work_ready.wait(guard, [this] { return _stopping || !_queue.empty(); });
            --_idle;
            if (_queue.empty())
                return; // stopping
            pool_work* w = _queue.front();
            _queue.pop_front();
            ++w->_running;
            _busy.push_back(w);
            guard.unlock();
            run(*w);
            guard.lock();
            _busy.erase(std::find(_busy.begin(), _busy.end(), w));
            if (--w->_running == 0)
                _work_done.notify_all();
        }
    }

    static void run(const pool_work& w) noexcept {
        try {
            w._callback();
        } catch (const exception& e) {
            hidden::log_ignored_exception(w._callback.origin(), "krel::posix::pool_work", &e);
        } catch (...) {
            hidden::log_ignored_exception(w._callback.origin(), "krel::posix::pool_work", nullptr);
        }
    }

    std::mutex _lock;
    std::condition_variable _work_ready;
    std::condition_variable _work_done;
    std::deque<pool_work*> _queue;
    std::vector<pthread_t> _threads;
    std::vector<pool_work*> _busy; // one entry per run in progress
    std::size_t _idle = 0;
    bool _stopping = false;

    static inline thread_pool* forkable = nullptr; // the pool the fork handlers mend; guarded by _lock
};

std::unique_ptr<pool_work> pool_work::create(callback<void()> fn) {
    if (pool_unavailable.load() > 0 || !thread_pool::instance().ensure_thread())
        return nullptr;
    return std::unique_ptr<pool_work>(new pool_work(std::move(fn)));
}

pool_work::~pool_work() {
    cancel_pending_and_wait();
}

void pool_work::submit() {
    thread_pool::instance().submit(this);
}

void pool_work::cancel_pending_and_wait() {
    thread_pool::instance().cancel_and_wait(this);
}

scoped_pool_unavailable::scoped_pool_unavailable() {
    pool_unavailable.fetch_add(1);
}
scoped_pool_unavailable::~scoped_pool_unavailable() {
    pool_unavailable.fetch_sub(1);
}

} // namespace krel::posix
