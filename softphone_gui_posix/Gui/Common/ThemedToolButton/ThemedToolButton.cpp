/*
 * Builds a tool button's style sheet from its picture paths. Setters compare, store and emit
 * styleSheetChanged(), and the connected rebuild() replaces the sheet as a whole. Subclasses share
 * storePicture() and pictureRule() and can add rules by connecting to the same signal, as their
 * slots run after this one.
 */
#include "Gui/Common/ThemedToolButton/ThemedToolButton.h"

#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"

ThemedToolButton::ThemedToolButton(QWidget* parent) : QToolButton(parent) {
    connect(this, &ThemedToolButton::styleSheetChanged, this, &ThemedToolButton::rebuild);
}

ThemedToolButton::~ThemedToolButton() = default;

void ThemedToolButton::storePicture(QString& member, const QString& path) {
    if (member == path)
        return;
    member = path;
    Q_EMIT styleSheetChanged();
}

// The selector "QToolButton {" becomes "QToolButton {image: ...;}". Callers check for an empty
// path first.
QString ThemedToolButton::pictureRule(const char* selector, const QString& path) {
    return QString::fromLatin1(selector) + QStringLiteral("image: ") +
           Resources::instance().getImageFileAsUrl(path, QString()) + QStringLiteral(";}");
}

void ThemedToolButton::setIconPath(const QString& path) {
    storePicture(_icon, path);
}
void ThemedToolButton::setIconHover(const QString& path) {
    storePicture(_iconHover, path);
}
void ThemedToolButton::setIconPressed(const QString& path) {
    storePicture(_iconPressed, path);
}
void ThemedToolButton::setIconDisabled(const QString& path) {
    storePicture(_iconDisabled, path);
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
    // When the three required pictures are written one by one, the first two signals end here and
    // the third builds the sheet.
    if (_icon.isEmpty() || _iconHover.isEmpty() || _iconPressed.isEmpty())
        return;
    QString sheet = pictureRule("QToolButton {", _icon);
    if (!_iconHover.isEmpty()) {
        sheet += pictureRule("QToolButton:hover {", _iconHover);
        // Over a split button's arrow the main area keeps its normal picture.
        sheet +=
            pictureRule(R"(QToolButton[hasDropdownToggle="true"][dropdownToggleHovered="true"] {)", _icon);
        // Two attribute selectors outweigh the single :hover state, so these rules decide although
        // Qt treats the whole button as hovered.
        sheet += pictureRule(R"(QToolButton[hasDropdownToggle="true"][primaryActionAreaHovered="true"] {)",
                             _iconHover);
    }
    // A pressed button is usually hovered too; both rules weigh the same, so the pressed one must
    // come later to win.
    if (!_iconPressed.isEmpty())
        sheet += pictureRule("QToolButton:pressed {", _iconPressed);
    if (!_iconDisabled.isEmpty())
        sheet += pictureRule("QToolButton:disabled {", _iconDisabled);
    setStyleSheet(sheet);
    QWidgetUtils::applyToolTipStyle(this);
    // A width of 24 alone changes nothing; once the height is 24 too, the size becomes 24 x 24.
    // Going back to -1 keeps the last size.
    if (_iconWidth != -1 && _iconHeight != -1)
        setIconSize(QSize(_iconWidth, _iconHeight));
}
