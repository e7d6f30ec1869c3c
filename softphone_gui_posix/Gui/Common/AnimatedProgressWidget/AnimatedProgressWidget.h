// The busy indicator of the desktop screens: a fixed 300 x 200 panel with a centred title above a
// small looping animation that runs for the widget's whole life. Colours, the frame's border and the
// title's font come from the application style sheet by the form's object names.
//
// Thread: the GUI thread.
#pragma once

#include <QWidget>

class QLabel;
class QMovie;

class AnimatedProgressWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr char animationFile[] = ":/Images/Resources/Images/Reset/resetPulsingSpinner.gif";

    explicit AnimatedProgressWidget(QWidget* parent = nullptr);
    ~AnimatedProgressWidget() override;

    void setTitle(const QString& title);
    QMovie* animation() const noexcept { return _animation; }

private:
    QLabel* _title = nullptr;
    QLabel* _view = nullptr;
    QMovie* _animation = nullptr;
};
