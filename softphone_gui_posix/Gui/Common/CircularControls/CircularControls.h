// A flat push button and a label that draw themselves as circles (rectangles with round ends when
// not square) purely through a generated style sheet. The radius is taken from the size the widget
// has when a setter (or the constructor) rebuilds the sheet: an owner sets the size first.
//
// Thread: the GUI thread.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>

class CircularControl {
public:
    CircularControl(const QColor& background, int borderWidth, const QColor& border);
    virtual ~CircularControl();

    // Each stores its value and rebuilds the style sheet; a new background keeps the hover colour.
    void setBackgroundColor(const QColor& color);
    void setBorderColor(const QColor& color);
    void setHoverColor(const QColor& color);
    void setBorderWidth(int width);

    const QColor& backgroundColor() const { return _background; }
    const QColor& borderColor() const { return _border; }
    const QColor& hoverColor() const { return _hover; }
    int borderWidth() const { return _borderWidth; }

    virtual void updateStyle() = 0;

protected:
    QColor _background;
    int _borderWidth;
    QColor _border;
    QColor _hover;
};

class CircularButton : public QPushButton, public CircularControl {
    Q_OBJECT
public:
    explicit CircularButton(QWidget* parent = nullptr, const QColor& background = Qt::white, int borderWidth = 4,
                            const QColor& border = Qt::black);
    void updateStyle() override;
};

class CircularLabel : public QLabel, public CircularControl {
    Q_OBJECT
public:
    explicit CircularLabel(QWidget* parent = nullptr, const QColor& background = Qt::white, int borderWidth = 4,
                           const QColor& border = Qt::black);
    void updateStyle() override;
};
