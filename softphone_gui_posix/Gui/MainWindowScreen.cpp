/*
 * Passes requests from the desktop's services on to the main window. It keeps no state but a
 * guarded pointer, which turns null when the window is destroyed; queries then answer null or
 * false and commands do nothing.
 */
#include "Gui/MainWindowScreen.h"

#include "Gui/MainApplicationScreen.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

namespace Rurezizer {

MainWindowScreen::MainWindowScreen(MainApplicationScreen& window) : QObject(&window), _window(&window) {
    setObjectName(QStringLiteral("MainWindowScreen"));
}

QWidget* MainWindowScreen::window() {
    return _window.data();
}

bool MainWindowScreen::showNotificationBar(NotificationBarRequest request) {
    return _window && _window->showNotificationBar(std::move(request));
}

void MainWindowScreen::closeNotificationBar(std::int32_t kind) {
    if (_window)
        _window->closeNotificationBar(kind);
}

void MainWindowScreen::bringApplicationToFront() {
    if (_window)
        _window->bringApplicationToFront();
}

bool MainWindowScreen::isSettingsScreenVisible() {
    return _window && _window->isSettingsScreenVisible();
}

void MainWindowScreen::refreshLoggedUserInfo() {
    if (!_window)
        return;
    // The window hands out a plain widget, so the cast checks that it really is the logged-user
    // panel; otherwise nothing is refreshed.
    if (auto* panel = qobject_cast<LoggedUserInfoWidget*>(_window->loggedUserInfoWidget()))
        panel->refresh();
}

} // namespace Rurezizer
