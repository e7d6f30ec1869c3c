#include "Posix/ScreenshotHook_Posix.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

namespace Rurezizer::posix {

ScreenshotHook* ScreenshotHook::installFromEnvironment() {
    const char* path = std::getenv(variable);
    if (path == nullptr || path[0] == '\0' || QApplication::instance() == nullptr)
        return nullptr;
    auto* hook = new ScreenshotHook(QFileInfo(QString::fromLocal8Bit(path)).absoluteFilePath(), QApplication::instance());
    QApplication::instance()->installEventFilter(hook);
    return hook;
}

ScreenshotHook::ScreenshotHook(QString path, QObject* parent) : QObject(parent), _path(std::move(path)) {}

bool ScreenshotHook::eventFilter(QObject* watched, QEvent* event) {
    if (_done)
        return false;
    switch (event->type()) {
    case QEvent::Show:
        if (_window.isNull()) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && widget->isWindow())
                _window = widget;
        }
        break;
    case QEvent::Expose:
        // The expose arrives at the widget's native window, not at the widget.
        if (!_window.isNull() && watched == _window->windowHandle() && _window->windowHandle()->isExposed())
            _exposed = true;
        break;
    case QEvent::Paint:
        // A zero timer runs once this paint has been handled and flushed to the window.
        if (_exposed && !_scheduled && watched == _window.data()) {
            _scheduled = true;
            QTimer::singleShot(0, this, &ScreenshotHook::grab);
        }
        break;
    default:
        break;
    }
    return false;
}

void ScreenshotHook::grab() {
    if (_done || _window.isNull())
        return;
    _done = true;
    QApplication::instance()->removeEventFilter(this);
    // What the display shows, where it can be read back; else what the window painted.
    QPixmap picture;
    if (QScreen* screen = _window->screen())
        picture = screen->grabWindow(_window->winId());
    if (picture.isNull() || picture.size() != _window->size() * _window->devicePixelRatio())
        picture = _window->grab();
    QSaveFile file(_path);
    file.setDirectWriteFallback(false);
    const bool written = !picture.isNull() && file.open(QIODevice::WriteOnly) && picture.save(&file, "PNG") &&
                         file.commit();
    if (written) {
        std::printf("Screenshot written: %s\n", _path.toLocal8Bit().constData());
        std::fflush(stdout);
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Screenshot written");
            s.add_field("Path", krel::qt::to_string(_path));
        }
    } else {
        std::fprintf(stderr, "Screenshot could not be written to %s\n", _path.toLocal8Bit().constData());
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("ScreenshotHook::grab\nThe screenshot could not be written");
            s.add_field("Path", krel::qt::to_string(_path));
        }
    }
    Q_EMIT finished(written, _path);
}

} // namespace Rurezizer::posix
