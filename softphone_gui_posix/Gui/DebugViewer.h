// The debug viewer: a window of its own with the SIP traffic the SDK has collected (the facade's
// collected log, every entry with its details), read again by its refresh button. There is one
// viewer at a time: asking for it again brings the open one to the front with the text read anew;
// closing it destroys it, and so does the program's end. Reached by the desktop call handler's debug-viewer code.
//
// Thread: the GUI thread.
#pragma once

#include <QWidget>

class QPlainTextEdit;

namespace Rurezizer {

class DebugViewer : public QWidget {
    Q_OBJECT

public:
    // Opens the viewer (made on first use), fills it and raises it; returns it.
    static DebugViewer* showViewer();
    // The open viewer, or null.
    static DebugViewer* current();
    // Destroys the open viewer, if any: the program's end, once the event loop has stopped.
    static void closeViewer();

    explicit DebugViewer(QWidget* parent = nullptr);
    ~DebugViewer() override;

    // The collected text now; empty without a running SDK.
    QString text() const;

public Q_SLOTS:
    void refresh();

private:
    QPlainTextEdit* _log;
};

} // namespace Rurezizer
