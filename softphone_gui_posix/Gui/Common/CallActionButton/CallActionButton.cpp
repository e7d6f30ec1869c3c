/*
 * Wraps a flat ActionButton in a focusable container of fixed size and brings the ways of pressing
 * it together in callActionButtonClicked. A click of the inner button arrives through a slot
 * connected by name, a left release on the container through mouseReleaseEvent, and an assistive
 * press through the accessible interface. Enabled and selected state go to the inner button alone.
 */
#include "Gui/Common/CallActionButton/CallActionButton.h"

#include "Gui/Accessibility/AccessibleWidgetBase.h"
#include "Gui/Common/ActionButton/ActionButton.h"
#include "Utils/QWidgetUtils.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace {

// Qt also asks with the names of an object's base classes, so a subclass can be served here too.
// Null lets Qt go on to other factories; a returned interface passes to Qt.
QAccessibleInterface* makeAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("CallActionButton") || !object || !object->isWidgetType())
        return nullptr;
    return new Rurezizer::Accessibility::CustomButtonAccessible<CallActionButton>(
        static_cast<QWidget*>(object), [](CallActionButton* button) { Q_EMIT button->callActionButtonClicked(); },
        krel::callback<bool(const CallActionButton*)>(), QAccessible::Button);
}

// Qt forgets the factories when an application object goes, so the factory is installed as each
// one is made.
void installAccessibleFactory() {
    QAccessible::installFactory(&makeAccessible);
}
Q_COREAPP_STARTUP_FUNCTION(installAccessibleFactory)

} // namespace

QAccessibleInterface* callActionButtonAccessibleFactory(const QString& className, QObject* object) {
    return makeAccessible(className, object);
}

CallActionButton::CallActionButton(QWidget* parent) : ActivatableWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CallActionButton"));
    resize(56, 56);
    QSizePolicy policy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
    setMinimumSize(56, 56);
    setMaximumSize(56, 56);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    _actionButton = new ActionButton(this);
    _actionButton->setObjectName(QStringLiteral("actionButton"));
    _actionButton->setMinimumSize(56, 56);
    _actionButton->setMaximumSize(56, 56);
    _actionButton->setIconSize(QSize(23, 23));
    _actionButton->setFlat(true);
    layout->addWidget(_actionButton);
    // Pairs on_actionButton_clicked with the child's object name, so the child must be named
    // before this call, and renaming either one silently drops the connection.
    QMetaObject::connectSlotsByName(this);
    // Focus comes by Tab only; a mouse click does not move it here.
    setFocusPolicy(Qt::TabFocus);
}

CallActionButton::~CallActionButton() = default;

void CallActionButton::setButtonEnabled(bool enabled) {
    _actionButton->setEnabled(enabled);
}

void CallActionButton::setSelected(bool selected) {
    QWidgetUtils::setSelected(_actionButton, selected);
}

void CallActionButton::setToolTipText(const QString& text) {
    _actionButton->setToolTip(text);
    // The container takes the focus and is what assistive clients see as the button, so it carries
    // the name.
    setAccessibleName(text);
}

void CallActionButton::on_actionButton_clicked() {
    Q_EMIT callActionButtonClicked();
}

void CallActionButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        event->accept();
        Q_EMIT callActionButtonClicked();
        return;
    }
    // The base handler ignores the event, so releases of other buttons go on to the parent widget.
    QWidget::mouseReleaseEvent(event);
}
