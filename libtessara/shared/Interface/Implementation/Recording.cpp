#include "shared/Interface/Implementation/Recording.h"

#include "krel_filesystem_path.h"
#include "shared/Filesystem/PathService.h"
#include "shared/RTP/BridgeController.h"
#include "shared/RTP/BridgeControllerComponents.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

struct Target {
    krel::shared_ptr<Rtp::Bridge::Controller> controller;
    Rtp::Bridge::ControllerWithRecording* recording = nullptr;

    Target() : controller(SdkServiceHolder::get<Rtp::Bridge::Controller>(KREL_LOCATION).lock()) {
        if (controller)
            recording = controller->recordingComponent();
    }
};

// The recorder's format text; null for a value this interface does not know.
const char* formatText(std::int32_t format) {
    switch (format) {
    case Instance::Recording::FormatPreferred:
        return "";
    case Instance::Recording::FormatPcm16:
        return "pcm16";
    case Instance::Recording::FormatUlaw:
        return "ulaw";
    case Instance::Recording::FormatOpus:
        return "opus";
    default:
        return nullptr;
    }
}

} // namespace

Instance::Recording::~Recording() = default;

Implementation::Recording::Recording() = default;

Implementation::Recording::~Recording() = default;

bool Implementation::Recording::startRecording(std::int32_t format, krel::string_ref path) {
    const char* text = formatText(format);
    const Target target;
    if (!text || !target.recording)
        return false;
    krel::filesystem2::path file;
    if (!path.empty()) {
        file = krel::filesystem2::path(path);
    } else {
        const auto paths = SdkServiceHolder::get<Filesystem::PathService>(KREL_LOCATION).lock();
        if (!paths)
            return false;
        const bool wave = format == FormatPcm16 || format == FormatUlaw;
        file = paths->getDataPath() / "Recordings" / (wave ? "recording.wav" : "recording.ogg");
    }
    return target.recording->startRecording(file, text);
}

void Implementation::Recording::stopRecording() {
    const Target target;
    if (target.recording)
        target.recording->stopRecording();
}

std::int32_t Implementation::Recording::recordedDuration() {
    const Target target;
    return target.recording ? target.recording->recordingDuration() : 0;
}

bool Implementation::Recording::isRecording() {
    const Target target;
    return target.recording && target.recording->recorder() != nullptr;
}

} // namespace Rurezizer
