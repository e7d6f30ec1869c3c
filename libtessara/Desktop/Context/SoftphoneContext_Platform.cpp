#include "Desktop/Context/SoftphoneContext_Platform.h"

#include "Desktop/Call/SoftphoneAppInterface_Desktop.h"

#include "Posix/Location/LocationEngine_Posix.h"
#include "shared/ActionButtons/ActionButtonsStorage.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"

#include "shared/Location/LocationEngine.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include "krel_exception.h"
#include "krel_incident.h"

namespace Rurezizer {

namespace {

using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

bool isNone(krel::string_ref text) {
    return text == krel::string_ref("none");
}

} // namespace

PlatformContext::PlatformContext() = default;

PlatformContext::~PlatformContext() = default;

void PlatformContext::init(const krel::xml::tree& configuration) {
    Context::init(configuration);
    if (const auto keys = sharedKeysService().lock())
        keys->keys().rollOverCallStatistics();
}

void PlatformContext::addPlatformKeyOverrides(const krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder>& builder) {
    Context::addPlatformKeyOverrides(builder);
    const auto keys = SdkServiceHolder::get<SharedKeysService>().lock();
    if (!keys)
        krel::raise(krel::runtime_exception("Requested key service is not available!"), KREL_LOCATION);
    // By name: the key set's keys exist only once the settings are loaded, which comes after the
    // overrides are collected.
    builder->set("contactListDialActions", "");
    builder->set("contactListDialActionsSmart", "");
}

bool PlatformContext::locationWanted() const {
    const auto keys = sharedKeysService().lock();
    if (!keys)
        return false;
    // No number rewriting exists in this layer, so no rewriting rule can ask for a location.
    return !isNone(keys->keys().locationPolicy.getCurrentValue().view()) || !isNone(keys->keys().regLocationPolicy.getCurrentValue().view());
}

std::unique_ptr<LocationEngine> PlatformContext::makeSystemLocationEngine() {
    return std::make_unique<posix::LocationEngine_Posix>();
}

void PlatformContext::createActionButtonStorage() {
    ActionButtons::Storage::Dependencies dependencies = ActionButtons::Storage::Dependencies::fromRegistry();
    if (!dependencies.settings.lock())
        return;
    setActionButtonStorage(Owned<ActionButtons::Storage>(new ActionButtons::Storage(std::move(dependencies)),
                                                         [](ActionButtons::Storage* s) { delete s; }));
}

void PlatformContext::createAppInterface() {
    if (appInterface() == nullptr)
        setAppInterface(Owned<SoftphoneAppInterface>(new SoftphoneAppInterface_Desktop(),
                                                     [](SoftphoneAppInterface* p) { delete p; }));
}

void PlatformContext::createLocationEngine() {
    if (locationWanted()) {
        try {
            setLocationEngine(makeSystemLocationEngine());
        } catch (const krel::exception& e) {
            // Without the system's service the policies cannot be met; the context goes on with the
            // empty engine, which supports nothing, rather than failing its start.
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("No location engine");
                s.add_field("Reason", e.to_string());
            }
        }
    }
    Context::createLocationEngine();
}

} // namespace Rurezizer
