// The recorder's factories: the output for a format text and the controller around it.
//
// Format texts, compared exactly: "pcm16" (PCM16 WAV at 16 kHz), "opus" (Ogg Opus at 48 kHz),
// anything else, "ulaw" among them, mu-law WAV at 8 kHz. Mode 0 records one mixed channel, any other
// mode two interleaved channels.
//
// Thread: any; the settings are read from the preferences when asked.
#pragma once

#include <memory>

#include "krel_serializer.h"
#include "krel_string.h"
#include "shared/Recorder/RecorderController.h"

namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
}

namespace Rurezizer::Recorder {

// The preferences "recordingFormat" and "recordingOpusBitrate" as texts.
struct RecordingSettings {
    krel::string format = krel::string("ulaw");
    krel::string opusBitrate = krel::string("65536");
};

RecordingSettings recordingSettings(const PreferenceKeys::LibtessaraSharedKeys& keys);
// From the SDK's preferences service; the defaults without one.
RecordingSettings recordingSettings();

// The bitrate text as a signed decimal integer; 0 when it is not one (or out of range).
std::int32_t parseBitrate(krel::string_ref text) noexcept;

std::unique_ptr<Output> createOutput(std::int32_t mode, std::unique_ptr<krel::serializer> fileWriter,
                                     krel::string_ref formatText, const RecordingSettings& settings);
// An empty format text takes the settings' format. Never null.
std::unique_ptr<Controller> createController(std::int32_t mode, std::unique_ptr<krel::serializer> fileWriter,
                                             krel::string_ref formatText, const RecordingSettings& settings);
std::unique_ptr<Controller> createController(std::int32_t mode, std::unique_ptr<krel::serializer> fileWriter,
                                             krel::string_ref formatText);

} // namespace Rurezizer::Recorder
