/*
 * Builds a plain window that shows who is logged in and how far the SDK has come. The constructor
 * lays out the labels once; after that setSdkState changes the state text and announces it, and
 * dirizivStateChanged passes registration changes on to the logged-user panel. An accepted close
 * ends the event loop.
 */
#include "Gui/MainWindow.h"

#include "Gui/MainApplicationScreenWidgets/CompanyAvatar.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Desktop/BuildConfiguration/BuildConfiguration.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace Rurezizer {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MainWindow"));
    const QString name = krel::qt::to_qstring(BuildConfiguration::applicationName());
    setWindowTitle(name);

    auto* title = new QLabel(name, this);
    title->setObjectName(QStringLiteral("applicationName"));
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 8);
    big.setBold(true);
    title->setFont(big);

    auto* version = new QLabel(krel::qt::to_qstring(BuildConfiguration::applicationVersion()), this);
    version->setObjectName(QStringLiteral("version"));
    // _state already holds Starting from its initialiser in the class, so the label has a text
    // before the first setSdkState.
    _stateLabel = new QLabel(stateText(_state), this);
    _stateLabel->setObjectName(QStringLiteral("sdkState"));

    auto* details = new QFormLayout;
    details->addRow(translated("version"), version);
    details->addRow(translated("sdk_state"), _stateLabel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new CompanyAvatar(this), 0, Qt::AlignLeft);
    layout->addWidget(title);
    layout->addLayout(details);
    layout->addStretch(1);
    _loggedUser = new LoggedUserInfoWidget(this);
    layout->addWidget(_loggedUser, 0, Qt::AlignLeft);
    _loggedUser->refresh();
    resize(initialSize());
}

void MainWindow::setSdkState(SdkState state) {
    if (state == _state)
        return;
    // Member and label change before the signal, so a slot that reads sdkState() gets the new
    // state. A repeated state has returned above and emits nothing.
    _state = state;
    _stateLabel->setText(stateText(state));
    Q_EMIT sdkStateChanged(state);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // A close that was refused must leave the program running.
    if (event->isAccepted())
        QCoreApplication::quit();
}

// The account is not looked at: a change of whichever account refreshes the one panel.
void MainWindow::dirizivStateChanged(const krel::string&, Registrator::State::Type state) {
    if (_loggedUser)
        _loggedUser->refreshAccountStatus(static_cast<std::int32_t>(state));
}

QString MainWindow::stateText(SdkState state) {
    switch (state) {
    case SdkState::Starting:
        return translated("starting");
    case SdkState::Running:
        return translated("running");
    case SdkState::Failed:
        return translated("failed");
    }
    return {};
}

} // namespace Rurezizer
