/*
 * Builds a fixed-height bar with a logo, a message and two buttons, and fills it from a
 * Notification::Content. A bar made from a request goes the same way once the request is turned
 * into a content. Filling also sets the close timer and works out the preferred width, from which
 * notificationBarPlacement can compute the bar's rectangle; nothing here moves the bar. Button
 * clicks reach their slots through the buttons' object names.
 */
#include "Gui/Common/NotificationBar/NotificationBarWidget.h"

#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Gui/Common/ThemedControls/ThemedControls.h"
#include "Utils/QWidgetUtils.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

Notification::Content NotificationBarRequest::content() const {
    Notification::Content content;
    content.title = title;
    content.message = message;
    // The action becomes the primary button and skipAction the secondary one. The title is carried
    // along, but applyContent puts it in no widget.
    content.primaryAction = action;
    content.secondaryAction = skipAction;
    content.timeoutMs = displayTimeMs;
    content.position = position;
    content.anchorMode = anchorMode;
    content.showAvatar = showCompanyAvatar;
    content.showDuringCalls = showDuringCalls;
    content.kind = kind;
    return content;
}

NotificationBarWidget::NotificationBarWidget(Notification::Content content, QWidget* parent) : QWidget(parent) {
    // The form must come first: applyContent uses the child pointers unchecked.
    buildForm();
    applyContent(std::move(content));
    // The timer may already be running here, but it fires only from the event loop, so no time-out
    // is missed.
    connect(&_closeTimer, &QTimer::timeout, this, &QWidget::close);
}

NotificationBarWidget::NotificationBarWidget(NotificationBarRequest request, QWidget* parent)
    : NotificationBarWidget(request.content(), parent) {
    // The delegated constructor has taken its content by now, so the request can be given away. A
    // bar built from a content alone keeps a default request.
    _request = std::move(request);
}

NotificationBarWidget::~NotificationBarWidget() = default;

void NotificationBarWidget::buildForm() {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("NotificationBarWidget"));
    resize(500, 70);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumSize(0, 70);
    // Equal minimum and maximum heights hold the bar at 70 pixels, enough for the 50-pixel logo
    // and the row's 5-pixel margins; the width stays free.
    setMaximumSize(16777215, 70);
    auto* column = new QVBoxLayout(this);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    auto* container = new QWidget(this);
    container->setObjectName(QStringLiteral("containerWidget"));
    auto* row = new QHBoxLayout(container);
    row->setObjectName(QStringLiteral("horizontalLayout_2"));
    row->setSpacing(10);
    row->setContentsMargins(10, 5, 10, 5);
    _avatar = new ThemedLabel(container);
    _avatar->setObjectName(QStringLiteral("companyAvatar"));
    _avatar->setFixedSize(50, 50);
    row->addWidget(_avatar);
    _message = new ElidedLabel(container);
    _message->setObjectName(QStringLiteral("notificationMessage"));
    row->addWidget(_message);
    const auto makeButton = [container, row](const char* name) {
        auto* button = new QPushButton(container);
        button->setObjectName(QString::fromLatin1(name));
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        button->setMinimumSize(70, 40);
        button->setMaximumSize(100, 40);
        row->addWidget(button);
        return button;
    };
    _skipButton = makeButton("skipButton");
    _actionButton = makeButton("actionButton");
    column->addWidget(container);

    setWindowTitle(QString());
    _avatar->setText(QString());
    // These texts last only until applyContent replaces them, which the constructor does next.
    _message->setText(QCoreApplication::translate("NotificationBarWidget", "A new version is available"));
    _skipButton->setText(QCoreApplication::translate("NotificationBarWidget", "Skip"));
    _actionButton->setText(QCoreApplication::translate("NotificationBarWidget", "Download"));
    // Matches on_skipButton_clicked and on_actionButton_clicked to children by object name, so it
    // must follow the naming, and renaming a button or a slot cuts the click off.
    QMetaObject::connectSlotsByName(this);
}

void NotificationBarWidget::applyContent(Notification::Content content) {
    _content = std::move(content);
    _message->setText(_content.message);
    _skipButton->setText(_content.secondaryAction.title);
    _skipButton->setVisible(!_content.secondaryAction.title.isEmpty());
    _actionButton->setText(_content.primaryAction.title);
    _actionButton->setVisible(!_content.primaryAction.title.isEmpty());
    _closeTimer.stop();
    // Only -1 keeps the bar open; 0 closes it on the next pass of the event loop.
    if (_content.timeoutMs != -1)
        _closeTimer.start(_content.timeoutMs);
    const bool anyButton = !_content.secondaryAction.title.isEmpty() || !_content.primaryAction.title.isEmpty();
    if (_content.showAvatar != 0) {
        _avatar->show();
    } else {
        _avatar->hide();
        _message->setAlignment(anyButton ? Qt::Alignment(Qt::AlignLeft) : (Qt::AlignHCenter | Qt::AlignVCenter));
    }
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(15);
    // An estimate from text widths, not from the layout. With the logo (50), a message of 200 and
    // a primary title of 60: 10 + 60 + 220 + 90 + 10 = 390.
    int width = 10;
    if (_content.showAvatar != 0)
        width += _avatar->width() + 10;
    width += QWidgetUtils::textWidth(_content.message, font) + 20;
    if (!_content.primaryAction.title.isEmpty())
        width += 10 + QWidgetUtils::textWidth(_content.primaryAction.title, font) + 20;
    if (!_content.secondaryAction.title.isEmpty())
        width += 10 + QWidgetUtils::textWidth(_content.secondaryAction.title, font) + 20;
    _preferredWidth = width + 10;
}

void NotificationBarWidget::on_skipButton_clicked() {
    // The callback may replace this bar (and so delete it): it runs from a copy, after the close.
    const krel::callback<void()> callback = _content.secondaryAction.callback;
    close();
    if (callback)
        callback();
}

void NotificationBarWidget::on_actionButton_clicked() {
    const krel::callback<void()> callback = _content.primaryAction.callback;
    // As for the skip button, nothing may touch a member once the callback has run. An empty
    // callback just closes the bar.
    close();
    if (callback)
        callback();
}

QRect notificationBarPlacement(int referenceX, int referenceWidth, int contentWidth, int barHeight,
                               const QRect& windowRect, std::int32_t position) {
    // The cap is 95 % truncated; in integers, so that no rounding of 0.95 moves it by a pixel.
    const int cap = static_cast<int>(static_cast<std::int64_t>(referenceWidth) * 95 / 100);
    const int width = std::min(contentWidth, cap);
    // For an area at 200, 800 wide, the cap is 760: contents of 900 give x = 200 + 400 - 380 =
    // 220, contents of 300 give 450.
    const int x = std::max(referenceX, referenceX + referenceWidth / 2 - width / 2);
    // Any position other than Bottom means the top. QRect::bottom() is top + height - 1, so a
    // 600-high window at 0 and a 70-high bar give y = 599 - 90 = 509.
    const int y = position == NotificationBarRequest::Bottom ? windowRect.bottom() - (barHeight + 20)
                                                             : windowRect.top() + 20;
    return QRect(x, y, width, barHeight);
}
