/*
 * Exercises errno exceptions, events, semaphores, threads and a worker server with real kernel
 * objects and real threads. Two guard classes change process-wide state for one scope, the log
 * observer and the descriptor limit, and put the earlier value back in their destructors, so
 * failures can be provoked and recorded inside a single test. The server tests declare the pump,
 * then the message source, then the server; destruction runs in reverse, so the server stops its
 * worker while the loop it reports to still exists. Work done on a worker is counted in atomics,
 * while its reports are counted when the owner thread runs the pump.
 */
#include "Posix/krel_poll_pump_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "Posix/krel_sync_Posix.h"
#include "detail/krel_runtime_log.h"
#include "krel_message.h"
#include "krel_thread.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string str(const krel::string& s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

class system_error_recorder final : public krel::hidden::runtime_log_observer {
public:
    // The list of entries is declared before _previous and so is already constructed when this
    // initializer makes the object visible to the log. The observer returned here goes back in the
    // destructor, so nested recorders must end in reverse order.
    system_error_recorder() : _previous(krel::hidden::set_runtime_log_observer(this)) {}
    ~system_error_recorder() { krel::hidden::set_runtime_log_observer(_previous); }

    struct entry {
        int code;
        // Held as a string of its own, so an entry does not depend on how long the reported
        // pointer stays valid.
        std::string expression;
    };
    std::vector<entry> entries;
    void system_error(int code, const char* expression, const krel::location&) override {
        entries.push_back({code, expression});
    }

private:
    runtime_log_observer* _previous;
};

// Makes every new descriptor fail with EMFILE while it lives: the soft limit drops to the lowest
// free descriptor number.
class no_more_descriptors {
public:
    no_more_descriptors() {
        ::getrlimit(RLIMIT_NOFILE, &_saved);
        // dup returns the lowest unused number, and the limit is one above the highest number
        // allowed. With 0, 1 and 2 open it returns 3, and a limit of 3 then leaves no number for a
        // new descriptor. Descriptors already open keep working.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit low = _saved;
        // The hard limit stays as it was, since an unprivileged process could not raise it again
        // and the destructor's restore would fail.
        low.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~no_more_descriptors() { ::setrlimit(RLIMIT_NOFILE, &_saved); }

private:
    rlimit _saved{};
};

// ---------------------------------------------------------------------------------------------
// Platform exceptions

TEST(platform_exception, renders_as_an_error_stack_entry) {
    const krel::location where{"/src/krel/sync.cpp", 42, 0};
    krel::posix::platform_exception e(krel::system_error::make(EACCES), "::open(path, O_RDONLY)", where);
    krel::string text;
    e.message(text);
    // The code appears in decimal and as eight hex digits (13 is 0x0000000D), and the path is cut
    // to its last component.
    EXPECT_EQ(str(text), "ERRNO(13): 0x0000000D; Permission denied\nIn sync.cpp:42\nNote: ::open(path, O_RDONLY)");
    EXPECT_EQ(e.error().code(), EACCES);
}

TEST(platform_exception, throw_system_error_logs_first_when_asked) {
    system_error_recorder log;
    const krel::location where = KREL_LOCATION;
    try {
        krel::posix::throw_system_error(ENOENT, "::stat(path, &st)", where, true);
        FAIL() << "returned";
    } catch (const krel::posix::platform_exception& e) {
        EXPECT_EQ(e.where().line, where.line);
        EXPECT_STREQ(e.expression(), "::stat(path, &st)");
    }
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].code, ENOENT);
    EXPECT_EQ(log.entries[0].expression, "::stat(path, &st)");

    // Without the logging flag the exception is still thrown, but the recorder's count stays at
    // the one entry from above.
    EXPECT_THROW(krel::posix::throw_system_error(EIO, "x", where, false), krel::exception);
    EXPECT_EQ(log.entries.size(), 1u);
}

