// A 56 x 56 call action of the call participant widget: an ActionButton ("actionButton", styled by
// the application style sheet, its dynamic property "selected" for the hold button) inside a
// container that emits callActionButtonClicked for a click of the inner button and for a left
// release on the container itself (ActivatableWidget::activate, Space or Return with the focus, an
// assistive client's press). Disabling the inner button leaves the container's activation working.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/ActivatableWidget/ActivatableWidget.h"

class ActionButton;
class QAccessibleInterface;

class CallActionButton : public ActivatableWidget {
    Q_OBJECT
public:
    explicit CallActionButton(QWidget* parent = nullptr);
    ~CallActionButton() override;

    void setButtonEnabled(bool enabled);
    void setSelected(bool selected);
    // The inner button's tool tip and the container's accessible name.
    void setToolTipText(const QString& text);

    ActionButton* actionButton() const { return _actionButton; }

Q_SIGNALS:
    void callActionButtonClicked();

private Q_SLOTS:
    void on_actionButton_clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ActionButton* _actionButton;
};

// The accessible interface of CallActionButton (installed as each application object is made);
// null for any other class name and for objects that are no widgets.
QAccessibleInterface* callActionButtonAccessibleFactory(const QString& className, QObject* object);
