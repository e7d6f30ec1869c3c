/*
 * Builds the softphone GUI's preference keys on a key ring, giving each key its name, its default
 * and, for three of them, a validator. The constructor's initialiser list does the work, and the
 * helpers before it supply the less simple arguments. Validators are made anew for each key set
 * and handed over, while the default bubble text is one object that the key sets share.
 */
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"

#include "shared/PreferenceKeys/KeyValidator.h"

namespace Rurezizer::PreferenceKeys {

namespace {

using Validator = krel::auto_ptr<::PreferenceKeys::KeyValidator>;

// Never destroyed: a key set built during exit (by a container an exit-time owner still holds)
// formats its default from it.
const SoftphoneGuiSharedKeys::AccountBubbleText& defaultAccountBubbleText() {
    // Only the pointer is static, and a pointer has no destructor to run, so the reference
    // returned stays valid during exit. The object is made once, on the first call.
    static const SoftphoneGuiSharedKeys::AccountBubbleText* const text =
        new SoftphoneGuiSharedKeys::AccountBubbleText(SoftphoneGuiSharedKeys::AccountBubbleText::username());
    return *text;
}

// The key's default, "medium", is one of these four names; keep the two in step when the list
// changes.
Validator videoQualities() {
    return Validator(new ::PreferenceKeys::SetValidator<krel::default_compare_functor>(
        {"original", "low", "medium", "high"}));
}

// A text the enumeration does not name would make every typed read of the key raise in the widgets
// that follow it; provisioning and the settings screens are refused it instead (the names in any
// letter case pass).
Validator bubbleTexts() {
    return Validator(new ::PreferenceKeys::StringEnumValidator<SoftphoneGuiSharedKeys::AccountBubbleText>());
}

// The same for each source of the list; the empty list stays allowed (it is the default).
Validator contactSourceList() {
    // The validators are nested: the inner one judges a single source name, and the outer one,
    // which takes it over, applies it to the list.
    return Validator(new ::PreferenceKeys::CollectionValidator(
        true, Validator(new ::PreferenceKeys::StringEnumValidator<Contacts::ContactSourceType>())));
}

// A constant character array needs no construction or destruction of its own, so it can be read at
// exit too; each key set builds its own krel::string from it.
constexpr char callLogSourcesText[] = "eventhistory:all,eventhistory:missed,eventhistory:recorded";

} // namespace

// C++ initialises members in the order the class declares them, not in the order of this list, so
// a new key belongs at the matching place in both. Desktop tabs 0 to 4 each have a script, a
// refresh interval and a load-on-startup key: a further tab needs all three.
SoftphoneGuiSharedKeys::SoftphoneGuiSharedKeys(::PreferenceKeys::KeyRing& ring)
    : quickdialTabUrl(ring, "quickdialTabUrl", krel::string()),
      quickdialTabJavascript(ring, "quickdialTabJavascript", krel::string()),
      historyTabUrl(ring, "historyTabUrl", krel::string()),
      historyTabJavascript(ring, "historyTabJavascript", krel::string()),
      contactsTabUrl(ring, "contactsTabUrl", krel::string()),
      contactsTabJavascript(ring, "contactsTabJavascript", krel::string()),
      customTabUrl(ring, "customTabUrl", krel::string()),
      customTabJavascript(ring, "customTabJavascript", krel::string()),
      desktopTab0Javascript(ring, "desktopTab0Javascript", krel::string()),
      desktopTab1Javascript(ring, "desktopTab1Javascript", krel::string()),
      desktopTab2Javascript(ring, "desktopTab2Javascript", krel::string()),
      desktopTab3Javascript(ring, "desktopTab3Javascript", krel::string()),
      desktopTab4Javascript(ring, "desktopTab4Javascript", krel::string()),
      customTabRefreshIntervalSeconds(ring, "customTabRefreshIntervalSeconds", 0),
      desktopTab0RefreshIntervalSeconds(ring, "desktopTab0RefreshIntervalSeconds", 0),
      desktopTab1RefreshIntervalSeconds(ring, "desktopTab1RefreshIntervalSeconds", 0),
      desktopTab2RefreshIntervalSeconds(ring, "desktopTab2RefreshIntervalSeconds", 0),
      desktopTab3RefreshIntervalSeconds(ring, "desktopTab3RefreshIntervalSeconds", 0),
      desktopTab4RefreshIntervalSeconds(ring, "desktopTab4RefreshIntervalSeconds", 0),
      desktopTab0LoadOnStartup(ring, "desktopTab0LoadOnStartup", false),
      desktopTab1LoadOnStartup(ring, "desktopTab1LoadOnStartup", false),
      desktopTab2LoadOnStartup(ring, "desktopTab2LoadOnStartup", false),
      desktopTab3LoadOnStartup(ring, "desktopTab3LoadOnStartup", false),
      desktopTab4LoadOnStartup(ring, "desktopTab4LoadOnStartup", false),
      customTabBadgeChannel(ring, "customTabBadgeChannel", krel::string()),
      callLogSources(ring, "callLogSources", krel::string(callLogSourcesText)),
      dtmfFromMainKeypad(ring, "dtmfFromMainKeypad", false),
      showCallthroughError(ring, "showCallthroughError", true),
      allowIPCInCustomTab(ring, "allowIPCInCustomTab", false), holdOnAddCall(ring, "holdOnAddCall", false),
      showBalance(ring, "showBalance", true), showHistoryExportButton(ring, "showHistoryExportButton", true),
      showCallScreenInfoButton(ring, "showCallScreenInfoButton", true),
      exportVideoQuality(ring, "exportVideoQuality", krel::string("medium"), videoQualities()),
      accountBubbleTextSource(ring, "accountBubbleTextSource", defaultAccountBubbleText(), bubbleTexts()),
      enableBlf(ring, "enableBlf", false), showBlfStatusText(ring, "showBlfStatusText", true),
      messagingContactFilters(ring, "messagingContactFilters", krel::array<Contacts::ContactSourceType>(),
                              contactSourceList()),
      messagingManualEntryValidationPattern(ring, "messagingManualEntryValidationPattern", krel::string()),
      messageDeletionTimeout(ring, "messageDeletionTimeout", 60) {}

// Defaulted here rather than in the class, so the code that destroys the keys is generated in this
// file and not wherever the header is included.
SoftphoneGuiSharedKeys::~SoftphoneGuiSharedKeys() = default;

} // namespace Rurezizer::PreferenceKeys
