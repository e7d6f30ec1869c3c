#include "Gui/Common/SidePanelButton.h"

#include <QLabel>
#include <QPalette>

SidePanelButton::SidePanelButton(QWidget* parent) : QPushButton(parent) {
    setProperty("selected", false);
    _dot = new QLabel(this);
    _dot->setObjectName(QStringLiteral("badgeDot"));
    _dot->setFixedSize(8, 8);
    // A palette rather than a style sheet: a style sheet on any widget sets up the style-sheet
    // engine, which the first window's start pays for.
    QPalette red = _dot->palette();
    red.setColor(QPalette::Window, QColor(0xe5, 0x39, 0x35));
    _dot->setPalette(red);
    _dot->setAutoFillBackground(true);
    _dot->move(30, 2);
    _dot->hide();
}

void SidePanelButton::setTooltip(const QString& text) {
    _tooltip = text;
    setToolTip(text);
}

void SidePanelButton::setBadgeDotVisible(bool visible) {
    _dot->setVisible(visible);
}

bool SidePanelButton::isBadgeDotVisible() const {
    return !_dot->isHidden();
}
