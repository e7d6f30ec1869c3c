/*
 * Turns a decoded picture or a picture file into a smaller temporary file, and delivers answers
 * that need no background work. A file's bytes are read and decoded first. The image then passes
 * through format choice, fitting to the wanted size, scaling, the choice of a temporary path and
 * encoding, and the finished file is weighed against its source. The steps share no state: the
 * parameters and the cancellation flag are handed down, and the flag is polled between steps.
 * Failure travels upward as an empty optional, an empty path or false.
 */
#include "Services/MediaProcessing/MediaProcessingCommon.h"

#include "Services/MediaProcessing/JpegCompleteness.h"

#include "Qt/krel_qt_string.h"

#include "krel_incident.h"
#include "krel_random_string.h"
#include "shared/Filesystem/PlatformPaths.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include <cmath>
#include <sys/stat.h>

namespace Rurezizer::MediaProcessing {

namespace {

// Far beyond any photo (a 100-megapixel JPEG is some 50 MiB); a file larger is not read into memory.
constexpr qint64 maxPictureFileBytes = qint64(512) << 20;

// Without a flag, or with a null pointer inside the optional, the work counts as not cancelled.
// Any value other than 0 cancels.
bool cancelled(const CancellationToken& token) {
    return token && *token && (*token)->load() != 0;
}

// A null error text, as QString() gives, leaves the field out; an empty text that is not null is
// still logged.
void warnWithLocation(const char* text, const QString& errorText, const QString& location) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message(krel::string_ref(text));
        if (!errorText.isNull())
            s.add_field("ErrorString:", krel::qt::to_string(errorText));
        s.add_field("Location", krel::qt::to_string(location));
    }
}

} // namespace

// The result serves both as the encoder's format name and as the file extension, so a path ends in
// ".JPEG" or ".WEBP".
QString selectImageFormat(const ImageProcessingParams& params) {
    if (params.formats) {
        for (const ImageCompressionFormat& format : *params.formats) {
            if (format == ImageCompressionFormat::WEBP()) {
                // WebP writing depends on an image plugin being present at run time. Without it
                // the search goes on, so a list of WEBP then JPEG gives JPEG.
                if (QImageWriter::supportedImageFormats().contains(QByteArrayLiteral("webp")))
                    return QStringLiteral("WEBP");
                continue;
            }
            if (format == ImageCompressionFormat::JPEG())
                return QStringLiteral("JPEG");
        }
    }
    return QStringLiteral("JPEG");
}

// Works out the size from maxWidth first and lets maxHeight override it where that bound is
// tighter. For 4000x3000 with maxima 1000 and 600, the width gives 1000x750; the height allows a
// width of 800, which is less than 1000, so the result is 800x600.
QSize fittedSize(const QSize& image, const ImageProcessingParams& params) {
    const int w0 = image.width();
    const int h0 = image.height();
    if (w0 <= 0 || h0 <= 0)
        return image;
    const double ratio = static_cast<double>(w0) / static_cast<double>(h0);
    long width = w0;
    long height = h0;
    if (params.maxWidth) {
        width = *params.maxWidth;
        height = std::lround(*params.maxWidth / ratio);
    }
    if (params.maxHeight) {
        const long w = std::lround(*params.maxHeight * ratio);
        if (!params.maxWidth || width >= w) {
            width = w;
            height = *params.maxHeight;
        }
    }
    // Keeps a small picture from being enlarged: 200x100 with maxWidth 400 comes to 400x200 above
    // and is cut back to 200x100 here.
    return QSize(static_cast<int>(std::min<long>(w0, width)), static_cast<int>(std::min<long>(h0, height)));
}

QString newTemporaryFilePath(const QString& type, const QString& extension) {
    const QString folder =
        krel::qt::to_qstring(Filesystem::platformTempPath().to_string()) + QLatin1Char('/') + type;
    // mkpath also succeeds when the folder already exists, so the permissions below are set again
    // on each call and do not depend on the umask.
    if (!QDir().mkpath(folder))
        return {};
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const krel::string name = krel::generate_random_string(20);
    return folder + QLatin1Char('/') + krel::qt::to_qstring(name) + QLatin1Char('.') + extension;
}

// Neither scaling nor encoding can be interrupted, so the flag is read between them. Once writing
// has begun a cancellation goes unnoticed here, and a caller that cares has to read the flag again
// afterwards.
krel::optional<krel::filesystem2::path> compressImage(QImage image, const ImageProcessingParams& params,
                                                      const CancellationToken& token) {
    const QString format = selectImageFormat(params);
    if (cancelled(token)) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Operation canceled");
        return {};
    }
    const QSize target = fittedSize(image.size(), params);
    // KeepAspectRatio fits the image inside the target, so rounding can cost a pixel: 1000x333
    // with maxWidth 100 has the target 100x33 and becomes 99x33.
    if (target != image.size())
        image = image.scaled(target.width(), target.height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (cancelled(token))
        return {};
    const QString path = newTemporaryFilePath(QStringLiteral("media"), format);
    if (cancelled(token)) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Operation canceled");
        return {};
    }
    if (path.isEmpty() || !writeImageWithinLimit(image, params, path, format)) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Failed to write temporary file");
        return {};
    }
    return krel::filesystem2::path(krel::qt::to_string(path).view());
}

