#include "Desktop/VU/AECManager.h"

#include "krel_incident.h"

namespace Rurezizer::VU {

AECManager::AECManager(const Settings& settings, std::int16_t echoMode, bool noiseSuppression)
    : _type(settings.type) {
    switch (_type.get()) {
    case WebRTC::AecType::id::AECM:
        _aecm = std::make_unique<WebRTC::AECM>(settings.sampleRate, settings.noiseSuppression);
        break;
    case WebRTC::AecType::id::AEC3:
        _aec3 =
            std::make_unique<WebRTC::AEC3>(settings.sampleRate, settings.channels, settings.noiseSuppression);
        break;
    default:
        unsupported("c'tor()");
        break;
    }
    std::lock_guard<std::mutex> guard(_lock);
    configureEchoMode(echoMode);
    useNoiseSuppression(noiseSuppression);
}

AECManager::~AECManager() {
    _aec3.reset();
    _aecm.reset();
}

void AECManager::unsupported(krel::string_ref operation) const {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("AECManager unsupported operation");
        s.add_field("Operation", operation);
        s.add_field("AEC type", _type.to_string());
        s.add_field("State", krel::string_ref("unsupported"));
    }
}

WebRTC::AEC* AECManager::canceller() noexcept {
    if (_aecm)
        return _aecm.get();
    return _aec3.get();
}

void AECManager::configureEchoMode(std::int16_t mode) {
    if (_aecm)
        _aecm->configureEchoMode(mode);
    else if (!_aec3)
        unsupported("configureEchoMode()");
}

void AECManager::useNoiseSuppression(bool on) {
    if (WebRTC::AEC* c = canceller())
        c->useNoiseSuppression(on);
    else
        unsupported("useNoiseSuppression()");
}

int AECManager::process(const std::int16_t* noisy, int noisyCount, const std::int16_t* clean, int cleanCount,
                        WebRTC::SampleBuffer& output, int delayMs, WebRTC::DiagnosticSink* sink) {
    if (WebRTC::AEC* c = canceller())
        return c->process(noisy, noisyCount, clean, cleanCount, output, delayMs, sink);
    unsupported("process()");
    return 0;
}

void AECManager::bufferSpeaker(const std::int16_t* samples, int count) {
    if (WebRTC::AEC* c = canceller())
        c->bufferSpeaker(samples, count);
    else
        unsupported("bufferSpeaker()");
}

} // namespace Rurezizer::VU
