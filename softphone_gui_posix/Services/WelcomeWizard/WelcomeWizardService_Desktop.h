// The first-run welcome wizard of the desktop: whether it has to run (the stored wizard version
// differs from the current one), its pages from the setting "initialWizardSteps" filtered to those
// that apply, its window, and its status as a value stream. The launcher runs it at the first start;
// the settings can run it again; single pages can be asked for later.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "krel_string_enum.h"

#include <cstdint>

namespace Rurezizer::WelcomeWizard {

enum class Status : std::int32_t {
    NotDetermined = 0,
    InitialRun = 1, // the wizard runs as part of the first start
    Completed = 2,  // not needed, or its window has been closed
    Rerun = 3,      // started again from the settings
    SelectedPages = 4,
};

} // namespace Rurezizer::WelcomeWizard

namespace Rurezizer::WW {

KREL_STRING_ENUM(PageType,
                 (Eula, 0, "Eula"),
                 (DefaultApplication, 1, "DefaultApplication"),
                 (LocationPermission, 2, "LocationPermission"),
                 (MicrophonePermission, 3, "MicrophonePermission"),
                 (CameraPermission, 4, "CameraPermission"),
                 (ScreenSharingPermission, 5, "ScreenSharingPermission"),
                 (NotificationPermission, 6, "NotificationPermission"),
                 (ContactsPermission, 7, "ContactsPermission"),
                 (BluetoothPermission, 8, "BluetoothPermission"),
                 (AgeVerification, 9, "AgeVerification"),
                 (Ending, 10, "Ending"),
                 (Custom1, 11, "Custom1"));

} // namespace Rurezizer::WW

namespace Rurezizer {

class WelcomeWizardService_Desktop : public virtual krel::service_base {
public:
    static constexpr const char* currentWizardVersion = "WW22062022";

    // The stored "welcomeWizardVersion" is not the current version (letter case aside).
    virtual bool isWelcomeWizardRequired() = 0;
    virtual WelcomeWizard::Status getStatus() = 0;
    // The current status, then every later one.
    virtual krel::belts::belt<WelcomeWizard::Status> getStatusOnBelt() = 0;
    // False while NotDetermined or InitialRun, true for every other status.
    virtual krel::belts::belt<bool> initialProvisioningCompleteOnBelt() = 0;
    virtual bool isWelcomeWizardUnfinished() = 0;
    virtual bool isInitialWelcomeWizardShown() = 0;
    // Closes the wizard window on the next turn of the event loop, unless it has been replaced by then.
    virtual void closeWelcomeWizard() = 0;
    virtual void activateWelcomeWizard() = 0;
    virtual krel::string getWelcomeWizardVersion() = 0;
    // The pages in the given order (those that apply), status SelectedPages; onResult(true) at once
    // when none applies.
    virtual void showWelcomeWizardPages(const krel::array<WW::PageType>& pages, krel::callback<void(bool)> onResult) = 0;
    // The configured wizard with the status (InitialRun from the launcher, Rerun from the settings).
    virtual void showWelcomeWizard(WelcomeWizard::Status status, krel::callback<void()> onQuit,
                                   krel::callback<void()> onFinished) = 0;
};

} // namespace Rurezizer
