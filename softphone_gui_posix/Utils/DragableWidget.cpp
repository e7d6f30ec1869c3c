/*
 * Lets a left-button drag move the whole top-level window: the press stores where in the window's
 * frame it landed, each move puts that point back under the pointer, and the release ends the
 * drag.
 */
#include "Utils/DragableWidget.h"

#include <QMouseEvent>

DragableWidget::DragableWidget(QWidget* parent) : QWidget(parent) {}

void DragableWidget::setMovable(bool movable) {
    _movable = movable;
    if (!movable)
        _dragging = false;
}

void DragableWidget::mousePressEvent(QMouseEvent* event) {
    if (_movable && event->button() == Qt::LeftButton) {
        _dragging = true;
        // A press at (110, 60) in a window at (100, 50) keeps (10, 10).
        _offset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void DragableWidget::mouseMoveEvent(QMouseEvent* event) {
    if (_dragging && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPosition().toPoint() - _offset);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void DragableWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (_dragging && event->button() == Qt::LeftButton) {
        _dragging = false;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}
