// The call and reaction controllers of the main window, over the program's present window
// (Gui/MainWindow): a host that gives it a notification bar, a place for the call screen and the
// do-not-disturb button, and brings it to the front. Made by the start once the window exists; it
// joins the application's incoming-call announcements, logind's sleep notices and the command
// lines handed to the program to the controllers, and goes before the window.
//
// Every bar shown and every bring-to-front is logged ("Notification bar shown" with its "Message",
// "Bringing the application to the front"), so that a run can be judged from its log.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/MainWindowHost.h"

#include <QPointer>

#include <memory>

class DesktopApplication;
class MainWindowCalls;
class MainWindowReactions;
class MessageBoxConfirmation;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace Rurezizer {

class MainWindowHostAdapter final : public MainWindowHost {
public:
    explicit MainWindowHostAdapter(QWidget& window);
    ~MainWindowHostAdapter() override;

    bool showNotificationBar(NotificationBarRequest request) override;
    void closeNotificationBar(std::int32_t kind) override;
    void bringApplicationToFront() override;
    void switchToLayout(std::int32_t layout, bool userAction) override;
    std::int32_t currentLayout() const override { return _layout; }
    void setDialPadNumber(const QString& number) override;
    void placeCallScreen(QWidget* screen) override;
    void placeDndButton(QWidget* button) override;
    void applyAlwaysOnTop(bool onTop) override;
    void unloadWebPages() override;
    void reloadVisibleWebTab() override;

private:
    QPointer<QWidget> _window;
    QPointer<QWidget> _bar;
    QLabel* _barText = nullptr;
    QPushButton* _barAction = nullptr;
    QTimer* _barTimer = nullptr;
    NotificationBarRequest _shown;
    std::int32_t _layout = DialPadLayout;
};

class MainWindowControllers {
public:
    MainWindowControllers(QWidget& window, DesktopApplication& application);
    ~MainWindowControllers();

    MainWindowCalls& calls() { return *_calls; }
    MainWindowReactions& reactions() { return *_reactions; }

private:
    MainWindowHostAdapter _host;
    std::unique_ptr<MessageBoxConfirmation> _confirmation;
    std::unique_ptr<MainWindowCalls> _calls;
    std::unique_ptr<MainWindowReactions> _reactions;
};

} // namespace Rurezizer
