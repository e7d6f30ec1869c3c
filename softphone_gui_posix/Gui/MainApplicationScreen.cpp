#include "Gui/MainApplicationScreen.h"

#include "Utils/QWidgetUtils.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Gui/Common/SidePanelButton/SidePanelButton.h"
#include "Gui/Common/TabButton/TabButton.h"
#include "Gui/Common/TopBanner.h"
#include "Gui/Translation.h"
#include "Gui/WindowGeometry.h"
#include "Qt/krel_qt_str_utils.h"
#include "Utils/AudioDeviceUtils.h"
#include "Utils/WindowMoveEventFilter.h"
#include "Qt/krel_qt_string.h"
#include "Services/AppInterfaces/UIAppInterfaceService.h"
#include "Services/Navigation/Impl/NavigationHistoryImpl.h"
#include "Services/TopBanner/Impl/TopBannerServiceImpl.h"
#include "Utils/AccountUtils.h"
#include "shared/Account/AccountService.h"
#include <QStringList>
#include "krel_belts.h"
#include "krel_incident.h"
#include "shared/NetworkStatusService.h"
#include "shared/SdkServiceHolder.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

void logDebug(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_debug(where))
        s.message(krel::string_ref(text));
}

QString applicationName() {
    return krel::qt::to_qstring(Rurezizer::BuildConfiguration::applicationName());
}

// The tray's picture: the window's icon, or a plain mark of the application while it has none.
QIcon trayPicture() {
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull())
        return icon;
    QPixmap mark(32, 32);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1e, 0x88, 0xe5));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    return QIcon(mark);
}

// Shows, raises and activates the window unless it is the active window and has the focus already.
void bringToFront(QWidget& window) {
    QWidgetUtils::bringToFront(&window);
}

void roundCorners(QWidget& widget, int radius) {
    QPainterPath path;
    path.addRoundedRect(QRectF(widget.rect()), radius, radius);
    widget.setMask(QRegion(path.toFillPolygon().toPolygon()));
}

} // namespace

QSize MainApplicationScreen::defaultSize(int screenHeight) {
    return QSize(minimumWindowWidth, minimumHeightFor(screenHeight));
}

int MainApplicationScreen::minimumHeightFor(int screenHeight) {
    return screenHeight >= 630 ? 630 : 520;
}

MainApplicationScreen::MainApplicationScreen(QWidget* parent)
    : MainApplicationScreen(Rurezizer::Tabs::SidePanelTabs(), parent) {}

MainApplicationScreen::MainApplicationScreen(Rurezizer::Tabs::SidePanelTabs tabs, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui>()), tabService(std::move(tabs)) {
    topBanners = Rurezizer::SdkServiceHolder::get<Rurezizer::TopBannerService>().lock();
    if (!topBanners)
        topBanners = krel::make_shared<Rurezizer::TopBannerServiceImpl>();
    navigationHistory = Rurezizer::SdkServiceHolder::get<Rurezizer::Navigation::NavigationHistory>().lock();
    if (!navigationHistory)
        navigationHistory = krel::make_shared<Rurezizer::Navigation::NavigationHistoryImpl>();
}

MainApplicationScreen::~MainApplicationScreen() {
    if (MainApplicationScreenActivator::instance() == this)
        MainApplicationScreenActivator::setInstance(nullptr);
    // The call windows have no parent: they go with the window that opened them.
    deleteCallProgressDialogs();
    // The tab buttons belong to the top tool bar while it lives; those it no longer holds go with the
    // window as its children.
}

