// The main window of the desktop program: the application's name and version and the state of the
// SDK behind it (starting, running, failed). Closing it ends the program (the application does not
// quit by itself when its last window closes).
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/DirizivDelegate.h"

#include <QPointer>
#include <QSize>
#include <QWidget>

class QLabel;
class LoggedUserInfoWidget;

namespace Rurezizer {

class MainWindow : public QWidget, public DirizivDelegate {
    Q_OBJECT

public:
    enum class SdkState { Starting, Running, Failed };
    Q_ENUM(SdkState)

    explicit MainWindow(QWidget* parent = nullptr);

    SdkState sdkState() const noexcept { return _state; }
    void setSdkState(SdkState state);

    // The size the window opens with.
    static QSize initialSize() { return {640, 420}; }

    // The text shown for a state.
    static QString stateText(SdkState state);

Q_SIGNALS:
    void sdkStateChanged(Rurezizer::MainWindow::SdkState state);

protected:
    void closeEvent(QCloseEvent* event) override;
    // DirizivDelegate: the logged-user panel's status follows every registration change.
    void dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) override;

private:
    SdkState _state = SdkState::Starting;
    QLabel* _stateLabel;
    QPointer<LoggedUserInfoWidget> _loggedUser;
};

} // namespace Rurezizer
