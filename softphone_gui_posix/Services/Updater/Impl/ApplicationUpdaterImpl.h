// The updater until the program can fetch and install updates: it knows no latest version, so it
// never reports a newer one and never offers an update.
//
// Registration (desktop module, ContextFree stage): under ApplicationUpdater.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Updater/ApplicationUpdater.h"

namespace Rurezizer::Updater {

class ApplicationUpdaterImpl final : public ApplicationUpdater {
public:
    static void registerService(krel::service_collection& bundle);

    // ApplicationUpdater
    bool isNewVersionAvailable() override;
    bool isUpdateAvailable() override;
};

} // namespace Rurezizer::Updater
