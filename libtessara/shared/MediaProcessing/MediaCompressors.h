// The media processors a platform supplies for attachments: an image compressor, a video compressor,
// a thumbnail generator and a reader of media dimensions. A request's callback is called once, on the
// thread that asked (the main thread), unless the handle it returned was released first.
#pragma once

#include "shared/MediaProcessing/MediaProcessingTypes.h"

#include "krel_callback.h"
#include "krel_handle.h"

namespace Rurezizer::MediaProcessing {

using CompressionCallback = krel::callback<void(MediaProcessingResult, krel::optional<FileDescriptor>)>;

// What every compressor is besides its own interface.
class CommonMediaCompressor {
public:
    virtual ~CommonMediaCompressor() = default;
};

class ImageMediaCompressor {
public:
    virtual ~ImageMediaCompressor() = default;
    virtual bool isSupported(const MediaInfo& media) = 0;
    // Releasing the handle cancels the request.
    [[nodiscard]] virtual krel::handle2 compress(const MediaInfo& media, const ImageProcessingParams& params,
                                                 CompressionCallback done) = 0;
};

class VideoMediaCompressor {
public:
    virtual ~VideoMediaCompressor() = default;
    virtual bool isSupported(const MediaInfo& media) = 0;
    [[nodiscard]] virtual krel::handle2 compress(const MediaInfo& media, const VideoProcessingParams& params,
                                                 CompressionCallback done) = 0;
};

class ThumbnailGenerator {
public:
    virtual ~ThumbnailGenerator() = default;
    [[nodiscard]] virtual krel::handle2 generateThumbnail(const MediaInfo& media, const ImageProcessingParams& params,
                                                          CompressionCallback done) = 0;
    virtual bool isSupported(const MediaInfo& media) = 0;
};

// Synchronous; none when the file cannot be read.
class MediaPropertiesDetector {
public:
    virtual ~MediaPropertiesDetector() = default;
    virtual krel::optional<ImageSize> getImageProperties(const MediaInfo& media) = 0;
    virtual krel::optional<VideoProperties> getVideoProperties(const MediaInfo& media) = 0;
};

} // namespace Rurezizer::MediaProcessing
