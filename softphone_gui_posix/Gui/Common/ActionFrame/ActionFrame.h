// A frame that reports a left press on it while it is enabled.
//
// Thread: the GUI thread.
#pragma once

#include <QFrame>

class ActionFrame : public QFrame {
    Q_OBJECT
public:
    explicit ActionFrame(QWidget* parent = nullptr);

Q_SIGNALS:
    void onUserClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
