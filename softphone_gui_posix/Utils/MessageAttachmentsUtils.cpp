/*
 * Decides which files may be attached, stores them and makes the pictures that stand for them.
 * Stored files are named by a text made of a folder template and a random name; the attribute
 * keeps that text, and expandedPath turns it into a real path just for the file access. Images
 * pass through prepareImageAttachment, which copies or recompresses them to the account's limits.
 * updateAttachmentThumbnails drives the previews: createPreview writes them at once, while a
 * video's frame arrives later through a callback that changes and saves the event. An empty path
 * or an empty optional stands for failure throughout.
 */
#include "Utils/MessageAttachmentsUtils.h"

#include "Rurezizer/Utils/Storage/AccountXmlStorage.h"
#include "Utils/FileUtils.h"

#include "Qt/krel_qt_str_utils.h"
#include "krel_random_string.h"
#include "shared/Filesystem/ExpandablePathService.h"
#include "shared/MediaProcessing/MediaProcessingCompressorFactory.h"
#include "shared/SdkServiceHolder.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace {

using Rurezizer::EventHistory::Attribute;
using Rurezizer::EventHistory::EventAttachment;

QString tr(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key))));
}

QString textOf(krel::array_const_ref<char> text) {
    return krel::qt::to_qstring(text);
}

// The SDK's extension table: the media type a lower-case file extension stands for. Only the type
// decides here (video, image), so the subtypes are those the callers may show.
krel::optional<krel::mime::content_type> contentTypeForFileExtension(const QString& extension) {
    static const struct {
        const char* extension;
        const char* type;
    } table[] = {
        {"png", "image/png"},         {"gif", "image/gif"},           {"heic", "image/heic"},
        {"heif", "image/heif"},       {"avif", "image/avif"},         {"tif", "image/tiff"},
        {"tiff", "image/tiff"},       {"webp", "image/webp"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"svg", "image/svg+xml"},       {"ico", "image/x-icon"},
        {"dng", "image/x-adobe-dng"}, {"mp4", "video/mp4"},           {"mpeg", "video/mpeg"},
        {"avi", "video/x-msvideo"},   {"mov", "video/quicktime"},     {"3gp", "video/3gpp"},
        {"webm", "video/webm"},       {"weba", "video/webm"},         {"flv", "video/x-flv"},
        {"mkv", "video/x-matroska"},  {"wav", "audio/wav"},           {"opus", "audio/opus"},
        {"aac", "audio/aac"},         {"ogg", "audio/ogg"},           {"oga", "audio/ogg"},
        {"mp3", "audio/mpeg"},        {"csv", "text/csv"},            {"html", "text/html"},
        {"css", "text/css"},          {"txt", "text/plain"},          {"vcf", "text/x-vcard"},
        {"pdf", "application/pdf"},   {"zip", "application/zip"},     {"xml", "application/xml"},
        {"json", "application/json"}, {"js", "application/javascript"}, {"doc", "application/msword"},
    };
    // No extension gives no type at all, while an unknown one gives application/octet-stream,
    // which is neither image nor video, so displayKind ends at Document for both. The comparison
    // is exact, so the caller must pass lower case.
    if (extension.isEmpty())
        return {};
    const QByteArray wanted = extension.toUtf8();
    const char* found = "application/octet-stream";
    for (const auto& row : table)
        if (wanted == row.extension)
            found = row.type;
    krel::mime::content_type type;
    if (!type.parse(krel::array_const_ref<char>(found, static_cast<std::int32_t>(std::strlen(found)))))
        return {};
    return type;
}

bool hasAttribute(const EventAttachment& attachment, const char* key) {
    // A missing key is recognised by the address of the shared empty attribute, not by its
    // content, so an attribute that is present with an empty value still counts as present.
    return &Rurezizer::EventHistory::findAttribute(attachment.attributes, krel::string_ref(key)) !=
           &Rurezizer::EventHistory::emptyAttribute();
}

