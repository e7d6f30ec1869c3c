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

#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "shared/Call/DialActionSheet.h"
#include "shared/EventHistory/Event.h"

#include <QString>

#include <cstdint>

class QWidget;

namespace Rurezizer {

// The window's bar requests, as its notification bar takes them.
using NotificationBarRequest = ::NotificationBarRequest;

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
