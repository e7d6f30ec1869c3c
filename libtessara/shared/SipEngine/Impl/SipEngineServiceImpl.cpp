#include "shared/SipEngine/Impl/SipEngineServiceImpl.h"

#include <utility>

#include "Diriziv_Engine.h"
#include "krel_net_communicator2.h"
#include "shared/Media/RtpInterfaceFilter.h"
#include "shared/Net/NetworkService.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/RTP/CodecService.h"
#include "shared/VQE/NoiseSuppressorFactoryService.h"

namespace Rurezizer::SipEngine {

namespace {

// The factory kind of received audio.
constexpr std::int32_t incomingNoiseSuppressor = 0;

// Every neighbour is optional: a stage without one of them runs without an engine instead of failing.
template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

} // namespace

SipEngineServiceImpl::SipEngineServiceImpl() = default;

SipEngineServiceImpl::~SipEngineServiceImpl() {
    dropEngine();
}

void SipEngineServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SipEngineServiceImpl, SipEngineService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SipEngineServiceImpl>()); }));
}

::Diriziv::Engine* SipEngineServiceImpl::engine() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _engine.engine.get();
}

void SipEngineServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _networkService = resolveOptional<Net::NetworkService>(resolver);
    _sharedKeysService = resolveOptional<SharedKeysService>(resolver);
    _codecService = resolveOptional<RTP::CodecService>(resolver);
    _networkStatusService = resolveOptional<NetworkStatusService>(resolver);
    _contextCallbacks = resolveOptional<ContextCallbacksService>(resolver);
    _noiseSuppressorFactory = resolveOptional<VQE::NoiseSuppressorFactoryService>(resolver);
}

void SipEngineServiceImpl::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (const auto callbacks = _contextCallbacks.lock())
        _prefKeysReady = callbacks->addSoftphonePrefKeysReadyCallback(
            ContextCallbacksService::Callback([this] { onPrefKeysReady(); }));
}

void SipEngineServiceImpl::onPrefKeysReady() {
    KREL_ASSERT_SEQUENCE(_sequence);
    dropEngine();
    _engine = createEngine();

    // A repeated notice replaces the level subscription rather than adding a second one, which
    // would install every new factory twice.
    _noiseLevel.reset();
    const auto keysService = _sharedKeysService.lock();
    PreferenceKeys::LibtessaraSharedKeys* keys = keysService ? keysService->keysPointer() : nullptr;
    if (keys == nullptr)
        return;
    // The level at creation has had its factory installed by createEngine; the factory service
    // reads the level itself, so the value is only the signal to ask again.
    _noiseLevel = keys->bnsIncomingLevel.getCurrentValueBelt().skip(1).subscribe([this](int) {
        const auto factories = _noiseSuppressorFactory.lock();
        if (_engine.engine && factories)
            _engine.engine->setNoiseSuppressorFactory(factories->createNoiseSuppressorFactory(incomingNoiseSuppressor));
    });
}

SipEngineServiceImpl::Built SipEngineServiceImpl::createEngine() {
    const auto keysService = _sharedKeysService.lock();
    const auto network = _networkService.lock();
    const auto codecs = _codecService.lock();
    const auto factories = _noiseSuppressorFactory.lock();
    PreferenceKeys::LibtessaraSharedKeys* keys = keysService ? keysService->keysPointer() : nullptr;
    if (keys == nullptr || !network || !codecs || !factories)
        return {};

    krel::optional<Rtp::AudioCodecList> audio = codecs->createAudioCodecs();
    if (!audio)
        return {};
    Built built;
    built.engine = std::make_unique<::Diriziv::Engine>(network->communicator(), std::move(*audio),
                                                        codecs->createVideoCodecs());
    ::Diriziv::Engine* engine = built.engine.get();
    // The handle goes before the engine (see dropEngine), so the raw pointer never outlives it.
    built.legacySocket = keys->useLegacyRtpUdpSocket.getCurrentValueBelt().subscribe(
        [engine](bool on) { engine->setUseLegacyRtpUdpSocket(on); });

    // The filter reads the services afresh on every call: a session may ask long after the engine
    // was built. With either service gone the session's own choice stands. The account id the
    // session passes is not part of the choice. Routes come from the communicator's interface
    // detector, the socket layer's view of the interfaces.
    engine->setInterfaceFilter(Rtp::InterfaceRatingFunction(
        [status = _networkStatusService, keysHolder = _sharedKeysService, networkHolder = _networkService](
            krel::network::interface_snapshot& interfaces, krel::string_ref, const Rtp::HintAddresses& hints) {
            const auto statusService = status.lock();
            const auto sharedKeys = keysHolder.lock();
            PreferenceKeys::LibtessaraSharedKeys* current = sharedKeys ? sharedKeys->keysPointer() : nullptr;
            if (!statusService || current == nullptr)
                return;
            const auto networkService = networkHolder.lock();
            krel::network::communicator2* communicator = networkService ? networkService->communicator() : nullptr;
            const krel::string networkUse = current->wo.getStringValue();
            filterAndSortInterfacesForRtp(
                interfaces, networkUse.view(), hints,
                localInterfaceLookup(communicator ? communicator->interface_detector()
                                                  : krel::shared_ptr<krel::network::interface_detector_base>()));
        }));

    engine->setNoiseSuppressorFactory(factories->createNoiseSuppressorFactory(incomingNoiseSuppressor));
    return built;
}

void SipEngineServiceImpl::dropEngine() noexcept {
    _engine.legacySocket.reset();
    _engine.engine.reset();
}

} // namespace Rurezizer::SipEngine
