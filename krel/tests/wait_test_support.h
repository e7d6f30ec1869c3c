// Waiting for what another thread, a child process or the kernel does, when it offers nothing to block
// on: the condition is polled until it holds or a generous deadline passes. A loaded machine then makes
// such a test slower, never wrong, and an idle one does not wait longer than the condition takes.
//
// Real time is read from std::chrono::steady_clock, never from krel's clock, so that a test may wait
// with a krel::time::fake_clock installed. Time the code under test reads belongs on that fake clock;
// this is only for the test's own waits on real peers and threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace krel_test {

// Long enough for a peer starting under the sanitizers on a busy machine; only a fault waits it out.
inline constexpr std::chrono::milliseconds wait_deadline{10'000};

// True as soon as done() holds; false when it still does not hold at the deadline. The pauses between
// looks start short and grow to a few milliseconds, so a quick condition is seen at once and a slow one
// costs little CPU.
template <class Done> bool wait_until(Done&& done, std::chrono::milliseconds deadline = wait_deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::chrono::microseconds pause{50};
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds{5'000});
    }
}

} // namespace krel_test
