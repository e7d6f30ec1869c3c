#include "Gui/Common/ActionLabel/ActionLabel.h"

#include <QGestureEvent>
#include <QMouseEvent>
#include <QTimer>

ActionLabel::ActionLabel(QWidget* parent) : QLabel(parent) {
    grabGesture(Qt::TapAndHoldGesture);
    _singleClickTimer = new QTimer(this);
    connect(_singleClickTimer, SIGNAL(timeout()), this, SLOT(singleClickTimerTicked()));
}

ActionLabel::~ActionLabel() {
    ungrabGesture(Qt::TapAndHoldGesture);
}

bool ActionLabel::event(QEvent* event) {
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (QGesture* hold = gestures->gesture(Qt::TapAndHoldGesture);
            hold != nullptr && hold->state() == Qt::GestureFinished && isEnabled()) {
            _singleClickTimer->stop();
            _pressConsumed = true;
            Q_EMIT onUserLongPressed();
        }
        return true;
    }
    // Releases reach a disabled label here, ahead of the dispatch that drops its presses: without
    // the check it would report a click for every release, a right click included.
    if (event->type() == QEvent::MouseButtonRelease && isEnabled()) {
        if (_pressConsumed)
            _pressConsumed = false;
        else
            _singleClickTimer->start(singleClickMs);
    }
    return QLabel::event(event);
}

void ActionLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        _pressConsumed = true;
        Q_EMIT onUserRightClicked();
    }
    QLabel::mousePressEvent(event);
}

void ActionLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    _singleClickTimer->stop();
    _pressConsumed = true;
    Q_EMIT onUserDoubleClicked();
    event->accept();
}

void ActionLabel::singleClickTimerTicked() {
    _singleClickTimer->stop();
    // A label disabled between the release and the tick does not act any more.
    if (isEnabled())
        Q_EMIT onUserClicked();
}
