// The simpler click-aware list (the base of the drag-and-drop list): a left click reports leftClicked
// one system double-click interval after its release, a double click leftDoubleClicked only, a left
// press held for longPressMs on a row longPressed once (its release then reports no click), and a
// right press on a row rightClicked at once. Each signal carries the index under the mouse; presses
// on the empty area report nothing, and right presses never reach QListView.
//
// Thread: the GUI thread.
#pragma once

#include <QListView>
#include <QTimer>

class ListViewWithMouseEvents : public QListView {
    Q_OBJECT
public:
    static constexpr int longPressMs = 1000;

    explicit ListViewWithMouseEvents(QWidget* parent = nullptr);
    ~ListViewWithMouseEvents() override;

Q_SIGNALS:
    void leftClicked(QModelIndex index);
    void leftDoubleClicked(QModelIndex index);
    void rightClicked(QModelIndex index);
    void longPressed(QModelIndex index);

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void singleClickTimedOut();
    void killLongPressTimer();

    QModelIndex _pressedIndex;
    int _longPressTimerId = 0;
    bool _longPressed = false;
    bool _doubleClicked = false;
    QTimer _singleClickTimer;
    int _longPressDelay = longPressMs;
};
