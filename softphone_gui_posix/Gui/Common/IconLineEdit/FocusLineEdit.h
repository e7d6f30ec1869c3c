// The widget set's single-line text field that reports focus and key activity as signals, each after
// the field has handled the event itself.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Accessibility/AccessibilityLineEdit.h"

class FocusLineEdit : public Rurezizer::Accessibility::AccessibilityLineEdit {
    Q_OBJECT
public:
    explicit FocusLineEdit(QWidget* parent = nullptr);

Q_SIGNALS:
    void focusReceived();
    void focusLost();
    void keyPressed();
    void keyReleased();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};
