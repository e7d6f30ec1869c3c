// The pool across fork: the child of a process whose pool has threads (one of them busy, others idle in
// their wait) must be able to use the pool and to exit, while the parent's pool keeps working.
#include "Posix/krel_thread_pool_Posix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using krel::posix::pool_work;

bool wait_for(const std::atomic<int>& value, int at_least) {
    for (int i = 0; i < 20000; ++i) {
        if (value.load() >= at_least)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The child's exit status, or -1 when it had not ended after a generous bound (then it is killed).
int wait_for_child(pid_t child) {
    for (int i = 0; i < 20000; ++i) {
        int status = 0;
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
}

std::unique_ptr<pool_work> make_work(const std::function<void()>& fn) {
    return pool_work::create(krel::callback<void()>(fn, KREL_LOCATION));
}

TEST(thread_pool_fork, child_forgets_the_parents_threads_and_runs_work_of_its_own) {
    // Several threads: runs submitted at once make the pool start more than one.
    std::atomic<int> quick_runs{0};
    auto quick = make_work([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++quick_runs;
    });
    ASSERT_NE(quick, nullptr);
    for (int i = 0; i < 4; ++i)
        quick->submit();
    ASSERT_TRUE(wait_for(quick_runs, 4));

    // One run stays inside its callback across the fork.
    std::atomic<int> busy_started{0};
    std::atomic<int> busy_release{0};
    auto busy = make_work([&] {
        ++busy_started;
        while (busy_release.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_NE(busy, nullptr);
    busy->submit();
    ASSERT_TRUE(wait_for(busy_started, 1));

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The busy run's thread is not here: dropping its work must not wait for it.
        busy.reset();
        quick.reset();
        std::atomic<int> child_runs{0};
        auto own = make_work([&] { ++child_runs; });
        if (own == nullptr)
            _exit(2);
        own->submit();
        own->submit();
        if (!wait_for(child_runs, 2))
            _exit(3);
        own.reset();
        // A normal exit runs the static destructors, the pool's among them.
        std::exit(0);
    }

    EXPECT_EQ(wait_for_child(child), 0);

    // The parent's pool still serves, the busy run included.
    busy_release = 1;
    quick->submit();
    EXPECT_TRUE(wait_for(quick_runs, 5));
    busy.reset();
}

} // namespace
