// The settings screens' slider for picking a number: while the pointer is over the handle, or the
// handle is dragged, a rounded bubble in the theme's primary colour floats above the handle with the
// current value. The bubble is a frameless translucent tool-tip window so it can leave the slider's
// area; without a compositor its corners are square.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/ThemedControls/ThemedControls.h"

#include <QColor>
#include <QWidget>

class QLabel;

class SliderToolTip : public QWidget {
    Q_OBJECT
public:
    explicit SliderToolTip(QWidget* parent = nullptr);

    QLabel* valueLabel() const { return _label; }
    const QColor& backgroundColor() const { return _background; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* _label;
    QColor _background;
    int _radius = 4;
};

class SliderWithToolTip : public ThemedSlider {
    Q_OBJECT
public:
    explicit SliderWithToolTip(QWidget* parent = nullptr);
    ~SliderWithToolTip() override;

    // Moves the visible bubble above the handle and shows the value; nothing while it is hidden.
    void updateToolTip();
    SliderToolTip* toolTipWidget() const { return _toolTip; }
    // The handle's rectangle in the slider's coordinates.
    QRect handleRect() const;
    // Where the bubble of `bubbleSize` goes for a handle centred at global `centre` of `handleHeight`.
    static QPoint bubblePosition(const QPoint& centre, int handleHeight, const QSize& bubbleSize);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    SliderToolTip* _toolTip;
};
