// The application's main window: the top banner, the side panel (tab buttons above, the
// do-not-disturb and settings buttons and the signed-in account's panel below), the page of the
// tab in front, the notification bar floating over it, and the tray icon.
//
// The window is made once, with no parent, and `initialize` is called once; it then hears the SDK's
// notices through the desktop delegate interfaces for as long as it lives. Every change of page goes
// through `switchToLayout`. Closing the window hides it in the tray while a tray is shown; without
// one (a bare X server, a desktop without a status area) closing it ends the application.
//
// Parts made elsewhere come in through the factories below: the company avatar at the top of the
// side panel and the signed-in account's panel at its bottom; the calls side through
// `setCallInitiator`. Until they are set their places stay empty.
//
// Thread: the main thread.
#pragma once

#include "Gui/Dialpad/DialKeypad.h"
#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "Gui/Common/SidePanelButton/SidePanelButton.h"
#include "Gui/Common/TabButton/TabButton.h"
#include "Gui/Common/TabButton/Tabs.h"
#include "Gui/Common/TopBanner.h"
#include "Services/TopBanner/RegistrationErrorBannerController.h"
#include "Services/TopBanner/TopBannerService.h"
#include "Gui/MainApplicationScreenActivator.h"
#include "Gui/TabView/DialPadTabView.h"
#include "Rurezizer/Delegates/AudioRouteDelegate.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Delegates/DirizivDelegate.h"
#include "Rurezizer/Delegates/EventHistoryDelegate.h"
#include "Rurezizer/Delegates/NetworkDelegate.h"
#include "Rurezizer/Delegates/PermissionDelegate.h"
#include "Rurezizer/Delegates/SettingsDelegate.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Services/Accessibility/AccessibilityService.h"
#include "Services/Navigation/NavigationHistory.h"
#include "Services/Tabs/SidePanelTabs.h"
#include "Utils/BadgeUtils.h"
#include "krel_handle.h"

#include <QAction>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <memory>

class CallProgressDialog;
class QHBoxLayout;
class QKeyEvent;
class QVBoxLayout;

namespace Rurezizer::Accessibility {

// What moving between the areas needs of the accessibility service: which area holds the focus,
// moving into an area (false when it has nothing to focus), and focusing one widget.
class FocusScopeControl {
public:
    virtual ~FocusScopeControl() = default;
    virtual krel::optional<FocusScopeId> currentFocusScope() = 0;
    virtual bool activateFocusScope(FocusScopeId scope) = 0;
    virtual void focusWidget(QWidget* widget) = 0;
    // The widget that has the keyboard focus now.
    virtual QWidget* focusedWidget() const;
};

} // namespace Rurezizer::Accessibility

