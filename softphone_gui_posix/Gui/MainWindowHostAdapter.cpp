/*
 * Joins the controllers for calls and reactions to a concrete window. MainWindowHostAdapter turns
 * host requests into calls on the window or its dial-pad tab, and drops a request when the part it
 * needs does not exist. MainWindowControllers builds the controllers on that host and then wires
 * the other direction: incoming calls, transfer answers, call links and picked groups reach them
 * through signals and handlers. The handlers kept by the window and the call manager are cleared
 * in its destructor, before the controllers go.
 */
#include "Gui/MainWindowHostAdapter.h"

#include "Utils/QWidgetUtils.h"
#include "Gui/Call/CallProgress/CallProgressScreen.h"

#include "DesktopApplication.h"
#include "Gui/Dialpad/DialKeypad.h"
#include "Gui/MainApplicationScreen.h"
#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/MainApplicationScreen_Calls.h"
#include "Gui/MainApplicationScreen_Reactions.h"
#include "Services/AppInterfaces/UIAppInterfaceService.h"
#include "Services/Call/CallManagerService.h"
#include "Services/DeepLink/DeepLinkHandlerService.h"
#include "shared/SdkServiceHolder.h"
#include "Gui/TabView/DialPadTabView.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QAction>
#include <QBoxLayout>
#include <QDBusConnection>
#include <QTimer>
#include <QToolBar>
#include <QWidget>

