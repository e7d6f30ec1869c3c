// What the main window's call and reaction controllers (MainApplicationScreen_Calls.h,
// MainApplicationScreen_Reactions.h) need of the window that owns them: its notification bar, its
// pages, bringing it to the front and the places where call screens and the do-not-disturb button
// go. The window implements it; the controllers never outlive it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "krel_string.h"

#include <QString>

#include <cstdint>
#include <utility>

class QWidget;

class MainWindowHost {
public:
    // The pages the controllers switch to.
    enum Layout : std::int32_t { DialPadLayout = 0, DialPadForCallLayout = 1, BrowserLayout = 2, ConferencingLayout = 3 };

    virtual ~MainWindowHost() = default;

    // Shows the bar in place of the one shown; false when it is not shown (a bar not allowed during
    // calls while a call exists).
    virtual bool showNotificationBar(NotificationBarRequest request) = 0;
    // Closes the bar shown when it is visible and of this kind.
    virtual void closeNotificationBar(std::int32_t kind) = 0;
    virtual void bringApplicationToFront() = 0;
    // Switches the window's page; `userAction` when the user asked for it (a tab click).
    virtual void switchToLayout(std::int32_t layout, bool userAction) = 0;
    virtual std::int32_t currentLayout() const = 0;
    // Puts the number into the dial pad's number field.
    virtual void setDialPadNumber(const QString& number) = 0;
    // Takes the controllers' call screen (once) and shows it where calls are shown; the window owns it
    // from then on.
    virtual void placeCallScreen(QWidget* screen) = 0;
    // The window shows call groups on a call screen of its own (its keypad tab's); the controllers
    // then bring groups there (showCallGroup) and make no call screen of their own.
    virtual bool hasCallScreen() const { return false; }
    // Brings the group onto the window's call screen and selects it among the active calls.
    virtual void showCallGroup(const krel::string& callGroupId) {}
    // The keypad page while a transfer goes on: the call screen emptied, the keypad in sight (and
    // the transfer's two parties for a moment).
    virtual void showDialPadKeypad() {}
    // What the window's call screen area says while no call group is picked there.
    virtual void setEmptyCallScreenText(const QString& text) {}
    // Takes the do-not-disturb button (once) into the window's bottom tool bar.
    virtual void placeDndButton(QWidget* button) = 0;
    // Keeps the window above the others, or not.
    virtual void applyAlwaysOnTop(bool onTop) = 0;
    // The embedded web pages: unloaded while the system sleeps; the one in front reloaded on waking
    // and when a network comes back.
    virtual void unloadWebPages() = 0;
    virtual void reloadVisibleWebTab() = 0;
};
