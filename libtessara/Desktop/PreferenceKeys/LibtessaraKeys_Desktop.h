// The key set of the SDK's desktop layer: the preferences that the desktop application and its
// desktop services read and watch (audio devices and volumes, the message fetcher's intervals,
// windows and the call screen, headsets, the updater, the voice unit's switches, the web views'
// navigation bar, the welcome wizard, tabs, emergency locations). Consumers reach it through
// SdkServiceHolder::get<PreferenceKeysService<LibtessaraKeys_Desktop>>().keys() and read a member,
// once or through its value stream.
//
// Each member is the key of the same name, declared (and so built and registered with the ring) in
// the order of the set's table; the names are what the settings file stores and provisioning sets,
// and must never change. Every key is read-write. The constructor either builds every key or, when
// one throws, destroys the keys built so far, last first, and passes the exception on with the
// failing key's context ("creating key %{}"): no partial key set exists.
//
// Registration (SDK module, the platform step of the ContextFree stage, right after the platform
// audio key set): PreferenceKeysServiceImpl<LibtessaraKeys_Desktop> under PreferenceKeysService<...>,
// then DefaultKeyContainerFactory<LibtessaraKeys_Desktop> under KeyContainerFactory<...>
// (registerServices).
//
// Thread: the thread that builds and destroys the container (the main thread); no lock.
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "krel_string.h"

#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::PreferenceKeys {

class LibtessaraKeys_Desktop final : public ::PreferenceKeys::KeyCollection {
public:
    template <class T> using Key = ::PreferenceKeys::Key<T>;

    explicit LibtessaraKeys_Desktop(::PreferenceKeys::KeyRing& ring);
    ~LibtessaraKeys_Desktop() override;

    // Adds the key-set service and then its container factory to the bundle.
    static void registerServices(krel::service_collection& bundle);

    // Audio devices and volumes. An empty or unknown device identifier means the system's default
    // device; the names are shown beside them.
    Key<krel::string> preferredInputDeviceUid;
    Key<krel::string> preferredInputDeviceName;
    Key<krel::string> preferredOutputDeviceUid;
    Key<krel::string> preferredOutputDeviceName;
    Key<krel::string> preferredRingtoneDeviceUid;
    Key<krel::string> preferredRingtoneDeviceName;
    // Percent.
    Key<int> volumePlayback;
    Key<int> volumeRingtone;
    Key<int> volumeMicrophone;

    // Message fetching: the fetcher's period in milliseconds while active and while inactive.
    Key<int> genericSmsFetchInterval;
    Key<int> genericSmsFetchInBackgroundInterval;

    // Application windows, dial keypad and tabs
    Key<bool> applicationWindowAlwaysOnTop;
    Key<bool> vmButtonAlwaysVisible;
    // Superseded: read only by a one-time migration.
    Key<bool> noQuickDial;
    // A tab-kind name, matched ignoring case by the main window.
    Key<krel::string> initialTab;

    // Headsets
    Key<bool> headsetIntegrationEnabled;
    // Superseded: read only by a one-time migration.
    Key<bool> eposEnabled;
    // The local headset service's port on 127.0.0.1 and its receive timeout in milliseconds.
    Key<unsigned short> eposPort;
    Key<unsigned int> eposTimeout;

    // Updates, voice unit and system integration
    Key<bool> downloadUpdatesAutomatically;
    Key<bool> audioDebug;
    Key<bool> audioDebugLogging;
    Key<bool> audioClient2Features;
    Key<bool> useAudioCategories;
    // Seconds of each diagnostic recording.
    Key<int> diagnosticRecSavePeriodInSec;
    Key<bool> setAsDefaultCallingApp;

    // Web views, wizard and upgrade
    // A list of "sticky", "revealing", "off" (compared byte for byte); the empty text passes.
    Key<krel::string> webviewNavBarMode;
    Key<krel::string> webviewNavBarActions;
    Key<krel::string> welcomeWizardVersion;
    Key<krel::string> upgradeURLs;
    Key<krel::string> upgradeCheckHours;

    // Calls, wizard steps, tabs and accessibility
    // A list of "all", "notification", "none"; the empty text passes. Readers compare the whole text.
    Key<krel::string> incomingCallDisplayMode;
    // Seconds after the call's state time stamp before the hold toggle is enabled.
    Key<int> holdBtnTimeout;
    Key<krel::string> activeCallsSectionOrder;
    Key<krel::string> initialWizardSteps;
    Key<int> audioBufferDurationCapture;
    Key<bool> saveSoundPreferences;
    // Takes the place of the GUI's tab order when not empty.
    Key<krel::string> tabOrder2;
    Key<bool> showIgnoreButtonWithHeadset;
    Key<bool> accessibilityAvailable;

    // Emergency location
    Key<krel::array<krel::string>> emergencyNumbers;
    Key<krel::string> emergencyLocations;
};

} // namespace Rurezizer::PreferenceKeys
