#include "shared/Interface/Implementation/Network.h"

#include "krel_string.h"

#include "shared/Context/SipMessageCapture.h"
#include "shared/Interface/Observer.h"
#include "shared/Net/NetworkService.h"
#include "shared/NetworkMeter/NetworkMeterService.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <utility>

namespace Rurezizer {

namespace {

using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

krel::shared_ptr<Net::CertificateVerifierService> verifier() {
    return SdkServiceHolder::get<Net::CertificateVerifierService>(KREL_LOCATION).lock();
}

PreferenceKeys::LibtessaraSharedKeys* sharedKeys(krel::shared_ptr<SharedKeysService>& holder) {
    holder = SdkServiceHolder::get<SharedKeysService>(KREL_LOCATION).lock();
    return holder ? holder->keysPointer() : nullptr;
}

// The caller's host text, taken over.
krel::string take(krel::string& host) {
    krel::string taken = std::move(host);
    host = krel::string();
    return taken;
}

} // namespace

Instance::Network::~Network() = default;
Instance::Network::Certificates::~Certificates() = default;

Implementation::Network::Network(Implementation& facade) : _facade(facade) {
    certificates = std::make_unique<Certificates>();
    if (const auto status = SdkServiceHolder::get<NetworkStatusService>(KREL_LOCATION).lock()) {
        add(status->addNetworkTypeListener(krel::callback<void(Rurezizer::Network::Type)>([this](Rurezizer::Network::Type type) {
            if (Observer* observer = _facade.observer())
                observer->onNetworkChangeDetected(type);
        })));
        status->setInterfaceSnapshotFilter(
            NetworkStatusService::SnapshotFilter([this](krel::network::interface_snapshot& interfaces) {
                if (Observer* observer = _facade.observer())
                    observer->overrideNetworkPriorities(interfaces);
            }));
        _filterInstalled = true;
    }
    if (Context* context = Context::currentOrNull()) {
        if (SipMessageCapture* capture = context->sipMessageCapture()) {
            capture->messageCallback = krel::callback<void(SipMessage&)>([this](SipMessage& message) {
                if (Observer* observer = _facade.observer())
                    observer->onSipMessageCaptured(message);
            });
            _captureInstalled = true;
        }
    }
    if (const auto certificateVerifier = verifier()) {
        add(certificateVerifier->subscribeToVerificationFailures(Net::CertificateVerifierService::FailureListener(
            [this](krel::array_const_ref<char> first, krel::array_const_ref<char> second) {
                if (Observer* observer = _facade.observer())
                    observer->onNetworkCertificateVerificationFailed(krel::string(first), krel::string(second));
            })));
    }
    if (const auto meter = SdkServiceHolder::get<NetworkMeter::NetworkMeterService>(KREL_LOCATION).lock()) {
        _meterListener = meter->addResultCallback(
            NetworkMeter::Base::Listener([this](const krel::optional<NetworkConditions>& conditions) {
                Observer* observer = _facade.observer();
                if (observer && conditions)
                    observer->onNetworkConditionsChanged(*conditions);
            }));
    }
}

Implementation::Network::~Network() {
    // The filter and the capture callback are single slots: left installed they would call into
    // this object once it is gone.
    if (_filterInstalled)
        if (const auto status = SdkServiceHolder::get<NetworkStatusService>(KREL_LOCATION).lock())
            status->setInterfaceSnapshotFilter(NetworkStatusService::SnapshotFilter());
    if (_captureInstalled)
        if (Context* context = Context::currentOrNull())
            if (SipMessageCapture* capture = context->sipMessageCapture())
                capture->messageCallback = krel::callback<void(SipMessage&)>();
    _meterListener = NetworkMeter::Base::ListenerHolder();
}

Rurezizer::Network::Type Implementation::Network::networkType() {
    const auto status = SdkServiceHolder::get<NetworkStatusService>(KREL_LOCATION).lock();
    return status ? status->getNetworkType() : Rurezizer::Network::Type::None;
}

krel::optional<NetworkConditions> Implementation::Network::networkConditions() {
    const auto meter = SdkServiceHolder::get<NetworkMeter::NetworkMeterService>(KREL_LOCATION).lock();
    return meter ? meter->lastResult() : krel::optional<NetworkConditions>();
}

void Implementation::Network::networkParametersChanged() {
    if (const auto status = SdkServiceHolder::get<NetworkStatusService>(KREL_LOCATION).lock())
        status->dispatchNetworkParametersChanged();
}

// ---- certificates

void Implementation::Network::Certificates::setVerifyCertificates(bool verify) {
    krel::shared_ptr<SharedKeysService> holder;
    if (PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys(holder))
        keys->verifyCerts.setStringValue(verify ? "1" : "0");
}

bool Implementation::Network::Certificates::verifyCertificates() {
    krel::shared_ptr<SharedKeysService> holder;
    PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys(holder);
    if (keys == nullptr)
        return false;
    const krel::string text = keys->verifyCerts.getStringValue();
    return text.view() == krel::string_ref("1") || krel::equals_nocase(text.view(), "on");
}

void Implementation::Network::Certificates::addExceptionForChain(krel::string& host, Chain chain) {
    const krel::string taken = take(host);
    if (const auto v = verifier())
        v->addCertificateExceptionForChain(taken.view(), chain);
}

void Implementation::Network::Certificates::addException(krel::string& host, krel::string_ref certificate) {
    const krel::string taken = take(host);
    if (const auto v = verifier())
        v->addCertificateException(taken.view(), certificate);
}

void Implementation::Network::Certificates::removeExceptionForChain(krel::string& host, Chain chain) {
    const krel::string taken = take(host);
    if (const auto v = verifier())
        v->removeCertificateExceptionForChain(taken.view(), chain);
}

void Implementation::Network::Certificates::removeException(krel::string& host, krel::string_ref certificate) {
    const krel::string taken = take(host);
    if (const auto v = verifier())
        v->removeCertificateException(taken.view(), certificate);
}

void Implementation::Network::Certificates::removeAllExceptions(krel::string& host) {
    const krel::string taken = take(host);
    if (const auto v = verifier())
        v->removeAllCertificateExceptionsForHost(taken.view());
}

bool Implementation::Network::Certificates::hasExceptionForChain(krel::string& host, Chain chain) {
    const krel::string taken = take(host);
    const auto v = verifier();
    return v && v->hasCertificateExceptionForChain(taken.view(), chain);
}

bool Implementation::Network::Certificates::hasException(krel::string& host, krel::string_ref certificate) {
    const krel::string taken = take(host);
    const auto v = verifier();
    return v && v->hasCertificateException(taken.view(), certificate);
}

Implementation::Network::Certificates::Exceptions Implementation::Network::Certificates::exceptions() {
    const auto v = verifier();
    return v ? v->getCertificateExceptions() : Exceptions();
}

bool Implementation::Network::Certificates::isTrusted(krel::string_ref host, Chain chain) {
    // No rule of its own: verification being off is the network service's to honour and report.
    const auto network = SdkServiceHolder::get<Net::NetworkService>(KREL_LOCATION).lock();
    return network && network->isTrusted(host, chain);
}

} // namespace Rurezizer
