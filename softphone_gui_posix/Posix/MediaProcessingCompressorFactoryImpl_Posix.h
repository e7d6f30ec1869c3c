// The media processors of the desktop on Linux: the desktop's image compressor and thumbnail
// generator, ffmpeg's video compressor and the ffprobe-based properties detector, a new one per call.
//
// Registration (Linux module, ContextBound platform slot): under
// MediaProcessing::MediaProcessingCompressorFactory.
//
// Thread: the main thread.
#pragma once

#include "shared/MediaProcessing/MediaProcessingCompressorFactory.h"

namespace Rurezizer::MediaProcessing::posix {

class MediaProcessingCompressorFactoryImpl_Posix final : public MediaProcessingCompressorFactory {
public:
    static void registerService(krel::service_collection& bundle);

    // MediaProcessingCompressorFactory
    krel::auto_ptr<ImageMediaCompressor> createImageCompressor() override;
    krel::auto_ptr<VideoMediaCompressor> createVideoCompressor() override;
    krel::auto_ptr<ThumbnailGenerator> createThumbnailGenerator() override;
    krel::auto_ptr<MediaPropertiesDetector> createPropertiesDetector() override;
};

} // namespace Rurezizer::MediaProcessing::posix
