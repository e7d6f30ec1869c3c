/*
 * Reads commands line by line and runs them, in a top-level console and a second one nested inside
 * it. Commands that need a Qt application first take the single process-wide claim, then run their
 * work either on the console's thread or on a new one, and give the claim back when the work
 * returns. Because "cmd" can put further consoles on other threads, the claim is atomic and the
 * list of started threads is locked. The top-level return value tells start-up whether to go on.
 */
#include "Gui/Console/TestConsole.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Utils/ConsoleLineReader.h"
#include "shared/Filesystem/PlatformPaths.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Rurezizer::Console {

namespace {

// Copies by pointer and length, so the source needs no terminating null; the copy has one, as
// printf's %s requires.
std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Set while the console's user interface or test browser runs: Qt allows one application object.
std::atomic<bool> applicationRunning{false};

// After true the caller must set applicationRunning back to false once its application has ended,
// or every later "GUI", "html" and "HTML" is refused. exchange() reads and sets in one step, so of
// two consoles asking at once just one gets true. An application object made elsewhere also
// refuses the claim, and the flag is then left untouched.
bool claimApplication(std::FILE* out) {
    if (QCoreApplication::instance() != nullptr || applicationRunning.exchange(true)) {
        std::fprintf(out, "The user interface or the test browser already runs\n");
        return false;
    }
    return true;
}

// Starts `body` on a thread of its own named `name`. Nobody waits for it, and its object stays for
// the process's life (a thread object must not be destroyed while its thread may still run, and the
// process may end with it still blocked in a read); the list keeps every one reachable.
void startThread(const char* name, std::function<void()> body) {
    static std::mutex lock;
    // Allocated and not deleted, so no static destructor takes the list away at exit while threads
    // may still be running.
    static auto* started = new std::vector<QThread*>();
    QThread* thread = QThread::create(std::move(body));
    thread->setObjectName(QString::fromLatin1(name));
    {
        // Consoles on different threads can start threads at the same time.
        const std::lock_guard<std::mutex> hold(lock);
        started->push_back(thread);
    }
    thread->start();
}

// "html" alone, or "html" and a blank and the URL; nothing else is the command.
std::optional<std::optional<std::string>> browserCommand(const std::string& line, const char* word) {
    const std::string command(word);
    if (line == command)
        return std::optional<std::string>();
    if (line.size() > command.size() && line.compare(0, command.size(), command) == 0 && line[command.size()] == ' ') {
        std::string url = line.substr(command.size() + 1);
        if (url.empty())
            return std::optional<std::string>();
        return std::optional<std::string>(std::move(url));
    }
    return std::nullopt;
}

// The browser lives in a module beside the program (Gui/Console/TestBrowser.h), so that the web
// engine is mapped only when someone asks for it.
void runBrowser(std::optional<std::string> url, std::FILE* out) {
    const krel::string folder = Filesystem::platformBundlePath().to_string();
    QLibrary module(QString::fromUtf8(folder.data(), folder.size()) + QStringLiteral("/softphone_test_browser.so"));
    using Entry = void (*)(const char*);
    // resolve() loads the module if needed and gives null both when the file cannot be loaded and
    // when it lacks the entry, so one message covers both. The module stays loaded after the
    // QLibrary object is gone, since its destructor does not unload.
    const auto run = reinterpret_cast<Entry>(module.resolve("softphone_run_test_browser"));
    if (run == nullptr) {
        std::fprintf(out, "The test browser is not part of this build\n");
        return;
    }
    // The URL is a by-value parameter, so the pointer stays valid for the whole blocking call.
    run(url ? url->c_str() : nullptr);
}

} // namespace

