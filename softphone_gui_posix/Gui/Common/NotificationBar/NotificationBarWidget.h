// The main window's notification bar: the program's logo, one line of message (cut with an ellipsis
// when it has no room) and up to two buttons, a secondary one on the left and the primary one on the
// right, each shown for an action with a title. A click closes the bar and then runs the action's
// callback (from a copy: the callback may replace and so delete the bar); a time-out closes it
// without running anything. The owner places the bar by its preferred width.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Notifications/NotificationContent.h"

#include <QRect>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <utility>

struct NotificationBarRequest {
    enum Position : std::int32_t { Top = 0, Bottom = 1 };
    enum AnchorMode : std::int32_t { CentralWidget = 0, DetailsPane = 1 };
    // closeNotificationBar with this kind closes a bar of any kind.
    static constexpr std::int32_t anyKind = 4;

    QString title;
    QString message;
    // A button is shown for an action with a title; its callback runs when it is pressed, and the
    // bar closes.
    Notification::Action action;
    Notification::Action skipAction;
    // The display time that keeps the bar until it is closed.
    static constexpr std::int32_t untilClosed = -1;
    std::int32_t displayTimeMs = untilClosed;
    std::int32_t position = Top;
    std::int32_t anchorMode = CentralWidget;
    std::int32_t showCompanyAvatar = 1;
    std::int32_t showDuringCalls = 0;
    // 1: a bar about calls, closed after the last call has ended.
    std::int32_t kind = 0;

    NotificationBarRequest& setMessage(QString text) {
        message = std::move(text);
        return *this;
    }
    NotificationBarRequest& setDisplayTime(std::int32_t milliseconds) {
        displayTimeMs = milliseconds;
        return *this;
    }
    NotificationBarRequest& setPosition(std::int32_t where) {
        position = where;
        return *this;
    }
    NotificationBarRequest& setShowDuringCalls(bool show) {
        showDuringCalls = show ? 1 : 0;
        return *this;
    }
    NotificationBarRequest& setAction(QString id, QString buttonTitle, krel::callback<void()> callback) {
        action = Notification::Action(std::move(id), std::move(buttonTitle), false, std::move(callback));
        return *this;
    }
    // What the bar shows of the request.
    Notification::Content content() const;
};

class ElidedLabel;
class ThemedLabel;
class QPushButton;

class NotificationBarWidget : public QWidget {
    Q_OBJECT

public:
    NotificationBarWidget(Notification::Content content, QWidget* parent);
    // The main window's: the request's placement stays with the bar for its owner.
    NotificationBarWidget(NotificationBarRequest request, QWidget* parent);
    ~NotificationBarWidget() override;

    const Notification::Content& content() const noexcept { return _content; }
    const NotificationBarRequest& request() const noexcept { return _request; }
    // Margins, the logo when shown, the message and each titled button measured in Arial 15.
    int preferredWidth() const noexcept { return _preferredWidth; }
    int contentWidth() const noexcept { return _preferredWidth; }

public Q_SLOTS:
    void on_skipButton_clicked();
    void on_actionButton_clicked();

private:
    void buildForm();
    void applyContent(Notification::Content content);

    Notification::Content _content;
    NotificationBarRequest _request;
    QTimer _closeTimer;
    int _preferredWidth = 0;
    ThemedLabel* _avatar = nullptr;
    ElidedLabel* _message = nullptr;
    QPushButton* _skipButton = nullptr;
    QPushButton* _actionButton = nullptr;
};

// Where a bar goes, in its window's coordinates: its width is the contents' width, at most 95 % of
// the reference area (the window's page, or the details pane it is anchored to), centred over that
// area but never left of it; 20 pixels below the window's top or above its bottom.
QRect notificationBarPlacement(int referenceX, int referenceWidth, int contentWidth, int barHeight,
                               const QRect& windowRect, std::int32_t position);
