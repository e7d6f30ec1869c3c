// A slider whose left press jumps straight to the pressed position, then behaves as a press on the
// handle that now lies under the pointer (the players' position sliders).
//
// Thread: the GUI thread.
#pragma once

#include <QSlider>

class ClickSlider : public QSlider {
    Q_OBJECT
public:
    explicit ClickSlider(QWidget* parent = nullptr);

    // The value a left press at `position` (widget coordinates) jumps to, unbounded: a press within the
    // last handle length passes the maximum. The minimum for a track with no length.
    int valueAt(const QPoint& position) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
