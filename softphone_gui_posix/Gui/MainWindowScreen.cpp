#include "Gui/MainWindowScreen.h"

#include <QLabel>
#include <QWidget>

namespace Rurezizer {

MainWindowScreen::MainWindowScreen(QWidget& window) : QObject(&window), _window(&window) {
    setObjectName(QStringLiteral("MainWindowScreen"));
    _barTimer.setSingleShot(true);
    connect(&_barTimer, &QTimer::timeout, this, [this] { closeNotificationBar(anyNotificationBar); });
}

bool MainWindowScreen::showNotificationBar(NotificationBarRequest request) {
    delete _bar.data();
    auto* bar = new QLabel(request.title.isEmpty() ? request.message : request.title + QLatin1Char('\n') + request.message,
                           _window);
    bar->setObjectName(QStringLiteral("notificationBar"));
    bar->setTextFormat(Qt::PlainText);
    bar->setWordWrap(true);
    bar->setAlignment(Qt::AlignCenter);
    bar->setAutoFillBackground(true);
    bar->setMargin(8);
    const int width = _window->width() * 95 / 100;
    bar->setFixedWidth(width);
    bar->adjustSize();
    const int x = (_window->width() - width) / 2;
    const int y = request.position == 1 ? _window->height() - bar->height() - 20 : 20;
    bar->move(x, y);
    bar->show();
    bar->raise();
    _bar = bar;
    _barKind = request.kind;
    if (request.displayTimeMs >= 0)
        _barTimer.start(request.displayTimeMs);
    else
        _barTimer.stop();
    return true;
}

void MainWindowScreen::closeNotificationBar(std::int32_t kind) {
    if (!_bar || !_bar->isVisible() || (kind != anyNotificationBar && kind != _barKind))
        return;
    _barTimer.stop();
    _bar->deleteLater();
    _bar->hide();
}

void MainWindowScreen::bringApplicationToFront() {
    if (_window->isMinimized())
        _window->showNormal();
    _window->show();
    _window->raise();
    _window->activateWindow();
}

} // namespace Rurezizer
