// A label that acts as a link: a left click on it is reported as onUserClicked.
//
// Thread: the GUI thread.
#pragma once

#include <QLabel>
#include <QMouseEvent>

class ActionLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

Q_SIGNALS:
    void onUserClicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            Q_EMIT onUserClicked();
    }
};
