// A picture of the program's first window, for runs without anybody watching the screen (a server
// under Xvfb, a test): with SOFTPHONE_SCREENSHOT=<path> in the environment, the first top-level
// window that is shown is grabbed once it is exposed and has painted, and written to the path as PNG
// (through a temporary file renamed over it, so a reader never sees half a picture). The path is then
// printed on standard output as "Screenshot written: <path>". One picture per process; a failure is
// logged (and printed on standard error) and nothing else changes.
//
// Thread: the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;
class QWindow;

namespace Rurezizer::posix {

class ScreenshotHook : public QObject {
    Q_OBJECT

public:
    // The variable that names the picture's path.
    static constexpr const char* variable = "SOFTPHONE_SCREENSHOT";

    // Watches the application's windows when the variable is set (the hook is a child of the
    // application); nothing otherwise. Returns the hook or null.
    static ScreenshotHook* installFromEnvironment();

    explicit ScreenshotHook(QString path, QObject* parent = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // After the picture was written (true) or could not be (false).
    void finished(bool written, const QString& path);

private:
    void grab();

    QString _path;
    QPointer<QWidget> _window;
    bool _exposed = false;
    bool _scheduled = false;
    bool _done = false;
};

} // namespace Rurezizer::posix
