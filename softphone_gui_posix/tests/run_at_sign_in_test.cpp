// Run at sign-in, judged by the desktop's own tools, and the restart, which starts this test binary again
// as an independent copy that records how it was started.
#include "Posix/ApplicationRestart_Posix.h"
#include "Posix/RunAtSignIn_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "desktop_files_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace Rurezizer::posix;
using desktop_test::DesktopHome;
using desktop_test::readFile;
using desktop_test::valuesOf;

// Its presence turns this binary into the recording copy. Only the forked child of the restart
// test sets it, so the test process itself runs normally.
constexpr char restartRecordVariable[] = "SOFTPHONE_RESTART_TEST_RECORD";

// The copy that the restart test starts is this binary without arguments: it records its parent, its
// working folder, the predecessor it was told of, whether it leads a session of its own and its command
// line, then ends before any test runs.
[[maybe_unused]] const bool restartedCopy = [] {
    // This runs as a static initializer, ahead of main. In an ordinary test run the variable is
    // absent and nothing else happens.
    const char* record = std::getenv(restartRecordVariable);
    if (!record)
        return false;
    // The kernel separates the arguments with null bytes and ends the last with one too. Turned
    // into newlines, each argument becomes a line, so an unwanted argument would show up as a
    // sixth line in the record.
    std::string text = krel_test::read_file("/proc/self/cmdline");
    for (char& c : text)
        c = c == '\0' ? '\n' : c;
    const char* predecessor = std::getenv(restartPredecessorVariable);
    // The restart test reads these lines by position: 0 parent, 1 folder, 2 predecessor, 3
    // session, 4 program. A process leads its session when its session id equals its own process
    // id.
    text = std::to_string(::getppid()) + "\n" + std::filesystem::current_path().string() + "\n" +
           (predecessor ? predecessor : "(none)") + "\n" + (::getsid(0) == ::getpid() ? "own session" : "shared session") +
           "\n" + text;
    // The test polls for the record's existence and reads it at once. Writing under another name
    // and renaming makes the record appear complete or not at all.
    const std::string part = std::string(record) + ".part";
    if (krel_test::write_file(part, text))
        std::rename(part.c_str(), record);
    // Ends without running static destructors or exit handlers, and keeps main and the tests from
    // starting in the copy.
    std::_Exit(0);
}();

// Built from pointer and size, so the range need not end with a null byte.
std::string text(krel::array_const_ref<char> range) {
    return std::string(range.data(), static_cast<std::size_t>(range.size()));
}

// Resolves the link to the real file, the form in which both the entry and the restarted copy are
// expected to name the program.
std::string testProgram() {
    return std::filesystem::canonical("/proc/self/exe").string();
}

TEST(RunAtSignIn, EnableWritesAnEntryForTheRunningProgramAndDisableRemovesIt) {
    DesktopHome home;
    const std::string id = text(Rurezizer::BuildConfiguration::applicationId());
    const std::string entry = home.configHome() + "/autostart/" + id + ".desktop";
    const std::string program = testProgram();
    // These characters would need escaping inside Exec. Without them the expected value is just
    // the path in double quotes, which is what the check below relies on.
    ASSERT_EQ(program.find_first_of(" \"'\\$`%"), std::string::npos) << "the plain case needs a plain path";

    ASSERT_TRUE(enableRunAtSignIn());
    EXPECT_EQ(runAtSignInEntryPath(id), entry);
    EXPECT_TRUE(desktop_test::validEntry(entry));
    const std::string written = readFile(entry);
    EXPECT_EQ(valuesOf(written, "Exec"), std::vector<std::string>{"\"" + program + "\""});
    EXPECT_EQ(valuesOf(written, "Name"),
              std::vector<std::string>{text(Rurezizer::BuildConfiguration::applicationName())});

    // Enabling twice must leave the same single file with the same bytes, neither a second entry
    // nor an altered one.
    ASSERT_TRUE(enableRunAtSignIn());
    EXPECT_EQ(home.files(), std::vector<std::string>{".config/autostart/" + id + ".desktop"});
    EXPECT_EQ(readFile(entry), written);

    ASSERT_TRUE(disableRunAtSignIn());
    EXPECT_EQ(home.files(), std::vector<std::string>{});
    EXPECT_TRUE(disableRunAtSignIn()) << "no entry is no failure";
}

