// The SDK context the desktop program runs on: the desktop platform's context with the GUI libraries'
// layers (their provisioning object among them), which in addition
// makes the SDK's public interface. While the context collects its default overrides it makes the
// preferences front end over them and records the desktop's own defaults after the platform's:
// "pelsoDisabled" on, "useLegacyStream" off, "icm" keepAwake, "maxAccounts" 1 and
// "echoSuppressionEnabled" off (provisioning's "prefKeys" may still change each). Once the
// platform's start is done it makes the facade, so that from then on Rurezizer::instance() answers.
// The location engine is the platform's choice: the first-run welcome wizard, which would hold it
// back, does not exist in the desktop yet. The older releases' data migrations are not run.
//
// Its call handler is the desktop's (Call/DefaultCallHandler_Desktop.h): the debug-viewer code opens
// the debug viewer, the reprovisioning code asks the context for a reprovisioning (logged at Warning
// when none can start, and its outcome at Info), and a placed call is told to the facade's
// application interface when one is registered.
//
// Made, started and destroyed by SoftphoneDelegate (Context::create, Context::destroyCurrent).
//
// Errors: those of the platform context's start, and krel::runtime_exception "Preferences not
// created" when the SDK API service made no front end.
// Thread: the SDK's main thread, like every context.
#pragma once

#include "gui.softphone/shared/Context/SoftphoneGuiPlatformContext.h"

namespace Rurezizer::Nelvario {

class DesktopContext : public SoftphoneGui::PlatformContext {
public:
    DesktopContext();
    ~DesktopContext() override;

    void init(const krel::xml::tree& configuration) override;
    void addPlatformKeyOverrides(const krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder>& builder) override;
    void createCallHandler() override;

    // The theme hooks that provisioning calls with a downloaded theme package: the package is
    // installed in place of the theme folder (false, the installed theme kept, when it is refused or
    // cannot be written; Themes/ThemePackage.h), and once installed the application's style sheet is
    // built and applied again at once. The package file is the caller's.
    bool installThemePackage(const krel::filesystem2::path& package);
    void onApplicationThemeUpdated();

private:
    void requestUserReprovisioning();
};

} // namespace Rurezizer::Nelvario
