// What the provisioning steps of start-up hand back: whether the application may go on, and else the
// code the process exits with.
#pragma once

#include <cstdint>
#include <functional>

namespace Rurezizer::Provisioning {

struct ActivationOutcome {
    std::int32_t exitCode = 0;
    bool activated = false;
};

// Hands this process's command line to the running instance's command receiver, so that a
// provisioning link given on the command line reaches the screen that is shown.
using ForwardCommandLine = std::function<void()>;

} // namespace Rurezizer::Provisioning
