// What the desktop's services ask of the main window from outside it: the bar of short messages
// inside the window, bringing the program to the front, and the screens the SDK's requests open. The
// window implements it; the SDK app interface (SoftphoneSDKAppInterface) reaches the window only
// through it.
//
// The object that implements it must live as long as the widget `window` returns (be that widget,
// or one of its children): users keep a guarded pointer to the widget and stop calling once it is
// gone.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Notifications/Toast.h"
#include "shared/Call/DialActionSheet.h"
#include "shared/EventHistory/Event.h"

#include <QString>

#include <cstdint>

class QWidget;

namespace Rurezizer {

// One bar of the main window: its texts, its two buttons and where and how long it is shown.
struct NotificationBarRequest {
    QString title;
    QString message;
    Notification::Action action;
    Notification::Action skipAction;
    // -1: stays until it is closed.
    std::int32_t displayTimeMs = -1;
    // 0 at the top of the window, 1 at the bottom.
    std::int32_t position = 0;
    // 0 centred over the central widget, 1 over the details pane of the current tab view.
    std::int32_t anchorMode = 0;
    bool companyAvatar = false;
    // Without it the bar is refused while a call exists.
    bool showDuringCalls = false;
    // Which bar it is, for closeNotificationBar; 4 stands for every kind there.
    std::int32_t kind = 0;
};

class MainScreenInterface {
public:
    static constexpr std::int32_t anyNotificationBar = 4;

    virtual ~MainScreenInterface() = default;

    // The main window: the parent of the boxes shown over it.
    virtual QWidget* window() = 0;
    // Shows the bar in place of the one shown; false when it was refused.
    virtual bool showNotificationBar(NotificationBarRequest request) = 0;
    // Closes the bar shown when it is of that kind (or the kind is anyNotificationBar).
    virtual void closeNotificationBar(std::int32_t kind) = 0;
    virtual void bringApplicationToFront() = 0;
    virtual bool isSettingsScreenVisible() = 0;

    // The screens below come with the window's later parts; until it has them they do nothing.
    // The logged-user panel reads the accounts again.
    virtual void refreshLoggedUserInfo() {}
    // The dial-action sheet, anchored at the widget the call was started from (null: the window).
    virtual void presentDialActionSheet(const DialActionSheet& sheet, QWidget* anchor) {
        (void)sheet;
        (void)anchor;
    }
    virtual void showCallWithId(const EventHistory::CallEvent::Pointer& event) { (void)event; }
    // A location-required call found no location (outgoing: while placing it, else answering it).
    virtual void onLocationDataNotFound(bool outgoing) { (void)outgoing; }
};

} // namespace Rurezizer
