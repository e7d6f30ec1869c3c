// The desktop's thumbnail generator: raster pictures through the image pipeline (MediaProcessingCommon.h),
// SVG drawings rendered at maxWidth x maxHeight (128 each when absent) into "mediaThumbnail", and
// videos by their first frame, compressed like a picture.
//
// A video is played by a player made, driven and ended on the main thread (the thread that asks); its
// first frame goes to Qt's global pool to be converted and encoded. A player error, the end of the
// media or no frame within the time limit answers Failed, so an unreadable file never holds a thread.
// Releasing the handle stops the player; no callback follows.
//
// Made by the compressor factory for each request.
// Thread: the main thread.
#pragma once

#include "shared/MediaProcessing/MediaCompressors.h"

#include <QSize>
#include <QString>

namespace Rurezizer::MediaProcessing {

class ThumbnailGenerator_Desktop final : public ThumbnailGenerator {
public:
    static constexpr int defaultFrameTimeLimitMs = 15000;

    explicit ThumbnailGenerator_Desktop(int frameTimeLimitMs = defaultFrameTimeLimitMs);

    // ThumbnailGenerator
    krel::handle2 generateThumbnail(const MediaInfo& media, const ImageProcessingParams& params,
                                    CompressionCallback done) override;
    bool isSupported(const MediaInfo& media) override;

    // The drawing rendered at `size` into a new temporary file in the format; none when the drawing
    // cannot be loaded or the file not written.
    static krel::optional<FileDescriptor> renderSvgThumbnail(const QString& source, const QSize& size, const QString& format);

private:
    krel::handle2 generateImageThumbnail(const MediaInfo& media, const ImageProcessingParams& params, CompressionCallback done);
    krel::handle2 generateVideoThumbnail(const MediaInfo& media, const ImageProcessingParams& params, CompressionCallback done);

    int _frameTimeLimitMs;
};

} // namespace Rurezizer::MediaProcessing
