// SIGINT, SIGTERM and SIGHUP (Ctrl-C at a terminal, a service manager or a test stopping the program)
// end the Qt event loop as quitting does, so that start-up's shutdown runs: the SDK stops, the log
// reaches its file and the process exits with the event loop's result (0). An open modal dialog is
// ended first, as if left without a choice.
//
// The handler only writes to an eventfd; a QSocketNotifier on the GUI thread reads it and quits.
// While the object lives the three signals are handled so; its destructor restores what was there.
//
// Thread: the GUI thread (after the QApplication exists).
#pragma once

#include <QObject>

#include <csignal>
#include <memory>

class QSocketNotifier;

namespace Rurezizer::posix {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Whether a signal asked the program to end.
    bool requested() const noexcept { return _requested; }

private:
    void onReadable();

    int _fd = -1;
    bool _requested = false;
    std::unique_ptr<QSocketNotifier> _notifier;
    struct sigaction _previous[3] {};
};

} // namespace Rurezizer::posix