TEST(RunAtSignIn, EntryStartsTheProgramWithoutArgumentsWhateverItsPathHolds) {
    DesktopHome home;
    // Holds what an Exec line or a shell could misread: a space, both kinds of quotes, a dollar
    // sign, backticks, a backslash and letters outside ASCII.
    const std::string program = home.home() + "/my apps/\"quoted\" $HOME `id` back\\slash 'single' ünï/phone";
    desktop_test::makeRecorder(program);
    // A raw newline in the name would end its line and corrupt the entry. The tab and the newline
    // must be stored as the two-character sequences \t and \n, as the check of "Name" expects.
    ASSERT_TRUE(writeRunAtSignIn(program, "org.example.phone", "Example\tPhone\n"));
    const std::string entry = home.configHome() + "/autostart/org.example.phone.desktop";
    EXPECT_TRUE(desktop_test::validEntry(entry));
    EXPECT_EQ(valuesOf(readFile(entry), "Name"), std::vector<std::string>{"Example\\tPhone\\n"});
    // The recorder notes the command line it was started with. A single element equal to the path
    // proves that the quoting survived the launcher and that no argument was added.
    EXPECT_EQ(desktop_test::launch(entry, home.home() + "/record"), std::vector<std::string>{program});
    ASSERT_TRUE(removeRunAtSignIn("org.example.phone"));
    EXPECT_FALSE(krel_test::file_exists(entry));
}

