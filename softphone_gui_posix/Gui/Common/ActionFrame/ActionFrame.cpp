#include "Gui/Common/ActionFrame/ActionFrame.h"

#include <QMouseEvent>

ActionFrame::ActionFrame(QWidget* parent) : QFrame(parent) {}

void ActionFrame::mousePressEvent(QMouseEvent* event) {
    if (isEnabled() && event->button() == Qt::LeftButton)
        Q_EMIT onUserClicked();
    QWidget::mousePressEvent(event);
}
