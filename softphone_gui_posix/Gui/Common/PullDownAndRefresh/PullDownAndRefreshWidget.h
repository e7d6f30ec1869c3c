// The banner shown above a list while it is pulled down to refresh: an arrow and a text ("Pull down
// to update", then "Release to update"), and a busy bar with "Updating" while the screen refreshes.
// It grows with the pull up to maximumHeight (86) and paints the style sheet's background.
//
// States: Pull, Release (the banner keeps the height it reached), Updating (56 high, busy bar) and
// Idle (no minimum height, no busy bar; text and picture stay). Setting the state it is in does
// nothing.
//
// Thread: the GUI thread.
#pragma once

#include <QPixmap>
#include <QWidget>

class QLabel;
class QProgressBar;
class QVBoxLayout;

class PullDownAndRefreshWidget : public QWidget {
    Q_OBJECT
public:
    enum class State { Pull = 0, Release = 1, Updating = 2, Idle = 3 };
    static constexpr int bannerHeight = 86;
    static constexpr int updatingHeight = 56;

    explicit PullDownAndRefreshWidget(QWidget* parent = nullptr);

    void setState(State state);
    State state() const noexcept { return _state; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QLabel* textLabel() const { return _text; }
    QLabel* imageLabel() const { return _image; }
    QProgressBar* progressBar() const { return _progress; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* _layout;
    QProgressBar* _progress;
    QLabel* _image;
    QLabel* _text;
    QPixmap _arrowDown;
    QPixmap _arrowUp;
    State _state = State::Idle;
};
