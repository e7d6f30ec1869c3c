// WindowMoveEventFilter: tells when the watched window is being dragged. The first move event of a
// drag logs "Move has started" and every move event runs the move callbacks; the drag ends with the
// next non-client mouse release, or, since X11 window managers send none, once no move event has
// come for the quiet interval (300 ms unless the constructor is told otherwise). The end logs "Move is
// finished". Events are never swallowed.
//
// Thread: the GUI thread (the watched window's).
#pragma once

#include "krel_callback.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class WindowMoveEventFilter : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultQuietMs = 300;

    explicit WindowMoveEventFilter(QObject* parent = nullptr, int quietMs = defaultQuietMs);
    ~WindowMoveEventFilter() override;

    void install(QObject* watched);
    void addMoveCallback(krel::callback<void()> callback);

    bool isMoving() const { return _moving; }

    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void onMoveStart();
    void onMoveEnd();
    void endMove();

    QPointer<QObject> _watched;
    bool _moving = false;
    QList<krel::callback<void()>> _moveCallbacks;
    QTimer _quiet;
};