void MainApplicationScreen::initialize() {
    if (initialized)
        return;
    logDebug("Initializing main app screen");
    initialized = true;
    setupUi();
    // Drags of the main window are logged, where a report of a frozen or jumping window looks.
    (new WindowMoveEventFilter(this))->install(this);
    setWindowTitle(applicationName());
    setupTopBanner();
    createDialPadTabView();
    // The keypad tab relays its call screen's requests for a call window of its own.
    connectCallWindowRequests(dialPadTabView);

    const Rurezizer::Tabs::InitialTab initial = tabService.initialTab();
    navigationHistory->setCurrentScreenLayout(initial.page, true);
    setupTopToolBar();
    setupBottomToolBar();
    TabButton* initialButton = nullptr;
    ScreenLayout initialLayout = initial.page;
    if (initialLayout == ScreenLayout::Browser) {
        initialButton = findTabButtonById(initial.type);
        if (initialButton == nullptr) {
            if (auto s = krel::incident::log_info(KREL_LOCATION))
                s.message("MainApplicationScreen could not resolve initial tab").add_field("Initial tab", Tab::typeName(initial.type));
            initialLayout = ScreenLayout::DialPad;
        }
    }
    switchToLayout(initialLayout, initialButton, true);

    // The tray asks the session bus and the X server for a status area: it is set up right after
    // the first window is on the screen, where the question costs the start nothing.
    QTimer::singleShot(0, this, [this] { setupTray(); });
    connect(ui->actionQuit, &QAction::triggered, this, &MainApplicationScreen::shutdownApplication);
    connect(ui->actionExit, &QAction::triggered, this, &MainApplicationScreen::shutdownApplication);
    MainApplicationScreenActivator::setInstance(this);
    subscribeBadges();

    // The geometry goes last: the screen rule needs the window's screen, and the stored geometry
    // wins over the form's size.
    restoreWindowGeometry();
    show();
    // After show: only visible widgets can take the focus, so the page's list could not be
    // activated before.
    setupAccessibilityOverlay();
}

void MainApplicationScreen::setupUi() {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MainApplicationScreen"));
    resize(1020, 1057);
    setStyleSheet(QString());
    ui->actionExit = new QAction(this);
    ui->actionExit->setObjectName(QStringLiteral("actionExit"));
    ui->actionQuit = new QAction(this);
    ui->actionQuit->setObjectName(QStringLiteral("actionQuit"));
    ui->centralwidget = new QWidget(this);
    ui->centralwidget->setObjectName(QStringLiteral("centralwidget"));
    ui->verticalLayout = new QVBoxLayout(ui->centralwidget);
    ui->verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    ui->verticalLayout->setSpacing(0);
    ui->verticalLayout->setContentsMargins(0, 0, 0, 0);
    ui->topBannerPlaceholder = new QWidget(ui->centralwidget);
    ui->topBannerPlaceholder->setObjectName(QStringLiteral("topBannerPlaceholder"));
    QSizePolicy fixedHeight(QSizePolicy::Preferred, QSizePolicy::Fixed);
    fixedHeight.setHeightForWidth(ui->topBannerPlaceholder->sizePolicy().hasHeightForWidth());
    ui->topBannerPlaceholder->setSizePolicy(fixedHeight);
    ui->topBannerPlaceholderLayout = new QVBoxLayout(ui->topBannerPlaceholder);
    ui->topBannerPlaceholderLayout->setObjectName(QStringLiteral("topBannerPlaceholderLayout"));
    ui->topBannerPlaceholderLayout->setSpacing(0);
    ui->topBannerPlaceholderLayout->setContentsMargins(0, 0, 0, 0);
    ui->verticalLayout->addWidget(ui->topBannerPlaceholder);
    ui->applicationWidget = new QWidget(ui->centralwidget);
    ui->applicationWidget->setObjectName(QStringLiteral("applicationWidget"));
    ui->horizontalLayout_2 = new QHBoxLayout(ui->applicationWidget);
    ui->horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    ui->horizontalLayout_2->setSpacing(0);
    ui->horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    ui->tabViewContainer = new QWidget(ui->applicationWidget);
    ui->tabViewContainer->setObjectName(QStringLiteral("tabViewContainer"));
    ui->tabViewContainer->setMinimumSize(320, 500);
    ui->horizontalLayout_2->addWidget(ui->tabViewContainer);
    ui->verticalLayout->addWidget(ui->applicationWidget);
    setCentralWidget(ui->centralwidget);
    // The form's File menu exists for its Quit and Exit actions only and is never shown: the actions
    // stay, the menu bar is not built (a menu bar asks the session bus for a global menu at once).
    addAction(ui->actionQuit);
    addAction(ui->actionExit);
    ui->actionExit->setText(QCoreApplication::translate("MainApplicationScreen", "Exit"));
    ui->actionQuit->setText(QCoreApplication::translate("MainApplicationScreen", "Quit"));
    setMinimumWidth(minimumWindowWidth);
}

