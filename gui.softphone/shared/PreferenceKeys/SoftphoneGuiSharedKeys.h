// The key set of the softphone GUI library: preferences of the softphone's screens that every edition
// shares. The web tabs (addresses and scripts of the quick-dial, history, contacts and custom tabs;
// scripts, reload intervals and start-up loading of up to five desktop tabs), the call-log sources,
// switches of the call screen, the main window and the logged-user widget, the quality of exported
// video, what the account bubble shows, busy-lamp-field display, and the contact filters and
// manual-entry check of the messaging contact picker.
//
// Consumers reach it through SdkServiceHolder::get<PreferenceKeysService<SoftphoneGuiSharedKeys>>()
// .keys(), or resolve that interface as a dependency; every key is also found by name in the settings
// container's ring, so provisioning and the settings file can set any of them. The key names are
// stored and provisioned and must never change.
//
// Construction builds every key in declaration order, each registering with the ring; when one throws,
// the keys built so far are destroyed, last first, and leave the ring, and the exception goes on with
// the failing key's context ("creating key %{}"): no partial key set exists. Read-only keys (ROKey)
// change only through default overrides. exportVideoQuality takes only its four texts; the
// enumerated keys (accountBubbleTextSource, the items of messagingContactFilters) take only the
// names of their enumerations, in any letter case, so that writes and overrides cannot store a text
// whose typed read would raise. A text stored otherwise (a file written elsewhere) still raises
// krel::string_enum::invalid_string_enum_value_exception on a typed read.
//
// Thread: the thread that builds and destroys the container (the main thread); no lock.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"

#include "shared/Contacts/ContactSourceType.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::PreferenceKeys {

class SoftphoneGuiSharedKeys final : public ::PreferenceKeys::KeyCollection {
public:
    template <class T> using Key = ::PreferenceKeys::Key<T>;
    template <class T> using ROKey = ::PreferenceKeys::ROKey<T>;

    // What the account bubble of the logged-user widget shows: the account's user name, the cloud
    // identity, or the translation of the key "account_bubble_text".
    KREL_STRING_ENUM(AccountBubbleText,
                     (username, 0, "Username"),
                     (cloudId, 1, "CloudID"),
                     (translationKey, 2, "TranslationKey"));

    explicit SoftphoneGuiSharedKeys(::PreferenceKeys::KeyRing& ring);
    ~SoftphoneGuiSharedKeys() override;

    // Web tab addresses and scripts. A tab is listed only while its address is not empty; an empty
    // script gives a tab none. customTabUrl is one address for the shared browser-tab service and a
    // list separated by "," (entries trimmed, the first five used) for the desktop one, whose tab of
    // index N takes desktopTabNJavascript.
    Key<krel::string> quickdialTabUrl;
    Key<krel::string> quickdialTabJavascript;
    Key<krel::string> historyTabUrl;
    Key<krel::string> historyTabJavascript;
    Key<krel::string> contactsTabUrl;
    Key<krel::string> contactsTabJavascript;
    Key<krel::string> customTabUrl;
    Key<krel::string> customTabJavascript;
    Key<krel::string> desktopTab0Javascript;
    Key<krel::string> desktopTab1Javascript;
    Key<krel::string> desktopTab2Javascript;
    Key<krel::string> desktopTab3Javascript;
    Key<krel::string> desktopTab4Javascript;
    // Web tab reloading, in seconds (0 or less: no reload), and whether a desktop tab loads when the
    // main window builds its tabs.
    Key<int> customTabRefreshIntervalSeconds;
    Key<int> desktopTab0RefreshIntervalSeconds;
    Key<int> desktopTab1RefreshIntervalSeconds;
    Key<int> desktopTab2RefreshIntervalSeconds;
    Key<int> desktopTab3RefreshIntervalSeconds;
    Key<int> desktopTab4RefreshIntervalSeconds;
    Key<bool> desktopTab0LoadOnStartup;
    Key<bool> desktopTab1LoadOnStartup;
    Key<bool> desktopTab2LoadOnStartup;
    Key<bool> desktopTab3LoadOnStartup;
    Key<bool> desktopTab4LoadOnStartup;
    // Call log, calls, main window and export
    Key<krel::string> customTabBadgeChannel;
    ROKey<krel::string> callLogSources;
    Key<bool> dtmfFromMainKeypad;
    Key<bool> showCallthroughError;
    // Whether a browser tab's page may use the application's web bridge.
    ROKey<bool> allowIPCInCustomTab;
    // Whether adding a call puts the current one on hold first.
    ROKey<bool> holdOnAddCall;
    ROKey<bool> showBalance;
    ROKey<bool> showHistoryExportButton;
    ROKey<bool> showCallScreenInfoButton;
    // One of "original", "low", "medium", "high", exactly.
    Key<krel::string> exportVideoQuality;
    // Account bubble, BLF and messaging
    Key<AccountBubbleText> accountBubbleTextSource;
    Key<bool> enableBlf;
    Key<bool> showBlfStatusText;
    // The contact sources the messaging contact picker allows (each only while available).
    Key<krel::array<Contacts::ContactSourceType>> messagingContactFilters;
    // A regular expression a destination typed into the messaging contact picker must match; empty
    // turns the check off.
    Key<krel::string> messagingManualEntryValidationPattern;
    // Seconds a history deletion waits for its deletion requests to be sent before it reports failure.
    Key<int> messageDeletionTimeout;
};

} // namespace Rurezizer::PreferenceKeys
