// A transparent, click-through layer over a window that frames the widget holding the keyboard
// focus while keyboard navigation is on. It covers its window from (0, 0), follows its target's
// moves and resizes, and moves into the target's window when the focus goes to another window.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

namespace Rurezizer::Accessibility {

class AccessibilityOverlay final : public QWidget {
    Q_OBJECT
public:
    // `margin`: how far the frame lies outside the target on every side, in pixels.
    AccessibilityOverlay(QWidget* parent, int margin);

    // Null removes the frame at the next paint.
    void setTarget(QWidget* target);
    QWidget* target() const { return _target; }
    // Covers the parent widget and comes to the top of it.
    void fitToParent();

    // The frame in the overlay's (its window's) coordinates; empty without a target.
    QRect frameRect() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QWidget> _target;
    int _margin;
    QColor _frameColor;
    QColor _fillColor;
};

} // namespace Rurezizer::Accessibility
