// The desktop program's own preference keys: the five call shortcuts, the installer's certificate
// switch, the two age-verification settings and the side panel's tab order. The names are what the settings file and
// provisioning use and must never change.
//
// Shortcuts are key sequences stored as their native texts ("Alt+Return"). A stored or provisioned
// text is read leniently, so that what a person or a provisioning portal writes still works:
// "ctrl + shift + x" is Ctrl+Shift+X, "cmd+k" Meta+K (see ValueText<QKeySequence>).
//
// The age-verification strategy is read-only for the user; its default is the edition's (the
// age-verification service's). Provisioning may override it with a strategy's name in any letter
// case; a text that names none is refused (logged at Error, "Failed to validate key override") and
// the default stays, so that no read of the key can fail on a provisioned text.
//
// Registration (desktop module, ContextFree platform slot): PreferenceKeysServiceImpl<GuiKeys_Desktop>
// under PreferenceKeysService<GuiKeys_Desktop>, then GuiDesktopKeysFactoryImpl under
// KeyContainerFactory<GuiKeys_Desktop>. Readers reach the keys through the key-set service.
//
// Construction builds the keys in declaration order, each registering with the ring; a failure
// leaves no partial key set (the keys built so far leave the ring) and goes on with the failing key's
// context ("creating key %{}").
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"

#include "gui/shared/AgeVerification/AgeVerificationService.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/KeyContainerFactory.h"
#include "shared/PreferenceKeys/KeyRing.h"

#include <QKeySequence>

namespace PreferenceKeys {

// Key sequences as the desktop stores them.
template <> struct ValueText<QKeySequence> {
    static krel::string_ref typeName() noexcept { return "QKeySequence"; }
    // The native text, UTF-8.
    static krel::string format(const QKeySequence& value);
    // The empty text is the empty sequence. A text in Qt's portable form exactly as Qt writes it
    // ("Ctrl+Shift+X", "Meta+K", "Ctrl+K, Ctrl+C") is that sequence. Any other text, the parts between "+" signs (empty ones dropped)
    // are trimmed and lower-cased, the usual names of the modifiers and of a few keys put in Qt's
    // spelling ("option", "opt" and "alt" are Alt; "control" and "ctrl" Ctrl; "shift" Shift; "meta",
    // "cmd" and "command" Meta; "enter" and "return" Return; "esc" and "escape" Escape), any other
    // part capitalised, and the parts joined with "+" read in the native form. A text that still
    // names an unknown key, or has no parts, is the empty sequence.
    static QKeySequence parse(krel::string_ref text);
};

} // namespace PreferenceKeys

namespace Rurezizer::PreferenceKeys {

class GuiKeys_Desktop final : public ::PreferenceKeys::KeyCollection {
public:
    template <class T> using Key = ::PreferenceKeys::Key<T>;
    template <class T> using ROKey = ::PreferenceKeys::ROKey<T>;

    KREL_STRING_ENUM(AgeVerificationStrategy,
                     (onAppStart, 0, "onAppStart"),
                     (oneTime, 1, "oneTime"),
                     (never, 2, "never"));

    // `defaultStrategy`: the edition's default strategy by name, in any letter case; a text that
    // names none raises krel::string_enum::invalid_string_enum_value_exception, and no key set exists.
    GuiKeys_Desktop(::PreferenceKeys::KeyRing& ring, krel::string_ref defaultStrategy);
    ~GuiKeys_Desktop() override;

    Key<QKeySequence> acceptCallShortcutKey;
    Key<QKeySequence> endCallShortcutKey;
    Key<QKeySequence> holdUnholdShortcutKey;
    Key<QKeySequence> muteShortcutKey;
    Key<QKeySequence> recordShortcutKey;
    Key<bool> skipInstallerCertificateVerification;
    // The installers whose installations go through age verification.
    ROKey<krel::array<krel::string>> installerListAllowedForAgeVerification;
    ROKey<AgeVerificationStrategy> ageVerificationStrategy;
    // The side panel's tabs, comma-separated (Services/Tabs/TabService_Desktop.h); every item one of
    // the tab names the panel knows, never empty.
    Key<krel::string> tabOrder;
};

// Builds the key set with the age-verification service's default strategy.
//
// Dependency: AgeVerification::AgeVerificationService, held weakly.
class GuiDesktopKeysFactoryImpl final : public KeyContainerFactory<GuiKeys_Desktop> {
public:
    // Registers the key-set service and then this factory (the header's registration).
    static void registerServices(krel::service_collection& bundle);

    // KeyContainerFactory<GuiKeys_Desktop>
    // Raises krel::runtime_exception when the age-verification service is gone.
    krel::auto_ptr<GuiKeys_Desktop> create(::PreferenceKeys::KeyRing& ring) override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<AgeVerification::AgeVerificationService> _ageVerification;
};

} // namespace Rurezizer::PreferenceKeys
