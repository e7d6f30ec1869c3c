/*
 * Builds widgets and layouts in code and returns the pieces a player has to reach later. Ownership
 * follows Qt's parent chain: the area belongs to the given parent and everything else hangs below
 * the area, so the returned pointers are valid only while the area lives.
 */
#include "Gui/Common/PlayerTimeArea/PlayerTimeArea.h"

#include "Gui/Common/ClickSlider/ClickSlider.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

namespace PlayerForm {

// Constructing the layout with an owner installs it there. A widget takes only one layout, so call
// this once for each owner.
QHBoxLayout* rowLayout(QWidget* owner, const char* name, int spacing, const QMargins& margins) {
    auto* layout = new QHBoxLayout(owner);
    layout->setObjectName(QString::fromLatin1(name));
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

// The area is not put into any layout here and the labels start without text; both are left to the
// caller.
TimeArea timeArea(QWidget* parent, const QString& timeName, const QString& durationName) {
    TimeArea made;
    made.area = new QWidget(parent);
    made.area->setObjectName(QStringLiteral("play_area"));
    made.area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(made.area);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(10, 0, 10, 0);
    auto* times = new QWidget(made.area);
    times->setObjectName(QStringLiteral("widget_3"));
    QHBoxLayout* timesLayout = rowLayout(times, "horizontalLayout_2", 0, QMargins());
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(10);
    made.time = new QLabel(times);
    made.time->setObjectName(timeName);
    made.time->setMinimumHeight(20);
    made.time->setFont(font);
    timesLayout->addWidget(made.time);
    // The expanding gap takes the spare width and so pushes the two labels to opposite ends of the
    // row.
    timesLayout->addItem(new QSpacerItem(175, 15, QSizePolicy::Expanding, QSizePolicy::Minimum));
    made.duration = new QLabel(times);
    made.duration->setObjectName(durationName);
    made.duration->setMinimumHeight(20);
    made.duration->setFont(font);
    made.duration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    timesLayout->addWidget(made.duration);
    column->addWidget(times);
    // The column's own spacing is 0, so this strip of 5 pixels and the one under the slider make
    // the only vertical gaps.
    column->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
    made.slider = new ClickSlider(made.area);
    made.slider->setObjectName(QStringLiteral("time_slider"));
    made.slider->setOrientation(Qt::Horizontal);
    made.slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // With the column's side margins of 10 each, the area's layout asks for a width of at least
    // 280.
    made.slider->setMinimumWidth(260);
    made.slider->setMaximum(100);
    column->addWidget(made.slider);
    column->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
    return made;
}

} // namespace PlayerForm
