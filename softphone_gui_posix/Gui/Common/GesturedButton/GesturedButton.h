// A push button that reports four gestures as four signals: a click, a double click, a long press
// (Qt's tap-and-hold gesture, reported when it finishes) and a right click. The screens connect to
// these instead of clicked.
//
// A left click released over the button is reported at once; any other release that is not part of
// a right click or a double click is reported 300 ms later by a single-click timer (a press
// released outside, a middle click), which a double click or a long press stops. A right press and
// a double click consume their sequence: no long press and no click follow. A disabled button
// reports nothing; a release that armed the timer before the button was disabled is reported at
// the first tick after it is enabled again.
//
// Thread: the GUI thread.
#pragma once

#include <QPushButton>

class QTimer;

class GesturedButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int singleClickMs = 300;

    explicit GesturedButton(QWidget* parent = nullptr);
    ~GesturedButton() override;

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
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QTimer* _singleClickTimer;
    bool _pressConsumed = false;
};
