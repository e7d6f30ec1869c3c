/*
 * Answers permission, default-application and age-page questions for the GUI from a replaceable
 * capability check, the desktop's scheme defaults and two weakly held services. A permission type
 * is first mapped to a capability name, the check is asked about that name, and its detailed
 * answer is reduced to yes or no. A request never changes a permission: it ends in a log entry, in
 * openSettingsPage, which only logs too, or in nothing. acquire_dependencies has to run before the
 * package and age questions mean anything, since until then both weak pointers are empty and those
 * methods take their fallback answers.
 */
#include "Posix/SystemSettingsServiceImpl_Posix.h"

#include "Posix/InstallationSwitches_Posix.h"
#include "Posix/MimeAppsDefaults_Posix.h"
#include "Utils/SupportedSchemes.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "krel_incident.h"

#include <QString>

namespace Rurezizer::SystemSettings::posix {

namespace {

// The capability name the platform is asked about; none for the types it has no say in.
const char* capabilityOf(Permission::Type type) {
    // Callers must test the result for null before they use it: the check takes a std::string,
    // which cannot be built from a null pointer.
    switch (type) {
    case Permission::Type::Microphone: return "microphone";
    case Permission::Type::Camera: return "webcam";
    case Permission::Type::Location: return "location";
    case Permission::Type::Notification: return "userNotificationListener";
    default: return nullptr;
    }
}

// Folds only A to Z, whatever the locale, so "App.Desktop" equals "app.desktop" while bytes
// outside ASCII must match exactly. The length test comes first because the loop indexes both
// views with the size of `a`.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The length is passed along, so the view needs no terminating zero. It is narrowed to 32 bits, so
// the text must stay below 2 GiB.
krel::string ktext(std::string_view text) {
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace

// This check always has an answer and always grants, so the denial and failure branches below run
// only with a check given to the other constructor.
SystemSettingsServiceImpl_Posix::SystemSettingsServiceImpl_Posix()
    : _check([](const std::string&) { return std::optional<AccessStatus>(AccessStatus::Allowed); }) {}

// A given list counts even when it is empty: the optional is then set, and isDefaultApplication
// does not fall back to the program's own list.
SystemSettingsServiceImpl_Posix::SystemSettingsServiceImpl_Posix(CapabilityCheck check, QStringList callSchemes)
    : _check(std::move(check)), _callSchemes(std::move(callSchemes)) {}

SystemSettingsServiceImpl_Posix::~SystemSettingsServiceImpl_Posix() = default;

// The factory uses the default constructor, so the registered service grants every capability it
// asks about.
void SystemSettingsServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SystemSettingsServiceImpl_Posix, SystemSettingsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SystemSettingsServiceImpl_Posix>()); }));
}

void SystemSettingsServiceImpl_Posix::acquire_dependencies(const krel::service_resolver* resolver) {
    _runtime = resolver->resolve<Runtime::RuntimeInfoService_Desktop>();
    _guiKeys = resolver->resolve<PreferenceKeys::PreferenceKeysService<PreferenceKeys::GuiKeys_Desktop>>();
}

// Answers false when the runtime service is gone, which sends requestPermission straight to the
// settings page.
bool SystemSettingsServiceImpl_Posix::isAppxPackage() {
    const krel::shared_ptr<Runtime::RuntimeInfoService_Desktop> runtime = _runtime.lock();
    return runtime && runtime->isAppxPackage();
}

// Only a granted capability is true: a check that could not be made is no permission, and the user's
// next step (the settings page, a prompt) stays on offer.
bool SystemSettingsServiceImpl_Posix::capabilityAllowed(const char* capability) {
    const std::optional<AccessStatus> status = _check(capability);
    if (!status) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Checking permission: the platform could not be asked");
            s.add_field("capability", ktext(capability));
        }
        return false;
    }
    // Every status except Allowed must set this text, because it is logged after the switch. A new
    // AccessStatus value needs its own case here.
    const char* text = nullptr;
    switch (*status) {
    case AccessStatus::Allowed: return true;
    case AccessStatus::DeniedBySystem: text = "Checking permission: DeniedBySystem"; break;
    case AccessStatus::NotDeclaredByApp: text = "Checking permission: NotDeclaredByApp"; break;
    case AccessStatus::DeniedByUser: text = "Checking permission: DeniedByUser"; break;
    case AccessStatus::UserPromptRequired: text = "Checking permission: UserPromptRequired"; break;
    }
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message(krel::string_ref(text));
    return false;
}

bool SystemSettingsServiceImpl_Posix::checkPermission(Permission::Type type) {
    switch (type) {
    case Permission::Type::DefaultApplication: return isDefaultApplication();
    case Permission::Type::ScreenSharing:
    case Permission::Type::Contacts:
    case Permission::Type::Bluetooth: return true;
    default: break;
    }
    const char* capability = capabilityOf(type);
    // The null test must stay on the left: it keeps a type without a capability name from reaching
    // the check, and such a type answers false.
    return capability != nullptr && capabilityAllowed(capability);
}

