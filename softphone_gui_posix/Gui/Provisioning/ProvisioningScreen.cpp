/*
 * Lets the user put the bundled provisioning document in force before start-up continues. The
 * document is fetched from the assets service as a parsed tree, turned back into text and handed
 * to the screen, whose install step parses it again before storing it. A nested event loop runs
 * while the screen is up, and the outcome is read from the application afterwards, not from the
 * button that was pressed.
 */
#include "Gui/Provisioning/ProvisioningScreen.h"

#include "DesktopApplication.h"
#include "Gui/Provisioning/ProvisioningFiles.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "krel_incident.h"
#include "krel_xml_writer.h"
#include "shared/BundledAssets/BundledAssetsService.h"
#include "shared/SdkServiceHolder.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Rurezizer::Provisioning {

namespace {

void logInfo(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where))
        s.message(krel::string_ref(text));
}

} // namespace

ProvisioningScreen::ProvisioningScreen(QByteArray bundledDocument, QWidget* parent)
    : QWidget(parent), _document(std::move(bundledDocument)) {
    setObjectName(QStringLiteral("ProvisioningScreen"));
    setWindowTitle(krel::qt::to_qstring(BuildConfiguration::applicationName()));
    // The unique_ptr in showProvisioningScreen owns this widget; if closing deleted it as well, it
    // would be freed twice.
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* title = new QLabel(krel::qt::to_qstring(BuildConfiguration::applicationName()), this);
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    title->setFont(big);
    auto* text = new QLabel(translated("provisioning_required"), this);
    text->setWordWrap(true);
    _status = new QLabel(this);
    _status->setObjectName(QStringLiteral("status"));
    _install = new QPushButton(translated("use_bundled_provisioning"), this);
    _install->setObjectName(QStringLiteral("install"));
    _install->setDefault(true);
    // The test is on the member because the constructor's argument has already been moved from.
    // With an empty document only the exit button can be used.
    _install->setEnabled(!_document.isEmpty());
    auto* exit = new QPushButton(translated("exit"), this);
    exit->setObjectName(QStringLiteral("exit"));
    if (_document.isEmpty())
        _status->setText(translated("no_bundled_provisioning"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(exit);
    buttons->addWidget(_install);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addWidget(_status);
    layout->addStretch(1);
    layout->addLayout(buttons);

    connect(_install, &QPushButton::clicked, this, [this] { install(); });
    connect(exit, &QPushButton::clicked, this, &QWidget::close);
    resize(initialSize());
}

bool ProvisioningScreen::install() {
    // The empty check also covers direct calls, which the disabled button does not stop. On
    // failure the screen stays open with the status text, so the user can try again or exit.
    if (_document.isEmpty() || !installProvisioning(_document)) {
        _status->setText(translated("provisioning_install_failed"));
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("ProvisioningScreen::install\nThe bundled provisioning could not be installed");
        return false;
    }
    logInfo("Bundled provisioning installed");
    close();
    return true;
}

QByteArray bundledProvisioningDocument() {
    const auto assets = SdkServiceHolder::get<BundledAssets::BundledAssetsService>().lock();
    // Without the service the result is empty, which the screen treats the same as having no
    // bundled document.
    if (!assets)
        return {};
    const krel::optional<krel::xml::tree> document = assets->bundledProvisioning();
    if (!document)
        return {};
    const krel::string text = krel::xml::to_string_indented(*document, 2, 0);
    // QByteArray copies the characters here, so the result stays valid after the local text is
    // gone.
    return QByteArray(text.data(), text.size());
}

ActivationOutcome showProvisioningScreen(int argc, char** argv, DesktopApplication& application,
                                         const ForwardCommandLine& forward) {
    logInfo("Preparing and showing provisioning screen");
    auto screen = std::make_unique<ProvisioningScreen>(bundledProvisioningDocument());
    screen->show();
    // An empty forward is skipped; otherwise it is called once, after the screen is shown and
    // before the loop starts.
    if (forward)
        forward();
    const int result = QCoreApplication::exec();
    logInfo("Provisioning screen about to quit");
    // Asked after the loop has ended, so both buttons and the window's own close button go through
    // the same check.
    const bool activated = DesktopApplication::isProvisioned();
    // A quit posted while the screen closed must not end the main event loop that comes next.
    QCoreApplication::removePostedEvents(nullptr, QEvent::Quit);
    screen.reset();
    return {result, activated};
}

} // namespace Rurezizer::Provisioning
