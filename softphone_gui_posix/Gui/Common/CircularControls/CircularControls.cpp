/*
 * Draws circular buttons and labels by writing a style sheet from four stored values and the
 * widget's current size. Each setter stores its value and calls the virtual updateStyle(), which
 * the button and the label implement with their own selectors. The base constructor cannot reach
 * those overrides, so each derived constructor calls updateStyle() itself to get the first sheet.
 */
#include "Gui/Common/CircularControls/CircularControls.h"

#include <algorithm>

// The hover colour is derived once, here: lighter(150) multiplies the brightness by 1.5, which
// leaves pure black and pure white as they are, so those show no hover change until
// setHoverColor().
CircularControl::CircularControl(const QColor& background, int borderWidth, const QColor& border)
    : _background(background), _borderWidth(borderWidth), _border(border), _hover(background.lighter(150)) {}

CircularControl::~CircularControl() = default;

void CircularControl::setBackgroundColor(const QColor& color) {
    _background = color;
    updateStyle();
}

void CircularControl::setBorderColor(const QColor& color) {
    _border = color;
    updateStyle();
}

void CircularControl::setHoverColor(const QColor& color) {
    _hover = color;
    updateStyle();
}

void CircularControl::setBorderWidth(int width) {
    _borderWidth = width;
    updateStyle();
}

CircularButton::CircularButton(QWidget* parent, const QColor& background, int borderWidth, const QColor& border)
    : QPushButton(parent), CircularControl(background, borderWidth, border) {
    setFlat(true);
    updateStyle();
}

void CircularButton::updateStyle() {
    // Half the shorter side, truncated: 41 by 60 gives 20.
    const int radius = std::min(width(), height()) / 2;
    // Place markers are filled by number, not by position: %1 is the radius although it comes
    // third in the text. name() yields #RRGGBB, so alpha is not carried over. The pressed colour
    // is the hover colour at half brightness.
    setStyleSheet(QStringLiteral("QPushButton {   border: %2px solid %3;   border-radius: %1px;   background-color: %4;"
                                 "   padding: 0px;   margin: 0px;}QPushButton:hover {   background-color: %5;}"
                                 "QPushButton:pressed {   background-color: %6;}")
                      .arg(radius)
                      .arg(_borderWidth)
                      .arg(_border.name())
                      .arg(_background.name())
                      .arg(_hover.name())
                      .arg(_hover.darker(200).name()));
}

CircularLabel::CircularLabel(QWidget* parent, const QColor& background, int borderWidth, const QColor& border)
    : QLabel(parent), CircularControl(background, borderWidth, border) {
    updateStyle();
}

void CircularLabel::updateStyle() {
    const int radius = std::min(width(), height()) / 2;
    setStyleSheet(QStringLiteral("QLabel {   border: %2px solid %3;   border-radius: %1px;   background-color: %4;}"
                                 "QLabel:hover {   background-color: %5;}")
                      .arg(radius)
                      .arg(_borderWidth)
                      .arg(_border.name())
                      .arg(_background.name())
                      .arg(_hover.name()));
}
