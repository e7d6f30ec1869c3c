#include "Gui/Accessibility/AccessibleWidgetBase.h"

#include <QWidget>

namespace Rurezizer::Accessibility {

AccessibleWidgetBase::AccessibleWidgetBase(QWidget* widget, QAccessible::Role role)
    : QAccessibleWidget(widget, role, QString()), _role(role) {}

AccessibleWidgetBase::~AccessibleWidgetBase() = default;

QString AccessibleWidgetBase::text(QAccessible::Text t) const {
    const QWidget* w = qobject_cast<const QWidget*>(object());
    if (w == nullptr)
        return QString();
    switch (t) {
    case QAccessible::Name:
        return w->accessibleName();
    case QAccessible::Description:
        return w->accessibleDescription();
    default:
        return QAccessibleWidget::text(t);
    }
}

QAccessible::Role AccessibleWidgetBase::role() const {
    return _role;
}

QAccessible::State AccessibleWidgetBase::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    const QWidget* w = qobject_cast<const QWidget*>(object());
    if (w == nullptr)
        return s;
    s.focusable = true;
    s.focused = w->hasFocus();
    s.selectable = true;
    s.selected = isSelected();
    return s;
}

QStringList AccessibleWidgetBase::actionNames() const {
    return {QAccessibleActionInterface::pressAction()};
}

void AccessibleWidgetBase::doAction(const QString& actionName) {
    // A disabled button is not pressed by an assistive client either, as Qt's own buttons are not:
    // a hold the call may not take yet must not be taken through the screen reader.
    if (actionName == QAccessibleActionInterface::pressAction() && widget()->isEnabled())
        press();
}

bool AccessibleWidgetBase::isSelected() const {
    return false;
}

} // namespace Rurezizer::Accessibility
