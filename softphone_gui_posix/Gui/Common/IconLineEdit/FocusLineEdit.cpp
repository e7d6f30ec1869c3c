#include "Gui/Common/IconLineEdit/FocusLineEdit.h"

FocusLineEdit::FocusLineEdit(QWidget* parent) : AccessibilityLineEdit(parent) {}

void FocusLineEdit::keyPressEvent(QKeyEvent* event) {
    QLineEdit::keyPressEvent(event);
    Q_EMIT keyPressed();
}

void FocusLineEdit::keyReleaseEvent(QKeyEvent* event) {
    QLineEdit::keyReleaseEvent(event);
    Q_EMIT keyReleased();
}

void FocusLineEdit::focusInEvent(QFocusEvent* event) {
    AccessibilityLineEdit::focusInEvent(event);
    Q_EMIT focusReceived();
}

void FocusLineEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    Q_EMIT focusLost();
}
