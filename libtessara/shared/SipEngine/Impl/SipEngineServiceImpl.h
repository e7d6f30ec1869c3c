// The engine built once the SDK's preference keys are ready, from the network service's communicator
// and the codec service's lists, and kept in step with three preferences:
// - "useLegacyRtpUdpSocket": the engine's legacy RTP socket switch, its value at creation and every
//   change;
// - "wo" (network use): read by the engine's interface filter on every call, with the network status
//   service's current network type;
// - "bnsIncomingLevel": each change installs a new factory from the noise-suppressor factory
//   service (the value at creation installs the first one).
//
// Every neighbour is optional. Missing the shared keys, the network, codec or noise-suppressor
// factory service when the keys become ready: no engine, no log.
//
// Lifetime: the subscription that feeds an engine ends before that engine goes; destroying the
// service destroys the engine first.
//
// Registered (by the SDK module) under SipEngineService in the ContextBound stage, one shared
// instance.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "krel_handle.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/SipEngine/SipEngineService.h"

namespace Rurezizer {
class NetworkStatusService;
namespace Net {
class NetworkService;
} // namespace Net
namespace PreferenceKeys {
class LibtessaraSharedKeys;
template <class K> class PreferenceKeysService;
} // namespace PreferenceKeys
namespace RTP {
class CodecService;
} // namespace RTP
namespace VQE {
class NoiseSuppressorFactoryService;
} // namespace VQE
} // namespace Rurezizer

namespace Rurezizer::SipEngine {

class SipEngineServiceImpl final : public SipEngineService {
public:
    SipEngineServiceImpl();
    ~SipEngineServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // SipEngineService
    ::Diriziv::Engine* engine() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

    // An engine and the subscription that feeds it, which goes first.
    struct Built {
        std::unique_ptr<::Diriziv::Engine> engine;
        krel::handle2 legacySocket;
    };

    void onPrefKeysReady();
    Built createEngine();
    void dropEngine() noexcept;

    [[no_unique_address]] krel::sequence_checker _sequence;
    krel::weak_ptr<Net::NetworkService> _networkService;
    krel::weak_ptr<NetworkStatusService> _networkStatusService;
    krel::weak_ptr<SharedKeysService> _sharedKeysService;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<RTP::CodecService> _codecService;
    krel::weak_ptr<VQE::NoiseSuppressorFactoryService> _noiseSuppressorFactory;
    ContextCallbacksService::Handle _prefKeysReady;
    krel::handle2 _noiseLevel;
    Built _engine;
};

} // namespace Rurezizer::SipEngine