QString attributeText(const EventAttachment& attachment, const char* key) {
    // A missing attribute and one that yields no path both give an empty text, so callers need to
    // test just isEmpty().
    if (!hasAttribute(attachment, key))
        return {};
    const krel::optional<krel::filesystem2::path> path = attachment.attributePathOf(krel::string_ref(key));
    if (!path)
        return {};
    return textOf(path->to_string().view());
}

QString lowerPreferredSuffix(const QMimeType& type) {
    return type.preferredSuffix().toLower();
}

bool containsWord(const QString& text, const char* word) {
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

QString localPathOf(const QUrl& url) {
    const QString local = url.toLocalFile();
    return local.isEmpty() ? url.path(QUrl::FullyDecoded) : local;
}

// A stored path value under a folder template: the folder, "/", the prefix, random characters, and
// "." with the suffix unless it is absent.
QString storedText(const char* folder, const char* prefix, const QString& suffix, bool dotAlways) {
    // With the prefix "att_" and the suffix "png" the result is the template, "/att_", the random
    // part and ".png". The template stays unexpanded here: this text is what gets stored, and
    // expandedPath must be applied before the file system sees it. With dotAlways an empty suffix
    // leaves a name that ends in a dot.
    const krel::string random = krel::generate_random_string(MessageAttachmentsUtils::storedNameLength);
    QString text = QLatin1String(folder) + QLatin1Char('/') + QLatin1String(prefix) + textOf(random.view());
    if (dotAlways || !suffix.isEmpty())
        text += QLatin1Char('.') + suffix;
    return text;
}

Attribute storedValue(const QString& text) {
    Attribute value;
    value.type = MessageAttachmentsUtils::storedPathType;
    value.value = krel::qt::to_string(text);
    return value;
}

// A random name that is taken fails the write, never replaces the file there.
bool writeNewFile(const QString& path, const QByteArray& bytes) {
    return !path.isEmpty() && !QFileInfo::exists(path) && FileUtils::writeWholeFile(path, bytes);
}

QByteArray encodeJpeg(const QImage& image, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPG", quality))
        return {};
    return bytes;
}

double kib(qint64 bytes) {
    // The fraction is kept, so a file of 1536 bytes counts as 1.5 and a file slightly over a limit
    // is not rounded down to it.
    return static_cast<double>(bytes) / 1024.0;
}

// The format a preview of this suffix is written in: the suffix's own when Qt can write it, else PNG.
QString previewSuffix(const QString& sourceSuffix) {
    // Callers pass the complete suffix, so "trip.2024.jpg" arrives as "2024.jpg"; the dot rules it
    // out as a format name and the preview becomes a PNG. An SVG also ends there unless Qt has a
    // writer for it.
    const QByteArray format = sourceSuffix.toLower().toLatin1();
    const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    if (!format.isEmpty() && !format.contains('.') && writable.contains(format))
        return sourceSuffix;
    return QStringLiteral("png");
}

// Encoded in memory first, so that a short write of the file is seen as one.
bool writePreview(const QImage& preview, const QString& path, const QString& suffix) {
    if (preview.isNull())
        return false;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!preview.save(&buffer, suffix.toLower().toLatin1().constData()))
        return false;
    return writeNewFile(path, bytes);
}

QString allowedKindsSetting() {
    AccountXmlStorage account;
    return textOf(account.stringValue(krel::string_ref("allowedAttachments")).view());
}

int accountNumber(AccountXmlStorage& account, const char* key) {
    // Negative settings read as zero, which the limit checks below take as "no limit".
    return std::max(0, account.intValue(krel::string_ref(key)));
}

} // namespace

// --- kinds and limits ---

QString MessageAttachmentsUtils::attachmentKind(const QUrl& url) {
    // For "application/pdf" the top-level part is "application", which is reported as "document",
    // as is plain text; "image/png" gives "image". A file the database cannot place is
    // application/octet-stream and so a document too. Other top-level names are passed on as they
    // are.
    const QString name = QMimeDatabase().mimeTypeForUrl(url).name();
    const QString top = name.split(QLatin1Char('/')).value(0);
    if (top == QLatin1String("application") || top == QLatin1String("text"))
        return QStringLiteral("document");
    return top;
}

