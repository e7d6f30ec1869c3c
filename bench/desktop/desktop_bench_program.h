// How the desktop benchmarks start the program on an X server of their own: the user's home given,
// the tests' private sound server, no session bus (no notification server answers) and no Wayland.
#pragma once

#include "startup_test_support.h"

#include <string>

namespace desktop_bench {

inline startup_test::RunOptions onDisplay(const startup_test::ProgramHome& home, const std::string& display,
                                          const std::string& pulseServer) {
    startup_test::RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    options.environment["DISPLAY"] = display;
    options.environment["PULSE_SERVER"] = pulseServer;
    options.unset = {"WAYLAND_DISPLAY", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS",
                     "DBUS_SESSION_BUS_ADDRESS"};
    return options;
}

} // namespace desktop_bench
