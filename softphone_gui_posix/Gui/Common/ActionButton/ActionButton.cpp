#include "Gui/Common/ActionButton/ActionButton.h"

#include "Utils/QWidgetUtils.h"

namespace {

template <class T> bool store(T& member, const T& value) {
    if (member == value)
        return false;
    member = value;
    return true;
}

} // namespace

ActionButton::ActionButton(QWidget* parent) : GesturedButton(parent) {
    connect(this, &ActionButton::styleSheetChanged, this, &ActionButton::rebuild);
}

void ActionButton::setIconPath(const QString& path) {
    if (store(_icon, path))
        Q_EMIT styleSheetChanged();
}

void ActionButton::setIconHover(const QString& path) {
    if (store(_iconHover, path))
        Q_EMIT styleSheetChanged();
}

void ActionButton::setIconPressed(const QString& path) {
    if (store(_iconPressed, path))
        Q_EMIT styleSheetChanged();
}

void ActionButton::setIconDisabled(const QString& path) {
    if (store(_iconDisabled, path))
        Q_EMIT styleSheetChanged();
}

void ActionButton::setIconWidth(int width) {
    if (store(_iconWidth, width))
        Q_EMIT styleSheetChanged();
}

void ActionButton::setIconHeight(int height) {
    if (store(_iconHeight, height))
        Q_EMIT styleSheetChanged();
}

void ActionButton::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

void ActionButton::rebuild() {
    if (_icon.isEmpty() || _iconHover.isEmpty() || _iconPressed.isEmpty())
        return;
    QWidgetUtils::setPushButtonIcons(this, _icon, _iconHover, _iconPressed, _iconDisabled);
    QWidgetUtils::applyToolTipStyle(this);
    if (_iconWidth != -1 && _iconHeight != -1)
        setIconSize(QSize(_iconWidth, _iconHeight));
}
