// The box shown when the stored provisioning cannot be loaded, and the diagnostic archive its
// "export logs" button writes.
//
// showProvisioningLoadFailure runs the box modally (it has no close button) and acts on the button:
// "exit" ends start-up with -1; "reset" removes the stored provisioning and shows the provisioning
// screen; "export logs" writes the archive and shows the box again.
//
// The archive: the folder "loadingProvFailedLogs" in the SDK's temporary folder is made (mode 0700)
// and refilled with a copy of the stored provisioning document and the log text, then packed as
// "provisioningLoadingReports.tar" (mode 0600) in the troubleshooting folder. Neither file holds a
// secret in the clear: the copy has every password and every secret-named setting masked, and both
// have every text the process knows as sensitive masked. A document too broken to read still has
// the values of secret-named elements, attributes and settings masked by their names.
//
// Thread: the GUI thread (the box is modal; the archive is written on the calling thread).
#pragma once

#include "Gui/Provisioning/ActivationOutcome.h"

#include "krel_optional.h"
#include "krel_string.h"

#include <QByteArray>
#include <QString>

class DesktopApplication;

namespace Rurezizer::Provisioning {

ActivationOutcome showProvisioningLoadFailure(int argc, char** argv, DesktopApplication& application,
                                              const ForwardCommandLine& forward);
ActivationOutcome exportProvisioningFailureLogs(int argc, char** argv, DesktopApplication& application,
                                                const ForwardCommandLine& forward);

// The masked copy of a provisioning document (see above).
QByteArray maskedProvisioningCopy(const QByteArray& document);

// Refills `folder` with the masked copy of the stored provisioning document (when there is one) and
// `logText` (masked) under `logFileName`, then packs the folder into `archive`. Returns the
// archive's path, or nothing when a step failed (logged).
krel::optional<QString> writeProvisioningFailureReport(const QString& folder, const QString& archive,
                                                       const krel::string& logText, const QString& logFileName);

// The log text collected so far in this process (masked as the logs are), empty before the SDK's
// logging exists.
krel::string collectedLogText();

// Where the report goes by default.
QString provisioningFailureFolder();
QString provisioningFailureArchive();

} // namespace Rurezizer::Provisioning