bool MessageAttachmentsUtils::isAttachmentAllowed(const QUrl& url) {
    return isAttachmentAllowed(url, allowedKindsSetting());
}

bool MessageAttachmentsUtils::isAttachmentAllowed(const QUrl& url, const QString& allowedKinds) {
    // An empty setting allows everything. Otherwise the kind is searched for inside the setting's
    // text, so the separators between the kinds do not matter: "image,video" and "image video"
    // both allow a video.
    if (allowedKinds.isEmpty())
        return true;
    return allowedKinds.contains(attachmentKind(url), Qt::CaseInsensitive);
}

QStringList MessageAttachmentsUtils::attachmentNameFilters() {
    return attachmentNameFilters(allowedKindsSetting());
}

QStringList MessageAttachmentsUtils::attachmentNameFilters(const QString& allowedKinds) {
    const bool document = containsWord(allowedKinds, "document");
    const bool audio = containsWord(allowedKinds, "audio");
    const bool video = containsWord(allowedKinds, "video");
    const bool image = containsWord(allowedKinds, "image");
    // No restriction and all four kinds give the one combined filter. Otherwise the order is fixed
    // by the code and not by the setting: "image,audio" yields the audio filter first. A setting
    // that names none of the four gives an empty list.
    if (allowedKinds.isEmpty() || (document && audio && video && image))
        return {tr("attachment_files")};
    QStringList filters;
    if (document)
        for (const char* key : {"office_files_pages_doc_docx_numbers_xls", "pdf_files_pdf", "text_files_txt",
                                "csv_files_csv", "xml_files_xml_html"})
            filters.append(tr(key));
    if (audio)
        filters.append(tr("audio_files_wav_mp3_ogg_oga"));
    if (video)
        filters.append(tr("video_files_mp4_mpeg_mov_avi_wmv"));
    if (image)
        filters.append(tr("image_files_jpg_jpeg_bmp_png_gif_svg"));
    return filters;
}

QString MessageAttachmentsUtils::attachmentNameFilterString() {
    QString joined;
    for (const QString& filter : attachmentNameFilters())
        joined += filter + QStringLiteral(";;");
    return joined;
}

float MessageAttachmentsUtils::maxUploadSizeKb() {
    AccountXmlStorage account;
    return static_cast<float>(accountNumber(account, "vintelMaxUploadSizeInKilobytes"));
}

bool MessageAttachmentsUtils::areAttachmentsWithinUploadLimit(const QList<QUrl>& urls) {
    return areAttachmentsWithinUploadLimit(urls, maxUploadSizeKb());
}

bool MessageAttachmentsUtils::areAttachmentsWithinUploadLimit(const QList<QUrl>& urls, float limitKb) {
    if (limitKb <= 0)
        return true;
    for (const QUrl& url : urls) {
        // Images are passed over because their size is dealt with when they are stored:
        // currentImageLimits takes the upload limit into account and prepareImageAttachment
        // recompresses towards it. For the rest a file of exactly the limit still passes, and one
        // that does not exist has size 0 and passes too.
        if (!url.isValid() || attachmentKind(url) == QLatin1String("image"))
            continue;
        if (kib(QFileInfo(url.toLocalFile()).size()) > static_cast<double>(limitKb))
            return false;
    }
    return true;
}

// --- stored attachments ---

QString MessageAttachmentsUtils::contentPath(const EventAttachment& attachment) {
    return attributeText(attachment, EventAttachment::contentPathKey);
}

QString MessageAttachmentsUtils::contentSuffix(const EventAttachment& attachment) {
    const QString path = contentPath(attachment);
    if (path.isEmpty())
        return {};
    // Not a file URL: the database goes by the name alone, as for a file that is not there yet.
    return lowerPreferredSuffix(QMimeDatabase().mimeTypeForUrl(QUrl(path, QUrl::TolerantMode)));
}

QString MessageAttachmentsUtils::thumbnailPath(const EventAttachment& attachment) {
    // The order is the preference: the local thumbnail, then the network one, and the content
    // itself when neither has a path.
    for (const char* key : {EventAttachment::localThumbKey, EventAttachment::networkThumbKey,
                            EventAttachment::contentPathKey}) {
        const QString text = attributeText(attachment, key);
        if (!text.isEmpty())
            return text;
    }
    return {};
}

