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
#include <limits>
#include <string_view>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

} // namespace

bool restartApplication() {
    const std::optional<std::string> program = runningProgramPath();
    bool started = false;
    if (program) {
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