TEST(platform_exception, failed_semaphore_creation_is_logged_then_thrown) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers check every virtual call through a pipe of their own, which cannot be made
    // while the descriptors are used up; they then report valid objects as broken.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    system_error_recorder log;
    std::string message;
    {
        // The limit ends with this block, before the checks, so that reporting a failed check can
        // still open files. The message is copied out because the exception ends with its handler.
        no_more_descriptors limit;
        try {
            // A constructor that returned normally would leave the log and the message empty, and
            // the checks after the block would fail.
            krel::posix::semaphore s(0);
        } catch (const krel::posix::platform_exception& e) {
            krel::string text;
            e.message(text);
            message = str(text);
        }
    }
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].code, EMFILE);
    const char* expression = "::eventfd(initial_count, EFD_SEMAPHORE | EFD_CLOEXEC)";
    EXPECT_EQ(log.entries[0].expression, expression);
    EXPECT_NE(message.find(std::string("\nNote: ") + expression), std::string::npos) << message;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // EMFILE is 24 on Linux.
    EXPECT_EQ(message.rfind("ERRNO(24): ", 0), 0u) << message;

    // The unchecked event variant gives a null event instead.
    no_more_descriptors limit;
    EXPECT_TRUE(krel::posix::event::try_create(0, 0).is_null());
}

// ---------------------------------------------------------------------------------------------
// Synchronisation

TEST(sync, manual_and_automatic_reset_events) {
    using krel::posix::event;
    event manual(event::manual_reset, event::initially_clear);
    EXPECT_FALSE(manual.wait_for(0));
    manual.set();
    // A second set on an event that is already set changes nothing: one reset is enough to clear
    // it.
    manual.set();
    EXPECT_TRUE(manual.wait_for(0));
    EXPECT_TRUE(manual.wait_for(0)); // stays set
    manual.reset();
    EXPECT_FALSE(manual.try_take());

    event automatic(0, event::initially_set);
    EXPECT_TRUE(automatic.try_take());
    EXPECT_FALSE(automatic.wait_for(0)); // the first wait it released reset it
    automatic.set();
    // Sets do not add up as semaphore releases do: after two of them one wait succeeds and the
    // next attempt fails.
    automatic.set();
    EXPECT_TRUE(automatic.wait_for(0));
    EXPECT_FALSE(automatic.try_take());
}

TEST(sync, automatic_event_releases_one_waiter_per_set) {
    using krel::posix::event;
    event e(0, event::initially_clear);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // The bounded wait lets the thread finish even if a set is lost, so the joins below
            // return and the test fails instead of hanging.
            if (e.wait_for(5000))
                ++released;
        });
    for (int i = 0; i < 3; ++i) {
        e.set();
        // The next set must come after this one was taken. Two sets in a row could merge into one,
        // leaving a waiter to run into its timeout.
        krel_test::wait_until([&] { return released.load() >= i + 1; });
        EXPECT_EQ(released.load(), i + 1);
    }
    for (auto& t : waiters)
        t.join();
}

TEST(sync, semaphore_counts_across_threads) {
    krel::posix::semaphore s(2);
    // The initial count of 2 pays for these two waits, so the consumer starts from zero and needs
    // one release for each of its 100 waits. Their interleaving does not matter, but a lost
    // release would leave the join below waiting.
    s.wait();
    s.wait();
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        for (int i = 0; i < 100; ++i) {
            s.wait();
            ++taken;
        }
    });
    for (int i = 0; i < 100; ++i)
        s.release();
    consumer.join();
    EXPECT_EQ(taken.load(), 100);
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(threads, procedure_runs_on_its_own_thread_and_is_destroyed_there) {
    // The thread takes ownership of the procedure, so the probe reports through references to
    // atomics that live in the test and outlast it.
    struct probe final : krel::thread::procedure {
        std::atomic<std::uint32_t>& id;
        std::atomic<bool>& destroyed;
        probe(std::atomic<std::uint32_t>& i, std::atomic<bool>& d) : id(i), destroyed(d) {}
        ~probe() override { destroyed = true; }
        void run() override { id = krel::thread::current_id(); }
    };
    std::atomic<std::uint32_t> id{0};
    std::atomic<bool> destroyed{false};
    krel::thread::handle h = krel::thread::begin(
        krel::thread::try_begin(krel::auto_ptr<krel::thread::procedure>(new probe(id, destroyed))), KREL_LOCATION);
    ASSERT_FALSE(h.is_null());
    h.wait();
    // Waiting also empties the handle. The destroyed flag is read straight afterwards, so the
    // procedure must be gone by the time wait returns.
    EXPECT_TRUE(h.is_null());
    EXPECT_TRUE(destroyed);
    EXPECT_NE(id.load(), 0u);
    EXPECT_NE(id.load(), krel::thread::current_id());
    EXPECT_EQ(krel::thread::current_id(), static_cast<std::uint32_t>(::gettid()));
}

