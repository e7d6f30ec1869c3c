#pragma once

// A private home for tests that start the SDK's stages: starting ContextFree builds the settings
// object, and with it the data folder, in the user's XDG folders. Setting HOME and the XDG variables
// to a fresh temporary folder keeps the test off the account's real data (and its keyring: no session
// bus is offered). Made and destroyed inside one fresh process; the variables are not restored.

#include "storage_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sdk_test {

// Points HOME and the XDG folders at `home` (its "run" folder must exist, mode 0700) and hides the
// session bus.
inline void useHome(const std::string& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

class PrivateHome {
public:
    PrivateHome() {
        const std::string home = root.text();
        std::filesystem::create_directories(home + "/run");
        std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
        useHome(home);
    }

    storage_test::TempFolder root;
};

} // namespace sdk_test
