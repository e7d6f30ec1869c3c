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
    if (actionName == QAccessibleActionInterface::pressAction())
        press();
}

bool AccessibleWidgetBase::isSelected() const {
    return false;
}

} // namespace Rurezizer::Accessibility
