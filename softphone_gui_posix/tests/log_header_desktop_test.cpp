// The desktop's log header: the program's first log file names its four folders in "Pre-Init" and its
// headset lines in "Post-Init"; the headset integration setting's texts as a table.
#include "Services/Logs/Impl/LogHeaderServiceImpl_Desktop.h"
#include "startup_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

// The value of the header line of `key` ("  key: value") between `from` and `to`; none when the block lacks it.
std::optional<std::string> headerValue(const std::string& text, const std::string& key, std::size_t from, std::size_t to) {
    // A rejected match resumes the search one character further on. The bound applies to where the
    // key starts, and npos must be tested before it.
    for (std::size_t at = text.find(key, from); at != std::string::npos && at < to; at = text.find(key, at + 1)) {
        // Keys are aligned to the right: only blanks before one on its line.
        const std::size_t lineStart = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
        // This rejects a key that is only the tail of a longer one or part of a message. On the
        // first line rfind gives npos, and adding 1 wraps it to 0, the start of the text.
        if (text.find_first_not_of(' ', lineStart) != at)
            continue;
        std::size_t colon = at + key.size();
        while (colon < text.size() && text[colon] == ' ')
            ++colon;
        // Anything but a colon after the blanks means a longer key that merely begins with this
        // one.
        if (colon >= text.size() || text[colon] != ':')
            continue;
        const std::size_t end = text.find('\n', colon);
        // For "  Path Temp: /tmp/x" the colon is at 11 and the newline at 19, so 7 characters are
        // taken, " /tmp/x", and the next step drops the blank. A last line without a newline runs
        // to the end of the text.
        std::string value = text.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
        // A value of blanks alone gives npos here, which erases everything: the result is then an
        // empty string, not nullopt.
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return std::nullopt;
}

TEST(LogHeaderDesktop, TheFirstLogFileNamesTheFoldersAndTheHeadsets) {
    ProgramHome home;
    home.provision();
    RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["SOFTPHONE_SCREENSHOT"] = home.path("first-window.png");
    // With the offscreen platform set above, the run depends on neither a display nor a session
    // bus of the machine.
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    ProgramRun run(home.path(""), options);
    ASSERT_TRUE(run.waitForOutput("Screenshot written: ")) << run.out() << run.err();
    run.signal(SIGTERM);
    // Exit code 0 shows that SIGTERM led to an orderly end. The log is read only after this, when
    // the program no longer writes to it.
    ASSERT_EQ(run.exitCode(), 0) << run.err();

    const std::string text = krel_test::read_file(home.logFile());
    const std::string separator = "\n\n" + std::string(60, '-') + "\n\n";
    // This offset divides the two blocks: the folder keys are looked up before it, the headset
    // keys from it onwards.
    const std::size_t post = text.find(separator + "  --  Post-Init  --");
    ASSERT_NE(post, std::string::npos) << text.substr(0, 2000);
    const std::string programFolder = std::filesystem::path(SOFTPHONE_PROGRAM).parent_path().string();
    const struct {
        const char* key;
        std::string folder;
    } folders[] = {
        {"Path Bundled", programFolder},
        {"Path Temp", home.path("")},
        {"Path Cache", home.path(".cache")},
        {"Path Troubleshoot", home.path(".local/state")},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.key);
        const std::optional<std::string> value = headerValue(text, f.key, 0, post);
        ASSERT_TRUE(value.has_value()) << text.substr(0, post);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the program may append its own subfolders.
        EXPECT_EQ(value->rfind(f.folder, 0), 0u) << *value;
        EXPECT_EQ(value->find('\\'), std::string::npos) << "joined with /";
    }
    // Comparing optionals makes a missing line fail as well, without dereferencing it.
    EXPECT_EQ(headerValue(text, "Available Headset Handlers", post, text.size()), std::optional<std::string>("Not initialized"))
        << text.substr(post, 2000);
    // The setting's default, read once the keys have loaded.
    const std::optional<std::string> headsets = headerValue(text, "App - Headset Integration Enabled", post, text.size());
    ASSERT_TRUE(headsets.has_value());
    EXPECT_TRUE(*headsets == "true" || *headsets == "false") << *headsets;
}

// The whole text has to be "1" or "on" in any letter case. Nothing is trimmed, so " on" is off,
// and "11", "yes" and "true" are off too.
TEST(LogHeaderDesktop, TheHeadsetSettingIsOnForOneAndOnOnly) {
    const struct {
        const char* setting;
        const char* shown;
    } cases[] = {
        {"1", "true"},  {"on", "true"},   {"ON", "true"},   {"oN", "true"}, {"0", "false"}, {"off", "false"},
        {"yes", "false"}, {"true", "false"}, {"", "false"}, {" on", "false"}, {"11", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const krel::string shown = Rurezizer::Logs::LogHeaderServiceImpl_Desktop::headsetIntegrationText(krel::string_ref(c.setting));
        // The string is built from pointer and length, so the comparison covers exactly the
        // returned text.
        EXPECT_EQ(std::string(shown.data(), static_cast<std::size_t>(shown.size())), c.shown);
    }
}

} // namespace
