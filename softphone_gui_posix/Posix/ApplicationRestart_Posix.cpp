#include "Posix/ApplicationRestart_Posix.h"

#include "Posix/DesktopFiles_Posix.h"

#include "krel_incident.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace Rurezizer::posix {

bool restartApplication() {
    const std::optional<std::string> program = runningProgramPath();
    const bool started =
        program && QProcess::startDetached(QFile::decodeName(program->c_str()), QStringList());
    if (!started) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION))
            log.message("Rurezizer::posix::restartApplication\nThe program could not be started again");
    }
    return started;
}

} // namespace Rurezizer::posix
