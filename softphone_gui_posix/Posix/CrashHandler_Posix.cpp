#include "Posix/CrashHandler_Posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Rurezizer::posix {

namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int maxFrames = 64;
constexpr std::size_t alternateStackSize = 256 * 1024;

std::string reportPath;
volatile sig_atomic_t reportFd = -1;
void* alternateStack = nullptr;

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    }
    return "signal";
}

void writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeText(int fd, const char* text) {
    writeAll(fd, text, std::strlen(text));
}

// Decimal digits without the C library's formatting, which is not async-signal-safe.
void writeNumber(int fd, long value) {
    char digits[24];
    std::size_t at = sizeof digits;
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && at > 1);
    if (negative)
        digits[--at] = '-';
    writeAll(fd, digits + at, sizeof digits - at);
}

void report(int fd, int signal, void* const* frames, int count) {
    writeText(fd, "\nFatal signal ");
    writeNumber(fd, signal);
    writeText(fd, " (");
    writeText(fd, signalName(signal));
    writeText(fd, ") in process ");
    writeNumber(fd, static_cast<long>(::getpid()));
    writeText(fd, ", thread ");
    writeNumber(fd, static_cast<long>(::gettid()));
    writeText(fd, "\nBacktrace:\n");
    ::backtrace_symbols_fd(frames, count, fd);
}

void onFatalSignal(int signal, siginfo_t*, void*) {
    const int savedErrno = errno;
    void* frames[maxFrames];
    const int count = ::backtrace(frames, maxFrames);
    report(STDERR_FILENO, signal, frames, count);
    const int fd = reportFd;
    if (fd >= 0)
        report(fd, signal, frames, count);
    // The default action runs once the handler returns, with the signal unblocked: for a fault the
    // instruction faults again, for a raised signal the pending one is delivered.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    errno = savedErrno;
}

std::string logFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/softphone/logs";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/softphone/logs";
    return {};
}

bool makeFolders(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool installCrashHandler() {
    // backtrace() loads the unwinder on its first call, which may allocate: never first in a handler.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    const int previousFd = reportFd;
    reportFd = -1;
    if (previousFd >= 0)
        ::close(previousFd);
    reportPath.clear();
    const std::string folder = logFolder();
    if (!folder.empty() && makeFolders(folder)) {
        const std::string file = folder + "/softphone.log";
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            reportFd = fd;
            reportPath = file;
        }
    }

    if (alternateStack == nullptr)
        alternateStack = std::malloc(alternateStackSize);
    if (alternateStack != nullptr) {
        stack_t stack{};
        stack.ss_sp = alternateStack;
        stack.ss_size = alternateStackSize;
        ::sigaltstack(&stack, nullptr);
    }

    bool installed = true;
    for (int signal : fatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
    }
    return installed;
}

const std::string& crashReportPath() {
    return reportPath;
}

} // namespace Rurezizer::posix
