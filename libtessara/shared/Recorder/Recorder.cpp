#include "shared/Recorder/Recorder.h"

#include <charconv>

#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Recorder/OpusRecorderOutput.h"
#include "shared/Recorder/WavRecorderOutputs.h"

namespace Rurezizer::Recorder {

RecordingSettings recordingSettings(const PreferenceKeys::LibtessaraSharedKeys& keys) {
    RecordingSettings settings;
    settings.format = keys.recordingFormat.getStringValue();
    settings.opusBitrate = keys.recordingOpusBitrate.getStringValue();
    return settings;
}

RecordingSettings recordingSettings() {
    using Service = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;
    if (auto prefs = SdkServiceHolder::get<Service>().lock())
        return recordingSettings(prefs->keys());
    return {};
}

std::int32_t parseBitrate(krel::string_ref text) noexcept {
    const char* begin = text.data();
    const char* end = begin + text.size();
    std::int32_t value = 0;
    const auto [at, error] = std::from_chars(begin, end, value);
    return error == std::errc() && at == end && begin != end ? value : 0;
}

std::unique_ptr<Output> createOutput(std::int32_t mode, std::unique_ptr<krel::serializer> fileWriter,
                                     krel::string_ref formatText, const RecordingSettings& settings) {
    const std::int32_t channels = mode != 0 ? 2 : 1;
    if (formatText == krel::string_ref("pcm16"))
        return std::make_unique<PCM16WAVOutput>(channels, std::move(fileWriter));
    if (formatText == krel::string_ref("opus"))
        return std::make_unique<OpusOutput>(channels, parseBitrate(settings.opusBitrate.view()), std::move(fileWriter));
    return std::make_unique<ULawWAVOutput>(channels, std::move(fileWriter));
}

std::unique_ptr<Controller> createController(std::int32_t mode, std::unique_ptr<krel::serializer> fileWriter,
                                             krel::string_ref formatText, const RecordingSettings& settings) {
    const krel::string_ref format = formatText.empty() ? settings.format.view() : formatText;
    std::unique_ptr<Output> output = createOutput(mode, std::move(fileWriter), format, settings);
    return std::make_unique<Controller>(mode != 0 ? Mixer::Mode::Interleave : Mixer::Mode::Mix, std::move(output));
}

std::unique_ptr<Controller> createController(std::int32_t mode, std::unique_ptr<krel::serializer> fileWriter,
                                             krel::string_ref formatText) {
    return createController(mode, std::move(fileWriter), formatText, recordingSettings());
}

} // namespace Rurezizer::Recorder
