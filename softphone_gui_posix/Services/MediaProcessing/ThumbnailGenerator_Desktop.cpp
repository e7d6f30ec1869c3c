/*
 * Produces a thumbnail file for a picture, a drawing or a video and answers through a callback on
 * the main thread. Requests are sorted by MIME type. Pictures and drawings are handled entirely in
 * one pool job, while a video first needs a player on the main thread and sends only its first
 * frame to the pool. FrameGrab owns that player, the time limit and the job, and manages its own
 * lifetime. Its atomic flag is shared with the pool job, which keeps copies of what it needs and
 * never touches the object itself.
 */
#include "Services/MediaProcessing/ThumbnailGenerator_Desktop.h"

#include "Services/MediaProcessing/MediaProcessingCommon.h"

#include "Qt/krel_qt_string.h"

#include "krel_incident.h"

#include <QFile>
#include <QImage>
#include <QMediaPlayer>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

namespace Rurezizer::MediaProcessing {

namespace {

using Result = krel::optional<FileDescriptor>;

void warn(const char* text) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

// Ignores case, so "LOGO.SVG" counts as a drawing too; the compressed ".svgz" does not.
bool endsWithSvg(const QString& path) {
    return path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
}

// One video's first frame: the player and its sink on the main thread, the time limit, and the pool
// job that encodes the frame once one came. Deletes itself once it has answered or been released.
class FrameGrab final : public QObject {
public:
    // The signals are connected before the source is set, so an early error is not missed. Such an
    // error may call `done` while the constructor still runs; the object survives that because its
    // deletion is deferred to the event loop.
    FrameGrab(const QString& source, ImageProcessingParams params, CompressionCallback done, int limitMs)
        : _params(std::move(params)), _done(std::move(done)), _flag(krel::make_shared<std::atomic<std::uint8_t>>(0)) {
        _player.setVideoSink(&_sink);
        QObject::connect(&_sink, &QVideoSink::videoFrameChanged, this, [this] { onFrame(); });
        QObject::connect(&_player, &QMediaPlayer::errorOccurred, this,
                         [this](QMediaPlayer::Error, const QString&) { fail("Failed to get a frame: the player failed"); });
        QObject::connect(&_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            // Reaching the end matters only while no frame has come, as with a file that holds
            // sound alone. After a frame, fail() returns at once.
            if (status == QMediaPlayer::EndOfMedia)
                fail("Failed to get a frame: the media ended");
            else if (status == QMediaPlayer::InvalidMedia)
                fail("Failed to get a frame: the media cannot be played");
        });
        _limit.setSingleShot(true);
        QObject::connect(&_limit, &QTimer::timeout, this, [this] { fail("Failed to get a frame within the time limit"); });
        _player.setSource(QUrl::fromLocalFile(source));
        _player.play();
        _limit.start(limitMs);
    }

    // The owner let go: nothing more is answered.
    void release() {
        // The flag goes up first, so that a running compression stops at its next check. Dropping
        // the job then silences its callback, and since that callback would have deleted this
        // object, end() has to do it.
        _flag->exchange(1);
        _job = krel::handle2();
        end();
    }

private:
    void onFrame() {
        if (_answered)
            return;
        const QVideoFrame frame = _sink.videoFrame();
        if (!frame.isValid()) {
            fail("Failed to get a frame");
            return;
        }
        // Set before the player is stopped, so that any signal raised by stopping is ignored.
        // end() is not called here: the object must stay alive to hold the job's handle until the
        // job has answered.
        _answered = true;
        _limit.stop();
        _player.stop();
        // The pool job captures copies instead of `this`, because the object may be destroyed on
        // the main thread while the job still runs.
        const ImageProcessingParams params = _params;
        const krel::shared_ptr<std::atomic<std::uint8_t>> flag = _flag;
        CompressionCallback done = _done;
        QPointer<FrameGrab> self(this);
        // The frame is shared, not copied: the pool thread converts it while the player is gone.
        _job = hidden::make_async<Result>(
            krel::callback<Result()>([frame, params, flag]() -> Result {
                QVideoFrame copy(frame);
                const QImage image = copy.toImage();
                if (image.isNull())
                    return {};
                const krel::optional<krel::filesystem2::path> made = compressImage(image, params, CancellationToken(flag));
                // compressImage does not read the flag after writing, so a release during the
                // encoding is caught here.
                if (!made || flag->load() != 0)
                    return {};
                return FileDescriptor{*made, lastElement(*made)};
            }),
            krel::callback<void(const Result&)>([done, self](const Result& result) {
                if (result)
                    done(MediaProcessingResult::Success(), result);
                else
                    done(MediaProcessingResult::Failed(), {});
                // `done` may already have released the request. The guarded pointer covers an
                // object that is gone, and a second deleteLater is harmless.
                if (self)
                    self->deleteLater();
            }),
            krel::callback<void()>([flag] { flag->exchange(1); }));
    }

