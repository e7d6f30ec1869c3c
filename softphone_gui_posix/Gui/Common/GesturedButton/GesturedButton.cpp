#include "Gui/Common/GesturedButton/GesturedButton.h"

#include <QContextMenuEvent>
#include <QGestureEvent>
#include <QMouseEvent>
#include <QTapAndHoldGesture>
#include <QTimer>

GesturedButton::GesturedButton(QWidget* parent) : QPushButton(parent) {
    grabGesture(Qt::TapAndHoldGesture);
    _singleClickTimer = new QTimer(this);
    connect(_singleClickTimer, SIGNAL(timeout()), this, SLOT(singleClickTimerTicked()));
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!isEnabled())
            return;
        _singleClickTimer->stop();
        Q_EMIT onUserClicked();
    });
}

GesturedButton::~GesturedButton() {
    ungrabGesture(Qt::TapAndHoldGesture);
}

bool GesturedButton::event(QEvent* event) {
    if (!isEnabled())
        return QPushButton::event(event);
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (QGesture* hold = gestures->gesture(Qt::TapAndHoldGesture);
            hold != nullptr && hold->state() == Qt::GestureFinished && !_pressConsumed) {
            _singleClickTimer->stop();
            Q_EMIT onUserLongPressed();
        }
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        if (_pressConsumed)
            _pressConsumed = false;
        else
            _singleClickTimer->start(singleClickMs);
    }
    return QPushButton::event(event);
}

void GesturedButton::mousePressEvent(QMouseEvent* event) {
    if (isEnabled()) {
        if (event->button() == Qt::RightButton) {
            _pressConsumed = true;
            Q_EMIT onUserRightClicked();
            event->accept();
            return;
        }
        if (event->button() == Qt::LeftButton)
            _pressConsumed = false;
    }
    QAbstractButton::mousePressEvent(event);
}

void GesturedButton::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!isEnabled()) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    _singleClickTimer->stop();
    _pressConsumed = true;
    Q_EMIT onUserDoubleClicked();
    event->accept();
}

void GesturedButton::contextMenuEvent(QContextMenuEvent* event) {
    if (isEnabled()) {
        event->accept();
        return;
    }
    QWidget::contextMenuEvent(event);
}

void GesturedButton::singleClickTimerTicked() {
    if (!isEnabled())
        return;
    _singleClickTimer->stop();
    Q_EMIT onUserClicked();
}