// "quit" answers 1; "return", an empty line and the end of input answer the result of the last
// "main", which is 0; "cmd" answers 0 at once.
int runTestConsole(std::FILE* in, std::FILE* out, const ConsoleActions& actions) {
    std::fprintf(out, "Version: %s, %s, %s\n", BuildConfiguration::applicationVersionCString(),
                 BuildConfiguration::applicationBuildCString(), BuildConfiguration::commitHashCString());
    int result = 0;
    std::string line;
    while (readConsoleLine(">", line, in, out) && !line.empty()) {
        if (line == "?") {
            // A failed write means that nobody can read the console any more, and ends it like
            // "quit".
            if (std::fprintf(out, "Available commands:\n\treturn\tto UI\n\tquit\tto end the process\n\tmain\tto enter "
                                  "the main test console\n\taudio\tto enter the audio test console\n\tcmd\tto spawn the "
                                  "command interpreter on a secondary thread\n\tcls\tclear screen\n\tintr\tTurn "
                                  "console to interactive mode after consuming input redirection.\n") <= 0)
                return 1;
        } else if (line == "quit") {
            return 1;
        } else if (line == "return") {
            return result;
        } else if (line == "main") {
            result = runMainTestConsole(in, out, actions);
        } else if (line == "cmd") {
            // The console goes on beside the user interface; what it answers there ends nothing.
            startThread("CommandConsole", [in, out, actions] { runTestConsole(in, out, actions); });
            return 0;
        } else if (line == "cls") {
            std::fprintf(out, "\x1b[2J");
        } else if (line == "intr") {
            // freopen() keeps the same FILE object, so `in` goes on working and the next read
            // comes from the terminal. A console reading from any other stream is left as it is.
            if (in == stdin && std::freopen("/dev/tty", "r", stdin) == nullptr)
                std::fprintf(out, "No terminal to read from\n");
        }
    }
    return result;
}

int runMainTestConsole(std::FILE* in, std::FILE* out, const ConsoleActions& actions) {
    std::string line;
    while (readConsoleLine("main>", line, in, out) && !line.empty() && line != "return") {
        if (line == "?") {
            std::fprintf(out, "Available commands:\n\treturn\tto the parent menu\n\tver\tlist version identifiers\n"
                              "\tpwd\tprint working directory\n\tGUI\tto launch the user interface on a thread\n"
                              "\thtml\tto load test.html in a QWebEngineView\n\tHTML\tto load test.html in a threaded "
                              "QWebEngineView\n\tdsn=T,N\tto set default capture device (T)ype, (N)umber;\n\t\tfor "
                              "screen capture T:0, N: the screen number (0-default, 1, 2, etc.)\n\t\tfor windows "
                              "capture T:1, N: the hex value of the window handle. See the lcd command.\n\tlcd\tto "
                              "list capturable devices\n\tgcss\tGUI capture source selector\n\tupgr\tCheck for "
                              "upgrade\n");
        } else if (line == "ver") {
            std::fprintf(out, "AppName: %s\nAppId  : %s\nVersion: %s\nBuild  : %s\nCommit : %s\n",
                         text(BuildConfiguration::applicationName()).c_str(),
                         text(BuildConfiguration::applicationId()).c_str(),
                         BuildConfiguration::applicationVersionCString(), BuildConfiguration::applicationBuildCString(),
                         BuildConfiguration::commitHashCString());
        } else if (line == "pwd") {
            std::error_code error;
            const std::filesystem::path here = std::filesystem::current_path(error);
            // The temporary string from message() lives until the whole call has finished, so its
            // c_str() may be passed on. The error-code form of current_path() keeps a deleted
            // working folder from throwing.
            std::fprintf(out, "%s\n", error ? error.message().c_str() : here.c_str());
        } else if (line == "GUI") {
            if (!actions.runApplication) {
                std::fprintf(out, "The user interface cannot be started from here\n");
            } else if (claimApplication(out)) {
                // Just the function is copied into the thread, and its exit code is dropped.
                startThread("Application", [run = actions.runApplication] {
                    run();
                    applicationRunning = false;
                });
            }
        } else if (const auto url = browserCommand(line, "html")) {
            if (claimApplication(out)) {
                // Blocks this console until the browser window is closed; further commands are
                // read after that.
                runBrowser(*url, out);
                applicationRunning = false;
            }
        } else if (const auto threadedUrl = browserCommand(line, "HTML")) {
            if (claimApplication(out)) {
                startThread("TestBrowser", [url = *threadedUrl, out] {
                    runBrowser(url, out);
                    applicationRunning = false;
                });
            }
        } else if (line.rfind("dsn=", 0) == 0 || line == "lcd" || line == "gcss") {
            std::fprintf(out, "This program has no capture-source selector\n");
        }
    }
    return 0;
}

} // namespace Rurezizer::Console
