#include "shared/Interface/Implementation/Settings.h"

#include "krel_exception.h"
#include "krel_xml_tree.h"

#include "shared/Interface/Observer.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer {

namespace {

krel::xml::tree& childOf(krel::xml::tree& parent, krel::string_ref name) {
    const std::int32_t index = parent.find_node_index(name);
    return index >= 0 ? parent.nodes[index] : parent.add_node(krel::stable_array<char>(name));
}

// The node of a specific value, made (empty) when missing.
krel::xml::tree& specificValueNode(krel::string_ref section, krel::string_ref name) {
    const auto service = SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>(KREL_LOCATION).lock();
    ::PreferenceKeys::Settings* store = service ? service->settings() : nullptr;
    // A caller after the context stopped would otherwise write into nothing, or believe it read a
    // stored value.
    if (store == nullptr)
        krel::raise(krel::runtime_exception("Settings store not available"), KREL_LOCATION);
    return childOf(store->specificNode(section), name);
}

} // namespace

Instance::Settings::~Settings() = default;

Implementation::Settings::SlotInstallation::~SlotInstallation() {
    if (Context* context = Context::currentOrNull())
        context->clearSettingsChangedCallback(installation);
}

Implementation::Settings::Settings(Preferences* preferences, Implementation& facade)
    : _preferences(preferences), _facade(facade) {
    // Without a context (a facade made before one runs) there is no settings pass to hear of.
    if (Context* context = Context::currentOrNull())
        _settingsChangedSlot.installation =
            context->setSettingsChangedCallback(krel::callback<void()>([this] { onSettingsChanged(); }));
    if (const auto callbacks = SdkServiceHolder::get<ContextCallbacksService>(KREL_LOCATION).lock())
        _accountSettingsSubscription = callbacks->addAccountSettingsChangedCallback(
            ContextCallbacksService::AccountCallback([this](const krel::string& id) { onAccountSettingsChanged(id); }));
}

Implementation::Settings::~Settings() = default;

krel::string_ref Implementation::Settings::getSpecificValue(krel::string_ref section, krel::string_ref name) {
    return specificValueNode(section, name).data.view();
}

void Implementation::Settings::setSpecificValue(krel::string_ref section, krel::string_ref name,
                                                krel::string_ref value) {
    specificValueNode(section, name).data = krel::stable_array<char>(value);
    if (Context* context = Context::currentOrNull())
        context->requestSettingsChangedPass();
}

void Implementation::Settings::onSettingsChanged() {
    if (Observer* observer = _facade.observer())
        observer->onSettingsChanged();
}

void Implementation::Settings::onAccountSettingsChanged(const krel::string& accountId) {
    if (Observer* observer = _facade.observer())
        observer->onAccountSettingsChanged(accountId);
}

} // namespace Rurezizer
