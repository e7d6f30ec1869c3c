// Sizes and durations of media files on Linux: a picture's size from its header (QImageReader), a
// video's frame size and duration from ffprobe (its first video stream; the container's duration in
// whole milliseconds, as microseconds). ffprobe runs with a time limit.
//
// Made by the compressor factory.
// Thread: any (synchronous; the caller waits for ffprobe).
#pragma once

#include "shared/MediaProcessing/MediaCompressors.h"

namespace Rurezizer::MediaProcessing::posix {

class MediaPropertiesDetector_Posix final : public MediaPropertiesDetector {
public:
    // MediaPropertiesDetector
    krel::optional<ImageSize> getImageProperties(const MediaInfo& media) override;
    krel::optional<VideoProperties> getVideoProperties(const MediaInfo& media) override;
};

} // namespace Rurezizer::MediaProcessing::posix