QString MessageAttachmentsUtils::sizeText(const EventAttachment& attachment) {
    const QString path = contentPath(attachment);
    if (path.isEmpty())
        return {};
    const qint64 bytes = QFileInfo(path).size();
    // Whole units, rounded down: 1048575 bytes show as "1023kB", 1500000 as "1MB" and 500 as
    // "0kB". A content path whose file is missing shows "0kB" as well.
    if (bytes >= 1048576)
        return QString::number(bytes / 1048576) + QStringLiteral("MB");
    return QString::number(bytes / 1024) + QStringLiteral("kB");
}

QString MessageAttachmentsUtils::summaryText(const EventAttachment& attachment) {
    if (contentPath(attachment).isEmpty())
        return {};
    // The wording follows contentType() alone, whereas displayKind also looks at the suffix, so
    // the two can differ for the same attachment. Without a type the text is that for "file".
    const krel::optional<krel::mime::content_type> type = attachment.contentType();
    if (type && type->is_image())
        return QString::fromUtf8("\xF0\x9F\x93\xB7") + tr("image");
    if (type && type->is_audio())
        return QString::fromUtf8("\xF0\x9F\x94\x89") + tr("audio");
    if (type && type->is_video())
        return QString::fromUtf8("\xF0\x9F\x93\xB9") + tr("video_attachment");
    return tr("file");
}

AttachmentDisplayKind MessageAttachmentsUtils::displayKind(const EventAttachment& attachment) {
    if (contentPath(attachment).isEmpty())
        return AttachmentDisplayKind::None;
    const krel::optional<krel::mime::content_type> type = attachment.contentType();
    // Audio is decided by the content type before the suffix is looked at. An mp3 whose content
    // type is not audio therefore gets past this test and is shown as Video further down.
    if (type && type->is_audio())
        return AttachmentDisplayKind::Audio;
    const QString suffix = contentSuffix(attachment);
    // HEIC and HEIF photos are not readable here, so they are shown as documents.
    if (suffix.startsWith(QLatin1String("hei")))
        return AttachmentDisplayKind::Document;
    const krel::optional<krel::mime::content_type> bySuffix = contentTypeForFileExtension(suffix);
    if ((bySuffix && bySuffix->is_video()) || suffix == QLatin1String("mp3"))
        return AttachmentDisplayKind::Video;
    if (bySuffix && bySuffix->is_image())
        return AttachmentDisplayKind::Image;
    return AttachmentDisplayKind::Document;
}

bool MessageAttachmentsUtils::isGif(const EventAttachment& attachment) {
    return contentSuffix(attachment) == QLatin1String("gif");
}

bool MessageAttachmentsUtils::isGifFile(const QString& path) {
    return path.toLower().endsWith(QLatin1String(".gif"));
}

QString MessageAttachmentsUtils::iconForAttachment(const EventAttachment& attachment) {
    const AttachmentDisplayKind kind = displayKind(attachment);
    if (kind == AttachmentDisplayKind::Video || kind == AttachmentDisplayKind::Audio)
        return QLatin1String(videoIcon);
    // The order of these tests matters. A GIF has the display kind Image but gets the video icon,
    // so it must be caught before the image branch; the "hei" suffixes are images in the extension
    // table, so they too must be taken out first to get a document icon.
    const QString suffix = contentSuffix(attachment);
    if (suffix == QLatin1String("oga") || suffix == QLatin1String("ogg"))
        return QLatin1String(oggIcon);
    if (suffix == QLatin1String("gif"))
        return QLatin1String(videoIcon);
    if (suffix.startsWith(QLatin1String("hei")))
        return iconForExtension(suffix);
    const krel::optional<krel::mime::content_type> bySuffix = contentTypeForFileExtension(suffix);
    if (bySuffix && bySuffix->is_image()) {
        // thumbnailPath falls back to the content path, so an image without any thumbnail is shown
        // by its own file.
        const QString thumbnail = thumbnailPath(attachment);
        if (!thumbnail.isEmpty())
            return thumbnail;
    }
    return iconForExtension(suffix);
}

