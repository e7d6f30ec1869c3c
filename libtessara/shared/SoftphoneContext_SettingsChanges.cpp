// What the running context does when the preferences or the network change: the settings pass that
// carries every marked preference over to the objects the context owns, and the network change that
// reaches the registration agents and the DNS cache.
#include "shared/SoftphoneContext.h"

#include "krel_incident.h"
#include "krel_net_communicator2.h"
#include "krel_net_dns_client.h"
#include "shared/CallRecordingsUploader/Agent.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Context/SipMessageCapture.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/Source/Base.h"
#include "shared/EventHistory/ContactMatcher.h"
#include "shared/Events/GenericBus.h"
#include "shared/Location/LocationEngine.h"
#include "shared/Net/NetworkService.h"
#include "shared/NetworkMeter/NetworkMeterService.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/ValueText.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>

namespace Rurezizer {

namespace {

bool anyChanged(std::initializer_list<const ::PreferenceKeys::BasicKey*> keys) noexcept {
    return std::any_of(keys.begin(), keys.end(), [](const ::PreferenceKeys::BasicKey* key) { return key->changed(); });
}

bool contains(const krel::array<Contacts::ContactSourceType>& types, const Contacts::ContactSourceType& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The kinds the key lists, each once; names of no kind are skipped, as the storage's start skips them.
krel::array<Contacts::ContactSourceType> listedSourceTypes(const PreferenceKeys::LibtessaraSharedKeys& keys) {
    krel::array<Contacts::ContactSourceType> types;
    for (const krel::string& name : ::PreferenceKeys::splitListText(keys.contactSourceType.getStringValue().view()))
        if (const auto type = Contacts::parseContactSourceType(name.view()); type && !contains(types, *type))
            types.push_back(*type);
    return types;
}

} // namespace

krel::network::communicator2* Context::Connectivity::communicator() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_communicator)
        return _communicator;
    // Before init took it, the network service's own: the object a later take would store.
    const auto network = SdkServiceHolder::get<Net::NetworkService>().lock();
    return network ? network->communicator() : nullptr;
}

// ---- the settings pass

void Context::applySettingsChanges() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (const auto callbacks = SdkServiceHolder::get<ContextCallbacksService>().lock())
        callbacks->onSettingsChanged();
    if (const auto keysService = _sharedKeysService.lock()) {
        const PreferenceKeys::LibtessaraSharedKeys& k = keysService->keys();
        if (anyChanged({&k.tlsEnabledCipherSuites, &k.tlsDisabledCipherSuites, &k.tlsEnabledNamedGroups,
                        &k.tlsDisabledNamedGroups, &k.tlsEnabledSignatureSchemes, &k.tlsDisabledSignatureSchemes,
                        &k.minRsaKeySize, &k.minDhKeySize, &k.minTlsVersion, &k.maxTlsVersion}))
            _connectivity.applyTlsSettings();
        if (_contactStorage && k.contactSourceType.changed())
            updateContactSources(k);
        if (_contactStorage)
            _contactStorage->refreshSourcesAfterSettingsChange();
        // The matcher reads the order at each match; what it cached was matched in the old order.
        if (_contactMatcher && k.contactMatchOrder.changed())
            _contactMatcher->clearCache();
        if (_contactSync && anyChanged({&k.defaultCC, &k.contactSyncHost}))
            _contactSync->updateSettings(contactSyncSettings());
        if (_sipMessageCapture && k.sipMessageCapture.changed())
            _sipMessageCapture->setCaptureEnabled(k.sipMessageCapture.getCurrentValue());
        if (k.networkConstraint.changed())
            _connectivity.applyNetworkConstraint();
        if (k.callRecordingsUploader.url.changed()) {
            // Gone first: an emptied address leaves no uploader posting to the old one.
            _callRecordingsUploader.reset();
            createCallRecordingsUploader();
        }
        // An inert engine is made again while a rule can override the location: the platform may
        // now give a real one.
        const bool inertEngineNeeded =
            _locationEngine && !_locationEngine->isSupported() && rewritingOverridesLocation();
        if (inertEngineNeeded || anyChanged({&k.locationPolicy, &k.regLocationPolicy, &k.eulaAgreed})) {
            _locationEngine.reset();
            createLocationEngine();
        }
    }
    _settingsPasses.runInstalled();
    if (const auto bus = SdkServiceHolder::get<Events::SdkBus>().lock())
        bus->post(Events::SdkEvent(Events::Event::OnSettingsChanged{}));
}

void Context::updateContactSources(const PreferenceKeys::LibtessaraSharedKeys& keys) {
    const krel::array<Contacts::ContactSourceType> listed = listedSourceTypes(keys);
    const krel::array<Contacts::ContactSourceType> present = _contactStorage->sourceTypes();
    Contacts::PersistentStorage::Sources added;
    for (const Contacts::ContactSourceType& type : listed)
        if (!contains(present, type))
            if (auto source = createContactSource(type))
                added.push_back(std::move(source));
    krel::array<Contacts::ContactSourceType> removed;
    for (const Contacts::ContactSourceType& type : present)
        if (!contains(listed, type))
            removed.push_back(type);
    // A list that was only reordered changes nothing: the sources keep what they fetched.
    if (!added.empty() || !removed.empty())
        _contactStorage->updateSources(std::move(added), removed);
}

// ---- network changes

void Context::onNetworkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("Rurezizer::Context::onNetworkParametersChanged");
    if (_registratorAgents)
        _registratorAgents->networkChanged();
    // A measurement of the old path says nothing about the new one.
    if (const auto meter = SdkServiceHolder::get<NetworkMeter::NetworkMeterService>().lock())
        meter->restart();
    const auto keysService = _sharedKeysService.lock();
    if (!keysService || !keysService->keys().noDNSCache.getCurrentValue())
        return;
    // Names cached on the old network may point at servers the new one cannot reach.
    if (krel::network::communicator2* c = _connectivity.communicator())
        c->dns_client().flush_cache();
}

void Context::Connectivity::subscribeToNetworkChanges() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _networkSubscription.reset();
    const auto status = SdkServiceHolder::get<NetworkStatusService>().lock();
    if (!status)
        return;
    // The type is read again by the agents from the service itself, with the interfaces.
    _networkSubscription =
        status->addNetworkTypeListener([this](Network::Type) { _context.onNetworkParametersChanged(); });
}

} // namespace Rurezizer
