// The main window as the desktop's services reach it (MainScreenInterface): its notification bar,
// bringing the program to the front, its settings screen and the logged-user panel. A child of the
// window, so that it goes with it.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/MainScreenInterface.h"

#include <QObject>
#include <QPointer>

class MainApplicationScreen;

namespace Rurezizer {

class MainWindowScreen final : public QObject, public MainScreenInterface {
    Q_OBJECT

public:
    explicit MainWindowScreen(MainApplicationScreen& window);

    // MainScreenInterface
    QWidget* window() override;
    bool showNotificationBar(NotificationBarRequest request) override;
    void closeNotificationBar(std::int32_t kind) override;
    void bringApplicationToFront() override;
    bool isSettingsScreenVisible() override;
    void refreshLoggedUserInfo() override;

private:
    QPointer<MainApplicationScreen> _window;
};

} // namespace Rurezizer
