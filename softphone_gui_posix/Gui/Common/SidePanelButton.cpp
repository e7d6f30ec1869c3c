#include "Gui/Common/SidePanelButton.h"

#include <QLabel>

SidePanelButton::SidePanelButton(QWidget* parent) : QPushButton(parent) {
    setProperty("selected", false);
    _dot = new QLabel(this);
    _dot->setObjectName(QStringLiteral("badgeDot"));
    _dot->setFixedSize(8, 8);
    _dot->setStyleSheet(QStringLiteral("background: #e53935; border-radius: 4px;"));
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
