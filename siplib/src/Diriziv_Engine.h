#pragma once

// The one signalling and media engine of the process, on which every account's Diriziv user agent
// runs: the network communicator the accounts share, the codec lists of the platform, the engine-wide
// RTP settings the application keeps in step with its preferences (the legacy RTP socket switch, the
// filter that chooses and orders the local interfaces RTP may use, the incoming noise suppressor),
// and the shared state its user agents are made on (`shared()`).
//
// Each setter replaces the previous value and may be called at any time; what is in place when a
// session starts is what that session uses.
//
// Destruction: every user agent made on `shared()` must be gone before the engine (its global SIP
// state lives here); the filter and factory are destroyed with it.
//
// Thread: the main thread (the engine's message loop); nothing is locked.

#include <memory>

#include "Diriziv_Shared.h"
#include "Rtp_CodecInfo.h"
#include "Rtp_Common.h"
#include "Rtp_NoiseSuppressor.h"
#include "Rtp_Session_Interfaces.h"
#include "krel_array.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

namespace krel::network {
class communicator2;
} // namespace krel::network

namespace Diriziv {

using VideoCodecList = krel::array<krel::shared_ptr<const Rtp::Bridge::ICommonCodecInfo>>;

class Engine {
    // Debug builds: the thread that first calls an entry point owns the object.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    struct RtpSettings {
        // Media over the plain UDP socket rather than the low-latency one.
        bool UseLegacyUdpSocket = false;
    };

    // The communicator is not owned and must outlive the engine; null: user agents use their own.
    // Needs the message loop of the calling thread (the user agents' shared state runs on it).
    Engine(krel::network::communicator2* communicator, Rtp::AudioCodecList audioCodecs,
           VideoCodecList videoCodecs);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    krel::network::communicator2* communicator() const noexcept;
    const Rtp::AudioCodecList& audioCodecs() const noexcept;
    const VideoCodecList& videoCodecs() const noexcept;
    // What the user agents of every account are made on.
    const krel::shared_ptr<Private::Shared>& shared() const noexcept;

    const RtpSettings& rtpSettings() const noexcept;
    void setUseLegacyRtpUdpSocket(bool on);

    // Narrows and orders the interfaces a session may use; empty: the session's own choice stands.
    void setInterfaceFilter(Rtp::InterfaceRatingFunction filter);
    const Rtp::InterfaceRatingFunction& interfaceFilter() const noexcept;

    void setNoiseSuppressorFactory(Rtp::Bridge::NoiseSuppressorFactory factory);
    const Rtp::Bridge::NoiseSuppressorFactory& noiseSuppressorFactory() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace Diriziv