QString MessageAttachmentsUtils::iconForExtension(const QString& extension) {
    // "pdf" looks for "PDF_Document.svg" in the icon folder. The existence test makes any
    // extension acceptable as input, an empty one included, since whatever has no icon gets the
    // unknown one.
    const QString icon = QLatin1String(documentIconFolder) + extension.toUpper() + QStringLiteral("_Document.svg");
    return QFile::exists(icon) ? icon : QLatin1String(unknownIcon);
}

QString MessageAttachmentsUtils::iconForContentType(const krel::mime::content_type& type) {
    // The subtype is used as if it were an extension: application/pdf finds the same icon as a
    // .pdf file, while a subtype that is not spelled like an icon's name ends at the unknown icon.
    return iconForExtension(textOf(type.subtype.view()));
}

// --- the store ---

QString MessageAttachmentsUtils::expandedPath(const QString& storedText) {
    const krel::shared_ptr<Rurezizer::Filesystem::ExpandablePathService> paths =
        Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::ExpandablePathService>().lock();
    // Without the SDK's path service nothing can be expanded. The empty result makes the callers
    // fail: ensureAttachmentFolders reports false and writeNewFile refuses an empty path.
    if (!paths)
        return {};
    const krel::string text = krel::qt::to_string(storedText);
    const krel::filesystem2::path expanded = paths->expandPath(text.view());
    // An expansion that came out relative would land in the working folder.
    if (expanded.root().empty())
        return {};
    return textOf(expanded.to_string().view());
}

AttachmentImageLimits MessageAttachmentsUtils::currentImageLimits() {
    AccountXmlStorage account;
    AttachmentImageLimits limits;
    limits.resolution = accountNumber(account, "vintelImageResolution");
    const int image = accountNumber(account, "vintelMaxImageSizeInKilobytes");
    const int upload = accountNumber(account, "vintelMaxUploadSizeInKilobytes");
    // Zero means "not set", so the smaller value counts when both are set and the one that is set
    // otherwise: 500 and 2000 give 500, 0 and 2000 give 2000, and 0 and 0 leave the size
    // unlimited.
    limits.maxImageSizeKb = image > 0 && upload > 0 ? std::min(image, upload) : std::max(image, upload);
    return limits;
}

bool MessageAttachmentsUtils::ensureAttachmentFolders() {
    bool ready = true;
    // Both folders are tried even when the first one fails. Success is judged by looking at the
    // folder afterwards, so a plain file in its place gives false.
    for (const char* folder : {attachmentFolderTemplate, previewFolderTemplate}) {
        const QString path = expandedPath(QLatin1String(folder));
        if (path.isEmpty()) {
            ready = false;
            continue;
        }
        if (!QFileInfo(path).isDir())
            QDir().mkpath(path);
        ready = ready && QFileInfo(path).isDir();
    }
    return ready;
}

std::optional<Attribute> MessageAttachmentsUtils::copyToAttachmentStorage(const QUrl& file) {
    if (!ensureAttachmentFolders())
        return std::nullopt;
    const QString source = file.toLocalFile();
    // The complete suffix keeps "tar.gz" for "a.tar.gz". Nothing else of the user's file name goes
    // into the stored name.
    const QString text = storedText(attachmentFolderTemplate, "", QFileInfo(source).completeSuffix(), true);
    const QString destination = expandedPath(text);
    // A random name that is taken belongs to another attachment: refused, never touched.
    if (source.isEmpty() || destination.isEmpty() || !QFileInfo(source).isFile() || QFileInfo::exists(destination))
        return std::nullopt;
    // QFile::copy writes a temporary file beside the destination and renames it only when whole.
    if (!QFile::copy(source, destination))
        return std::nullopt;
    // A copy whose size differs from the source's is removed again, so that no attribute can be
    // made for an incomplete file.
    if (QFileInfo(destination).size() != QFileInfo(source).size()) {
        QFile::remove(destination);
        return std::nullopt;
    }
    return storedValue(text);
}

