// Helpers of the desktop program's in-process tests: the application object of one test (with its
// arguments kept alive as Qt requires), the core loop pumped by it, and the log entries of a test.
#pragma once

#include "ApplicationModules.h"
#include "DesktopApplication.h"
#include "Qt/krel_qt_message_loop.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message.h"
#include "krel_message_pump.h"
#include "sdk_test_support.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "storage_test_support.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace app_test {

// HOME and every XDG folder at one folder, so that what a test's SDK stores stays in it.
inline void pointHomeAt(const std::string& home) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME",
                             "XDG_CONFIG_HOME"})
        ::setenv(name, home.c_str(), 1);
}

// Runs the body in a process of its own over a fresh home, with the program's modules registered, a
// core message pump and a Qt application, as the program starts before its SDK; no session bus is
// reached. The body gets the program's arguments, for the SDK's start.
inline void inProgramProcess(const std::function<void(char** argv)>& body) {
    sdk_test::inFreshProcess([&] {
        storage_test::TempFolder home;
        pointHomeAt(home.text());
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Rurezizer::registerApplicationModules(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::message_pump pump;
        char program[] = "softphone";
        char* argv[] = {program, nullptr};
        int argc = 1;
        QApplication application(argc, argv);
        body(argv);
    });
}

// HOME and the XDG folders of one test, inside a temporary folder (the listener puts the
// environment back after the test).
class PrivateHome {
public:
    PrivateHome() {
        ::setenv("HOME", _folder.text().c_str(), 1);
        const std::pair<const char*, const char*> folders[] = {
            {"XDG_CONFIG_HOME", ".config"},     {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"},
            {"XDG_STATE_HOME", ".local/state"}, {"XDG_RUNTIME_DIR", "run"},
        };
        for (const auto& [name, folder] : folders) {
            const std::filesystem::path path = _folder.path() / folder;
            std::filesystem::create_directories(path);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            ::setenv(name, path.c_str(), 1);
        }
    }
    const std::filesystem::path& path() const { return _folder.path(); }
    std::string operator/(const std::string& name) const { return _folder / name; }

private:
    storage_test::TempFolder _folder;
};

// The arguments of an application object; Qt keeps references to both the count and the vector.
class Arguments {
public:
    explicit Arguments(std::vector<std::string> arguments) : _texts(std::move(arguments)) {
        for (std::string& text : _texts)
            _pointers.push_back(text.data());
        _pointers.push_back(nullptr);
        _count = static_cast<int>(_texts.size());
    }
    int& count() { return _count; }
    char** vector() { return _pointers.data(); }

private:
    std::vector<std::string> _texts;
    std::vector<char*> _pointers;
    int _count = 0;
};

// One log entry as a test reads it.
struct LoggedEntry {
    std::int32_t level;
    std::string message;
};

// Every entry committed while it lives, delivered through the core loop (which must be pumped).
class LogCapture final : public krel::incident::consumer {
public:
    LogCapture()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        entries.push_back({e->level, std::string(e->message.data(), static_cast<std::size_t>(e->message.size()))});
    }
    // The entries whose message contains the text.
    std::vector<LoggedEntry> matching(const std::string& text) const {
        std::vector<LoggedEntry> found;
        for (const LoggedEntry& entry : entries)
            if (entry.message.find(text) != std::string::npos)
                found.push_back(entry);
        return found;
    }
    std::vector<LoggedEntry> entries;
};

// The desktop application of one test with the core loop under its event loop.
class Application {
public:
    explicit Application(std::vector<std::string> arguments = {"softphone"})
        : _arguments(std::move(arguments)),
          _app(std::make_unique<DesktopApplication>(_arguments.count(), _arguments.vector())),
          _loop(std::make_unique<krel::qt::message_loop_notifier>()) {}
    ~Application() {
        _loop.reset();
        _app.reset();
    }
    DesktopApplication& app() { return *_app; }

    // Runs the event loop until `done` is called through exit(0), or fails after a generous limit.
    int exec() {
        QTimer::singleShot(20000, _app.get(), [] { QCoreApplication::exit(-100); });
        return QCoreApplication::exec();
    }
    // Delivers the log entries committed so far to `capture`, then ends exec() with 0.
    int deliverLog(LogCapture& capture) {
        capture.flush(krel::make_message([] { QCoreApplication::exit(0); }));
        return exec();
    }

private:
    Arguments _arguments;
    std::unique_ptr<DesktopApplication> _app;
    std::unique_ptr<krel::qt::message_loop_notifier> _loop;
};

} // namespace app_test