class MainApplicationScreen : public QMainWindow,
                              public DirizivDelegate,
                              public CallsDelegate,
                              public SettingsDelegate,
                              public EventHistoryDelegate,
                              public PermissionDelegate,
                              public NetworkDelegate,
                              public AudioRouteDelegate,
                              public MainApplicationScreenActivator,
                              public krel::enable_handle2_disposer {
    Q_OBJECT

public:
    using ScreenLayout = Rurezizer::Navigation::ScreenLayout;
    // Makes the widget that fills a place of the side panel, as a child of the given parent.
    using WidgetFactory = std::function<QWidget*(QWidget* parent)>;
    using CallInitiator = std::function<void(const QString& number, CallUtils::CallSource source)>;
    // Asked when the user picks a call group in the list of active calls.
    using CallGroupShower = std::function<void(const krel::string& callGroupId)>;

    // The form's widgets, as `setupUi` makes them.
    struct Ui {
        QAction* actionExit = nullptr;
        QAction* actionQuit = nullptr;
        QWidget* centralwidget = nullptr;
        QVBoxLayout* verticalLayout = nullptr;
        QWidget* topBannerPlaceholder = nullptr;
        QVBoxLayout* topBannerPlaceholderLayout = nullptr;
        QWidget* applicationWidget = nullptr;
        QHBoxLayout* horizontalLayout_2 = nullptr;
        QWidget* tabViewContainer = nullptr;
    };

    // The side bar (tab buttons of 96 to 112 px, and the bar's margins) beside the page's 320 px.
    static constexpr int minimumWindowWidth = 448;
    // The window's size on a screen of that height when no geometry was stored: its minimum size.
    static QSize defaultSize(int screenHeight);
    // The window's minimum height on a screen of that height.
    static int minimumHeightFor(int screenHeight);

    explicit MainApplicationScreen(QWidget* parent = nullptr);
    // With the side panel's tabs given, in place of the tab service's.
    MainApplicationScreen(Rurezizer::Tabs::SidePanelTabs tabs, QWidget* parent = nullptr);
    ~MainApplicationScreen() override;

    // Builds the form, the side panel and the tray, opens the first page and shows the window. Once.
    void initialize();
    bool isInitialized() const noexcept { return initialized; }

    void setCompanyAvatarFactory(WidgetFactory factory) { companyAvatarFactory = std::move(factory); }
    void setLoggedUserInfoFactory(WidgetFactory factory) { loggedUserInfoFactory = std::move(factory); }
    void setCallInitiator(CallInitiator initiator) { callInitiator = std::move(initiator); }
    void setCallGroupShower(CallGroupShower shower) { callGroupShower = std::move(shower); }
    // What the factories made for the current tool bars; null while a factory is unset.
    QWidget* companyAvatarWidget() const { return companyAvatar; }
    QWidget* loggedUserInfoWidget() const { return loggedUserInfo; }

    // -- the window
    void bringApplicationToFront() override;
    // Shows the bar in place of any other, unless a call is live and the request does not allow
    // that; false when it was not shown.
    bool showNotificationBar(NotificationBarRequest request);
    // Closes the visible bar when the kind is NotificationBarRequest::anyKind or the bar's own.
    void closeNotificationBar(std::int32_t kind);
    NotificationBarWidget* notificationBarWidget() const { return notificationBar; }
    void positionNotificationBar();
    // No settings window exists yet.
    bool isSettingsScreenVisible() const { return false; }
    void showSettingsScreen(const QString& path, std::int32_t option);
    // The tab view of the page in front, or null.
    QWidget* currentTabView() const;
    void saveWindowGeometry();
    void restoreWindowGeometry();
    // What a termination of the application (restart, log-out, reset, update) does to the window first.
    void onTerminationRequested();
    void initiateCall(const QString& number, CallUtils::CallSource source);

    // -- the separate call windows, one per request, each forgotten when it closes
    const QList<QPointer<CallProgressDialog>>& callProgressDialogs() const noexcept { return callDialogs; }
    // The window is closing: it leaves the list (and is deleted by its own close).
    void forgetCallProgressDialog(CallProgressDialog* dialog);
    // Connects the source's requests for call windows (a call screen's, or a page's that relays
    // them: callProgressSwitchToDialogLayout, callProgressShowCallProgressDialogForCall) to the
    // slots below; a source without such signals is left alone.
    void connectCallWindowRequests(QObject* source);

    // -- badges and focus
    // Sets every tab button's badge from the counts (the SDK's badge manager without an argument),
    // then the kebab button's.
    void refreshTabBadges();
    void refreshTabBadges(BadgeUtils::Counts& counts);
    // The overflow (kebab) button's badge: the sum of the badges of the tab buttons the side panel
    // has no room for.
    void updateKebabBadge();
    void rebuildOverflowTabs();
    QToolButton* kebabButton() const;
    QLabel* kebabBadgeLabel() const { return kebabBadge; }
    QList<QWidget*> sideBarFocusList() const;
    QList<QWidget*> paneFocusList(Rurezizer::Accessibility::FocusScopeId scope) const;
    // The scope's widgets that can take the focus now, each once, in order.
    QList<QWidget*> focusListOfScope(Rurezizer::Accessibility::FocusScopeId scope) const;
    // Tab past the last widget of an area (Shift+Tab before its first, Ctrl+Tab anywhere) moves to
    // the next area that takes the focus; true when the event was used.
    bool handleFocusNavigationKey(QKeyEvent* event, Rurezizer::Accessibility::FocusScopeControl& control);
    // With keyboard navigation on, hands the side bar and the page's two panes to the accessibility
    // service, puts the focus in the page's list and moves between the areas at their ends.
    void setupAccessibilityOverlay();

    // -- the side panel and the pages
    void switchToLayout(ScreenLayout layout, TabButton* tabButton, bool userInitiated);
    bool switchToTabOfType(Tab::Type kind);
    TabButton* findTabButton(Tab::Type kind) const;
    TabButton* findTabButtonById(Tab::Type kind) const;

    const Ui& form() const noexcept { return *ui; }
    const QList<TabButton*>& tabButtonList() const noexcept { return tabButtons; }
    QToolBar* topToolBarWidget() const { return topToolBar; }
    QToolBar* bottomToolBarWidget() const { return bottomToolBar; }
    SidePanelButton* settingsButtonWidget() const { return settingsButton; }
    SidePanelButton* dndButtonWidget() const { return dndButton; }
    TopBanner* topBannerWidget() const { return topBanner; }
    // The requests the top banner shows, lowest kind first.
    Rurezizer::TopBannerService& topBannerService() { return *topBanners; }
    // The failing accounts' banner text: "registration_failed_for_1" with their titles, in failing
    // order, following the titles.
    static Rurezizer::RegistrationErrorBannerController::TextProvider registrationErrorText();
    QWidget* dialPadView() const { return dialPadTabView; }
    // The keypad tab itself; null before initialize.
    DialPadTabView* dialPadTab() const { return dialPadTabView; }
    // The dial pad page's keypad; null before initialize.
    DialKeypad* dialPadKeypad() const { return dialKeypad; }
    QSystemTrayIcon* trayIconObject() const { return trayIcon; }
    Rurezizer::Navigation::NavigationHistory& navigation() noexcept { return *navigationHistory; }
    const Rurezizer::Tabs::SidePanelTabs& tabs() const noexcept { return tabService; }

Q_SIGNALS:
    void applicationWindowMoved();
    // The do-not-disturb button was pressed.
    void doNotDisturbClicked();

public Q_SLOTS:
    // The menu action whose data reads "6" opens the settings; every other action is ignored.
    void onOptionsMenuItemTapped(QAction* menuAction);
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void shutdownApplication();
    void dndClicked();
    void onTabButtonClicked();
    bool switchToTabImpl(TabButton* tabButton);
    // A call screen moves its group into a window of its own: the group's open window comes to the
    // front, else one opens; a group without a live call gets none.
    void callProgressSwitchToDialogLayout(QWidget* sender, krel::string callGroupId);
    // A call split out of a conference: a window for its group.
    void callProgressShowCallProgressDialogForCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    void onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType type) override;
    // The logged-user panel's status is not streamed: it is worked out again at every change.
    void dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) override;