std::optional<Attribute> MessageAttachmentsUtils::storeJpegBytes(const QByteArray& bytes) {
    if (bytes.isEmpty() || !ensureAttachmentFolders())
        return std::nullopt;
    const QString text = storedText(attachmentFolderTemplate, "", QStringLiteral("jpg"), true);
    if (!writeNewFile(expandedPath(text), bytes))
        return std::nullopt;
    return storedValue(text);
}

std::optional<Attribute> MessageAttachmentsUtils::prepareImageAttachment(const QUrl& image) {
    return prepareImageAttachment(image, currentImageLimits());
}

std::optional<Attribute> MessageAttachmentsUtils::prepareImageAttachment(const QUrl& image,
                                                                         const AttachmentImageLimits& limits) {
    // R is the longest side allowed in pixels and S the largest size in KiB, with 0 for no limit;
    // F is the current size in KiB. An image that already fits S is copied unchanged even when it
    // is larger than R: with S 500 and R 1920, a 300 KiB photo of 4000 x 3000 keeps its pixels.
    const int R = std::max(0, limits.resolution);
    const int S = std::max(0, limits.maxImageSizeKb);
    const QString source = image.toLocalFile();
    double F = kib(QFileInfo(source).size());
    if ((R == 0 && S == 0) || (S > 0 && S >= F))
        return copyToAttachmentStorage(image);

    QImageReader reader(source);
    // The content decides the format, so a picture with a wrong or missing suffix can still be
    // read.
    reader.setDecideFormatFromContent(true);
    QImage working = reader.read();
    // An image Qt cannot decode (HEIC, say) cannot be recompressed; it is kept as the user gave it.
    if (working.isNull())
        return copyToAttachmentStorage(image);

    QByteArray encoded;
    if (R > 0) {
        const int M = std::max(working.width(), working.height());
        if (M > R) {
            // Both sides divided by the same double factor and truncated: 4000 x 3000 at 1920 gives
            // 1919 x 1440, the exact figures peers and the previews expect.
            const double factor = static_cast<double>(M) / static_cast<double>(R);
            const int width = static_cast<int>(working.width() / factor);
            const int height = static_cast<int>(working.height() / factor);
            working = working.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            encoded = encodeJpeg(working, -1);
            if (encoded.isEmpty())
                return std::nullopt;
            // F is measured again after scaling, at Qt's default JPEG quality (-1). When the
            // smaller picture now fits S, the search below is skipped and this encoding is the one
            // stored.
            F = kib(encoded.size());
        }
    }
    // Bisects the JPEG quality for a size from 80 % of S up to S. With S 500 the first try is
    // quality 47; if that gives 700 KiB the next is 23, and if that gives 300 KiB the next is 35.
    // There are at most six tries, and the last encoding is the one stored. When each try stays
    // below the band the quality climbs to 93.
    if (S > 0 && F > S) {
        double lo = 0.0;
        double hi = 0.95;
        for (int step = 0; step < 6; ++step) {
            const double q = (lo + hi) / 2.0;
            encoded = encodeJpeg(working, static_cast<int>(q * 100.0));
            if (encoded.isEmpty())
                return std::nullopt;
            const double size = kib(encoded.size());
            if (size >= 0.8 * S && size < S)
                break;
            if (size > S)
                hi = q;
            else if (size < S)
                lo = q;
            else
                break;
        }
    }
    // Within the resolution limit and without a size limit there is nothing to recompress.
    if (encoded.isEmpty())
        return copyToAttachmentStorage(image);
    // What is stored here is JPEG whatever the source was, hence the fixed "jpg" suffix in
    // storeJpegBytes.
    return storeJpegBytes(encoded);
}