void SystemSettingsServiceImpl_Posix::requestPermission(Permission::Type type) {
    // Outside a package the capability check is not asked at all; every type goes to the settings
    // page.
    if (!isAppxPackage()) {
        openSettingsPage(type);
        return;
    }
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message("Requesting permission");
    // Must come before the capability lookup: this type has no capability name and would otherwise
    // return without doing anything.
    if (type == Permission::Type::DefaultApplication) {
        openSettingsPage(type);
        return;
    }
    const char* capability = capabilityOf(type);
    if (capability == nullptr)
        return;
    // Asks the check directly instead of through capabilityAllowed, because the branches below
    // need the exact status and not just yes or no.
    const std::optional<AccessStatus> status = _check(capability);
    if (!status)
        return;
    switch (*status) {
    case AccessStatus::DeniedBySystem:
    case AccessStatus::DeniedByUser:
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Request permission: DeniedBySystem");
        openSettingsPage(type);
        break;
    case AccessStatus::NotDeclaredByApp:
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Request permission: NotDeclaredByApp");
        break;
    case AccessStatus::Allowed:
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Request permission: Allowed");
        break;
    case AccessStatus::UserPromptRequired:
        // No system prompt exists here to show; the answer stays the platform's.
        break;
    }
}

// The desktop has no settings application with pages per permission.
void SystemSettingsServiceImpl_Posix::openSettingsPage(Permission::Type type) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("No settings page to open on this system");
        s.add_field("type", static_cast<std::int32_t>(type));
    }
}

// Every scheme has to pass, and the first that fails ends the loop, so later schemes are neither
// queried nor logged. With "tel" ours and "sip" another program's, the answer is false. An empty
// list answers true.
bool SystemSettingsServiceImpl_Posix::isDefaultApplication() {
    const std::string expected =
        Rurezizer::posix::urlHandlerDesktopId(std::string_view(BuildConfiguration::applicationId().data(),
                                                               static_cast<std::size_t>(BuildConfiguration::applicationId().size())));
    const QStringList schemes = _callSchemes ? *_callSchemes : SupportedSchemes::instance().getCallSchemes();
    for (const QString& scheme : schemes) {
        // URI schemes are case-insensitive, so a listed "TEL" is looked up as
        // "x-scheme-handler/tel".
        const std::string name = scheme.toLower().toStdString();
        const Rurezizer::posix::DefaultApplicationQuery query =
            Rurezizer::posix::queryDefaultApplication("x-scheme-handler/" + name);
        if (query.outcome != Rurezizer::posix::DefaultApplicationQuery::Outcome::Found) {
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("Failed to query current default for scheme");
                s.add_field("Scheme: ", ktext(name));
                if (!query.failure.empty())
                    s.add_field("Error Code", ktext(query.failure));
            }
            return false;
        }
        const bool isDefault = equalsIgnoringAsciiCase(query.desktopId, expected);
        // Logged before the verdict, so a mismatch leaves both the found and the expected entry in
        // the log.
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Checking if EXE/MSI is default");
            s.add_field("Scheme: ", ktext(name));
            s.add_field("DefaultApp: ", ktext(query.desktopId));
            s.add_field("Expected ProgID: ", ktext(expected));
            s.add_field("IsDefault: ", krel::string(isDefault ? "true" : "false"));
        }
        if (!isDefault)
            return false;
    }
    return true;
}

// A chain of gates: settings loaded, strategy not "never", installer type listed, consent not
// given. The first gate that does not hold answers false, so a missing service hides the page
// instead of forcing it.
bool SystemSettingsServiceImpl_Posix::isAgeVerificationRequired() {
    const auto keysService = _guiKeys.lock();
    if (!keysService || !keysService->isLoaded()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Age verification page skipped, settings not loaded");
        return false;
    }
    PreferenceKeys::GuiKeys_Desktop& keys = keysService->keys();
    if (keys.ageVerificationStrategy.getCurrentValue() == PreferenceKeys::GuiKeys_Desktop::AgeVerificationStrategy::never()) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Age verification page disabled via ageVerificationStrategy");
        return false;
    }
    const auto runtime = _runtime.lock();
    // Without the runtime service the type becomes "Unknown", which passes the next gate only if
    // the list holds that very text.
    const krel::string installer =
        runtime ? krel::string(runtime->getInstallerType().to_string()) : krel::string("Unknown");
    bool allowed = false;
    // An empty list allows no installer type, so the page is skipped.
    for (const krel::string& name : keys.installerListAllowedForAgeVerification.getCurrentValue())
        allowed = allowed || name.view() == installer.view();
    if (!allowed) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Age verification page skipped, installer type not in allowed list");
            s.add_field("installerType", installer);
        }
        return false;
    }
    // Inverted because consent given means no page is needed; checkUserAgeConsent returns true
    // here, so this last step yields false.
    return !checkUserAgeConsent();
}

// No age-consent service exists on this desktop.
bool SystemSettingsServiceImpl_Posix::checkUserAgeConsent() {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Checking permission: Age verification API not available, granting access");
    return true;
}

// The producer stays private to the service; callers get only the belt made from it.
krel::belts::belt<Permission::Type> SystemSettingsServiceImpl_Posix::getPermissionChanges() {
    return _permissionChanges.as_belt();
}

} // namespace Rurezizer::SystemSettings::posix
