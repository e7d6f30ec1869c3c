// The test console before start-up: which lines end the process, which let the user interface start,
// and that nothing it cannot do stops it.
#include "Gui/Console/TestConsole.h"
#ifdef SOFTPHONE_TEST_BROWSER
#include "Gui/Console/TestBrowser.h"
#endif

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>

#include <cstdio>
#include <string>

namespace {

// A result of 1 means that the process is to end, 0 that the user interface is to start.
struct ConsoleRun {
    int result;
    std::string output;
};

// Feeds the whole input to one console run and collects what it printed. With the default actions
// no callback is set, so a command that needs one has nothing to call.
ConsoleRun runWith(const std::string& input, const Rurezizer::Console::ConsoleActions& actions = {}) {
    std::string in = input;
    std::FILE* inFile = ::fmemopen(in.data(), in.size(), "r");
    if (in.empty())
        inFile = std::fopen("/dev/null", "r");
    char* outBuffer = nullptr;
    std::size_t outSize = 0;
    std::FILE* outFile = ::open_memstream(&outBuffer, &outSize);
    const int result = Rurezizer::Console::runTestConsole(inFile, outFile, actions);
    std::fclose(inFile);
    // The output buffer and its size are final only once the stream is closed, so this precedes
    // the copy into the result.
    std::fclose(outFile);
    ConsoleRun run{result, std::string(outBuffer, outSize)};
    std::free(outBuffer);
    return run;
}

TEST(AppTestConsole, QuitEndsTheProcessAndEverythingElseLetsTheInterfaceStart) {
    // A final "quit" tells whether the console was still reading: after "return" it is not reached
    // and the result stays 0, while after "main" and "return" the first console reads it and gives
    // 1. In the row with 999 x and "quit" on one line, the tail is dropped and the input ends,
    // giving 0; a tail taken for a command would give 1.
    struct {
        const char* name;
        std::string input;
        int result;
    } cases[] = {
        {"end of input at once (no console attached)", "", 0},
        {"an empty line", "\n", 0},
        {"return", "return\n", 0},
        {"quit", "quit\n", 1},
        {"quit with blanks around it", "  \tquit \r\n", 1},
        {"quit after ignored commands", "audio\nupgr\nhtml\nGUI\nQUIT\nquit\n", 1},
        {"commands after return are not read", "return\nquit\n", 0},
        {"the main console's return goes back to the first one", "main\nver\nreturn\nquit\n", 1},
        {"the main console ends at the end of input", "main\nver\n", 0},
        {"the help", "?\nreturn\n", 0},
        {"a line longer than the limit is one command, cut", std::string(1500, 'x') + "\nquit\n", 1},
        {"the tail of a cut line is no command", std::string(999, 'x') + "quit\n", 0},
        {"a 5000-character line, then quit", std::string(5000, 'q') + "\nquit\n", 1},
        {"the main console's commands without their parts", "main\ndsn=0,1\nlcd\ngcss\nupgr\nhtmlx\nreturn\nquit\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runWith(c.input).result, c.result);
    }
}

TEST(AppTestConsole, PrintsTheVersionPromptsAndAnswers) {
    const ConsoleRun run = runWith("?\nmain\nver\npwd\nreturn\ncls\nreturn\n");
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the version is the first thing printed.
    EXPECT_EQ(run.output.rfind("Version: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("\n>"), std::string::npos);
    EXPECT_NE(run.output.find("Available commands:\n\treturn\tto UI\n\tquit\tto end the process\n"), std::string::npos);
    EXPECT_NE(run.output.find("main>"), std::string::npos);
    EXPECT_NE(run.output.find("AppName: "), std::string::npos);
    EXPECT_NE(run.output.find("\nAppId  : "), std::string::npos);
    // This is the ANSI sequence that clears a terminal. It answers "cls", which the first console
    // reads after "return" has left the main one.
    EXPECT_NE(run.output.find("\x1b[2J"), std::string::npos);
}

// The second console refuses what it cannot start, and never makes a second Qt application.
TEST(AppTestConsole, TheMainConsoleRefusesASecondApplication) {
    // Counts calls of the supplied action; it has to stay at 0 although the action is there to be
    // called.
    std::atomic<int> started{0};
    Rurezizer::Console::ConsoleActions actions;
    actions.runApplication = [&started] { return ++started; };
    {
        // This run has to come before the QApplication below is made: with no application and no
        // action the answer is that the interface cannot be started, and afterwards it is "already
        // runs".
        const ConsoleRun run = runWith("main\nGUI\nreturn\n");
        EXPECT_NE(run.output.find("The user interface cannot be started from here"), std::string::npos) << run.output;
    }
    int argc = 1;
    // QApplication keeps using argc and argv, so they are locals declared before it and outlive
    // it. The name is an array because argv needs writable characters.
    char name[] = "console-test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    const ConsoleRun run = runWith("main\nGUI\nhtml\nHTML http://127.0.0.1/\nreturn\n", actions);
    EXPECT_EQ(run.result, 0);
    std::size_t refusals = 0;
    // Each search resumes one character after the last match, so every occurrence is counted. GUI,
    // html and HTML with an address are refused once each, which makes 3.
    for (std::size_t at = run.output.find("already runs"); at != std::string::npos; at = run.output.find("already runs", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3u) << run.output;
    EXPECT_EQ(started.load(), 0);
}

#ifdef SOFTPHONE_TEST_BROWSER
// A test page gets the microphone and the camera and nothing else; screen sharing waits for a
// capture-source selector.
TEST(AppTestBrowser, GrantsAudioAndVideoCaptureOnly) {
    using Rurezizer::Console::BrowserPermission;
    using Feature = QWebEnginePage::Feature;
    // Screen capture has an answer of its own, neither Grant nor Deny, so a change that folds it
    // into either one fails here. The last three rows stand for features a test page is refused.
    const struct {
        Feature feature;
        BrowserPermission answer;
    } cases[] = {
        {QWebEnginePage::MediaAudioCapture, BrowserPermission::Grant},
        {QWebEnginePage::MediaVideoCapture, BrowserPermission::Grant},
        {QWebEnginePage::MediaAudioVideoCapture, BrowserPermission::Grant},
        {QWebEnginePage::DesktopVideoCapture, BrowserPermission::AskForCaptureSource},
        {QWebEnginePage::DesktopAudioVideoCapture, BrowserPermission::AskForCaptureSource},
        {QWebEnginePage::Geolocation, BrowserPermission::Deny},
        {QWebEnginePage::Notifications, BrowserPermission::Deny},
        {QWebEnginePage::MouseLock, BrowserPermission::Deny},
    };
    for (const auto& c : cases) {
        // The number identifies the failing row, as these cases carry no name.
        SCOPED_TRACE(static_cast<int>(c.feature));
        EXPECT_EQ(Rurezizer::Console::testBrowserPermission(c.feature), c.answer);
    }
}
#endif

} // namespace
