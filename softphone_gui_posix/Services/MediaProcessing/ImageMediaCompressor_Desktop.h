// The desktop's image compressor: a JPEG, PNG, BMP, TIFF or HEIF picture scaled into the request's
// bounding box and written as JPEG or WebP, within the byte limit where one is given
// (MediaProcessingCommon.h). The result keeps the source's file name; a re-encoding larger than the
// source gives the source itself.
//
// Made by the compressor factory for each request; holds no state.
// Thread: the main thread; the work runs on Qt's global pool.
#pragma once

#include "shared/MediaProcessing/MediaCompressors.h"

namespace Rurezizer::MediaProcessing {

class ImageMediaCompressor_Desktop final : public ImageMediaCompressor, public CommonMediaCompressor {
public:
    // ImageMediaCompressor
    bool isSupported(const MediaInfo& media) override;
    // A path that is no regular file fails at once, without background work (an empty handle).
    krel::handle2 compress(const MediaInfo& media, const ImageProcessingParams& params, CompressionCallback done) override;
};

} // namespace Rurezizer::MediaProcessing
