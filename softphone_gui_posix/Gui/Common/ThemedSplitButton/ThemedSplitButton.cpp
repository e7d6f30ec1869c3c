/*
 * Splits one tool button into a main area and an arrow area, each with its own hover state and
 * mouse handling. Mouse events are first placed by isInDropdownToggle(); arrow presses are kept
 * here in _dropdownPressed until the release, while the main area's go on to Qt. Pointer events
 * write two dynamic properties that the style sheet selects on. Picture and toggle changes emit
 * styleSheetChanged(), which runs the base's rebuild and then rebuildSplit(). Menu and toggle can
 * be set in either order, since attachMenu() runs after both.
 */
#include "Gui/Common/ThemedSplitButton/ThemedSplitButton.h"

#include "Utils/QWidgetUtils.h"

#include <QEnterEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionToolButton>

ThemedSplitButton::ThemedSplitButton(QWidget* parent) : ThemedToolButton(parent) {
    // Without tracking, moves arrive only while a mouse button is held, and the hover properties
    // would not follow the pointer.
    setAttribute(Qt::WA_MouseTracking);
    setProperty("primaryActionAreaHovered", false);
    setProperty("dropdownToggleHovered", false);
    // Connected after the base's own rebuild, so it runs after it on every change.
    connect(this, &ThemedToolButton::styleSheetChanged, this, &ThemedSplitButton::rebuildSplit);
}

ThemedSplitButton::~ThemedSplitButton() = default;

void ThemedSplitButton::setDropdownToggleArrowIcon(const QString& path) {
    storePicture(_arrow, path);
}
void ThemedSplitButton::setDropdownToggleArrowIconHover(const QString& path) {
    storePicture(_arrowHover, path);
}
void ThemedSplitButton::setDropdownToggleArrowIconPressed(const QString& path) {
    storePicture(_arrowPressed, path);
}
void ThemedSplitButton::setDropdownToggleArrowIconDisabled(const QString& path) {
    storePicture(_arrowDisabled, path);
}

// Works on the sheet the base has just rebuilt: the hover rules go behind it and the arrow rules
// in front. Without a plain arrow picture the other arrow pictures are not used, and the style's
// own arrow stays.
void ThemedSplitButton::rebuildSplit() {
    if (!_hasDropdownToggle)
        return;
    if (!iconPath().isEmpty() && !iconHover().isEmpty())
        setStyleSheet(
            styleSheet() +
            pictureRule(R"(QToolButton[hasDropdownToggle="true"][dropdownToggleHovered="true"] {)",
                        iconPath()) +
            pictureRule(R"(QToolButton[hasDropdownToggle="true"][primaryActionAreaHovered="true"] {)",
                        iconHover()));
    if (!_arrow.isEmpty()) {
        QString arrows = pictureRule("QToolButton::menu-arrow {", _arrow);
        if (!_arrowHover.isEmpty())
            arrows += pictureRule("QToolButton::menu-arrow:hover {", _arrowHover);
        if (!_arrowPressed.isEmpty())
            arrows += pictureRule("QToolButton::menu-arrow:pressed {", _arrowPressed);
        if (!_arrowDisabled.isEmpty())
            arrows += pictureRule("QToolButton::menu-arrow:disabled {", _arrowDisabled);
        setStyleSheet(arrows + styleSheet());
    }
}

// A menu that has been destroyed reads as null here, yet the popup mode still shows the arrow,
// whose click is then reported by signal.
void ThemedSplitButton::attachMenu() {
    setMenu(_hasDropdownToggle ? _dropdownMenu.data() : nullptr);
    setPopupMode(_hasDropdownToggle ? QToolButton::MenuButtonPopup : QToolButton::DelayedPopup);
}

void ThemedSplitButton::setHasDropdownToggle(bool on) {
    if (on == _hasDropdownToggle)
        return;
    // The member is set before the property: writing a declared property calls this setter again,
    // and the comparison above then ends that second call.
    _hasDropdownToggle = on;
    QWidgetUtils::setBoolProperty(this, QStringLiteral("hasDropdownToggle"), on);
    attachMenu();
    clearHover();
    Q_EMIT styleSheetChanged();
}