// The id is remembered per thread; a forked child's thread is another thread and must not answer
// with its parent's id.
TEST(threads, a_forked_child_has_its_own_thread_id) {
    // Asking before the fork makes the parent's id a remembered one, which the child would inherit
    // with the copied memory.
    const std::uint32_t parent = krel::thread::current_id();
    ASSERT_EQ(parent, static_cast<std::uint32_t>(::gettid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the test framework's remaining work nor
    // flushes output buffers copied from the parent.
    if (child == 0) {
        const std::uint32_t own = krel::thread::current_id();
        ::_exit(own == static_cast<std::uint32_t>(::gettid()) && own != parent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(krel::thread::current_id(), parent);
}

TEST(threads, begin_with_a_null_handle_throws_at_the_given_location) {
    const krel::location where{"caller.cpp", 77, 0};
    try {
        krel::thread::begin(krel::thread::handle(), where);
        FAIL() << "returned";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(std::string_view(e.message_text()), "krel::thread::try_begin failed");
        // The exception carries the location passed to begin, so the error points at the caller
        // and not into the library.
        EXPECT_STREQ(e.where().file, "caller.cpp");
        EXPECT_EQ(e.where().line, 77);
    }
}

TEST(threads, callback_procedure_and_thread_ids) {
    std::atomic<bool> ran{false};
    krel::thread::handle h = krel::thread::try_begin(krel::auto_ptr<krel::thread::procedure>(
        new krel::thread::callback_procedure(krel::callback<void()>([&] { ran = true; }))));
    h.wait();
    EXPECT_TRUE(ran);

    krel::string out("tid=");
    // The largest 32-bit value shows that ids are written as unsigned; a signed conversion would
    // print -1.
    krel::thread::append_id(out, 4294967295u);
    EXPECT_EQ(str(out), "tid=4294967295");
}

// An object that owns a std::thread and ends it in its destruction, as the library's thread owners
// do; its last owner may let it go on that very thread (a task the thread runs drops it). A join
// there would throw "Resource deadlock avoided" out of the destructor and end the process.
TEST(threads, an_owner_released_on_its_own_thread_lets_the_thread_end_instead_of_waiting_for_itself) {
    struct owner {
        std::atomic<int>& ended; // 1 joined, 0 let go
        std::thread thread;
        // The thread member is destroyed right after this body, and a std::thread that is still
        // joinable then terminates the process. Letting go must therefore leave it not joinable.
        ~owner() { ended = krel::thread::join_or_let_go(thread) ? 1 : 0; }
    };
    struct row {
        const char* what;
        bool released_on_its_thread;
        int ended;
    };
    for (const row& r : {row{"released by another thread", false, 1}, row{"released on its own thread", true, 0}}) {
        SCOPED_TRACE(r.what);
        std::atomic<int> ended{-1};
        std::atomic<bool> go{false}, finished{false};
        auto* o = new owner{ended, {}};
        const bool on_its_thread = r.released_on_its_thread;
        o->thread = std::thread([&, o, on_its_thread] {
            // The thread spins until the assignment to o->thread is complete; otherwise it could
            // delete the owner while that member is still being written.
            while (!go)
                std::this_thread::yield();
            if (on_its_thread)
                delete o;
            // This is the thread's last use of the test's locals. In the row that lets go nobody
            // joins it, so the wait below needs this flag before those locals leave scope.
            finished = true;
        });
        go = true;
        if (!on_its_thread) {
            delete o;
            EXPECT_TRUE(finished) << "the join returned before the thread ended";
        }
        ASSERT_TRUE(krel_test::wait_until([&] { return finished.load() && ended.load() >= 0; }));
        EXPECT_EQ(ended.load(), r.ended);
    }
    // A std::thread that was never started has nothing to join, which also gives false.
    std::thread none;
    EXPECT_FALSE(krel::thread::join_or_let_go(none));
}

// A server that counts what it is asked to do and reports every request back.
class counting_server final : public krel::thread::server_base {
public:
    explicit counting_server(const krel::message::source& creator) : server_base(creator) {}
    // Stopping here, and not in a base destructor, ends the worker while the overrides and
    // counters it uses still exist.
    ~counting_server() override { stop(); }

    std::atomic<int> started{0}, served{0}, exited{0};
    int notified = 0; // owner thread only
    std::atomic<bool> fail_next{false};

protected:
    void on_thread_start() override { ++started; }
    void serve_one() override {
        // The exchange makes the failure happen once. It comes before the count and the report, so
        // a failed request leaves neither behind.
        if (fail_next.exchange(false))
            throw std::runtime_error("serve failed");
        // Counted before the report is posted, so an owner that has seen three notifications can
        // rely on served being at least three.
        ++served;
        post_back();
    }
    void on_thread_exit() override { ++exited; }
    void on_owner_notify() override { ++notified; }
};

bool wait_for(const std::function<bool()>& done) {
    return krel_test::wait_until(done);
}

TEST(thread_server, serves_each_signal_and_reports_back_on_the_owner_thread) {
    krel::posix::poll_pump pump;
    krel::message::source owner;
    counting_server server(owner);
    server.signal();
    server.signal();
    // Signals given before the start are kept one by one: three signals must give three served
    // requests, not one merged wake-up.
    server.signal(); // before the worker first runs
    server.start();
    EXPECT_TRUE(pump.run_until([&] { return server.notified == 3; }, 5000));
    EXPECT_EQ(server.served.load(), 3);
    EXPECT_EQ(server.started.load(), 1);
    EXPECT_FALSE(server.is_stopping());
    server.stop();
    EXPECT_TRUE(server.is_stopping());
    // No wait is needed before this check because stop returns after the worker has run its exit
    // hook.
    EXPECT_EQ(server.exited.load(), 1);
    server.signal(); // after the stop: not served
    EXPECT_EQ(server.served.load(), 3);
}

TEST(thread_server, stop_before_start_returns_at_once_and_serves_nothing) {
    krel::posix::poll_pump pump;
    krel::message::source owner;
    counting_server server(owner);
    server.signal();
    server.signal();
    server.stop(); // never started: nothing to wait for
    EXPECT_TRUE(server.is_stopping());
    // Starting after a stop still brings up a worker that reaches its exit hook, but the two
    // earlier signals are dropped.
    server.start();
    EXPECT_TRUE(wait_for([&] { return server.exited.load() == 1; }));
    EXPECT_EQ(server.served.load(), 0);
}

TEST(thread_server, exception_in_serve_ends_the_worker_quietly) {
    krel::posix::poll_pump pump;
    krel::message::source owner;
    counting_server server(owner);
    server.start();
    // Set before the signal, so the first request the worker takes is the one that throws. The
    // exit hook must run all the same.
    server.fail_next = true;
    server.signal();
    EXPECT_TRUE(wait_for([&] { return server.exited.load() == 1; }));
    server.signal();
    EXPECT_EQ(server.served.load(), 0);
}

TEST(thread_server, post_back_after_destruction_calls_nothing) {
    krel::posix::poll_pump pump;
    krel::message::source owner;
    {
        counting_server server(owner);
        server.start();
        server.signal();
        server.signal();
        // The count rises just before the matching post_back, so this wait can end while the
        // second report is still being posted. The destructor's stop then waits for the worker.
        EXPECT_TRUE(wait_for([&] { return server.served.load() == 2; }));
        // The two reports are queued on the owner's loop; the server goes before they run.
    }
    // Running the reports now must not touch the destroyed server (the sanitizers watch).
    EXPECT_GE(pump.run_until_idle(), 1u);
    SUCCEED();
}

} // namespace
