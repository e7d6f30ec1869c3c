#include "Gui/MainWindowHostAdapter.h"

#include "DesktopApplication.h"
#include "Gui/MainApplicationScreen_Calls.h"
#include "Gui/MainApplicationScreen_Reactions.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QBoxLayout>
#include <QDBusConnection>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace Rurezizer {

namespace {

void logInfo(const char* text) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

void addToWindow(QWidget* window, QWidget* widget) {
    if (window == nullptr || widget == nullptr)
        return;
    widget->setParent(window);
    if (auto* layout = qobject_cast<QBoxLayout*>(window->layout()))
        layout->addWidget(widget);
}

} // namespace

MainWindowHostAdapter::MainWindowHostAdapter(QWidget& window) : _window(&window) {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("notificationBar"));
    _barText = new QLabel(bar);
    _barText->setObjectName(QStringLiteral("notificationBarMessage"));
    _barText->setWordWrap(true);
    _barAction = new QPushButton(bar);
    _barAction->setObjectName(QStringLiteral("notificationBarAction"));
    auto* layout = new QHBoxLayout(bar);
    layout->addWidget(_barText, 1);
    layout->addWidget(_barAction);
    _barTimer = new QTimer(bar);
    _barTimer->setSingleShot(true);
    QObject::connect(_barTimer, &QTimer::timeout, bar, &QWidget::hide);
    QObject::connect(_barAction, &QPushButton::clicked, bar, [this] {
        const krel::callback<void()> action = _shown.action.callback;
        if (_bar)
            _bar->hide();
        if (action)
            action();
    });
    addToWindow(&window, bar);
    bar->hide();
    _bar = bar;
}

// The bar's button calls back into the adapter, so the bar goes with it.
MainWindowHostAdapter::~MainWindowHostAdapter() {
    delete _bar.data();
}

bool MainWindowHostAdapter::showNotificationBar(NotificationBarRequest request) {
    if (!_bar)
        return false;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Notification bar shown");
        s.add_field("Message", krel::qt::to_string(request.message));
    }
    _shown = std::move(request);
    _barText->setText(_shown.title.isEmpty() ? _shown.message : _shown.title + QLatin1Char('\n') + _shown.message);
    _barAction->setText(_shown.action.title);
    _barAction->setVisible(!_shown.action.title.isEmpty());
    _barTimer->stop();
    if (_shown.displayTimeMs >= 0)
        _barTimer->start(_shown.displayTimeMs);
    _bar->show();
    return true;
}

void MainWindowHostAdapter::closeNotificationBar(std::int32_t kind) {
    if (_bar && _bar->isVisible() && _shown.kind == kind)
        _bar->hide();
}

void MainWindowHostAdapter::bringApplicationToFront() {
    logInfo("Bringing the application to the front");
    if (!_window)
        return;
    if (_window->isMinimized())
        _window->showNormal();
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void MainWindowHostAdapter::switchToLayout(std::int32_t layout, bool) {
    // The window has one page until its tabs come; the page is remembered for the call side.
    _layout = layout;
}

void MainWindowHostAdapter::setDialPadNumber(const QString&) {
    logInfo("The dial pad is not built yet; the number is not shown");
}

void MainWindowHostAdapter::placeCallScreen(QWidget* screen) {
    const bool visible = screen != nullptr && !screen->isHidden();
    addToWindow(_window, screen);
    if (screen != nullptr)
        screen->setVisible(visible);
}

void MainWindowHostAdapter::placeDndButton(QWidget* button) {
    addToWindow(_window, button);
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

MainWindowControllers::MainWindowControllers(QWidget& window, DesktopApplication& application)
    : _host(window), _confirmation(std::make_unique<MessageBoxConfirmation>(&window)),
      _calls(std::make_unique<MainWindowCalls>(_host)),
      _reactions(std::make_unique<MainWindowReactions>(_host, *_calls, *_confirmation)) {
    QObject::connect(&application, &DesktopApplication::hasIncomingCallEvent, _calls.get(),
                     &MainWindowCalls::onIncomingCallEvent);
    if (!_reactions->watchSleep(QDBusConnection::systemBus()))
        logInfo("No system bus: sleep and wake are not followed");
}

MainWindowControllers::~MainWindowControllers() = default;

} // namespace Rurezizer
