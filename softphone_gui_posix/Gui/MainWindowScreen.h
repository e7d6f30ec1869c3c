// The main window as the desktop's services reach it (MainScreenInterface), until the window grows its
// own bar and screens: a bar is a line of text at the top or bottom of the window, shown for its
// display time; bringing the program to the front raises the window; there is no settings screen.
// A child of the window, so that it goes with it.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/MainScreenInterface.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace Rurezizer {

class MainWindowScreen final : public QObject, public MainScreenInterface {
    Q_OBJECT

public:
    explicit MainWindowScreen(QWidget& window);

    // The bar shown now, or null.
    QLabel* notificationBar() const { return _bar.data(); }

    // MainScreenInterface
    QWidget* window() override { return _window; }
    bool showNotificationBar(NotificationBarRequest request) override;
    void closeNotificationBar(std::int32_t kind) override;
    void bringApplicationToFront() override;
    bool isSettingsScreenVisible() override { return false; }

private:
    QWidget* _window;
    QPointer<QLabel> _bar;
    std::int32_t _barKind = 0;
    QTimer _barTimer;
};

} // namespace Rurezizer
