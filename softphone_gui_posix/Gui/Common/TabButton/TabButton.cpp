#include "Gui/Common/TabButton/TabButton.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include "Gui/Accessibility/AccessibleWidgetBase.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QLabel>
#include <QStyle>

namespace {

QAccessibleInterface* makeAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("TabButton") || !object || !object->isWidgetType())
        return nullptr;
    return new Rurezizer::Accessibility::CustomButtonAccessible<TabButton>(
        static_cast<QWidget*>(object), [](TabButton* button) { Q_EMIT button->buttonClicked(); },
        [](const TabButton* button) { return button->isSelected(); }, QAccessible::PageTab);
}

// Qt forgets the factories when an application object goes, so the factory is installed as each
// one is made.
void installAccessibleFactory() {
    QAccessible::installFactory(&makeAccessible);
}
Q_COREAPP_STARTUP_FUNCTION(installAccessibleFactory)

} // namespace

QAccessibleInterface* tabButtonAccessibleFactory(const QString& className, QObject* object) {
    return makeAccessible(className, object);
}

TabButton::TabButton(Tab::Type type, krel::string identifier, const QString& title, const QString& address,
                     QWidget* parent)
    : QPushButton(title, parent), _type(type), _identifier(std::move(identifier)), _address(address) {
    setObjectName(krel::qt::to_qstring(_identifier) + QStringLiteral("Tab"));
    setFocusPolicy(Qt::TabFocus);
    setToolTip(title);
    setFlat(true);
    setMinimumSize(56, 48);
    setProperty("selected", false);
    _badge = new QLabel(this);
    _badge->setObjectName(QStringLiteral("badge"));
    _badge->setAlignment(Qt::AlignCenter);
    _badge->hide();
    connect(this, &QPushButton::clicked, this, &TabButton::buttonClicked);
}

void TabButton::setSelected(bool selected) {
    if (selected == _selected)
        return;
    _selected = selected;
    setProperty("selected", selected);
    style()->unpolish(this);
    style()->polish(this);
    // Until the theme's style sheet marks it, the tab in front is drawn pressed.
    setDown(false);
    setFlat(!selected);
    update();
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("TabButton selected state changed");
        s.add_field("TabButton ID", _identifier);
        s.add_field("Selected", selected ? 1 : 0);
    }
}

void TabButton::setBadgeCount(int count) {
    if (count == _badgeCount)
        return;
    _badgeCount = count;
    _badge->setText(count <= 0 ? QString() : count < 100 ? QString::number(count) : QStringLiteral("99+"));
    _badge->setVisible(count > 0);
    if (count > 0) {
        _badge->adjustSize();
        _badge->move(width() - _badge->width() - 2, 2);
    }
}

QString TabButton::badgeText() const {
    return _badge->isHidden() ? QString() : _badge->text();
}
