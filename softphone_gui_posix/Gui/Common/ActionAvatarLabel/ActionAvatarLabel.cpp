#include "Gui/Common/ActionAvatarLabel/ActionAvatarLabel.h"

#include <QMouseEvent>

ActionAvatarLabel::ActionAvatarLabel(QWidget* parent) : AvatarLabel(parent) {}

void ActionAvatarLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        Q_EMIT onUserClicked();
    QLabel::mousePressEvent(event);
}
