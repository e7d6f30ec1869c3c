// The main window's notification bar: a short message floating over the window's page, with up to
// two buttons (an action and a skip), that closes itself after its display time.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Notifications/Toast.h"

#include <QFrame>
#include <QRect>

#include <cstdint>
#include <utility>

class QLabel;
class QPushButton;
class QTimer;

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
};

class NotificationBarWidget : public QFrame {
    Q_OBJECT

public:
    NotificationBarWidget(NotificationBarRequest request, QWidget* parent);

    const NotificationBarRequest& request() const noexcept { return _request; }
    // The width the bar's contents need in one line: its margins, texts and buttons.
    int contentWidth() const;

public Q_SLOTS:
    void on_skipButton_clicked();
    void on_actionButton_clicked();

private:
    NotificationBarRequest _request;
    QLabel* _title;
    QLabel* _message;
    QPushButton* _actionButton;
    QPushButton* _skipButton;
    QTimer* _timer = nullptr;
};

// Where a bar goes, in its window's coordinates: its width is the contents' width, at most 95 % of
// the reference area (the window's page, or the details pane it is anchored to), centred over that
// area but never left of it; 20 pixels below the window's top or above its bottom.
QRect notificationBarPlacement(int referenceX, int referenceWidth, int contentWidth, int barHeight,
                               const QRect& windowRect, std::int32_t position);
