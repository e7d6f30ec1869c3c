/*
 * Supplies the media processing objects for this platform through one factory, which
 * registerService makes available under the MediaProcessingCompressorFactory interface. Callers
 * receive interface pointers and do not depend on the concrete classes, which are named only here.
 * The factory holds no state of its own.
 */
#include "Posix/MediaProcessingCompressorFactoryImpl_Posix.h"

#include "Posix/MediaPropertiesDetector_Posix.h"
#include "Posix/VideoMediaCompressor_Posix.h"
#include "Services/MediaProcessing/ImageMediaCompressor_Desktop.h"
#include "Services/MediaProcessing/ThumbnailGenerator_Desktop.h"

namespace Rurezizer::MediaProcessing::posix {

// The lambda captures nothing, so it can be kept and called after this function has returned.
void MediaProcessingCompressorFactoryImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<MediaProcessingCompressorFactoryImpl_Posix, MediaProcessingCompressorFactory>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<MediaProcessingCompressorFactoryImpl_Posix>());
        }));
}

krel::auto_ptr<ImageMediaCompressor> MediaProcessingCompressorFactoryImpl_Posix::createImageCompressor() {
    return krel::auto_ptr<ImageMediaCompressor>(new ImageMediaCompressor_Desktop());
}

// Together with the properties detector, this is a class specific to this platform; the image
// compressor and the thumbnail generator are the desktop ones.
krel::auto_ptr<VideoMediaCompressor> MediaProcessingCompressorFactoryImpl_Posix::createVideoCompressor() {
    return krel::auto_ptr<VideoMediaCompressor>(new VideoMediaCompressor_Posix());
}

krel::auto_ptr<ThumbnailGenerator> MediaProcessingCompressorFactoryImpl_Posix::createThumbnailGenerator() {
    return krel::auto_ptr<ThumbnailGenerator>(new ThumbnailGenerator_Desktop());
}

krel::auto_ptr<MediaPropertiesDetector> MediaProcessingCompressorFactoryImpl_Posix::createPropertiesDetector() {
    return krel::auto_ptr<MediaPropertiesDetector>(new MediaPropertiesDetector_Posix());
}

} // namespace Rurezizer::MediaProcessing::posix
