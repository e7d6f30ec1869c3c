// The screen shown while the installation has no provisioning: it offers the provisioning document
// delivered with the application, and start-up goes on once a document is in force.
//
// showProvisioningScreen shows the screen, runs the event loop until the screen is closed (its
// "install" button closes it after a successful installation, its "exit" button or the window's
// close button without one) and answers {the loop's result, whether the installation is now
// provisioned}.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Provisioning/ActivationOutcome.h"

#include <QByteArray>
#include <QSize>
#include <QWidget>

class DesktopApplication;
class QLabel;
class QPushButton;

namespace Rurezizer::Provisioning {

class ProvisioningScreen : public QWidget {
    Q_OBJECT

public:
    // `bundledDocument` may be empty: then nothing can be installed and the screen only exits.
    explicit ProvisioningScreen(QByteArray bundledDocument, QWidget* parent = nullptr);

    // The size the screen opens with.
    static QSize initialSize() { return {480, 240}; }

    // Installs the bundled document as the provisioning in force; on success the screen closes.
    bool install();

private:
    QByteArray _document;
    QLabel* _status;
    QPushButton* _install;
};

// The provisioning document delivered with the application, or empty when there is none.
QByteArray bundledProvisioningDocument();

ActivationOutcome showProvisioningScreen(int argc, char** argv, DesktopApplication& application,
                                         const ForwardCommandLine& forward);

} // namespace Rurezizer::Provisioning
