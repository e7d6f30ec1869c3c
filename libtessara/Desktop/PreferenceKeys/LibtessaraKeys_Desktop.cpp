#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"

#include <initializer_list>

#include "shared/PreferenceKeys/KeyContainerFactory.h"
#include "shared/PreferenceKeys/KeyValidator.h"
#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"

namespace Rurezizer::PreferenceKeys {

namespace {

using Validator = krel::auto_ptr<::PreferenceKeys::KeyValidator>;

// A comma-separated list whose every item is one of the texts, compared byte for byte; the empty
// text passes, so that a provisioned "" clears the setting instead of being refused.
Validator listOf(std::initializer_list<const char*> texts) {
    return Validator(new ::PreferenceKeys::CollectionValidator(
        true, Validator(new ::PreferenceKeys::SetValidator<krel::default_compare_functor>(texts))));
}

krel::string text(const char* literal) {
    return krel::string(krel::string_ref(literal));
}

} // namespace

LibtessaraKeys_Desktop::LibtessaraKeys_Desktop(::PreferenceKeys::KeyRing& ring)
    : preferredInputDeviceUid(ring, "preferredInputDeviceUid", krel::string()),
      preferredInputDeviceName(ring, "preferredInputDeviceName", krel::string()),
      preferredOutputDeviceUid(ring, "preferredOutputDeviceUid", krel::string()),
      preferredOutputDeviceName(ring, "preferredOutputDeviceName", krel::string()),
      preferredRingtoneDeviceUid(ring, "preferredRingtoneDeviceUid", krel::string()),
      preferredRingtoneDeviceName(ring, "preferredRingtoneDeviceName", krel::string()),
      volumePlayback(ring, "volumePlayback", 100), volumeRingtone(ring, "volumeRingtone", 100),
      volumeMicrophone(ring, "volumeMicrophone", 100),
      genericSmsFetchInterval(ring, "genericSmsFetchInterval", 8000),
      genericSmsFetchInBackgroundInterval(ring, "genericSmsFetchInBackgroundInterval", 30000),
      applicationWindowAlwaysOnTop(ring, "applicationWindowAlwaysOnTop", false),
      vmButtonAlwaysVisible(ring, "vmButtonAlwaysVisible", false), noQuickDial(ring, "noQuickDial", false),
      initialTab(ring, "initialTab", text("Keypad")),
      headsetIntegrationEnabled(ring, "headsetIntegrationEnabled", true),
      eposEnabled(ring, "eposEnabled", false), eposPort(ring, "eposPort", static_cast<unsigned short>(8001)),
      eposTimeout(ring, "eposTimeout", 5000u),
      downloadUpdatesAutomatically(ring, "downloadUpdatesAutomatically", false),
      audioDebug(ring, "audioDebug", false), audioDebugLogging(ring, "audioDebugLogging", false),
      audioClient2Features(ring, "audioClient2Features", true),
      useAudioCategories(ring, "useAudioCategories", true),
      diagnosticRecSavePeriodInSec(ring, "diagnosticRecSavePeriodInSec", 60),
      setAsDefaultCallingApp(ring, "setAsDefaultCallingApp", true),
      webviewNavBarMode(ring, "webviewNavBarMode", text("off"), listOf({"sticky", "revealing", "off"})),
      webviewNavBarActions(ring, "webviewNavBarActions", text("back,next,refresh,home")),
      welcomeWizardVersion(ring, "welcomeWizardVersion", krel::string()),
      upgradeURLs(ring, "upgradeURLs", krel::string()),
      upgradeCheckHours(ring, "upgradeCheckHours", krel::string()),
      incomingCallDisplayMode(ring, "incomingCallDisplayMode", text("all"),
                              listOf({"all", "notification", "none"})),
      holdBtnTimeout(ring, "holdBtnTimeout", 1),
      activeCallsSectionOrder(ring, "activeCallsSectionOrder", text("active,onHold,incoming,transfer")),
      initialWizardSteps(
          ring, "initialWizardSteps",
          text("AgeVerification,EULA,DefaultApplication,LocationPermission,MicrophonePermission,"
               "CameraPermission,ScreenSharingPermission,NotificationPermission,ContactsPermission,"
               "BluetoothPermission")),
      audioBufferDurationCapture(ring, "audioBufferDurationCapture", 100),
      saveSoundPreferences(ring, "saveSoundPreferences", false), tabOrder2(ring, "tabOrder2", krel::string()),
      showIgnoreButtonWithHeadset(ring, "showIgnoreButtonWithHeadset", false),
      accessibilityAvailable(ring, "accessibilityAvailable", false),
      emergencyNumbers(ring, "emergencyNumbers", krel::array<krel::string>()),
      emergencyLocations(ring, "emergencyLocations", krel::string()) {}

LibtessaraKeys_Desktop::~LibtessaraKeys_Desktop() = default;

void LibtessaraKeys_Desktop::registerServices(krel::service_collection& bundle) {
    using Service = PreferenceKeysServiceImpl<LibtessaraKeys_Desktop>;
    using Factory = DefaultKeyContainerFactory<LibtessaraKeys_Desktop>;
    bundle.register_service(
        krel::service_definition::make<Service, PreferenceKeysService<LibtessaraKeys_Desktop>>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Service>()); }));
    bundle.register_service(
        krel::service_definition::make<Factory, KeyContainerFactory<LibtessaraKeys_Desktop>>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Factory>()); }));
}

} // namespace Rurezizer::PreferenceKeys
