#pragma once

// Helpers of the tests of what the program writes into the desktop's folders: a private home with the
// XDG folders pointed into it, and the desktop's own tools as the judges of the files (GLib's "gio"
// resolves defaults and launches entries, "desktop-file-validate" checks them).

#include "storage_test_support.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace desktop_test {

// HOME and the XDG folders in a fresh temporary folder; the system folders point at nothing there, so
// that no entry installed on the machine takes part, no session bus is offered, and no display is named
// (a refused downgrade then tells only standard error). The test's listener puts the environment back.
class DesktopHome {
public:
    DesktopHome() {
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (home() + "/no-system-data").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (home() + "/no-system-config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }

    std::string home() const { return root.text(); }
    std::string dataHome() const { return home() + "/.local/share"; }
    std::string configHome() const { return home() + "/.config"; }
    std::string applications() const { return dataHome() + "/applications"; }
    std::string mimeapps() const { return configHome() + "/mimeapps.list"; }

    // Every file and link below the home, as paths relative to it: what is left of the program's work.
    std::vector<std::string> files() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(root.path(), ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (!it->is_directory(ignored) || it->is_symlink(ignored))
                found.push_back(std::filesystem::relative(it->path(), root.path()).string());
        }
        return found;
    }

    storage_test::TempFolder root;
};

inline std::string readFile(const std::string& path) {
    return krel_test::read_file(path);
}

// The lines of the file that begin with `key=`, without the key.
inline std::vector<std::string> valuesOf(const std::string& text, const std::string& key) {
    std::vector<std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
        start = end + 1;
    }
    return values;
}

struct ToolAnswer {
    int status = -1;
    std::string output;
};

inline ToolAnswer run(const std::string& command) {
    int status = -1;
    std::string output = storage_test::run(command + " 2>&1", status);
    return {status, output};
}

// desktop-file-validate's verdict: passes without an error or a warning (hints are advice).
inline ::testing::AssertionResult validEntry(const std::string& path) {
    const ToolAnswer answer = run("desktop-file-validate " + krel_test::shell_quote(path));
    if (answer.status == 0 && answer.output.find("error") == std::string::npos &&
        answer.output.find("warning") == std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "desktop-file-validate " << path << " (status " << answer.status << "):\n"
           << answer.output << "\n"
           << readFile(path);
}

// The desktop id that GLib takes as the default application of the MIME type, empty when it knows none.
inline std::string defaultApplication(const std::string& type) {
    const ToolAnswer answer = run("LC_ALL=C.UTF-8 gio mime " + krel_test::shell_quote(type));
    const std::string first = answer.output.substr(0, answer.output.find('\n'));
    if (answer.status != 0 || first.rfind("Default application for", 0) != 0)
        return {};
    return first.substr(first.rfind(": ") + 2);
}

// An executable script at `path` that records the arguments it was started with (its $0 first, one a
// line) into the file named by $DESKTOP_TEST_RECORD, whole or not at all.
inline void makeRecorder(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    storage_test::writeFile(path,
                            "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$DESKTOP_TEST_RECORD.part\" && "
                            "mv \"$DESKTOP_TEST_RECORD.part\" \"$DESKTOP_TEST_RECORD\"\n");
    ::chmod(path.c_str(), 0755);
}

// Launches the entry as the desktop does (GLib's "gio launch", the link as its file argument when given)
// and returns what the recorder it starts received; empty when it never ran.
inline std::vector<std::string> launch(const std::string& entry, const std::string& record,
                                       const std::vector<std::string>& links = {}) {
    std::string command = "DESKTOP_TEST_RECORD=" + krel_test::shell_quote(record) + " gio launch " +
                          krel_test::shell_quote(entry);
    for (const std::string& link : links)
        command += " " + krel_test::shell_quote(link);
    const ToolAnswer answer = run(command);
    EXPECT_EQ(answer.status, 0) << answer.output;
    if (!krel_test::wait_until([&] { return krel_test::file_exists(record); }))
        return {};
    std::vector<std::string> arguments;
    const std::string text = readFile(record);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::filesystem::remove(record);
    return arguments;
}

} // namespace desktop_test
