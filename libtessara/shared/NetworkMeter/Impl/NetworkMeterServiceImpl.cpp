/*
 * Turns the preference texts into a configured meter once the services have started, then forwards
 * calls to it. acquire_dependencies has to run before services_started, which is the one place a
 * meter is made; without one, the forwarding methods do nothing or return empty values.
 */
#include "shared/NetworkMeter/Impl/NetworkMeterServiceImpl.h"

#include <utility>

#include "krel_net_communicator2.h"
#include "shared/Net/NetworkService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/ValueText.h"

namespace Rurezizer::NetworkMeter {

namespace {

std::int32_t number(krel::string_ref text) { return ::PreferenceKeys::ValueText<int>::parse(text); }

} // namespace

NetworkMeterServiceImpl::NetworkMeterServiceImpl() = default;

// Members are destroyed in reverse order of declaration, so _meter would otherwise go last, after
// the reference to the network service whose communicator its job closes a socket on.
NetworkMeterServiceImpl::~NetworkMeterServiceImpl() { _meter.reset(); }

void NetworkMeterServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NetworkMeterServiceImpl, NetworkMeterService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NetworkMeterServiceImpl>()); }));
}

void NetworkMeterServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _keys = resolver->resolve<SharedKeysService>().lock();
    _network = resolver->resolve<Net::NetworkService>().lock();
}

void NetworkMeterServiceImpl::services_started() {
    // createMeter already arms the delayed start from the check interval; if that fires while this
    // first measurement is running, start just returns false.
    _meter = createMeter();
    if (_meter)
        (void)_meter->start();
}

Stun::Settings NetworkMeterServiceImpl::settingsFromTexts(krel::string_ref packetCount, krel::string_ref time,
                                                          krel::string_ref gracefulTime,
                                                          krel::string_ref checkInterval, krel::string_ref server) {
    Stun::Settings settings;
    // A text that reads as 0 has its own effect in each field: no measurement for the count, no
    // pause between requests for the time, no delayed start for the check interval.
    settings.packetCount = number(packetCount);
    settings.time = number(time);
    settings.gracefulTime = number(gracefulTime);
    settings.checkInterval = number(checkInterval);
    settings.server = Stun::parseServer(server);
    return settings;
}

std::unique_ptr<Stun> NetworkMeterServiceImpl::createMeter() {
    if (!_keys || !_network)
        return nullptr;
    PreferenceKeys::LibtessaraSharedKeys* keys = _keys->keysPointer();
    if (keys == nullptr || !::PreferenceKeys::ValueText<bool>::parse(keys->networkMeterEnabled.getStringValue().view()))
        return nullptr;
    krel::network::communicator2* communicator = _network->communicator();
    if (communicator == nullptr)
        return nullptr;
    // The key's default server holds only until applySettings, which replaces the whole settings,
    // server included.
    auto meter = std::make_unique<Stun>(*communicator, keys->networkMeterStun.defaultValue().view());
    meter->applySettings(settingsFromTexts(
        keys->networkMeterPacketCount.getStringValue().view(), keys->networkMeterTime.getStringValue().view(),
        keys->networkMeterGracefulTime.getStringValue().view(),
        keys->networkMeterCheckInterval.getStringValue().view(), keys->networkMeterStun.getStringValue().view()));
    return meter;
}

Base* NetworkMeterServiceImpl::meter() { return _meter.get(); }

void NetworkMeterServiceImpl::restart() {
    if (!_meter)
        return;
    // start refuses while a measurement is running, so the old one has to be stopped first; its
    // partial result is dropped.
    if (_meter->isRunning())
        _meter->stop();
    (void)_meter->start();
}

Base::ListenerHolder NetworkMeterServiceImpl::addResultCallback(Base::Listener callback) {
    // Without a meter the callback is dropped, not kept for later, so callers have to register
    // after services_started.
    return _meter ? _meter->addListener(std::move(callback)) : Base::ListenerHolder();
}

krel::optional<NetworkConditions> NetworkMeterServiceImpl::lastResult() {
    return _meter ? _meter->lastMeasurement() : krel::optional<NetworkConditions>();
}

} // namespace Rurezizer::NetworkMeter
