// The form parts the two players share: a named row layout, and the middle area with the elapsed
// time, the length and the position slider under them. Each player names its two labels as its
// style sheet knows them.
//
// Thread: the GUI thread.
#pragma once

#include <QMargins>
#include <QString>

class ClickSlider;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace PlayerForm {

QHBoxLayout* rowLayout(QWidget* owner, const char* name, int spacing, const QMargins& margins);

struct TimeArea {
    QWidget* area = nullptr;
    QLabel* time = nullptr;
    QLabel* duration = nullptr;
    ClickSlider* slider = nullptr;
};

// The area "play_area" (owned by parent): the two labels over a horizontal slider of 0..100.
TimeArea timeArea(QWidget* parent, const QString& timeName, const QString& durationName);

} // namespace PlayerForm
