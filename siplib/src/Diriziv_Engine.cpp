#include "Diriziv_Engine.h"

#include <utility>

#include "Rtp_SessionShared.h"
#include "sip/sip_transport.h"

namespace Diriziv {

struct Engine::Impl {
    Impl(krel::network::communicator2* communicator, Rtp::AudioCodecList audio, VideoCodecList video)
        : audioCodecs(std::move(audio)), videoCodecs(std::move(video)),
          shared(krel::make_shared<Private::Shared>(communicator, global, krel::make_shared<Rtp::SharedContext>())) {}

    Rtp::AudioCodecList audioCodecs;
    VideoCodecList videoCodecs;
    // The shared state refers to the global SIP state, which is declared first so that it goes last.
    ::Sip::global_info global;
    krel::shared_ptr<Private::Shared> shared;
    RtpSettings rtp;
    Rtp::InterfaceRatingFunction interfaceFilter;
    Rtp::Bridge::NoiseSuppressorFactory noiseSuppressorFactory;
};

Engine::Engine(krel::network::communicator2* communicator, Rtp::AudioCodecList audioCodecs,
               VideoCodecList videoCodecs)
    : _impl(std::make_unique<Impl>(communicator, std::move(audioCodecs), std::move(videoCodecs))) {}

Engine::~Engine() = default;

krel::network::communicator2* Engine::communicator() const noexcept {
    return _impl->shared->communicator();
}

const Rtp::AudioCodecList& Engine::audioCodecs() const noexcept {
    return _impl->audioCodecs;
}

const VideoCodecList& Engine::videoCodecs() const noexcept {
    return _impl->videoCodecs;
}

const krel::shared_ptr<Private::Shared>& Engine::shared() const noexcept {
    return _impl->shared;
}

const Engine::RtpSettings& Engine::rtpSettings() const noexcept {
    return _impl->rtp;
}

void Engine::setUseLegacyRtpUdpSocket(bool on) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _impl->rtp.UseLegacyUdpSocket = on;
}

void Engine::setInterfaceFilter(Rtp::InterfaceRatingFunction filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _impl->interfaceFilter = std::move(filter);
}

const Rtp::InterfaceRatingFunction& Engine::interfaceFilter() const noexcept {
    return _impl->interfaceFilter;
}

void Engine::setNoiseSuppressorFactory(Rtp::Bridge::NoiseSuppressorFactory factory) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _impl->noiseSuppressorFactory = std::move(factory);
}

const Rtp::Bridge::NoiseSuppressorFactory& Engine::noiseSuppressorFactory() const noexcept {
    return _impl->noiseSuppressorFactory;
}

} // namespace Diriziv
