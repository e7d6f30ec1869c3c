// A label that reports a click, a double click, a long press (Qt's tap-and-hold gesture) and a right
// click as four signals. A click is reported 300 ms after its release, so that the first half of a
// double click is not taken for one; a right press, a double click and a finished long press
// consume their sequence, whose release then reports nothing. A disabled label reports nothing.
//
// Thread: the GUI thread.
#pragma once

#include <QLabel>

class QTimer;

class ActionLabel : public QLabel {
    Q_OBJECT
public:
    static constexpr int singleClickMs = 300;

    explicit ActionLabel(QWidget* parent = nullptr);
    ~ActionLabel() override;

Q_SIGNALS:
    void onUserClicked();
    void onUserDoubleClicked();
    void onUserLongPressed();
    void onUserRightClicked();

public Q_SLOTS:
    void singleClickTimerTicked();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QTimer* _singleClickTimer;
    bool _pressConsumed = false;
};