    // The first outcome wins. The callback is copied and called last, when the player is already
    // shut down, so it may release the request or start another.
    void fail(const char* why) {
        if (_answered)
            return;
        _answered = true;
        warn(why);
        CompressionCallback done = _done;
        end();
        done(MediaProcessingResult::Failed(), {});
    }

    // Disconnects before stopping, so that the stop cannot lead back into fail() or onFrame().
    // Deletion is deferred because this may run inside a signal of the player, which is a member.
    void end() {
        _limit.stop();
        QObject::disconnect(&_sink, nullptr, this, nullptr);
        QObject::disconnect(&_player, nullptr, this, nullptr);
        _player.stop();
        deleteLater();
    }

    // The sink outlives the player that renders into it (members go in reverse order).
    QVideoSink _sink;
    QMediaPlayer _player;
    QTimer _limit;
    ImageProcessingParams _params;
    CompressionCallback _done;
    krel::shared_ptr<std::atomic<std::uint8_t>> _flag;
    // Empty until a frame has been handed to the pool.
    krel::handle2 _job;
    // True once a frame was taken or a failure reported; in the first case the callback may still
    // be to come.
    bool _answered = false;
};

} // namespace

ThumbnailGenerator_Desktop::ThumbnailGenerator_Desktop(int frameTimeLimitMs) : _frameTimeLimitMs(frameTimeLimitMs) {}

// A narrower test than generateThumbnail applies: video/webm is refused here, yet
// generateThumbnail would still try to play it, as it looks only at the main type.
bool ThumbnailGenerator_Desktop::isSupported(const MediaInfo& media) {
    if (!media.mimeType)
        return false;
    if (media.mimeType->is_image()) {
        for (const char* subtype : {"jpeg", "png", "gif", "bmp", "tiff", "tif", "webp", "heic", "heif", "svg+xml"})
            if (media.mimeType->has_subtype(krel::string_ref(subtype)))
                return true;
        return false;
    }
    if (media.mimeType->is_video())
        return media.mimeType->has_subtype(krel::string_ref("mp4")) || media.mimeType->has_subtype(krel::string_ref("quicktime"));
    return false;
}

// The early answers run `done` before this returns and give back an empty handle. A type that is
// neither image nor video is Unsupported, not Failed.
krel::handle2 ThumbnailGenerator_Desktop::generateThumbnail(const MediaInfo& media, const ImageProcessingParams& params,
                                                            CompressionCallback done) {
    if (media.path.empty()) {
        warn("MediaProcessing::ThumbnailGenerator_Desktop::generateThumbnail: sourcePath is empty");
        return hidden::reportFailure(std::move(done));
    }
    if (!media.mimeType) {
        warn("MediaProcessing::ThumbnailGenerator_Desktop::generateThumbnail: mimeType is null");
        return hidden::reportFailure(std::move(done));
    }
    if (media.mimeType->is_image())
        return generateImageThumbnail(media, params, std::move(done));
    if (media.mimeType->is_video())
        return generateVideoThumbnail(media, params, std::move(done));
    return hidden::reportResult(std::move(done), MediaProcessingResult::Unsupported(), {});
}

