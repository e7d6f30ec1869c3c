// A headless pump for the default message loop, for tests, benchmarks and command-line programs of
// any layer: what the GUI's event loop does for the loop in the application.
//
// Thread: everything on the loop's owner thread except quit(). Constructing one holds a reference
// to the default message loop (creating it on the calling thread, which then owns it). Each turn
// runs at most one batch of the loop; while work waits no turn blocks.
#pragma once

#include <functional>
#include <memory>

namespace krel {

namespace posix {
class poll_pump;
}

class message_pump {
public:
    // Throws krel::posix::platform_exception when its descriptors cannot be made.
    message_pump();
    ~message_pump();
    message_pump(const message_pump&) = delete;
    message_pump& operator=(const message_pump&) = delete;

    // One turn: waits at most `timeout_ms` (negative: without limit, until work or quit()) for
    // something to do and runs at most one batch. True when a message ran.
    bool run_once(int timeout_ms);

    // Turns without waiting until no message waits and no timer is due; returns the number of
    // messages run. Timers not yet due stay pending (advance a krel::time::fake_clock to make
    // them due).
    std::size_t run_until_idle();

    // Turns until `done()` holds (checked before every turn) or `timeout_ms` of real time have
    // passed; true when `done()` held.
    bool run_until(const std::function<bool()>& done, int timeout_ms);

    // Turns for `ms` milliseconds of real time.
    void run_for(int ms);

    // Turns until quit() is called; a quit() made before run() makes it return at once.
    void run();

    // Any thread: makes run() return after the turn in progress.
    void quit();

private:
    std::unique_ptr<posix::poll_pump> _pump;
};

} // namespace krel
