// A headless pump for the default message loop: what the GUI's event loop does for the loop in the
// application, done with poll() for tests and command-line programs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace krel::posix {

// Holds a reference to the default message loop (creating it on the calling thread, which then
// owns it) and pumps it. Thread: everything on the loop's owner thread except quit(). Each turn
// runs at most one batch of the loop, as a GUI pump would between its own events; while work waits
// no turn blocks. A poll() failure other than EINTR is logged and thrown as platform_exception
// rather than retried: it would fail the same way on every turn.
class poll_pump {
public:
    // Throws platform_exception when its descriptors cannot be made.
    poll_pump();
    ~poll_pump();
    poll_pump(const poll_pump&) = delete;
    poll_pump& operator=(const poll_pump&) = delete;

    // One turn: waits at most `timeout_ms` (negative: without limit, until work or quit()) for
    // something to do and runs at most one batch. True when a message ran.
    bool run_once(int timeout_ms);

    // Turns without waiting until no message waits and no timer is due; returns the number of
    // messages run. Timers not yet due stay pending (advance a fake clock to make them due).
    std::size_t run_until_idle();

    // Turns until `done()` holds (checked before every turn) or `timeout_ms` of real time have
    // passed; true when `done()` held. The limit is real time even under a fake clock, so that a
    // test that waits for something that never comes ends.
    bool run_until(const std::function<bool()>& done, int timeout_ms);

    // Turns for `ms` milliseconds of real time.
    void run_for(int ms);

    // Turns until quit() is called; quit() requests made before run() make it return at once.
    // Clears the request on return.
    void run();

    // Any thread: makes run() return after the turn in progress.
    void quit();

private:
    std::uint32_t turn(int timeout_ms);

    int _quit_fd;
    std::atomic<bool> _quit{false};
};

} // namespace krel::posix