krel::handle2 ThumbnailGenerator_Desktop::generateImageThumbnail(const MediaInfo& media, const ImageProcessingParams& params,
                                                                 CompressionCallback done) {
    const QString source = krel::qt::to_qstring(media.path.to_string());
    // Either sign is enough, so a drawing labelled with another image type is still recognised by
    // its extension.
    const bool drawing = (media.mimeType && media.mimeType->subtype.view() == krel::string_ref("svg+xml")) || endsWithSvg(source);
    const krel::string name = lastElement(media.path);
    return hidden::make_async<Result>(
        krel::callback<Result()>([source, drawing, params, name]() -> Result {
            if (drawing) {
                // Each side falls back to 128 on its own: maxWidth 300 without maxHeight gives
                // 300x128, whatever the drawing's proportions.
                const QSize size(params.maxWidth ? *params.maxWidth : 128, params.maxHeight ? *params.maxHeight : 128);
                return renderSvgThumbnail(source, size, selectImageFormat(params));
            }
            // The empty token means a compression that has started runs to its end; releasing the
            // handle then only suppresses the callback.
            const krel::optional<krel::filesystem2::path> made = compressImageFile(source, params, CancellationToken());
            if (!made)
                return {};
            // The descriptor shows the source's name although its path may be a randomly named
            // temporary. Drawings and video frames carry the temporary's name.
            return FileDescriptor{*made, name};
        }),
        krel::callback<void(const Result&)>([done](const Result& result) {
            if (result)
                done(MediaProcessingResult::Success(), result);
            else
                done(MediaProcessingResult::Failed(), {});
        }),
        AsyncCaller<Result>::noCancel());
}

krel::optional<FileDescriptor> ThumbnailGenerator_Desktop::renderSvgThumbnail(const QString& source, const QSize& size,
                                                                              const QString& format) {
    const QString path = newTemporaryFilePath(QStringLiteral("mediaThumbnail"), format);
    QFile file(path);
    // Opening creates the file and proves the path writable before the drawing is loaded. It is
    // closed again because the image is saved by path.
    if (path.isEmpty() || !file.open(QIODevice::ReadWrite)) {
        warn("Failed to open temp file");
        return {};
    }
    file.close();
    QSvgRenderer renderer(source);
    // A width or height of zero or less gives no result.
    if (!renderer.isValid() || size.isEmpty())
        return {};
    QImage image(size, QImage::Format_ARGB32);
    // Alpha 0 over white: pixels the drawing does not touch stay transparent in a format that
    // stores alpha.
    image.fill(0x00FFFFFFu);
    QPainter painter(&image);
    renderer.render(&painter);
    // The painter has to let go of the image before it is saved.
    painter.end();
    // Saved at the encoder's default quality; the quality and byte limit of the request are not
    // applied to drawings.
    if (!image.save(path, format.toUtf8().constData())) {
        warn("Failed to save the image");
        return {};
    }
    const krel::filesystem2::path written(krel::qt::to_string(path).view());
    return FileDescriptor{written, lastElement(written)};
}

krel::handle2 ThumbnailGenerator_Desktop::generateVideoThumbnail(const MediaInfo& media, const ImageProcessingParams& params,
                                                                 CompressionCallback done) {
    // The grab deletes itself, so the handle keeps only a guarded pointer. Released after the grab
    // is gone, the handle does nothing.
    QPointer<FrameGrab> grab(new FrameGrab(krel::qt::to_qstring(media.path.to_string()), params, std::move(done), _frameTimeLimitMs));
    return krel::make_handle2([grab] {
        if (grab)
            grab->release();
    });
}

} // namespace Rurezizer::MediaProcessing
