#include "Desktop/VU/SystemConfig.h"

#include "krel_formatter.h"

namespace Rurezizer::VU {

namespace {

void line(krel::string& out, const char* label, std::int32_t value) {
    krel::format(out, "\n  %{}: %{}", krel::string_ref(label), value);
}

void line(krel::string& out, const char* label, bool value) {
    krel::format(out, "\n  %{}: %{}", krel::string_ref(label), krel::string_ref(value ? "true" : "false"));
}

} // namespace

SystemConfig& SystemConfig::instance() noexcept {
    static SystemConfig config;
    return config;
}

krel::string SystemConfig::dump() const {
    krel::string out(krel::string_ref("System Config"));
    krel::format(out, "\n  AecType: %{}", aecType.to_string());
    line(out, "AecMode", aecMode);
    line(out, "BypassEnhancements", bypassEnhancements);
    line(out, "MsSoundCardI2OLatency", msSoundCardI2OLatency);
    line(out, "InternalSampleRate", internalSampleRate);
    line(out, "AudioDebug", audioDebug);
    line(out, "AudioDebugLogging", audioDebugLogging);
    line(out, "AudioClient2Features", audioClient2Features);
    line(out, "UseSystemSampleRate", useSystemSampleRate);
    line(out, "AudioBufferTimeoutCapture", audioBufferTimeoutCapture);
    line(out, "AudioBufferTimeoutRender", audioBufferTimeoutRender);
    line(out, "useAudioCategories", useAudioCategories);
    line(out, "Compare", compare);
    line(out, "MulIoFrameSize", mulIoFrameSize);
    line(out, "AbstractMode", abstractMode);
    line(out, "RealTiming", realTiming);
    return out;
}

} // namespace Rurezizer::VU
