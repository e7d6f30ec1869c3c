// The fatal-signal handler: each fatal signal leaves a backtrace on standard error and in the log
// file, and the process still ends by that signal (so the system's core dump and the parent's
// status see the real cause). Each case runs in a child of its own.
#include "Posix/CrashHandler_Posix.h"
#include "app_test_support.h"
#include "command_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildEnd {
    int signal = 0;
    std::string stderrText;
};

// A real fault: a page mapped without any access (not a null pointer, which the compiler and the
// sanitizers know and would stop before the processor does).
[[gnu::noinline]] void writeToAnInaccessiblePage() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

ChildEnd crashChild(int signal, bool fault, const std::string& errFile) {
    const pid_t child = ::fork();
    if (child == 0) {
        // No core file for the test's own crashes.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        if (!Rurezizer::posix::installCrashHandler())
            ::_exit(3);
        if (fault)
            writeToAnInaccessiblePage();
        else if (signal == SIGABRT)
            std::abort();
        else
            ::raise(signal);
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildEnd end;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    end.stderrText = krel_test::read_file(errFile);
    return end;
}

TEST(AppCrashHandler, EachFatalSignalIsReportedAndStillEndsTheProcess) {
    app_test::PrivateHome home;
    const std::string log = home / ".local/state/softphone/logs/softphone.log";
    struct {
        const char* name;
        int signal;
        bool fault;
    } cases[] = {
        {"a write to an inaccessible page", SIGSEGV, true}, {"SIGSEGV", SIGSEGV, false}, {"SIGBUS", SIGBUS, false},
        {"SIGILL", SIGILL, false}, {"SIGFPE", SIGFPE, false}, {"abort", SIGABRT, false},
    };
    std::size_t reportsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildEnd end = crashChild(c.signal, c.fault, home / "stderr.txt");
        EXPECT_EQ(end.signal, c.signal);
        EXPECT_NE(end.stderrText.find("Fatal signal " + std::to_string(c.signal) + " ("), std::string::npos)
            << end.stderrText;
        EXPECT_NE(end.stderrText.find("Backtrace:\n"), std::string::npos) << end.stderrText;
        // At least one frame of this binary names itself.
        EXPECT_NE(end.stderrText.find("softphone_gui_tests"), std::string::npos) << end.stderrText;
        // The log file gains one report per crash, after what was in it.
        const std::string logText = krel_test::read_file(log);
        std::size_t reports = 0;
        for (std::size_t at = logText.find("Fatal signal "); at != std::string::npos;
             at = logText.find("Fatal signal ", at + 1))
            ++reports;
        EXPECT_EQ(reports, reportsBefore + 1);
        reportsBefore = reports;
    }
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
