// The application updater: whether a newer version of the program is known and offered.
//
// Thread: the GUI thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::Updater {

class ApplicationUpdater : public virtual krel::service_base {
public:
    // True when the updater knows a latest version and the running version is lower.
    virtual bool isNewVersionAvailable() = 0;
    // True when an update is ready to be offered to the user.
    virtual bool isUpdateAvailable() = 0;
};

} // namespace Rurezizer::Updater