krel::optional<krel::filesystem2::path> compressImageFile(const QString& source, const ImageProcessingParams& params,
                                                          const CancellationToken& token) {
    // The reader keeps its allocation limit: a picture from outside may claim any size. The file itself
    // is read whole (the readers do so anyway), up to a bound.
    QFile file(source);
    QByteArray bytes;
    QString failure;
    if (!file.open(QIODevice::ReadOnly))
        failure = file.errorString();
    else if (file.size() > maxPictureFileBytes)
        failure = QStringLiteral("The file is larger than any picture that could be held");
    else
        bytes = file.readAll();
    QImage image;
    // An empty failure text means here that the bytes were loaded. The buffer and the reader work
    // on `bytes` in place, so it has to outlive both.
    if (failure.isEmpty()) {
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        image = reader.read();
        // Taken whether or not decoding worked. From here on the null image decides about failure,
        // and this text only explains it in the log.
        failure = reader.errorString();
        // A JPEG cut short decodes as far as it goes; such a picture is no picture.
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
        const std::size_t size = static_cast<std::size_t>(bytes.size());
        if (!image.isNull() && looksLikeJpeg(data, size) && !isJpegComplete(data, size)) {
            image = QImage();
            failure = QStringLiteral("The JPEG data ends before its end-of-image marker");
        }
    }
    if (image.isNull()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Failed to read image");
            s.add_field("ErrorString:", krel::qt::to_string(failure));
            s.add_field("Location", krel::qt::to_string(source));
        }
        return {};
    }
    krel::optional<krel::filesystem2::path> made = compressImage(image, params, token);
    if (!made)
        return {};
    // Sizes are compared on disk, and a tie goes to the new file. When the source wins, the result
    // is the caller's own file with its original format and dimensions, so it must not be treated
    // as a disposable temporary.
    const qint64 original = QFileInfo(source).size();
    const qint64 written = QFileInfo(krel::qt::to_qstring(made->to_string())).size();
    if (written > original) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Original file was already compressed");
            s.add_field("Original Size", static_cast<std::int64_t>(original));
            s.add_field("New File Size", static_cast<std::int64_t>(written));
        }
        return krel::filesystem2::path(krel::qt::to_string(source).view());
    }
    return made;
}

bool writeImageWithinLimit(const QImage& image, const ImageProcessingParams& params, const QString& target,
                           const QString& format) {
    const QByteArray formatName = format.toUtf8();
    // With no limit there is nothing to measure first, so the image is encoded once, straight to
    // the target path.
    if (!params.maxSizeInKilobytes) {
        QImageWriter writer(target, formatName);
        writer.setQuality(params.quality ? *params.quality : 100);
        writer.setCompression(0);
        if (!writer.write(image)) {
            warnWithLocation("Failed to write image", writer.errorString(), target);
            return false;
        }
        return true;
    }
    // Multiplied in 64 bits, so that a large kilobyte count does not overflow an int.
    const std::uint64_t limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(*params.maxSizeInKilobytes) * 1024);
    int q = params.quality ? *params.quality : 50;
    // Each try encodes into memory. Starting from 50 the qualities are 50, 24, 11, 5, 2 and 0, so
    // at most six encodings are made before giving up.
    while (q >= 0) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, formatName);
        writer.setQuality(q);
        if (!writer.write(image)) {
            warnWithLocation("Failed to write image", writer.errorString(), target);
            return false;
        }
        buffer.close();
        const std::uint64_t size = static_cast<std::uint64_t>(bytes.size());
        // Both bounds must hold. A 10x10 image at four bytes a pixel takes 400 bytes decoded, so a
        // 600-byte encoding is refused even under a limit of 1024.
        if (size <= limit && size < static_cast<std::uint64_t>(image.sizeInBytes())) {
            QFile file(target);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                warnWithLocation("Failed to open file for writing", QString(), target);
                return false;
            }
            // A short write or a failed close leaves a file that is not the encoding: it is no result.
            const bool written = file.write(bytes) == bytes.size();
            file.close();
            if (!written || file.error() != QFileDevice::NoError) {
                file.remove();
                warnWithLocation("Failed to write image", file.errorString(), target);
                return false;
            }
            return true;
        }
        const int next = q - 1;
        if (next < 0)
            break;
        q = next / 2;
    }
    // Reached when even the last quality was too large. The field holds bytes, not kilobytes.
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Failed to compress image within the size limit");
        s.add_field("MaxSize", static_cast<std::int64_t>(limit));
    }
    return false;
}

namespace hidden {

// On the main thread `done` runs before this function returns, so a caller has no handle yet when
// its callback is entered. From another thread the call is queued, which is why the arguments are
// captured by value.
krel::handle2 reportResult(CompressionCallback done, MediaProcessingResult result, krel::optional<FileDescriptor> file) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done, result, file]() mutable { done(result, file); }, Qt::AutoConnection);
    return {};
}

krel::handle2 reportFailure(CompressionCallback done) {
    return reportResult(std::move(done), MediaProcessingResult::Failed(), {});
}

} // namespace hidden

// A path without segments gives an empty name.
krel::string lastElement(const krel::filesystem2::path& path) {
    const krel::array<krel::string>& segments = path.segments();
    return segments.empty() ? krel::string() : segments[segments.size() - 1];
}

} // namespace Rurezizer::MediaProcessing
