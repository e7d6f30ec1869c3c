// The desktop's welcome wizard: beside the SDK's acceptance flag, whether the first-run wizard is
// showing or still unfinished, and its window chores.
//
// Thread: the GUI thread.
#pragma once

#include "shared/WelcomeWizard/WelcomeWizardService.h"

namespace Rurezizer {

class WelcomeWizardService_Desktop : public virtual WelcomeWizardService {
public:
    // True while the wizard's window is showing.
    virtual bool isWizardInProgress() = 0;
    // True while the first-run wizard has not been finished.
    virtual bool isWizardUnfinished() = 0;
    // Raises the wizard's window; nothing when it does not exist.
    virtual void bringWizardToFront() = 0;
    // Closes a showing wizard on the next turn of the event loop; nothing when none shows.
    virtual void closeWizard() = 0;
};

} // namespace Rurezizer