void MainApplicationScreen::setupTopBanner() {
    topBanner = new TopBanner(ui->topBannerPlaceholder);
    ui->topBannerPlaceholderLayout->addWidget(topBanner);
    topBanner->setDismissCallback([this](Rurezizer::TopBanner::Type type) { topBanners->dismiss(type); });
    // The banner holds its subscription: it ends with the banner.
    topBanner->follow(*topBanners);
    // Failing registrations name their accounts in the banner while there is a network.
    {
        auto sources = Rurezizer::RegistrationErrorBannerController::Dependencies::fromRegistry(registrationErrorText());
        sources.banners = topBanners;
        registrationErrorBanner = std::make_unique<Rurezizer::RegistrationErrorBannerController>(std::move(sources));
    }
    // Without the network the banner says so; it goes again with the network's return.
    const auto network = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
    if (!network)
        return;
    add(network->getNetworkTypeOnBelt().subscribe(
        krel::belts::consumer<Rurezizer::Network::Type>::build().on_next([this](Rurezizer::Network::Type type) {
            using Rurezizer::TopBanner::Request;
            if (static_cast<std::int32_t>(type) == 0)
                topBanners->show(Request{Rurezizer::TopBanner::Type::NoNetwork, {}, {}});
            else
                topBanners->dismiss(Rurezizer::TopBanner::Type::NoNetwork);
        })));
}

Rurezizer::RegistrationErrorBannerController::TextProvider MainApplicationScreen::registrationErrorText() {
    return [](const krel::array<krel::string>& ids) -> krel::belts::belt<QString> {
        // Each account by its title (AccountUtils), in the order the accounts failed.
        krel::array<krel::belts::belt<QString>> titles;
        for (const krel::string& id : ids)
            titles.push_back(AccountUtils::getAccountTitleOnBelt(Rurezizer::Account::AccountSelector(id)));
        return krel::belts::combine_latest(titles, [](const krel::array<QString>& names) {
            QStringList joined;
            for (const QString& name : names)
                joined.append(name);
            krel::array<krel::qt::translation_arg> arguments;
            arguments.push_back(krel::qt::translation_arg(joined.join(QStringLiteral(", "))));
            return krel::qt::to_qstring(krel::qt::translate("registration_failed_for_1", arguments));
        });
    };
}

void MainApplicationScreen::setupTray() {
    // A tray icon where no status area shows it would leave a closed window nowhere to come back
    // from: without one, closing the window ends the application.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        logDebug("No system tray available, closing the window quits");
        return;
    }
    trayIcon = new QSystemTrayIcon(trayPicture(), this);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainApplicationScreen::iconActivated);
    krel::array<krel::qt::translation_arg> name;
    name.push_back(krel::qt::translation_arg(applicationName()));
    showAction = new QAction(krel::qt::to_qstring(krel::qt::translate("show_1", name)), this);
    connect(showAction, &QAction::triggered, this, &MainApplicationScreen::bringApplicationToFront);
    quitAction = new QAction(Rurezizer::translated("quit"), this);
    connect(quitAction, &QAction::triggered, this, &MainApplicationScreen::shutdownApplication);
    trayMenu = new QMenu(this);
    trayMenu->addAction(showAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setToolTip(applicationName());
    connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen*) {
        // A new screen can leave the window where the window manager no longer draws it; a
        // one-pixel move makes it place the window again.
        QTimer::singleShot(100, this, [this] { move(x() - 1, y()); });
    });
    trayIcon->show();
}

void MainApplicationScreen::iconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick)
        bringApplicationToFront();
}

void MainApplicationScreen::bringApplicationToFront() {
    if (!initialized)
        return;
    logDebug("MainApplicationScreen::Bring application to front");
    bringToFront(*this);
}

void MainApplicationScreen::shutdownApplication() {
    saveWindowGeometry();
    if (trayIcon)
        trayIcon->hide();
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Exiting normally");
    QCoreApplication::quit();
}

void MainApplicationScreen::onTerminationRequested() {
    bringApplicationToFront();
    saveWindowGeometry();
}

void MainApplicationScreen::dirizivStateChanged(const krel::string&, Registrator::State::Type state) {
    if (auto* panel = qobject_cast<LoggedUserInfoWidget*>(loggedUserInfo.data()))
        panel->refreshAccountStatus(static_cast<std::int32_t>(state));
}

