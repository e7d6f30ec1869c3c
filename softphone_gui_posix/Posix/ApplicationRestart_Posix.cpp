#include "Posix/ApplicationRestart_Posix.h"

#include "Posix/DesktopFiles_Posix.h"

#include "krel_incident.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace Rurezizer::posix {

namespace {

using Clock = std::chrono::steady_clock;

bool processGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// -1 when the kernel offers no pidfd (older than 5.3) or the process is gone already.
int openProcessNotice(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Starts the copy through util-linux's setsid, which forks it into a session of its own and ends at
// once, so that the copy's parent is not this process. The spawn borrows this process's memory
// instead of copying its page tables, as a fork of this process (with the web engine's and the
// SDK's mappings) does for tens of milliseconds; it reports whether setsid ran.
bool spawnInOwnSession(const std::string& program) {
    static constexpr char launcher[] = "/usr/bin/setsid";
    if (::access(launcher, X_OK) != 0)
        return false;
    const std::string predecessor = std::string(restartPredecessorVariable) + "=" + std::to_string(::getpid());
    std::vector<char*> environment;
    // An older value (this copy's own, had it kept it) gives way to this process's id.
    const std::string_view prefix(predecessor.data(), std::strlen(restartPredecessorVariable) + 1);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with(prefix))
            environment.push_back(*entry);
    environment.push_back(const_cast<char*>(predecessor.c_str()));
    environment.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>("setsid"), const_cast<char*>("--fork"),
                               const_cast<char*>(program.c_str()), nullptr};
    pid_t intermediate = -1;
    if (::posix_spawn(&intermediate, launcher, nullptr, nullptr, arguments, environment.data()) != 0)
        return false;
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool restartApplication() {
    const std::optional<std::string> program = runningProgramPath();
    bool started = program && spawnInOwnSession(*program);
    if (program && !started) {
        QProcess copy;
        copy.setProgram(QFile::decodeName(program->c_str()));
        copy.setArguments(QStringList());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(restartPredecessorVariable), QString::number(::getpid()));
        copy.setProcessEnvironment(environment);
        started = copy.startDetached();
    }
    if (!started) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION))
            log.message("Rurezizer::posix::restartApplication\nThe program could not be started again");
    }
    return started;
}

bool awaitRestartPredecessor(std::chrono::milliseconds limit) {
    const char* value = std::getenv(restartPredecessorVariable);
    if (value == nullptr)
        return false;
    const std::string_view text(value);
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    ::unsetenv(restartPredecessorVariable);
    if (error != std::errc() || end != text.data() + text.size() || number <= 1 || number == ::getpid() ||
        number > static_cast<long long>(std::numeric_limits<pid_t>::max()))
        return false;
    const auto pid = static_cast<pid_t>(number);

    const Clock::time_point deadline = Clock::now() + limit;
    const int notice = openProcessNotice(pid);
    if (notice >= 0) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd entry{notice, POLLIN, 0};
            const int rc = ::poll(&entry, 1, left <= 0 ? 0 : static_cast<int>(left));
            if ((rc < 0 && errno == EINTR) || (rc == 0 && left > 0))
                continue;
            ::close(notice);
            return rc > 0;
        }
    }
    if (errno == ESRCH)
        return true;
    while (!processGone(pid)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace Rurezizer::posix
