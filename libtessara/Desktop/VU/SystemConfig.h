// The desktop voice unit's system configuration: the process-wide record the voice unit fills when it
// configures itself, holding its start values until then, and its dump under "System Config".
//
// Thread: the voice unit's configuring thread (the main thread); no lock.
#pragma once

#include "krel_string.h"
#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"

#include <cstdint>

namespace Rurezizer::VU {

struct SystemConfig {
    WebRTC::AecType aecType = WebRTC::AecType::AECM();
    std::int32_t aecMode = -1; // below zero: no echo canceller
    bool bypassEnhancements = false;
    std::int32_t msSoundCardI2OLatency = 30;
    std::int32_t internalSampleRate = 16000; // Hz
    bool audioDebug = false;
    bool audioDebugLogging = false;
    bool audioClient2Features = false;
    bool useSystemSampleRate = true;
    std::int32_t audioBufferTimeoutCapture = -1;
    std::int32_t audioBufferTimeoutRender = -1;
    bool useAudioCategories = false;
    bool compare = false;
    std::int32_t mulIoFrameSize = 1;
    bool abstractMode = false;
    bool realTiming = false;

    // The process-wide record, with the start values above until the voice unit writes it.
    static SystemConfig& instance() noexcept;

    // The rate a device works at: its own when useSystemSampleRate, else internalSampleRate.
    std::int32_t workingSampleRate(std::int32_t deviceRate) const noexcept {
        return useSystemSampleRate ? deviceRate : internalSampleRate;
    }
    bool createsEchoCanceller() const noexcept { return aecMode >= 0; }

    // "System Config" and one "Label: value" line per field, in field order (flags as true/false).
    krel::string dump() const;
};

} // namespace Rurezizer::VU