namespace Rurezizer {

namespace {

void logInfo(const char* text) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

// The host's pages are plain integers, so a number outside the enum can arrive. It falls to the
// default together with DialPadLayout: 2 gives Browser, while 0 and 7 both give DialPad.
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
    // Copied first, because the request is moved into the window on the next line and its message
    // is still wanted for the log.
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
    // Recorded even when the window cannot switch yet, so currentLayout() answers with the last
    // page asked for through this host.
    _layout = layout;
    if (_window && _window->isInitialized())
        _window->switchToLayout(screenLayoutOf(layout), nullptr, userAction);
}

void MainWindowHostAdapter::setDialPadNumber(const QString& number) {
    DialKeypad* keypad = _window ? _window->dialPadKeypad() : nullptr;
    // The keypad is made later than this host can be asked for it. A number that comes too early
    // is dropped, not kept for later.
    if (keypad == nullptr) {
        logInfo("The dial pad is not made yet; the number is not shown");
        return;
    }
    keypad->setNumber(number);
}

// A call screen of the controllers' own goes below what the dial-pad page holds; a page with a
// call screen of its own takes none.
void MainWindowHostAdapter::placeCallScreen(QWidget* screen) {
    QWidget* page = _window ? _window->dialPadView() : nullptr;
    if (page == nullptr || screen == nullptr || hasCallScreen())
        return;
    // Read before setParent, which hides a widget. isHidden() tells whether the screen itself was
    // hidden; isVisible() would also be false merely because a parent is not shown.
    const bool visible = !screen->isHidden();
    auto* layout = qobject_cast<QBoxLayout*>(page->layout());
    if (layout == nullptr)
        layout = new QVBoxLayout(page);
    // The page becomes the owner here, and the earlier visibility is put back once the screen is
    // in the layout.
    screen->setParent(page);
    layout->addWidget(screen);
    screen->setVisible(visible);
}

bool MainWindowHostAdapter::hasCallScreen() const {
    return _window && _window->dialPadTab() != nullptr && _window->dialPadTab()->callProgressScreen() != nullptr;
}

// Queued: the call notice that led here is still being handed round, and the list of active calls
// must have taken it (its new row, its new state) before the group is picked in it.
void MainWindowHostAdapter::showCallGroup(const krel::string& callGroupId) {
    DialPadTabView* tab = _window ? _window->dialPadTab() : nullptr;
    if (tab == nullptr)
        return;
    // The id is copied because the caller's reference may be gone when the timer fires. With the
    // tab as context, the call is dropped if the tab is destroyed first.
    QTimer::singleShot(0, tab, [tab, id = krel::string(callGroupId)] {
        const ActiveCallsScreen* list = tab->activeCallsScreen();
        // The list is looked up when the timer runs, not when the request came. If it already
        // stands on this group it is not picked again: with "a" current and "a" asked for, only
        // the showCallGroup below runs.
        if (list != nullptr && list->currentCallGroupId().view() != id.view()) {
            tab->setCurrentCallGroup(id);
            tab->selectCallGroup(id);
        }
        tab->showCallGroup(id);
    });
}

void MainWindowHostAdapter::showDialPadKeypad() {
    // Goes through switchToLayout so that currentLayout() follows too; userAction is false since
    // no tab was clicked.
    switchToLayout(DialPadForCallLayout, false);
    DialPadTabView* tab = _window ? _window->dialPadTab() : nullptr;
    if (tab == nullptr)
        return;
    // The call screen is hidden before it is reset, so the emptied screen is not seen, and only
    // then does the tab return to its keypad.
    if (CallProgressScreen* screen = tab->callProgressScreen()) {
        screen->hide();
        screen->reset();
    }
    tab->goBackToKeypad();
}

void MainWindowHostAdapter::setEmptyCallScreenText(const QString& text) {
    if (DialPadTabView* tab = _window ? _window->dialPadTab() : nullptr)
        tab->setEmptyDetailsText(text);
}

// The controllers' button takes the side panel's place for it, so that its state shows.
void MainWindowHostAdapter::placeDndButton(QWidget* button) {
    if (!_window || button == nullptr)
        return;
    QToolBar* bar = _window->bottomToolBarWidget();
    QWidget* own = _window->dndButtonWidget();
    if (bar == nullptr)
        return;
    // actions() returns a list of its own, so inserting into the bar does not disturb the loop,
    // which ends right after the insertion anyway.
    for (QAction* action : bar->actions()) {
        if (own != nullptr && bar->widgetForAction(action) == own) {
            // The button goes in front of the panel's own one, which is then hidden through its
            // action, since a tool bar governs the visibility of its widgets by their actions. The
            // bar takes ownership of the inserted button.
            bar->insertWidget(action, button);
            action->setVisible(false);
            return;
        }
    }
    // Reached when the window has no button of its own or the bar does not hold it: the
    // controllers' button then goes to the end.
    bar->addWidget(button);
}

void MainWindowHostAdapter::applyAlwaysOnTop(bool onTop) {
    // The service is held only weakly by the holder, so lock() keeps it alive for this call.
    // Without the service the request is dropped.
    if (const auto windows = SdkServiceHolder::get<AppInterfaces::UIAppInterfaceService>().lock())
        windows->setAlwaysOnTop(_window, onTop);
}

void MainWindowHostAdapter::unloadWebPages() {
    // The window has no web pages yet.
}

void MainWindowHostAdapter::reloadVisibleWebTab() {
    // The window has no web pages yet.
}

// Members are built in the order the class declares them, not the order written here: host,
// confirmation and calls exist before the reactions that refer to them. They are destroyed in
// reverse, so the reactions go before what they use. Keep that order in the header.
MainWindowControllers::MainWindowControllers(MainApplicationScreen& window, DesktopApplication& application)
    : _host(window), _confirmation(std::make_unique<MessageBoxConfirmation>(&window)),
      _calls(std::make_unique<MainWindowCalls>(_host)),
      _reactions(std::make_unique<MainWindowReactions>(_host, *_calls, *_confirmation)) {
    // With the calls controller as receiver, Qt drops the connection when the controller is
    // destroyed.
    QObject::connect(&application, &DesktopApplication::hasIncomingCallEvent, _calls.get(),
                     &MainWindowCalls::onIncomingCallEvent);
    // A missing system bus does not stop the set-up; the program runs on without sleep notices.
    if (!_reactions->watchSleep(QDBusConnection::systemBus()))
        logInfo("No system bus: sleep and wake are not followed");
    // The keypad tab's list of active calls brings a picked group onto the call screen.
    window.setCallGroupShower([calls = QPointer<MainWindowCalls>(_calls.get())](const krel::string& callGroupId) {
        if (calls)
            calls->showCallGroup(callGroupId);
    });
    // The connections are made once, here, so the tab has to exist by now for its transfer buttons
    // to reach the controller.
    if (DialPadTabView* tab = window.dialPadTab()) {
        QObject::connect(tab, &DialPadTabView::callProgressScreenOnAcceptTransferOffered, _calls.get(),
                         &MainWindowCalls::acceptTransferOffer);
        QObject::connect(tab, &DialPadTabView::callProgressScreenOnRejectTransferOffered, _calls.get(),
                         &MainWindowCalls::rejectTransferOffer);
    }
    // This handler holds a plain pointer, unlike its neighbours with a QPointer. It relies on the
    // destructor taking the handler back from the window before _calls is destroyed.
    window.setCallInitiator([calls = _calls.get()](const QString& number, CallUtils::CallSource source) {
        calls->initiateCall(number, source, QString());
    });
    // Call links, from a second start or the desktop's link handler, become call commands.
    if (const auto links = Rurezizer::SdkServiceHolder::get<Rurezizer::DeepLink::DeepLinkHandlerService>().lock())
        _callLinks = links->registerCallLinkHandler(Rurezizer::DeepLink::DeepLinkHandlerService::CallLinkHandler(
            [reactions = QPointer<MainWindowReactions>(_reactions.get())](krel::string scheme, krel::string number,
                                                                          Rurezizer::DialAction::Id dialAction) {
                // The link handler is a service with a life of its own, so the reactions are
                // checked at each link.
                if (reactions)
                    reactions->processCallLink(krel::qt::to_qstring(scheme.view()), krel::qt::to_qstring(number.view()),
                                               krel::qt::to_qstring(dialAction.text.view()));
            }));
    // An answered call, or one picked in a list, brings its group onto the call screen.
    if (const auto manager = Rurezizer::Calls::callManager())
        manager->setShowCallGroupHandler(krel::callback<void(const krel::string&)>(
            [calls = QPointer<MainWindowCalls>(_calls.get())](const krel::string& groupId) {
                if (calls)
                    calls->showCallGroup(groupId);
            }));
    // Set last. The destructor uses it to tell whether there is still a window to take the
    // handlers back from.
    _window = &window;
}

// The body runs before the members are destroyed, so the handlers are taken back while the
// controllers still exist. Signal connections need nothing here, as they end with their receiver.
MainWindowControllers::~MainWindowControllers() {
    if (const auto manager = Rurezizer::Calls::callManager())
        manager->setShowCallGroupHandler({});
    if (_window) {
        _window->setCallInitiator({});
        _window->setCallGroupShower({});
    }
}

} // namespace Rurezizer
