#include "Gui/Common/ActivatableWidget/ActivatableWidget.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

ActivatableWidget::ActivatableWidget(QWidget* parent) : QWidget(parent) {}

void ActivatableWidget::activate() {
    const QPointF centre = QRectF(rect()).center();
    const QPointF global = mapToGlobal(centre);
    // The press may run code that destroys the widget; the release then goes nowhere.
    QPointer<ActivatableWidget> self(this);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(this, &press);
    if (!self)
        return;
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(this, &release);
}

void ActivatableWidget::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat() &&
        event->modifiers() == Qt::NoModifier) {
        activate();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
