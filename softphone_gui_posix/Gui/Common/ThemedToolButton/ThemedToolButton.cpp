#include "Gui/Common/ThemedToolButton/ThemedToolButton.h"

#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"

namespace {

bool store(QString& member, const QString& value) {
    if (member == value)
        return false;
    member = value;
    return true;
}

QString rule(const char* selector, const QString& path) {
    return QString::fromLatin1(selector) + QStringLiteral("image: ") +
           Resources::instance().getImageFileAsUrl(path, QString()) + QStringLiteral(";}");
}

} // namespace

ThemedToolButton::ThemedToolButton(QWidget* parent) : QToolButton(parent) {
    connect(this, &ThemedToolButton::styleSheetChanged, this, &ThemedToolButton::rebuild);
}

ThemedToolButton::~ThemedToolButton() = default;

void ThemedToolButton::setIconPath(const QString& path) {
    if (store(_icon, path))
        Q_EMIT styleSheetChanged();
}
void ThemedToolButton::setIconHover(const QString& path) {
    if (store(_iconHover, path))
        Q_EMIT styleSheetChanged();
}
void ThemedToolButton::setIconPressed(const QString& path) {
    if (store(_iconPressed, path))
        Q_EMIT styleSheetChanged();
}
void ThemedToolButton::setIconDisabled(const QString& path) {
    if (store(_iconDisabled, path))
        Q_EMIT styleSheetChanged();
}
void ThemedToolButton::setIconWidth(int width) {
    if (width == _iconWidth)
        return;
    _iconWidth = width;
    Q_EMIT styleSheetChanged();
}
void ThemedToolButton::setIconHeight(int height) {
    if (height == _iconHeight)
        return;
    _iconHeight = height;
    Q_EMIT styleSheetChanged();
}

void ThemedToolButton::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

void ThemedToolButton::rebuild() {
    if (_icon.isEmpty() || _iconHover.isEmpty() || _iconPressed.isEmpty())
        return;
    QString sheet = rule("QToolButton {", _icon);
    if (!_iconHover.isEmpty()) {
        sheet += rule("QToolButton:hover {", _iconHover);
        // Over a split button's arrow the main area keeps its normal picture.
        sheet += rule(R"(QToolButton[hasDropdownToggle="true"][dropdownToggleHovered="true"] {)", _icon);
        sheet += rule(R"(QToolButton[hasDropdownToggle="true"][primaryActionAreaHovered="true"] {)", _iconHover);
    }
    if (!_iconPressed.isEmpty())
        sheet += rule("QToolButton:pressed {", _iconPressed);
    if (!_iconDisabled.isEmpty())
        sheet += rule("QToolButton:disabled {", _iconDisabled);
    setStyleSheet(sheet);
    QWidgetUtils::applyToolTipStyle(this);
    if (_iconWidth != -1 && _iconHeight != -1)
        setIconSize(QSize(_iconWidth, _iconHeight));
}