private:
    void setupUi();
    void setupTopBanner();
    void setupTray();
    void setupTopToolBar();
    void setupBottomToolBar();
    void createTabButtons();
    void createDialPadTabView();
    void applyScreenHeight(int screenHeight);
    void setupKebabButton(QToolButton* kebab);
    void subscribeBadges();
    // The group's window in front: the open one, else a new one kept in the list.
    CallProgressDialog* showCallProgressDialog(const krel::string& callGroupId);
    void deleteCallProgressDialogs();

    bool initialized = false;
    std::unique_ptr<Ui> ui;
    Tab::Type currentWebTab = Tab::Type::invalid();
    QPointer<DialPadTabView> dialPadTabView;
    QPointer<DialKeypad> dialKeypad;
    QPointer<QAction> showAction;
    QPointer<QAction> quitAction;
    QPointer<QMenu> trayMenu;
    QPointer<QSystemTrayIcon> trayIcon;
    QList<TabButton*> tabButtons;
    QPointer<QToolBar> topToolBar;
    QPointer<QToolBar> bottomToolBar;
    QPointer<QWidget> companyAvatarSlot;
    QPointer<QWidget> loggedUserInfoSlot;
    QPointer<QWidget> companyAvatar;
    QPointer<QWidget> loggedUserInfo;
    QPointer<SidePanelButton> settingsButton;
    QPointer<SidePanelButton> dndButton;
    Rurezizer::AudioDevice currentInputDevice;
    Rurezizer::AudioDevice currentOutputDevice;
    // The tool-bar actions of the do-not-disturb button, the conferencing and messaging-service
    // tabs and the settings button.
    QPointer<QAction> toolbarActions[4];
    int lastScreenHeight = 0;
    QPointer<QLabel> kebabBadge;
    QPointer<QToolButton> watchedKebab;
    QList<QPointer<TabButton>> overflowTabButtons;
    // The separate call windows open now, in the order they opened.
    QList<QPointer<CallProgressDialog>> callDialogs;
    QPointer<NotificationBarWidget> notificationBar;
    QPointer<TopBanner> topBanner;
    // The registry's service; a window made without the SDK's services keeps one of its own.
    krel::shared_ptr<Rurezizer::TopBannerService> topBanners;
    std::unique_ptr<Rurezizer::RegistrationErrorBannerController> registrationErrorBanner;
    // The registry's history; a window made without the SDK's services keeps one of its own.
    krel::shared_ptr<Rurezizer::Navigation::NavigationHistory> navigationHistory;
    Rurezizer::Tabs::SidePanelTabs tabService;
    WidgetFactory companyAvatarFactory;
    WidgetFactory loggedUserInfoFactory;
    CallInitiator callInitiator;
    CallGroupShower callGroupShower;
};
