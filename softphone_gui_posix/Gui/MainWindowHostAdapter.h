// The call and reaction controllers of the main window, over MainApplicationScreen: a host that
// hands their bars to the window's notification bar, shows their call screen on the dial-pad page,
// puts their do-not-disturb button in the side panel's place for it, and brings the window to the
// front. Made by the start once the window is initialised; it joins the application's incoming-call
// announcements, logind's sleep notices, the window's call requests and the command lines handed
// to the program to the controllers, and goes before the window.
//
// Every bar shown and every bring-to-front is logged ("Notification bar shown" with its "Message",
// "Bringing the application to the front"), so that a run can be judged from its log.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/MainWindowHost.h"

#include "krel_handle.h"

#include <QPointer>

#include <memory>

class DesktopApplication;
class MainApplicationScreen;
class MainWindowCalls;
class MainWindowReactions;
class MessageBoxConfirmation;
class QWidget;

namespace Rurezizer {

class MainWindowHostAdapter final : public MainWindowHost {
public:
    explicit MainWindowHostAdapter(MainApplicationScreen& window);
    ~MainWindowHostAdapter() override;

    bool showNotificationBar(NotificationBarRequest request) override;
    void closeNotificationBar(std::int32_t kind) override;
    void bringApplicationToFront() override;
    void switchToLayout(std::int32_t layout, bool userAction) override;
    std::int32_t currentLayout() const override { return _layout; }
    void setDialPadNumber(const QString& number) override;
    void placeCallScreen(QWidget* screen) override;
    bool hasCallScreen() const override;
    void showCallGroup(const krel::string& callGroupId) override;
    void showDialPadKeypad() override;
    void setEmptyCallScreenText(const QString& text) override;
    void placeDndButton(QWidget* button) override;
    void applyAlwaysOnTop(bool onTop) override;
    void unloadWebPages() override;
    void reloadVisibleWebTab() override;

private:
    QPointer<MainApplicationScreen> _window;
    std::int32_t _layout = DialPadLayout;
};

class MainWindowControllers {
public:
    MainWindowControllers(MainApplicationScreen& window, DesktopApplication& application);
    ~MainWindowControllers();

    MainWindowCalls& calls() { return *_calls; }
    MainWindowReactions& reactions() { return *_reactions; }

private:
    MainWindowHostAdapter _host;
    QPointer<MainApplicationScreen> _window;
    std::unique_ptr<MessageBoxConfirmation> _confirmation;
    std::unique_ptr<MainWindowCalls> _calls;
    std::unique_ptr<MainWindowReactions> _reactions;
    // The window's call-link handler at the deep-link handler.
    krel::handle2 _callLinks;
};

} // namespace Rurezizer
