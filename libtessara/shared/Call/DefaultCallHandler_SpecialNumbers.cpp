// The dial pad's service codes (SpecialNumbers.h): recognised before any call goes out, each
// carried out through the service it concerns.

#include "shared/Call/DefaultCallHandler.h"

#include "krel_exception.h"
#include "krel_file.h"
#include "krel_incident.h"
#include "krel_uuid.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Badges/BadgeManager.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PersistentStorage/PersistentStorageService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"

#include <cstdlib>
#include <utility>

namespace {

using Call::SpecialNumbers::Code;

void toggle(::PreferenceKeys::Key<bool>& key) {
    key.setStringValue(krel::string_ref(Call::SpecialNumbers::isOnText(key.getStringValue().view()) ? "0" : "1"));
}

krel::string activeAccountId(const krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>& service) {
    const auto settings = service.lock();
    const ::PreferenceKeys::Settings* file = settings ? settings->settings() : nullptr;
    if (file == nullptr)
        return {};
    return krel::string(file->activeAccountId().view());
}

} // namespace

bool DefaultCallHandler::handleSpecialNumber(const krel::string& number) {
    assertSequence();
    const krel::optional<Code> code = Call::SpecialNumbers::recognise(number.view(), _specialNumberCodes);
    if (!code)
        return false;
    switch (*code) {
    case Code::SipTrafficLogging:
    case Code::WebviewDebug:
        if (const auto keys = services().sharedKeys.lock())
            toggle(*code == Code::SipTrafficLogging ? keys->keys().sipTrafficLogging : keys->keys().webviewDebug);
        publish(Events::Event::SettingsChanged{});
        return true;
    case Code::DropAccount:
        if (_appInterface != nullptr)
            _appInterface->showDropAccountConfirmationAlert();
        return true;
    case Code::GenericSmsLogging:
        toggleGenericSmsLogging();
        return true;
    case Code::ClearWebCache:
        if (_appInterface != nullptr)
            _appInterface->clearWebCache();
        return true;
    case Code::Crash:
    case Code::Throw:
        injectFault(*code);
        return true;
    case Code::Reset:
        requestAppReset(Rurezizer::Reset::ResetMode::reset(), "Resetting the app, special number entered...");
        return true;
    case Code::Logout:
        requestAppReset(Rurezizer::Reset::ResetMode::logout(), "Loging out of the app, special number entered...");
        return true;
    case Code::TranslationsMode:
        toggleTranslationsMode();
        return true;
    case Code::ExternalProvisioning:
        return requestExternalProvisioning();
    case Code::Reprovisioning:
        if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
            s.message("Requesting reprovisioning");
        publish(Events::Event::RequestReprovisioning{});
        return true;
    case Code::ExportContactData:
        exportContactData();
        return true;
    case Code::RemoveBadges:
        if (const auto badges = services().badges.lock())
            badges->clearAllBadges();
        return true;
    }
    return false;
}

void DefaultCallHandler::publish(Events::SdkEvent event) {
    if (const auto bus = services().bus.lock())
        bus->post(std::move(event));
}

void DefaultCallHandler::toggleGenericSmsLogging() {
    const auto settings = services().settings.lock();
    ::PreferenceKeys::Settings* file = settings ? settings->settings() : nullptr;
    if (file == nullptr)
        return;
    const krel::string id(file->activeAccountId().view());
    const ::PreferenceKeys::AccountTree* stored = id.view().empty() ? nullptr : file->accountById(id);
    if (stored == nullptr)
        return;
    // A copy is changed and stored back, so that the settings see one replacement and tell their
    // observers of it.
    krel::auto_ptr<::PreferenceKeys::AccountTree> account = Rurezizer::Mergeable::mergedTreeFromXml(stored->root());
    Call::SpecialNumbers::toggleGenericSmsLogging(*account);
    file->saveAccount(*account);
    publish(Events::Event::SettingsChanged{});
}

void DefaultCallHandler::toggleTranslationsMode() {
    const auto storage = services().persistentStorage.lock();
    if (!storage)
        return;
    // Before the store has started there is no key to toggle; the dial pad is no place to raise that.
    try {
        toggle(storage->translationsModeKey());
    } catch (const krel::optional_is_null_exception&) {
        if (auto s = Rurezizer::callsLogScope.log_warning(KREL_LOCATION))
            s.message("The translations mode cannot be toggled before the persistent keys are loaded");
    }
}

bool DefaultCallHandler::requestExternalProvisioning() {
    const krel::string id = activeAccountId(services().settings);
    if (id.view().empty())
        return false;
    krel::handle2 request;
    if (!environment().requestExternalProvisioning(
            id,
            krel::callback<void(Rurezizer::Provisioning::Result)>(
                [this](Rurezizer::Provisioning::Result result) { onExternalProvisioningResult(result); }),
            request))
        return false;
    // No handle means a run of that agent already goes on, perhaps our own earlier one: keeping
    // its handle keeps its result coming.
    if (request)
        _provisioningRequest = std::move(request);
    return true;
}

void DefaultCallHandler::onExternalProvisioningResult(Rurezizer::Provisioning::Result result) {
    assertSequence();
    // An agent of a newer build may answer a value this one has no name for; to_string would raise.
    krel::string_ref text("!!!");
    for (const auto& entry : Rurezizer::Provisioning::Result::table())
        if (entry.value == result.value())
            text = entry.text;
    if (const auto alerts = services().appInterfaces.lock())
        add(alerts->showAlert(krel::string(krel::string_ref("External Priovisioning Result")), krel::string(text), {},
                              {}, {}));
}

void DefaultCallHandler::exportContactData() {
    const auto paths = services().paths.lock();
    if (!paths)
        return;
    Call::SpecialNumbers::ContactDataFolders folders;
    if (krel::optional<krel::filesystem2::path> store = environment().contactStoreFolder())
        folders.contactStore = std::move(*store);
    folders.data = paths->getDataPath();
    folders.temporary = paths->getTempPath();
    const krel::optional<krel::filesystem2::path> archive =
        Call::SpecialNumbers::writeContactDataArchive(folders, krel::uuid::random());
    if (!archive)
        return;
    // The user's contacts stay in the temporary folder only while someone takes them from there.
    if (!environment().exportFile("Contact Data", "application/tar", *archive))
        (void)krel::filesystem2::delete_file(archive->to_string());
}

void DefaultCallHandler::injectFault(Code code) {
    if (!_specialNumberCodes.faultInjection) {
        if (auto s = Rurezizer::callsLogScope.log_warning(KREL_LOCATION))
            s.message("A fault-injection code was entered; fault injection is off in this build");
        return;
    }
    if (code == Code::Crash) {
        if (auto s = Rurezizer::callsLogScope.log_error(KREL_LOCATION))
            s.message("Crashing the app, special number entered...");
        std::abort();
    }
    krel::raise(krel::runtime_exception("Throwing krel exception, special number entered"), KREL_LOCATION);
}

void DefaultCallHandler::requestAppReset(Rurezizer::Reset::ResetMode mode, const char* logLine) {
    if (auto s = Rurezizer::callsLogScope.log_warning(KREL_LOCATION))
        s.message(logLine);
    if (!environment().requestAppReset(mode))
        if (auto s = Rurezizer::callsLogScope.log_warning(KREL_LOCATION))
            s.message("Nothing carries out an application reset here");
}
