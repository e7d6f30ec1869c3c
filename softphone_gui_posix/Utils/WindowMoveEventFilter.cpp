/*
 * Turns the move events of one watched object into a start, a run of callbacks and an end.
 * eventFilter opens a move on its first event and restarts the single-shot quiet timer on each
 * one; endMove closes it, called by the timeout or by a non-client release, whichever comes first.
 * Start and end both go through report, which sends one line to Qt's debug output and to the
 * incident log.
 */
#include "Utils/WindowMoveEventFilter.h"

#include "Utils/QWidgetUtils.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QDebug>
#include <QEvent>

namespace {

void report(const QObject* watched, const char* what, const char* function, int line) {
    const QString text = QStringLiteral("%1: %2    [%3 line %4]")
                             .arg(QWidgetUtils::describeObject(watched), QLatin1String(what),
                                  QLatin1String(function))
                             .arg(line);
    qDebug().noquote() << text;
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::qt::to_string(text));
}

} // namespace

WindowMoveEventFilter::WindowMoveEventFilter(QObject* parent, int quietMs) : QObject(parent) {
    _quiet.setSingleShot(true);
    _quiet.setInterval(quietMs);
    connect(&_quiet, &QTimer::timeout, this, &WindowMoveEventFilter::endMove);
}

WindowMoveEventFilter::~WindowMoveEventFilter() {
    if (_watched)
        _watched->removeEventFilter(this);
    _moveCallbacks.clear();
}

void WindowMoveEventFilter::install(QObject* watched) {
    if (_watched)
        _watched->removeEventFilter(this);
    _watched = watched;
    if (watched != nullptr)
        watched->installEventFilter(this);
}

void WindowMoveEventFilter::addMoveCallback(krel::callback<void()> callback) {
    _moveCallbacks.append(std::move(callback));
}

bool WindowMoveEventFilter::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::Move) {
        if (!_moving) {
            onMoveStart();
            _moving = true;
        }
        // Restarting pushes the end back: with 300 ms, moves at 0, 200 and 400 ms end at 700 ms.
        _quiet.start();
        // The loop runs over a copy, so a callback that adds another cannot disturb it; the new
        // one first runs on the next move event.
        const QList<krel::callback<void()>> callbacks = _moveCallbacks;
        for (const auto& callback : callbacks)
            callback();
    } else if (event->type() == QEvent::NonClientAreaMouseButtonRelease) {
        endMove();
    }
    return QObject::eventFilter(object, event);
}

void WindowMoveEventFilter::endMove() {
    _quiet.stop();
    // A release with no move before it stops here and logs nothing.
    if (!_moving)
        return;
    onMoveEnd();
    _moving = false;
}

void WindowMoveEventFilter::onMoveStart() {
    report(_watched.data(), "Move has started", "WindowMoveEventFilter::onMoveStart", 100);
}

void WindowMoveEventFilter::onMoveEnd() {
    report(_watched.data(), "Move is finished", "WindowMoveEventFilter::onMoveEnd", 117);
}
