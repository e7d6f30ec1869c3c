#pragma once
// The thread's message loop held for as long as a test's fixture lives: declared before the pump and
// everything that posts, it is released after them.
#include "krel_message_loop.h"

namespace sdk_test {

struct HeldMessageLoop {
    HeldMessageLoop() { krel::message_loop::acquire(); }
    ~HeldMessageLoop() { krel::message_loop::release(); }
    HeldMessageLoop(const HeldMessageLoop&) = delete;
    HeldMessageLoop& operator=(const HeldMessageLoop&) = delete;
};

} // namespace sdk_test
