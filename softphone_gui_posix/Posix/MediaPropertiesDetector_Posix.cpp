/*
 * Finds the size of an image with Qt's image reader, and the frame size and duration of a video by
 * running ffprobe and parsing its JSON answer. Both methods return an empty optional when any
 * needed value is missing, so callers never get partly filled properties. Video failures are also
 * logged; image failures are not. The video query blocks its caller while ffprobe runs.
 */
#include "Posix/MediaPropertiesDetector_Posix.h"

#include "Qt/krel_qt_string.h"

#include "krel_incident.h"

#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>

namespace Rurezizer::MediaProcessing::posix {

namespace {

constexpr int probeTimeLimitMs = 20000;

bool usable(const MediaInfo& media) {
    return !media.path.empty() && !media.fileName.empty();
}

// The format must hold one %{} placeholder, which takes the reason.
void fail(const char* format, const QString& why) {
    if (auto s = krel::incident::log_error(KREL_LOCATION))
        s.message(krel::string_ref(format), krel::qt::to_string(why));
}

} // namespace

krel::optional<ImageSize> MediaPropertiesDetector_Posix::getImageProperties(const MediaInfo& media) {
    if (!usable(media))
        return {};
    QImageReader reader(krel::qt::to_qstring(media.path.to_string()));
    QSize size = reader.size();
    // Some formats cannot tell their size without decoding, so only then is the whole image read,
    // which costs more time and memory.
    if (!size.isValid()) {
        const QImage image = reader.read();
        if (image.isNull())
            return {};
        size = image.size();
    }
    return ImageSize{size.width(), size.height()};
}

krel::optional<VideoProperties> MediaPropertiesDetector_Posix::getVideoProperties(const MediaInfo& media) {
    if (!usable(media))
        return {};
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (program.isEmpty()) {
        fail("Failed to get video resolution: %{}", QStringLiteral("ffprobe not found"));
        return {};
    }
    QProcess probe;
    // With the null device as its input, ffprobe cannot wait for or consume anything from the
    // program's own standard input.
    probe.setStandardInputFile(QProcess::nullDevice());
    // Arguments go as a list without a shell, so spaces or quotes in the media path need no
    // escaping. The selection v:0 limits the answer to the first video stream.
    probe.start(program, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                          QStringLiteral("-show_entries"), QStringLiteral("stream=width,height:format=duration"),
                          QStringLiteral("-of"), QStringLiteral("json"), krel::qt::to_qstring(media.path.to_string())});
    // Also false when the process could not start, so both cases share one message. After the
    // kill, the second wait collects the process before the QProcess object is destroyed.
    if (!probe.waitForFinished(probeTimeLimitMs)) {
        probe.kill();
        probe.waitForFinished(5000);
        fail("Failed to get video resolution: %{}", QStringLiteral("ffprobe did not answer"));
        return {};
    }
    // Output that is not valid JSON becomes an empty object, and so ends in the check for missing
    // streams below.
    const QJsonObject answer = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    const QJsonArray streams = answer.value(QLatin1String("streams")).toArray();
    if (probe.exitCode() != 0 || streams.isEmpty()) {
        fail("Failed to get video resolution: %{}", probe.exitCode() != 0 ? QString::fromUtf8(probe.readAllStandardError()).trimmed()
                                                                           : QStringLiteral("no video stream"));
        return {};
    }
    const QJsonObject stream = streams.at(0).toObject();
    const int width = stream.value(QLatin1String("width")).toInt();
    const int height = stream.value(QLatin1String("height")).toInt();
    // toInt gives 0 for a missing or non-numeric value, so this check covers absent fields too.
    if (width <= 0 || height <= 0) {
        fail("Failed to get video resolution: %{}", QStringLiteral("no frame size"));
        return {};
    }
    bool ok = false;
    // ffprobe writes the duration as a JSON string, hence the detour through toString. A missing
    // duration becomes empty text, for which ok is false.
    const double seconds = answer.value(QLatin1String("format")).toObject().value(QLatin1String("duration")).toString().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 2.0e6) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Failed to get duration: %{}", static_cast<std::int32_t>(-1));
        return {};
    }
    // Cuts to whole milliseconds and then scales to microseconds: 12.3456 seconds becomes 12345
    // and then 12345000. The limit above keeps the milliseconds at or below 2000000000.
    const std::int64_t milliseconds = static_cast<std::int64_t>(seconds * 1000.0);
    return VideoProperties{width, height, milliseconds * 1000};
}

} // namespace Rurezizer::MediaProcessing::posix
