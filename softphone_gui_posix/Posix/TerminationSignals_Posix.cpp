#include "Posix/TerminationSignals_Posix.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Rurezizer::posix {

namespace {

constexpr int handled[] = {SIGINT, SIGTERM, SIGHUP};

// The descriptor of the live object; a signal that comes after it is gone finds -1.
volatile sig_atomic_t signalFd = -1;

void onSignal(int) {
    const int savedErrno = errno;
    const int fd = signalFd;
    if (fd >= 0) {
        const std::uint64_t value = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &value, sizeof value);
    }
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // The eventfd adds up what the handler writes; only that some signal came matters.
    _fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_fd < 0)
        return;
    _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::onReadable);
    signalFd = _fd;
    for (std::size_t i = 0; i < std::size(handled); ++i) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(handled[i], &action, &_previous[i]);
    }
}

TerminationSignals::~TerminationSignals() {
    if (_fd < 0)
        return;
    for (std::size_t i = 0; i < std::size(handled); ++i)
        ::sigaction(handled[i], &_previous[i], nullptr);
    signalFd = -1;
    _notifier.reset();
    ::close(_fd);
}

void TerminationSignals::onReadable() {
    std::uint64_t value = 0;
    if (::read(_fd, &value, sizeof value) != sizeof value)
        return;
    _requested = true;
    // A modal dialog runs its own loop, which quitting the application does not end, and start-up
    // may be waiting in one before the main loop runs: each is ended as without a choice.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible())
            dialog->done(0);
    QCoreApplication::quit();
}

} // namespace Rurezizer::posix