void MainApplicationScreen::initiateCall(const QString& number, CallUtils::CallSource source) {
    if (callInitiator) {
        callInitiator(number, source);
        return;
    }
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message("No call initiator, call not placed").add_field("Source", source.to_string());
}

void MainApplicationScreen::showSettingsScreen(const QString& path, std::int32_t option) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Settings window is not available");
        s.add_field("Path", krel::qt::to_string(path));
        s.add_field("Option", option);
    }
}

void MainApplicationScreen::dndClicked() {
    Q_EMIT doNotDisturbClicked();
}

// ---- window events ------------------------------------------------------------------------------

void MainApplicationScreen::closeEvent(QCloseEvent* event) {
    if (notificationBar && notificationBar->isVisible())
        notificationBar->close();
    if (trayIcon && trayIcon->isVisible()) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
    if (const auto windows = Rurezizer::SdkServiceHolder::get<Rurezizer::AppInterfaces::UIAppInterfaceService>().lock())
        windows->mainWindowClosed();
    if (event->isAccepted() && initialized)
        shutdownApplication();
}

void MainApplicationScreen::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (initialized) {
        positionNotificationBar();
        Q_EMIT applicationWindowMoved();
    }
}

void MainApplicationScreen::resizeEvent(QResizeEvent* event) {
    const QScreen* shown = screen();
    QMainWindow::resizeEvent(event);
    if (!initialized)
        return;
    positionNotificationBar();
    rebuildOverflowTabs();
    updateKebabBadge();
    if (shown != nullptr)
        applyScreenHeight(shown->geometry().height());
}

void MainApplicationScreen::applyScreenHeight(int screenHeight) {
    if (screenHeight == lastScreenHeight)
        return;
    lastScreenHeight = screenHeight;
    setMinimumHeight(minimumHeightFor(screenHeight));
    if (dialPadTabView)
        dialPadTabView->adaptToScreenHeight(screenHeight);
}

void MainApplicationScreen::onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device,
                                                        Rurezizer::AudioDeviceType type) {
    if (static_cast<std::int32_t>(type) == 0)
        currentInputDevice = device;
    else
        currentOutputDevice = device;
    // Each device's own volumes and the pair's echo mode come back with it.
    if (!currentInputDevice.Uid.empty() && !currentOutputDevice.Uid.empty())
        AudioDeviceUtils::restoreDeviceSettings(currentInputDevice, currentOutputDevice);
}

// ---- geometry -----------------------------------------------------------------------------------

void MainApplicationScreen::restoreWindowGeometry() {
    // Without a stored geometry the window opens at its minimum size, centred on its screen.
    if (const QScreen* shown = screen())
        applyScreenHeight(shown->geometry().height());
    resize(minimumSize().expandedTo(QSize(minimumWindowWidth, minimumHeightFor(lastScreenHeight))));
    Rurezizer::restoreWindowGeometry(*this);
}

void MainApplicationScreen::saveWindowGeometry() {
    Rurezizer::saveWindowGeometry(*this);
}

// ---- notification bar ---------------------------------------------------------------------------

bool MainApplicationScreen::showNotificationBar(NotificationBarRequest request) {
    if (request.showDuringCalls == 0 && CallUtils::hasLiveCall())
        return false;
    delete notificationBar.data();
    notificationBar = new NotificationBarWidget(std::move(request), this);
    notificationBar->setWindowFlags(Qt::WindowFlags());
    notificationBar->show();
    notificationBar->raise();
    positionNotificationBar();
    return true;
}

void MainApplicationScreen::closeNotificationBar(std::int32_t kind) {
    if (!notificationBar || !notificationBar->isVisible())
        return;
    if (kind == NotificationBarRequest::anyKind || kind == notificationBar->request().kind)
        notificationBar->close();
}

void MainApplicationScreen::positionNotificationBar() {
    if (!notificationBar || !notificationBar->isVisible())
        return;
    // No tab view shows a details pane yet, so every bar is placed over the window's page.
    const QWidget* reference = ui->centralwidget;
    if (reference == nullptr)
        return;
    notificationBar->adjustSize();
    const QRect placed = notificationBarPlacement(reference->x(), reference->width(), notificationBar->contentWidth(),
                                                  notificationBar->height(), rect(), notificationBar->request().position);
    notificationBar->setFixedWidth(placed.width());
    notificationBar->move(placed.topLeft());
    roundCorners(*notificationBar, 10);
}
