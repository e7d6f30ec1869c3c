/*
 * Shows a banner with a busy bar, an arrow and a line of text, whose look setState switches
 * between four states. The size hints ask for no height, so the banner is held open by the minimum
 * height that setState raises and clears again, while the maximum limits how far it can be
 * stretched.
 */
#include "Gui/Common/PullDownAndRefresh/PullDownAndRefreshWidget.h"

#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStyleOption>
#include <QVBoxLayout>

PullDownAndRefreshWidget::PullDownAndRefreshWidget(QWidget* parent)
    : QWidget(parent), _arrowDown(QStringLiteral(":/Images/Resources/Images/EventStream/arrowDown.svg")),
      _arrowUp(QStringLiteral(":/Images/Resources/Images/EventStream/arrowUp.svg")) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("PullDownAndRefreshWidget"));
    resize(320, bannerHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setMaximumSize(QWIDGETSIZE_MAX, bannerHeight);

    _layout = new QVBoxLayout(this);
    _layout->setObjectName(QStringLiteral("pullDownVLayout"));
    _layout->setSizeConstraint(QLayout::SetDefaultConstraint);
    _layout->setContentsMargins(0, 0, 0, 0);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("progressBar"));
    _progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    _progress->setMaximumSize(QWIDGETSIZE_MAX, 4);
    // Equal ends of 0 turn the bar into Qt's busy indicator, which shows movement and no
    // percentage.
    _progress->setRange(0, 0);
    _progress->setValue(-1);
    _progress->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    _layout->addWidget(_progress, 0, Qt::AlignTop);

    _image = new QLabel(this);
    _image->setObjectName(QStringLiteral("refreshImage"));
    _image->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    _image->setAlignment(Qt::AlignCenter);
    _layout->addWidget(_image);

    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("pullDownAndUpdateLabel"));
    _text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _text->setAlignment(Qt::AlignCenter);
    _layout->addWidget(_text);
    // Slots are matched by the children's object names, so this has to come after all of them are
    // made and named.
    QMetaObject::connectSlotsByName(this);

    _text->setText(krel::qt::to_qstring(krel::qt::translate("start_chat")));
    _image->setPixmap(_arrowDown);
    _progress->hide();
}

QSize PullDownAndRefreshWidget::sizeHint() const {
    return {320, 0};
}

QSize PullDownAndRefreshWidget::minimumSizeHint() const {
    return {135, 0};
}

void PullDownAndRefreshWidget::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    // A plain QWidget subclass does not paint its style sheet's background by itself; drawing this
    // primitive does it.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void PullDownAndRefreshWidget::setState(State state) {
    // A repeated state does nothing, so a second Release does not raise the minimum to a height
    // reached later.
    if (state == _state)
        return;
    _state = state;
    switch (state) {
    case State::Pull:
        // Updating hides the arrow and Idle leaves it hidden, so it has to be brought back here.
        _image->show();
        _image->setPixmap(_arrowDown);
        _text->setText(QStringLiteral("Pull down to update"));
        break;
    case State::Release:
        // The height reached at this moment becomes the floor, so the banner cannot shrink below
        // it until Updating or Idle sets another.
        setMinimumHeight(height());
        _image->setPixmap(_arrowUp);
        _text->setText(QStringLiteral("Release to update"));
        break;
    case State::Updating:
        setMinimumHeight(updatingHeight);
        _progress->show();
        _image->hide();
        _text->setText(QStringLiteral("Updating"));
        break;
    case State::Idle:
        // Only Idle clears the minimum height and hides the bar, so it has to come between
        // Updating and the next Pull.
        setMinimumHeight(0);
        _progress->hide();
        break;
    }
}