bool MessageAttachmentsUtils::createPreview(const QString& source, EventAttachment& attachment, PreviewKind kind) {
    if (!ensureAttachmentFolders())
        return false;
    // The folders are made ready before this test, so None still reports false when they cannot
    // be.
    if (kind == PreviewKind::None)
        return true;
    // The box limits the longer side and the ratio is kept: 4000 x 3000 becomes 360 x 270, or 36 x
    // 27 for the small kind. Smaller pictures are enlarged, 100 x 50 to 360 x 180.
    const int box = kind == PreviewKind::SmallNetworkThumb ? 36 : 360;
    QImageReader reader(source);
    reader.setDecideFormatFromContent(true);
    // Applies the orientation stored in the photo, so that the preview stands upright.
    reader.setAutoTransform(true);
    const QImage read = reader.read();
    if (read.isNull())
        return false;
    const QImage preview = read.scaled(box, box, Qt::KeepAspectRatio, Qt::FastTransformation);
    const QString suffix = previewSuffix(QFileInfo(source).completeSuffix());
    const QString text = storedText(previewFolderTemplate, "att_", suffix, true);
    if (!writePreview(preview, expandedPath(text), suffix))
        return false;
    // SmallNetworkThumb and NetworkThumb share one key, so the later of the two replaces the
    // earlier. The attribute is set after the file has been written, which keeps a failed preview
    // from leaving a path to nothing. Saving the event is left to the caller.
    const char* key = kind == PreviewKind::LocalThumb ? EventAttachment::localThumbKey : EventAttachment::networkThumbKey;
    attachment.setAttribute(krel::string_ref(key), storedValue(text));
    return true;
}

QString MessageAttachmentsUtils::previewForLocalImage(const QUrl& image) {
    if (!ensureAttachmentFolders())
        return {};
    const QString source = localPathOf(image);
    // Works like createPreview for a file that belongs to no attachment yet: the caller gets the
    // expanded path and no attribute is set.
    const QImage read(source);
    if (read.isNull())
        return {};
    const QImage preview = read.scaled(360, 360, Qt::KeepAspectRatio, Qt::FastTransformation);
    const QString suffix = previewSuffix(QFileInfo(source).completeSuffix());
    const QString path = expandedPath(storedText(previewFolderTemplate, "att_", suffix, true));
    return writePreview(preview, path, suffix) ? path : QString();
}

QString MessageAttachmentsUtils::iconForLocalFile(const QUrl& file) {
    const QString suffix = lowerPreferredSuffix(QMimeDatabase().mimeTypeForUrl(file));
    const QString kind = attachmentKind(file);
    if (kind == QLatin1String("video"))
        return QLatin1String(videoIcon);
    // For an image this is more than a lookup: each call writes a new preview file. The result is
    // empty when the image cannot be read or the preview cannot be written, and callers must be
    // ready for that.
    if (kind == QLatin1String("image"))
        return previewForLocalImage(file);
    return iconForExtension(suffix);
}

