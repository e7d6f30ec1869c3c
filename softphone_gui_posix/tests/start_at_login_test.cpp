// The "Launch at login" switch as the program follows it: the autostart entry of the running program
// appears when the switch is on, is rewritten at each start while it stays on and goes when it is
// turned off; without the switch the entry is left alone.
#include "Gui/StartAtLogin.h"

#include "Posix/RunAtSignIn_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "desktop_files_test_support.h"
#include "preference_keys_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using desktop_test::DesktopHome;
using desktop_test::readFile;
using desktop_test::valuesOf;
using prefs_test::RecordingContainer;
using Rurezizer::StartAtLoginFollower;

std::string entryPath(const DesktopHome& home) {
    const krel::array_const_ref<char> id = Rurezizer::BuildConfiguration::applicationId();
    return home.configHome() + "/autostart/" + std::string(id.data(), static_cast<std::size_t>(id.size())) +
           ".desktop";
}

void enableWith(PreferenceKeys::Key<bool>& key, bool on) {
    key.setValue(on);
}

TEST(StartAtLogin, TheEntryFollowsTheSwitch) {
    DesktopHome home;
    RecordingContainer ring;
    PreferenceKeys::Key<bool> rebootStart(ring, StartAtLoginFollower::keyName, false);
    ring.writeDefaults();
    const std::string entry = entryPath(home);
    const std::string program = std::filesystem::canonical("/proc/self/exe").string();
    {
        StartAtLoginFollower follower;
        EXPECT_FALSE(follower.following()) << "no SDK runs, so there is no switch to follow";
    }
    std::filesystem::create_directories(home.configHome() + "/autostart");
    // Left by an earlier run with the switch on, for a program that has moved since.
    storage_test::writeFile(entry, "[Desktop Entry]\nType=Application\nExec=\"/old/place/softphone\"\n");
    {
        StartAtLoginFollower follower(rebootStart, [] { return Rurezizer::posix::enableRunAtSignIn(); },
                                      [] { return Rurezizer::posix::disableRunAtSignIn(); });
        ASSERT_TRUE(follower.following());
        EXPECT_FALSE(std::filesystem::exists(entry)) << "off at start: the entry goes";

        enableWith(rebootStart, true);
        ASSERT_TRUE(std::filesystem::exists(entry));
        EXPECT_EQ(valuesOf(readFile(entry), "Exec"), std::vector<std::string>{"\"" + program + "\""});

        storage_test::writeFile(entry, "[Desktop Entry]\nType=Application\nExec=\"/old/place/softphone\"\n");
    }
    {
        // The next start with the switch on registers the program where it is now.
        StartAtLoginFollower follower(rebootStart, [] { return Rurezizer::posix::enableRunAtSignIn(); },
                                      [] { return Rurezizer::posix::disableRunAtSignIn(); });
        EXPECT_EQ(valuesOf(readFile(entry), "Exec"), std::vector<std::string>{"\"" + program + "\""});
        enableWith(rebootStart, false);
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
    // Once the object is gone, a change of the switch does nothing.
    enableWith(rebootStart, true);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

} // namespace
