#include "Gui/MainWindowHostAdapter.h"

#include "DesktopApplication.h"
#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Dialpad/DialKeypad.h"
#include "Gui/MainApplicationScreen.h"
#include "Gui/MainApplicationScreen_Calls.h"
#include "Gui/MainApplicationScreen_Reactions.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QAction>
#include <QBoxLayout>
#include <QDBusConnection>
#include <QToolBar>
#include <QWidget>

namespace Rurezizer {

namespace {

void logInfo(const char* text) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

Navigation::ScreenLayout screenLayoutOf(std::int32_t layout) {
    switch (layout) {
    case MainWindowHost::DialPadForCallLayout:
        return Navigation::ScreenLayout::DialPadCall;
    case MainWindowHost::BrowserLayout:
        return Navigation::ScreenLayout::Browser;
    case MainWindowHost::ConferencingLayout:
        return Navigation::ScreenLayout::Conferencing;
    default:
        return Navigation::ScreenLayout::DialPad;
    }
}

} // namespace

MainWindowHostAdapter::MainWindowHostAdapter(MainApplicationScreen& window) : _window(&window) {}

MainWindowHostAdapter::~MainWindowHostAdapter() = default;

bool MainWindowHostAdapter::showNotificationBar(NotificationBarRequest request) {
    if (!_window)
        return false;
    const QString message = request.message;
    const bool shown = _window->showNotificationBar(std::move(request));
    if (shown) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Notification bar shown");
            s.add_field("Message", krel::qt::to_string(message));
        }
    }
    return shown;
}

void MainWindowHostAdapter::closeNotificationBar(std::int32_t kind) {
    if (_window)
        _window->closeNotificationBar(kind);
}

void MainWindowHostAdapter::bringApplicationToFront() {
    logInfo("Bringing the application to the front");
    if (_window)
        _window->bringApplicationToFront();
}

void MainWindowHostAdapter::switchToLayout(std::int32_t layout, bool userAction) {
    _layout = layout;
    if (_window && _window->isInitialized())
        _window->switchToLayout(screenLayoutOf(layout), nullptr, userAction);
}

void MainWindowHostAdapter::setDialPadNumber(const QString& number) {
    DialKeypad* keypad = _window ? _window->dialPadKeypad() : nullptr;
    if (keypad == nullptr) {
        logInfo("The dial pad is not made yet; the number is not shown");
        return;
    }
    keypad->setNumber(number);
}

// Call screens are shown on the dial-pad page, which the window brings to the front for a call.
void MainWindowHostAdapter::placeCallScreen(QWidget* screen) {
    QWidget* page = _window ? _window->dialPadView() : nullptr;
    if (page == nullptr || screen == nullptr)
        return;
    const bool visible = !screen->isHidden();
    auto* layout = qobject_cast<QBoxLayout*>(page->layout());
    if (layout == nullptr)
        layout = new QVBoxLayout(page);
    screen->setParent(page);
    layout->addWidget(screen);
    screen->setVisible(visible);
}

// The controllers' button takes the side panel's place for it, so that its state shows.
void MainWindowHostAdapter::placeDndButton(QWidget* button) {
    if (!_window || button == nullptr)
        return;
    QToolBar* bar = _window->bottomToolBarWidget();
    QWidget* own = _window->dndButtonWidget();
    if (bar == nullptr)
        return;
    for (QAction* action : bar->actions()) {
        if (own != nullptr && bar->widgetForAction(action) == own) {
            bar->insertWidget(action, button);
            action->setVisible(false);
            return;
        }
    }
    bar->addWidget(button);
}

void MainWindowHostAdapter::applyAlwaysOnTop(bool onTop) {
    if (!_window || _window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop)
        return;
    const bool visible = _window->isVisible();
    _window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (visible)
        _window->show();
}

void MainWindowHostAdapter::unloadWebPages() {
    // The window has no web pages yet.
}

void MainWindowHostAdapter::reloadVisibleWebTab() {
    // The window has no web pages yet.
}

// The list of active calls below what the dial-pad page already holds; a selected row brings its
// group onto the call screen.
void MainWindowControllers::placeActiveCallsList(MainApplicationScreen& window, MainWindowCalls& calls) {
    QWidget* page = window.dialPadView();
    if (page == nullptr)
        return;
    ActiveCallsScreen::Actions actions = ActiveCallsScreen::sdkActions();
    // The list lives as long as the page, which outlives the controllers.
    actions.showCallGroup = [calls = QPointer<MainWindowCalls>(&calls)](const krel::string& groupId) {
        if (calls)
            calls->showCallGroup(groupId);
    };
    auto* list = new ActiveCallsScreen(ActiveCallsModel::sdkSource(), std::move(actions));
    auto* layout = qobject_cast<QBoxLayout*>(page->layout());
    if (layout == nullptr)
        layout = new QVBoxLayout(page);
    list->setParent(page);
    layout->addWidget(list, 1);
    list->hide();
}

MainWindowControllers::MainWindowControllers(MainApplicationScreen& window, DesktopApplication& application)
    : _host(window), _confirmation(std::make_unique<MessageBoxConfirmation>(&window)),
      _calls(std::make_unique<MainWindowCalls>(_host)),
      _reactions(std::make_unique<MainWindowReactions>(_host, *_calls, *_confirmation)) {
    QObject::connect(&application, &DesktopApplication::hasIncomingCallEvent, _calls.get(),
                     &MainWindowCalls::onIncomingCallEvent);
    if (!_reactions->watchSleep(QDBusConnection::systemBus()))
        logInfo("No system bus: sleep and wake are not followed");
    placeActiveCallsList(window, *_calls);
    window.setCallInitiator([calls = _calls.get()](const QString& number, CallUtils::CallSource source) {
        calls->initiateCall(number, source, QString());
    });
    _window = &window;
}

MainWindowControllers::~MainWindowControllers() {
    if (_window)
        _window->setCallInitiator({});
}

} // namespace Rurezizer