bool MessageAttachmentsUtils::requestVideoPreview(const Rurezizer::EventHistory::Event::Pointer& event,
                                                  Rurezizer::EventHistory::EventAttachmentIdType id, const QString& source) {
    namespace Media = Rurezizer::MediaProcessing;
    const auto factory = Rurezizer::SdkServiceHolder::get<Media::MediaProcessingCompressorFactory>().lock();
    // False means that nothing was asked for: no factory, no event, no source, or a file that is
    // not a video. True says nothing about the outcome, which arrives in the callback.
    if (!factory || !event || source.isEmpty())
        return false;
    Media::MediaInfo media;
    media.path = krel::filesystem2::path(krel::qt::to_string(source).view());
    media.fileName = krel::qt::to_string(QFileInfo(source).fileName());
    krel::mime::content_type type;
    if (!type.parse(krel::qt::to_string(QMimeDatabase().mimeTypeForFile(source).name()).view()) || !type.is_video())
        return false;
    media.mimeType = type;
    Media::ImageProcessingParams box;
    box.maxWidth = 360;
    box.maxHeight = 360;
    // The requests in flight, each until it is answered (main thread only).
    static std::map<int, krel::handle2> pending;
    static int next = 0;
    // The callback needs something to find its own entry by before the handle exists, so a running
    // number is captured and the handle is filed under it afterwards.
    const int key = next++;
    krel::auto_ptr<Media::ThumbnailGenerator> generator = factory->createThumbnailGenerator();
    krel::handle2 request = generator->generateThumbnail(
        media, box,
        Media::CompressionCallback([event, id, key](Media::MediaProcessingResult result, krel::optional<Media::FileDescriptor> file) {
            pending.erase(key);
            // The attachment is looked up again by its id, since a pointer taken when the request
            // was made might no longer be valid by now. The event is captured by its Pointer.
            EventAttachment* attachment = event->findAttachment(id);
            if (result != Media::MediaProcessingResult::Success() || !file || attachment == nullptr)
                return;
            const QString made = krel::qt::to_qstring(file->path.to_string());
            QFile frame(made);
            // The frame is read into memory and its generated file removed, then written under a
            // random name in the preview folder, so that it is stored and checked like the other
            // previews.
            const QByteArray bytes = frame.open(QIODevice::ReadOnly) ? frame.readAll() : QByteArray();
            frame.close();
            QFile::remove(made);
            const QString text = storedText(previewFolderTemplate, "att_", QFileInfo(made).suffix().toLower(), true);
            if (bytes.isEmpty() || !ensureAttachmentFolders() || !writeNewFile(expandedPath(text), bytes))
                return;
            // This replaces the icon preview that updateAttachmentThumbnails put under the same
            // key; if the frame fails, that icon simply stays.
            attachment->setAttribute(krel::string_ref(EventAttachment::localThumbKey), storedValue(text));
            event->saveIfModified();
        }));
    if (request)
        pending.emplace(key, std::move(request));
    return true;
}

void MessageAttachmentsUtils::updateAttachmentThumbnails(const Rurezizer::EventHistory::Event::Pointer& event,
                                                         Rurezizer::EventHistory::EventAttachmentIdType id) {
    if (!event)
        return;
    EventAttachment* attachment = event->findAttachment(id);
    if (attachment == nullptr)
        return;
    const krel::optional<krel::mime::content_type> type = attachment->contentType();
    const QString content = contentPath(*attachment);
    // Finds a picture to stand for the attachment: first by its file, then by its content type. If
    // both give nothing the source stays empty, createPreview cannot read it, and no attribute is
    // set.
    const auto iconSource = [&]() {
        QString source;
        const QUrl url(content, QUrl::TolerantMode);
        if (!content.isEmpty() && url.isValid())
            source = iconForLocalFile(url);
        if (source.isEmpty() && type)
            source = iconForContentType(*type);
        return source;
    };
    if (attachment->status == EventAttachment::statusDownloaded) {
        // A local thumbnail marks the work as done, so repeated calls for a downloaded attachment
        // change nothing. A network thumbnail alone does not stop it, and its key is then written
        // anew.
        if (hasAttribute(*attachment, EventAttachment::localThumbKey))
            return;
        // An image is its own source for both sizes; anything else uses its icon for both.
        if (type && type->is_image() && !content.isEmpty()) {
            createPreview(content, *attachment, PreviewKind::SmallNetworkThumb);
            createPreview(content, *attachment, PreviewKind::LocalThumb);
        } else if (!content.isEmpty()) {
            const QString source = iconSource();
            createPreview(source, *attachment, PreviewKind::SmallNetworkThumb);
            createPreview(source, *attachment, PreviewKind::LocalThumb);
        }
        // The icon previews are saved before the video frame is requested, so the event has
        // something to show while the frame is being made, and the callback's later change is
        // saved separately.
        event->saveIfModified();
        if (type && type->is_video() && !content.isEmpty())
            requestVideoPreview(event, id, localPathOf(QUrl(content, QUrl::TolerantMode)));
        return;
    }
    // Before the download is complete any thumbnail already there is kept, for instance one under
    // the network key; otherwise a single 360-pixel icon preview is made. Its local key stays
    // free, so that the real previews can still be made once the status is statusDownloaded.
    if (hasAttribute(*attachment, EventAttachment::networkThumbKey) ||
        hasAttribute(*attachment, EventAttachment::localThumbKey))
        return;
    createPreview(iconSource(), *attachment, PreviewKind::NetworkThumb);
    event->saveIfModified();
}
