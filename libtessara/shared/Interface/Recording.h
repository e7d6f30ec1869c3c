// The facade's recording area: the microphone recorded into a file through the media bridge, outside
// calls (a call is recorded through the calls area). One recording at a time.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_string.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class Instance::Recording {
public:
    // The file's encoding (the first argument of startRecording).
    enum Format : std::int32_t {
        FormatPreferred = 0, // the recording preference
        FormatPcm16 = 1,
        FormatUlaw = 2,
        FormatOpus = 3,
    };

    virtual ~Recording();

    // `path`: the file to write; empty text writes "Recordings/recording.wav" (PCM and u-law) or
    // "Recordings/recording.ogg" (the others) under the SDK's data folder.
    // False while recording, during a live call, for an unknown format, or when the file cannot be
    // made.
    virtual bool startRecording(std::int32_t format, krel::string_ref path) = 0;
    virtual void stopRecording() = 0;
    virtual std::int32_t recordedDuration() = 0;
    virtual bool isRecording() = 0;
};

} // namespace Rurezizer
