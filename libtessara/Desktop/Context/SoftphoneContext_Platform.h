// Rurezizer::PlatformContext: the SDK context of the desktop build on Linux, the base of the desktop
// application's own contexts. It fills the platform's part of the shared context:
//
//   - default overrides: "contactListDialActions" and "contactListDialActionsSmart" default to the
//     empty text (the desktop offers no dial-action list);
//   - init: the shared start, then the monthly roll-over of the call statistics;
//   - the location engine: the system's location service (LocationEngine_Posix) when
//     "locationPolicy" or "regLocationPolicy" is anything but exactly "none" (case and the whole
//     text count); when that service's bus cannot be reached, or neither asks, the shared empty
//     engine. A missing key set leaves the choice at "none".
//   - the action buttons: the storage over the settings file (ActionButtons/ActionButtonsStorage.h);
//   - maxAccounts: no limit (the largest signed 32-bit number).
//
// The platform has no component model to initialise for the thread, so construction and destruction
// add nothing to the shared context's.
//
// Errors: krel::runtime_exception "Requested key service is not available!" from the overrides when
// the shared key set is not registered.
//
// Thread: the SDK's main thread, like the shared context.
#pragma once

#include "shared/SoftphoneContext.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class PlatformContext : public Context {
public:
    PlatformContext();
    ~PlatformContext() override;

    void init(const krel::xml::tree& configuration) override;
    void addPlatformKeyOverrides(const krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder>& builder) override;

    virtual std::int32_t maxAccounts() { return 2147483647; }

protected:
    void createLocationEngine() override;
    // The desktop's bridge to the application interface of the facade (SoftphoneAppInterface_Desktop).
    void createAppInterface() override;
    // The action buttons over the settings file, with their portrait downloader; none without the
    // settings service.
    void createActionButtonStorage() override;
    // The engine over the system's location service; raises when its bus cannot be reached. A test
    // points it at a bus of its own.
    virtual std::unique_ptr<LocationEngine> makeSystemLocationEngine();
    // Whether the keys ask for positions.
    bool locationWanted() const;
};

} // namespace Rurezizer
