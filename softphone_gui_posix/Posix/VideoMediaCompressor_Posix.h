// The video compressor on Linux: an MP4 or QuickTime video re-encoded as H.264 MP4 by Debian's ffmpeg
// (found on PATH, encoder "libx264"), at 30 frames a second, scaled to the quality's size (Low 568 x 320,
// Medium 960 x 540, High 1920 x 1080; Original keeps the size).
//
// ffmpeg runs with "-nostdin -n" and its input closed, so it never waits for an answer, and never
// writes over a file; the output goes to a name of its own in the temporary folder
// ("<source base name>_<yyyyMMddHHmmss>_<random>.mp4"), so two requests never share one. A run longer
// than the time limit is killed and, like a failed run, answers Failed and leaves no output behind.
// Releasing the handle stops a run under way the same way (no callback follows).
//
// Made by the compressor factory for each request.
// Thread: the main thread; ffmpeg is started and waited for on Qt's global pool.
#pragma once

#include "shared/MediaProcessing/MediaCompressors.h"

#include <QString>
#include <QStringList>

namespace Rurezizer::MediaProcessing::posix {

class VideoMediaCompressor_Posix final : public VideoMediaCompressor, public CommonMediaCompressor {
public:
    static constexpr int defaultTimeLimitMs = 30 * 60 * 1000;

    explicit VideoMediaCompressor_Posix(int timeLimitMs = defaultTimeLimitMs);

    // VideoMediaCompressor
    bool isSupported(const MediaInfo& media) override;
    krel::handle2 compress(const MediaInfo& media, const VideoProcessingParams& params, CompressionCallback done) override;

    // ffmpeg's arguments for the source, quality and output, in their order.
    static QStringList arguments(const QString& source, VideoQuality quality, const QString& output);

private:
    int _timeLimitMs;
};

} // namespace Rurezizer::MediaProcessing::posix
