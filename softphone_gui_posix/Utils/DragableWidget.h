// A widget that its user can move with the left mouse button while it is movable (a floating
// player): the press point is kept and the window follows the pointer from there.
//
// Thread: the GUI thread.
#pragma once

#include <QPoint>
#include <QWidget>

class DragableWidget : public QWidget {
    Q_OBJECT
public:
    explicit DragableWidget(QWidget* parent = nullptr);

    void setMovable(bool movable);
    bool isMovable() const noexcept { return _movable; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool _movable = false;
    bool _dragging = false;
    QPoint _offset;
};
