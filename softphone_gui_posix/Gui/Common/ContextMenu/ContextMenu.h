// A menu whose separators never collapse and which can pop up moved inside the usable area of the
// screen it is asked for (8 pixels from every edge).
//
// Thread: the GUI thread.
#pragma once

#include <QMenu>

class ContextMenu : public QMenu {
    Q_OBJECT
public:
    explicit ContextMenu(QWidget* parent = nullptr);

    void popupWithinScreen(const QPoint& globalPosition);

    // Where a menu of `size` asked at `point` lands inside `area`: right and bottom edges pulled in,
    // then never left of or above the area (a menu larger than the area starts at its top left).
    static QPoint placeWithin(const QPoint& point, const QSize& size, const QRect& area);
};
