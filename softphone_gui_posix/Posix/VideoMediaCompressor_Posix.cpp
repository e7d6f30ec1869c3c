/*
 * Re-encodes a video by running ffmpeg as a child process and reports the new file through a
 * callback. On the calling thread compress checks the source and gathers the values the job needs;
 * encode then builds the command line with arguments, polls the process and returns a descriptor
 * or an empty result. The job and its cancellation share one atomic flag. The failure branches
 * after a successful start remove the output before returning.
 */
#include "Posix/VideoMediaCompressor_Posix.h"

#include "Services/MediaProcessing/MediaProcessingCommon.h"

#include "Qt/krel_qt_string.h"

#include "krel_file.h"
#include "krel_incident.h"
#include "krel_random_string.h"
#include "shared/Filesystem/PlatformPaths.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace Rurezizer::MediaProcessing::posix {

namespace {

using Result = krel::optional<FileDescriptor>;

void error(const char* text) {
    if (auto s = krel::incident::log_error(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

// Runs ffmpeg to its end, the time limit or a cancellation; the output on success.
Result encode(const QString& source, VideoQuality quality, const krel::string& name, int limitMs,
              const krel::shared_ptr<std::atomic<std::uint8_t>>& cancelled) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (program.isEmpty()) {
        error("FFmpeg not found");
        return {};
    }
    const QString folder = krel::qt::to_qstring(Filesystem::platformTempPath().to_string());
    // The base name ends at the first dot, so "trip.day1.mov" gives "trip_<time>_<random>.mp4".
    // The random part keeps apart two requests for one source within the same second.
    const QString output = folder + QLatin1Char('/') + QFileInfo(source).baseName() + QLatin1Char('_') +
                           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")) + QLatin1Char('_') +
                           krel::qt::to_qstring(krel::generate_random_string(8)) + QStringLiteral(".mp4");
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, VideoMediaCompressor_Posix::arguments(source, quality, output), QIODevice::ReadWrite);
    if (!process.waitForStarted(30000)) {
        error("Failed to start the compression video process");
        return {};
    }
    // The limit counts from here; the wait of up to 30 seconds for the start is not taken from it.
    QDeadlineTimer deadline(limitMs);
    bool finished = false;
    while (!finished) {
        if (cancelled->load() != 0 || deadline.hasExpired())
            break;
        // Waits in slices, so that a cancellation is noticed within about 200 ms. With 5000 ms
        // left it waits 200, with 80 left it waits 80, and with 0 left it waits 1.
        finished = process.waitForFinished(static_cast<int>(std::min<qint64>(200, std::max<qint64>(1, deadline.remainingTime()))));
        // waitForFinished also returns false for a process that has already ended; leaving here
        // lets the exit checks below judge it, not the timeout branch.
        if (!finished && process.state() == QProcess::NotRunning)
            break;
    }
    if (!finished && process.state() != QProcess::NotRunning) {
        // The kill and the wait of up to 5 seconds come before the removal, so that ffmpeg has
        // stopped writing when the file is deleted. A cancellation is expected, so only the time
        // limit is logged.
        process.kill();
        process.waitForFinished(5000);
        QFile::remove(output);
        if (cancelled->load() == 0)
            error("Compression video process timed out");
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        QFile::remove(output);
        error("Compression video process timed out");
        return {};
    }
    if (process.exitCode() != 0) {
        QFile::remove(output);
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Failed compressing video at: %{}\n Error: %{}", krel::qt::to_string(output),
                      krel::qt::to_string(QString::fromUtf8(process.readAllStandardError())));
        return {};
    }
    return FileDescriptor{krel::filesystem2::path(krel::qt::to_string(output).view()), name};
}

} // namespace

VideoMediaCompressor_Posix::VideoMediaCompressor_Posix(int timeLimitMs) : _timeLimitMs(timeLimitMs) {}

bool VideoMediaCompressor_Posix::isSupported(const MediaInfo& media) {
    return media.mimeType && media.mimeType->is_video() &&
           (media.mimeType->has_subtype(krel::string_ref("mp4")) || media.mimeType->has_subtype(krel::string_ref("quicktime")));
}

// Order matters to ffmpeg: "-r 30" and the scale filter follow "-i", so they apply to the output,
// whose name closes the list. Medium adds "-vf scale=960:540".
QStringList VideoMediaCompressor_Posix::arguments(const QString& source, VideoQuality quality, const QString& output) {
    QStringList list{QStringLiteral("-nostdin"), QStringLiteral("-n"),     QStringLiteral("-i"), source,
                     QStringLiteral("-vcodec"),  QStringLiteral("libx264"), QStringLiteral("-r"), QStringLiteral("30")};
    int width = 0;
    int height = 0;
    if (quality == VideoQuality::Low()) {
        width = 568;
        height = 320;
    } else if (quality == VideoQuality::Medium()) {
        width = 960;
        height = 540;
    } else if (quality == VideoQuality::High()) {
        width = 1920;
        height = 1080;
    } else if (quality != VideoQuality::Original()) {
        // Only logged: width stays 0, so no scale is added and the list is the same as for
        // Original.
        error("Unsupported video quality");
    }
    if (width > 0)
        list << QStringLiteral("-vf") << QStringLiteral("scale=%1:%2").arg(width).arg(height);
    list << output;
    return list;
}

krel::handle2 VideoMediaCompressor_Posix::compress(const MediaInfo& media, const VideoProcessingParams& params,
                                                   CompressionCallback done) {
    const krel::filesystem2::kind kind = krel::filesystem2::get_kind(media.path.to_string().view());
    if (kind == krel::filesystem2::kind::not_found) {
        error("Source file not found");
        return hidden::reportFailure(std::move(done));
    }
    if (kind != krel::filesystem2::kind::file) {
        error("Source file invalid");
        return hidden::reportFailure(std::move(done));
    }
    const QString source = krel::qt::to_qstring(media.path.to_string());
    const krel::string name = lastElement(media.path);
    const VideoQuality quality = params.quality;
    const int limit = _timeLimitMs;
    // Both lambdas hold the flag, so it lives as long as either needs it. The job captures values
    // and not this, so it does not depend on the compressor's lifetime.
    const auto cancelled = krel::make_shared<std::atomic<std::uint8_t>>(0);
    return hidden::make_async<Result>(
        krel::callback<Result()>([source, quality, name, limit, cancelled]() { return encode(source, quality, name, limit, cancelled); }),
        krel::callback<void(const Result&)>([done](const Result& result) {
            if (result)
                done(MediaProcessingResult::Success(), result);
            else
                done(MediaProcessingResult::Failed(), {});
        }),
        krel::callback<void()>([cancelled] { cancelled->exchange(1); }));
}

} // namespace Rurezizer::MediaProcessing::posix
