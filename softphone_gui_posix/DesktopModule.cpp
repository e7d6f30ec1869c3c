#include "DesktopModule.h"
#include "DesktopModuleServiceRegistrar.h"

#include "Desktop/BundledAssets/BundledAssetsServiceImpl_Desktop.h"
#include "Desktop/PersistentStorage/PersistentStorageFactoryImpl_Desktop.h"
#include "NelvarioModule.h"
#include "PreferenceKeys/GuiKeys_Desktop.h"
#include "Services/Accessibility/Impl/AccessibilityServiceImpl.h"
#include "Services/AppSequence/Impl/LauncherImpl.h"
#include "Services/Lifecycle/Impl/LifecycleServiceImpl_Desktop.h"
#include "Services/Lifecycle/Impl/NecromancerImpl.h"
#include "Services/Lifecycle/Impl/TerminatorServiceImpl_Desktop.h"
#include "Services/Logs/Impl/LogHeaderServiceImpl_Desktop.h"
#include "Services/Media/Impl/PlaybackControlServiceImpl_Desktop.h"
#include "Services/Navigation/Impl/NavigationHistoryImpl.h"
#include "Services/Qml/Impl/BridgeToQmlImpl.h"
#include "Services/Reset/Impl/ResetServiceImpl_Desktop.h"
#include "Services/WelcomeWizard/Impl/WelcomeWizardServiceImpl_Desktop.h"
#include "Services/AppInterfaces/Impl/AppInterfaceServiceImpl_Desktop.h"
#include "Services/Assets/Impl/AssetRequestManagerImpl.h"
#include "Services/Call/Impl/CallManagerServiceImpl.h"
#include "Services/DeepLink/Impl/DeepLinkHandlerServiceImpl.h"
#include "Services/DeepLink/Impl/NavigationServiceImpl.h"
#include "Services/Factory/Impl/QObjectFactoryImpl.h"
#include "Services/Storage/QSettingsStorageServiceImpl.h"
#include "Services/Tabs/Impl/TabServiceImpl_Desktop.h"
#include "Services/Timer/Impl/RefreshTimerServiceImpl.h"
#include "Services/TopBanner/Impl/TopBannerServiceImpl.h"
#include "Services/Tone/Impl/TonePlayerImpl.h"
#include "Services/Translations/Impl/TranslationRequestManagerImpl.h"
#include "Services/Translations/LocaleServiceImpl_Posix.h"
#include "Services/Translations/TranslationsFragmentsStorageImpl_Desktop.h"

namespace Rurezizer {

// The SDK's module registers both services too, for headless programs; registered here first, the
// program's definitions are the ones its stage keeps.
void DesktopModuleServiceRegistrar::registerDesktopServices(krel::service_collection& bundle) {
    PersistentStorage::PersistentStorageFactoryImpl_Desktop::registerService(bundle);
    BundledAssets::BundledAssetsServiceImpl_Desktop::registerService(bundle);
    PreferenceKeys::GuiDesktopKeysFactoryImpl::registerServices(bundle);
    Storage::QSettingsStorageServiceImpl::registerService(bundle);
    Tone::TonePlayerImpl::registerService(bundle);
    Timer::RefreshTimerServiceImpl::registerService(bundle);
    Accessibility::AccessibilityServiceImpl::registerService(bundle);
    Calls::CallManagerServiceImpl::registerService(bundle);
    DeepLink::NavigationServiceImpl::registerService(bundle);
    DeepLink::DeepLinkHandlerServiceImpl::registerService(bundle);
    AppInterfaces::AppInterfaceServiceImpl_Desktop::registerService(bundle);
    // The session's languages and the program's own texts, ahead of the SDK's stand-by locale and
    // its baseline-only fragments.
    Translations::LocaleServiceImpl_Posix::registerService(bundle);
    Translations::TranslationsFragmentsStorageImpl_Desktop::registerService(bundle);
    Factory::QObjectFactoryImpl::registerService(bundle);
    // Ahead of the SDK's stand-by tab service.
    Tabs::TabServiceImpl_Desktop::registerService(bundle);
    // Start, sleep and the end of the process: the lifecycle, the terminator and the wizard ahead of
    // the SDK's headless lifecycle, its exiting terminator and its agreement-only wizard.
    Lifecycle::LifecycleServiceImpl_Desktop::registerService(bundle);
    Lifecycle::TerminatorServiceImpl_Desktop::registerService(bundle);
    Lifecycle::NecromancerImpl::registerService(bundle);
    WelcomeWizardServiceImpl_Desktop::registerService(bundle);
    Reset::ResetServiceImpl_Desktop::registerService(bundle);
    AppSequence::LauncherImpl::registerService(bundle);
    // Pictures for the widgets from the SDK's asset requests.
    Assets::AssetRequestManagerImpl::registerService(bundle);
    // The main window's banner strip: its requests, lowest type shown.
    TopBannerServiceImpl::registerService(bundle);
    // The texts of the SDK's translation requests, beside their pictures.
    Translations::TranslationRequestManagerImpl::registerService(bundle);
    // The log header's folders and headset lines, in place of the SDK's header.
    Logs::LogHeaderServiceImpl_Desktop::registerService(bundle);
    // The window's page layouts and the layouts before them.
    Navigation::NavigationHistoryImpl::registerService(bundle);
    // Playback interruptions (a layout change among them), in place of the SDK's, and their way to QML.
    Media::PlaybackControlServiceImpl_Desktop::registerService(bundle);
    Qml::BridgeToQmlImpl::registerService(bundle);
}

krel::array_const_ref<char> DesktopModule::name() const {
    return "desktop";
}

krel::auto_ptr<Modules::ServiceRegistrar> DesktopModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new DesktopModuleServiceRegistrar());
}

void registerDesktopModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<DesktopModule>(krel::array<krel::type_id_t>{krel::type_id_of<NelvarioModule>()});
}

} // namespace Rurezizer
