/*
 * Shows a request as a framed bar with a title over a message and two buttons beside them, hiding
 * whatever has no text to show except the message. The constructor does all the set-up, including
 * the timer that closes the bar; contentWidth then measures the parts left showing, and
 * notificationBarPlacement turns such a width into a rectangle. A click runs its callback first
 * and closes the bar afterwards, if it still exists.
 */
#include "Gui/Common/NotificationBarWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

NotificationBarWidget::NotificationBarWidget(NotificationBarRequest request, QWidget* parent)
    : QFrame(parent), _request(std::move(request)) {
    setObjectName(QStringLiteral("NotificationBarWidget"));
    setAutoFillBackground(true);
    setFrameShape(QFrame::StyledPanel);
    _title = new QLabel(_request.title, this);
    _title->setObjectName(QStringLiteral("titleLabel"));
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    // Hidden explicitly, which contentWidth later reads back through isHidden().
    _title->setVisible(!_request.title.isEmpty());
    _message = new QLabel(_request.message, this);
    _message->setObjectName(QStringLiteral("messageLabel"));
    _actionButton = new QPushButton(_request.action.title, this);
    _actionButton->setObjectName(QStringLiteral("actionButton"));
    _actionButton->setVisible(!_request.action.title.isEmpty());
    _skipButton = new QPushButton(_request.skipAction.title, this);
    _skipButton->setObjectName(QStringLiteral("skipButton"));
    _skipButton->setVisible(!_request.skipAction.title.isEmpty());

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(_title);
    texts->addWidget(_message);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->addLayout(texts);
    row->addWidget(_actionButton);
    row->addWidget(_skipButton);
    // Connects the on_..._clicked slots by object name, so the buttons must already be named and
    // parented to the bar.
    QMetaObject::connectSlotsByName(this);

    // Any negative time keeps the bar open and leaves _timer null; 0 closes it on the next pass of
    // the event loop.
    if (_request.displayTimeMs >= 0) {
        _timer = new QTimer(this);
        _timer->setSingleShot(true);
        connect(_timer, &QTimer::timeout, this, &QWidget::close);
        _timer->start(_request.displayTimeMs);
    }
}

int NotificationBarWidget::contentWidth() const {
    const QMargins margins = layout()->contentsMargins();
    int width = margins.left() + margins.right();
    int items = 0;
    // Title and message share a column, so the wider one counts, as one item. isHidden() is used
    // because isVisible() would be false for every child until the bar itself is shown.
    width += std::max(_title->isHidden() ? 0 : _title->sizeHint().width(), _message->sizeHint().width());
    ++items;
    for (const QPushButton* button : {_actionButton, _skipButton})
        if (!button->isHidden()) {
            width += button->sizeHint().width();
            ++items;
        }
    // One gap fewer than items; a layout may report a negative spacing, which counts as 0. With
    // margins of 32, a message of 200, one button of 80 and spacing 6: 32 + 200 + 80 + 6 = 318.
    return width + (items - 1) * std::max(layout()->spacing(), 0);
}

void NotificationBarWidget::on_skipButton_clicked() {
    // The callback may replace this bar (and so delete it): it runs from a copy, and the bar closes
    // only when it is still there.
    const krel::callback<void()> callback = _request.skipAction.callback;
    // Turns null if the callback destroys the bar, so close() is not called on a dead object.
    const QPointer<NotificationBarWidget> self(this);
    if (callback)
        callback();
    if (self)
        close();
}

void NotificationBarWidget::on_actionButton_clicked() {
    // The callback may replace this bar (and so delete it): it runs from a copy, and the bar closes
    // only when it is still there.
    const krel::callback<void()> callback = _request.action.callback;
    const QPointer<NotificationBarWidget> self(this);
    if (callback)
        callback();
    if (self)
        close();
}

QRect notificationBarPlacement(int referenceX, int referenceWidth, int contentWidth, int barHeight,
                               const QRect& windowRect, std::int32_t position) {
    // The cap is 95 % truncated; in integers, so that no rounding of 0.95 moves it by a pixel.
    const int cap = static_cast<int>(static_cast<std::int64_t>(referenceWidth) * 95 / 100);
    const int width = std::min(contentWidth, cap);
    // An area at 0, 1000 wide, caps the bar at 950; contents of 400 stay 400 wide and start at 500
    // - 200 = 300.
    const int x = std::max(referenceX, referenceX + referenceWidth / 2 - width / 2);
    const int y = position == NotificationBarRequest::Bottom ? windowRect.bottom() - (barHeight + 20)
                                                             : windowRect.top() + 20;
    return QRect(x, y, width, barHeight);
}
