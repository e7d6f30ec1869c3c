// The platform's maker of media processors: each call passes a new processor to the caller.
//
// Thread: the main thread.
#pragma once

#include "shared/MediaProcessing/MediaCompressors.h"

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::MediaProcessing {

class MediaProcessingCompressorFactory : public virtual krel::service_base {
public:
    virtual krel::auto_ptr<ImageMediaCompressor> createImageCompressor() = 0;
    virtual krel::auto_ptr<VideoMediaCompressor> createVideoCompressor() = 0;
    virtual krel::auto_ptr<ThumbnailGenerator> createThumbnailGenerator() = 0;
    virtual krel::auto_ptr<MediaPropertiesDetector> createPropertiesDetector() = 0;
};

} // namespace Rurezizer::MediaProcessing
