/*
 * Pops a menu up at a requested point after shifting it into the usable area of a screen.
 */
#include "Gui/Common/ContextMenu/ContextMenu.h"

#include <QGuiApplication>
#include <QScreen>

ContextMenu::ContextMenu(QWidget* parent) : QMenu(parent) {
    setSeparatorsCollapsible(false);
}

QPoint ContextMenu::placeWithin(const QPoint& point, const QSize& size, const QRect& area) {
    int x = point.x();
    int y = point.y();
    // QRect::right() is the last pixel inside, hence the ones: with an area from 8 to 1911, a menu
    // 200 wide asked at 1850 would end at 2049, so it moves to 1712 and ends at 1911.
    if (area.width() < size.width())
        x = area.left();
    else if (area.right() < x + size.width() - 1)
        x = area.right() - size.width() + 1;
    if (area.height() < size.height())
        y = area.top();
    else if (area.bottom() < y + size.height() - 1)
        y = area.bottom() - size.height() + 1;
    return QPoint(std::max(x, area.left()), std::max(y, area.top()));
}

void ContextMenu::popupWithinScreen(const QPoint& globalPosition) {
    QScreen* screen = QGuiApplication::screenAt(globalPosition);
    if (screen == nullptr && parentWidget() != nullptr)
        screen = parentWidget()->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    // Without a screen the rectangle stays invalid and the menu opens at the requested point
    // unshifted.
    const QRect area = screen != nullptr ? screen->availableGeometry().adjusted(8, 8, -8, -8) : QRect();
    QPoint at = globalPosition;
    if (area.isValid()) {
        // Polishing applies style sheet and font, which sizeHint() depends on; measured earlier,
        // the menu could be placed for the wrong size.
        ensurePolished();
        at = placeWithin(globalPosition, sizeHint(), area);
    }
    popup(at);
}
