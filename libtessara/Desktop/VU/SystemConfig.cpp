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
    krel::format(out, "\n  AecType: %{}", aecType.load().to_string());
    line(out, "AecMode", aecMode.load());
    line(out, "BypassEnhancements", bypassEnhancements.load());
    line(out, "MsSoundCardI2OLatency", msSoundCardI2OLatency.load());
    line(out, "InternalSampleRate", internalSampleRate.load());
    line(out, "AudioDebug", audioDebug.load());
    line(out, "AudioDebugLogging", audioDebugLogging.load());
    line(out, "AudioClient2Features", audioClient2Features.load());
    line(out, "UseSystemSampleRate", useSystemSampleRate.load());
    line(out, "AudioBufferTimeoutCapture", audioBufferTimeoutCapture.load());
    line(out, "AudioBufferTimeoutRender", audioBufferTimeoutRender.load());
    line(out, "useAudioCategories", useAudioCategories.load());
    line(out, "Compare", compare.load());
    line(out, "MulIoFrameSize", mulIoFrameSize.load());
    line(out, "AbstractMode", abstractMode.load());
    line(out, "RealTiming", realTiming.load());
    return out;
}

} // namespace Rurezizer::VU