TEST(RunAtSignIn, FailuresAreReportedAndWriteNothing) {
    {
        SCOPED_TRACE("a file where the configuration folder belongs");
        DesktopHome home;
        // An ordinary file in place of the folder means that no autostart folder can be made
        // beneath it. That file must also be the only one left afterwards.
        storage_test::writeFile(home.configHome(), "");
        EXPECT_FALSE(enableRunAtSignIn());
        EXPECT_EQ(home.files(), std::vector<std::string>{".config"});
    }
    struct Case {
        const char* name;
        std::string program;
        std::string id;
    };
    // Each row spoils one argument and keeps the other valid, so a refusal can only come from the
    // spoiled one. The escape \x7f is the delete character; it ends before the "o", which is no
    // hex digit.
    const Case cases[] = {
        {"a relative path", "phone", "org.example.phone"},
        {"a control character in the path", "/opt/ph\x7fone", "org.example.phone"},
        {"an id that climbs out of the folder", "/opt/phone", "../phone"},
        {"an empty id", "/opt/phone", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        const FileChange change = writeRunAtSignIn(c.program, c.id, "Example Phone");
        EXPECT_FALSE(change.succeeded);
        EXPECT_FALSE(change.failure.empty());
        EXPECT_EQ(home.files(), std::vector<std::string>{});
    }
}

TEST(ApplicationRestart, StartsAnIndependentCopyOfTheProgramWithoutArguments) {
    storage_test::TempFolder folder;
    const std::string record = folder / "record";
    // Empties the stdio buffers before the fork; otherwise the child would inherit a copy of
    // pending output that could be written twice.
    std::fflush(nullptr);
    // The child plays the program being restarted. Its changes to the environment and the working
    // folder stay out of the test process.
    const pid_t restarting = ::fork();
    if (restarting == 0) {
        ::setenv(restartRecordVariable, record.c_str(), 1);
        // Exit code 2 means the folder could not be entered, 1 that the restart reported failure,
        // 0 that it succeeded. Leaving by _exit keeps the child from going on with the parent's
        // tests.
        if (::chdir(folder.text().c_str()) != 0)
            ::_exit(2);
        ::_exit(restartApplication() ? 0 : 1);
    }
    ASSERT_GT(restarting, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(restarting, &status, 0), restarting);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the copy was not started";

    ASSERT_TRUE(krel_test::wait_until([&] { return krel_test::file_exists(record); }))
        << "the copy never ran";
    const std::string recorded = readFile(record);
    std::vector<std::string> lines;
    // Splits at newlines without adding an empty line after the last one: "a\nb\n" gives "a" and
    // "b", since start then equals the size. Text without a final newline is kept as a last line.
    for (std::size_t start = 0; start < recorded.size();) {
        const std::size_t end = recorded.find('\n', start);
        lines.push_back(recorded.substr(start, end - start));
        start = end == std::string::npos ? recorded.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << recorded;
    EXPECT_NE(lines[0], std::to_string(restarting))
        << "the copy is its own, not the restarting process's child";
    EXPECT_EQ(lines[1], folder.text()) << "the copy starts in the working folder";
    EXPECT_EQ(lines[2], std::to_string(restarting)) << "the copy is told which process it replaces";
    EXPECT_EQ(lines[3], "own session") << "the copy does not go with the restarting process's session";
    EXPECT_EQ(lines[4], testProgram()) << "the program's resolved file, and no argument";
}

// A child that lives for the given time and then ends (a stand-in for the copy being replaced).
pid_t childLivingFor(std::chrono::milliseconds life) {
    // Flushed for the same reason as in the restart test: the fork would copy any pending output.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(static_cast<useconds_t>(life.count() * 1000));
        ::_exit(0);
    }
    // The caller owns the child and must reap it with waitpid.
    return child;
}

TEST(ApplicationRestart, TheNewCopyWaitsForTheOneItReplacesWithinItsLimit) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // A variable left over from outside would falsify the cases below, each of which sets its own
    // value and expects it to be cleared.
    ASSERT_EQ(std::getenv(restartPredecessorVariable), nullptr);

    // No predecessor to wait for: at once, and the variable is gone afterwards.
    const pid_t reaped = childLivingFor(milliseconds(0));
    // Once reaped, the id no longer names this child. It serves below as the predecessor that has
    // already ended.
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    struct Refused {
        const char* name;
        std::string value;
    };
    // The value with trailing text starts with the id of the live parent, so a parser that stopped
    // at the "x" would wait for a real process. The last value does not fit in 32 bits.
    const Refused refused[] = {
        {"empty", ""},
        {"not a number", "abc"},
        {"trailing text", std::to_string(::getppid()) + "x"},
        {"negative", "-5"},
        {"init", "1"},
        {"this process", std::to_string(::getpid())},
        {"past any process id", "99999999999"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        ::setenv(restartPredecessorVariable, c.value.c_str(), 1);
        // The limit is five seconds but the answer must come within one, which tells a refusal
        // from a wait that ran out.
        const auto started = Clock::now();
        EXPECT_FALSE(awaitRestartPredecessor(milliseconds(5000)));
        EXPECT_LT(Clock::now() - started, milliseconds(1000));
        EXPECT_EQ(std::getenv(restartPredecessorVariable), nullptr);
    }
    EXPECT_FALSE(awaitRestartPredecessor(milliseconds(5000))) << "no variable, nothing to wait for";

    {
        SCOPED_TRACE("a process that has ended already");
        ::setenv(restartPredecessorVariable, std::to_string(reaped).c_str(), 1);
        const auto started = Clock::now();
        // A predecessor that is already gone counts as success, unlike a refused value, which
        // gives false.
        EXPECT_TRUE(awaitRestartPredecessor(milliseconds(5000)));
        EXPECT_LT(Clock::now() - started, milliseconds(1000));
    }
    {
        SCOPED_TRACE("a process that ends within the limit");
        const pid_t ending = childLivingFor(milliseconds(300));
        ::setenv(restartPredecessorVariable, std::to_string(ending).c_str(), 1);
        const auto started = Clock::now();
        // The child is reaped only further down, so after its 300 ms it remains as a zombie, which
        // still has a process id. The wait must recognise that as ended; merely testing whether
        // the id exists would run to the limit.
        EXPECT_TRUE(awaitRestartPredecessor(milliseconds(20'000)));
        const auto waited = Clock::now() - started;
        // The clock starts after the fork, so slightly less than the child's 300 ms may be
        // measured; 200 ms leaves room for that. The upper bound of 15 s lies below the 20 s
        // limit, so running out of time cannot pass.
        EXPECT_GE(waited, milliseconds(200)) << "it went on before the process ended";
        EXPECT_LT(waited, milliseconds(15'000));
        EXPECT_EQ(std::getenv(restartPredecessorVariable), nullptr);
        ASSERT_EQ(::waitpid(ending, nullptr, 0), ending);
    }
    {
        SCOPED_TRACE("a process that outlives the limit");
        const pid_t staying = childLivingFor(milliseconds(60'000));
        ::setenv(restartPredecessorVariable, std::to_string(staying).c_str(), 1);
        const auto started = Clock::now();
        // The child lives for 60 s, so only the 300 ms limit can end this wait. The result is
        // false, and the variable is cleared all the same.
        EXPECT_FALSE(awaitRestartPredecessor(milliseconds(300)));
        const auto waited = Clock::now() - started;
        EXPECT_GE(waited, milliseconds(300));
        EXPECT_LT(waited, milliseconds(15'000));
        EXPECT_EQ(std::getenv(restartPredecessorVariable), nullptr);
        ::kill(staying, SIGKILL);
        // Reaped after the kill so that the long sleeper does not outlast the test.
        ASSERT_EQ(::waitpid(staying, nullptr, 0), staying);
    }
}

} // namespace
