// The voice unit's echo canceller, whichever it is: one WebRTC::AECM or WebRTC::AEC3 chosen by the
// settings' AecType, with the four operations the processing chain needs. An Undefined type is
// accepted: the manager then holds no canceller, logs each operation as unsupported (Warning
// "AECManager unsupported operation") and `process` returns 0.
//
// Errors: construction raises WebRTC::LibraryException when the AECM canceller cannot be made at the
// rate or refuses the echo mode (main thread, from the voice unit's configure). The operations never
// raise (see WebRTC::AEC).
//
// Thread: built and dropped on the main thread while the audio threads of the voice unit are stopped;
// `process` (capture thread) and `bufferSpeaker` (render thread) and the other operations are called
// with lock() held by the caller. The constructor takes the lock itself.
#pragma once

#include "shared/WebRTC/AEC.h"
#include "shared/WebRTC/AEC3.h"
#include "shared/WebRTC/AECM.h"
#include "shared/WebRTC/AecType.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Rurezizer::VU {

class AECManager {
public:
    struct Settings {
        WebRTC::AecType type = WebRTC::AecType::Undefined();
        int sampleRate = 16000; // Hz; the voice unit always uses 16000
        int channels = 1;       // the voice unit always uses one
        bool noiseSuppression = false;
    };

    // echoMode reaches the AECM canceller only; noiseSuppression is applied after it.
    AECManager(const Settings& settings, std::int16_t echoMode, bool noiseSuppression);
    ~AECManager();
    AECManager(const AECManager&) = delete;
    AECManager& operator=(const AECManager&) = delete;

    std::mutex& lock() noexcept { return _lock; }
    const WebRTC::AecType& type() const noexcept { return _type; }

    // Lock held by the caller for each of these.
    void configureEchoMode(std::int16_t mode);
    void useNoiseSuppression(bool on);
    int process(const std::int16_t* noisy, int noisyCount, const std::int16_t* clean, int cleanCount,
                WebRTC::SampleBuffer& output, int delayMs, WebRTC::DiagnosticSink* sink);
    void bufferSpeaker(const std::int16_t* samples, int count);

    // The canceller in use, or null (Undefined type): for diagnostics and tests.
    WebRTC::AEC* canceller() noexcept;

private:
    void unsupported(krel::string_ref operation) const;

    std::mutex _lock;
    WebRTC::AecType _type;
    std::unique_ptr<WebRTC::AECM> _aecm;
    std::unique_ptr<WebRTC::AEC3> _aec3;
};

} // namespace Rurezizer::VU