void ThemedSplitButton::setDropdownMenu(QMenu* menu) {
    if (menu == nullptr)
        return;
    // Kept even while the toggle is off, so that turning it on later attaches this menu.
    _dropdownMenu = menu;
    attachMenu();
}

QMenu* ThemedSplitButton::dropdownMenu() const {
    return _dropdownMenu;
}

bool ThemedSplitButton::isInDropdownToggle(const QPoint& point) const {
    if (!_hasDropdownToggle || popupMode() != QToolButton::MenuButtonPopup)
        return false;
    // The style computes the arrow's rectangle from the current option, so the hit area follows
    // the style and layout direction in use.
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const QRect arrow = style()->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButtonMenu, this);
    return arrow.contains(point);
}

void ThemedSplitButton::setHoverProperty(const char* name, bool value) {
    if (property(name).toBool() != value)
        QWidgetUtils::setBoolProperty(this, QString::fromLatin1(name), value);
}

// At most one area counts as hovered once this returns. If a 60 x 20 button has its arrow from x =
// 45, the point (50, 10) sets the arrow, (10, 10) the main area, and (70, 10), reachable while a
// pressed button is dragged outside, clears both.
void ThemedSplitButton::updateHover(const QPoint& point) {
    if (!isEnabled() || !_hasDropdownToggle || !rect().contains(point)) {
        setHoverProperty("primaryActionAreaHovered", false);
        setHoverProperty("dropdownToggleHovered", false);
        return;
    }
    const bool onArrow = isInDropdownToggle(point);
    setHoverProperty("dropdownToggleHovered", onArrow);
    setHoverProperty("primaryActionAreaHovered", !onArrow);
}

void ThemedSplitButton::clearHover() {
    setHoverProperty("primaryActionAreaHovered", false);
    setHoverProperty("dropdownToggleHovered", false);
}

void ThemedSplitButton::mousePressEvent(QMouseEvent* event) {
    if (isEnabled()) {
        const QPoint at = event->position().toPoint();
        const bool onArrow = isInDropdownToggle(at);
        if (onArrow && event->button() != Qt::LeftButton) {
            event->accept();
            return;
        }
        if (!onArrow && event->button() == Qt::RightButton) {
            Q_EMIT onUserRightClicked();
            event->accept();
            return;
        }
        // The base is not called, so the button does not go down and Qt does not open the menu on
        // the press.
        if (onArrow) {
            _dropdownPressed = true;
            event->accept();
            return;
        }
    }
    QToolButton::mousePressEvent(event);
}

void ThemedSplitButton::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    if (_dropdownPressed) {
        // Cleared before the menu opens, because showMenu() returns only after the menu has
        // closed. Releasing a different mouse button also clears it, which cancels the pending
        // click.
        _dropdownPressed = false;
        if (event->button() == Qt::LeftButton && isInDropdownToggle(at) && isEnabled()) {
            if (_dropdownMenu)
                showMenu();
            else
                Q_EMIT dropdownToggleClicked();
        }
        event->accept();
        return;
    }
    if (isInDropdownToggle(at)) {
        event->accept();
        return;
    }
    QToolButton::mouseReleaseEvent(event);
}

void ThemedSplitButton::mouseDoubleClickEvent(QMouseEvent* event) {
    if (isInDropdownToggle(event->position().toPoint())) {
        // With the flag cleared, the release that follows is swallowed, so a double click does not
        // open the menu a second time.
        _dropdownPressed = false;
        event->accept();
        return;
    }
    // QWidget's handler passes the event to mousePressEvent(), so on the main area a fast second
    // click counts as a normal press.
    QWidget::mouseDoubleClickEvent(event);
}

void ThemedSplitButton::mouseMoveEvent(QMouseEvent* event) {
    updateHover(event->position().toPoint());
    QAbstractButton::mouseMoveEvent(event);
}

void ThemedSplitButton::enterEvent(QEnterEvent* event) {
    updateHover(event->position().toPoint());
    QToolButton::enterEvent(event);
}

void ThemedSplitButton::leaveEvent(QEvent* event) {
    clearHover();
    QToolButton::leaveEvent(event);
}

void ThemedSplitButton::changeEvent(QEvent* event) {
    // A disabled widget gets no mouse moves, so the hover properties would otherwise keep their
    // last state.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        clearHover();
    QToolButton::changeEvent(event);
}
