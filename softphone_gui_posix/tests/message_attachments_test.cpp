// Message attachments: the kinds, the allowed-kinds and upload-limit rules and the presentation of
// stored attachments as tables; the store with images made by ImageMagick (recompression to the
// resolution limit checked by identify, the size search, orientation, previews), its names, and the
// refusals when the store or a preview cannot be written.
#include "Utils/MessageAttachmentsUtils.h"

#include "Rurezizer/SoftphoneDelegate.h"
#include "app_test_support.h"
#include "toast_test_support.h"
#include "storage_test_support.h"

#include "Qt/krel_qt_str_utils.h"
#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/Filesystem/PlatformPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>

namespace {

using Rurezizer::EventHistory::Attribute;
using Rurezizer::EventHistory::EventAttachment;

// Paths pass through std::string and are read as UTF-8, so a test can build them with
// std::filesystem and hand them to Qt calls.
QString qs(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

QUrl fileUrl(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(qs(path));
}

// Sets the file's length without writing content, so even the 20 MiB file used below is made at
// once. A failed ASSERT leaves only this helper: the calling test is marked as failed but goes on.
void writeBytes(const std::filesystem::path& path, qint64 size) {
    QFile file(qs(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

// Expected texts are looked up by key through the same translation call as the rest of the program
// uses, so the tables below do not depend on the wording of one language.
QString tr(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, std::strlen(key))));
}

// ImageMagick's own tools, so that what we read and what we write are judged by another decoder.
QString run(const QString& program, const QStringList& arguments) {
    // The arguments go to the program as a list, with no shell between, so "%w" or
    // "%[orientation]" needs no quoting. The output is trimmed because callers compare it with
    // exact strings. A program that fails marks the test as failed, yet whatever it printed is
    // still returned.
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString magick(const QStringList& arguments) {
    return run(QStringLiteral("/usr/bin/convert"), arguments);
}

// "width height format quality" of an image file.
QString identify(const QString& path) {
    // Gives three fields, as in "4000 3000 JPEG"; the quality is read on its own by jpegQuality().
    return run(QStringLiteral("/usr/bin/identify"), {QStringLiteral("-format"), QStringLiteral("%w %h %m"), path});
}

// ImageMagick estimates the quality from the file itself. Text that is no number becomes 0, which
// the set of reachable qualities further down does not contain, so a failed reading cannot pass
// there.
int jpegQuality(const QString& path) {
    return run(QStringLiteral("/usr/bin/identify"), {QStringLiteral("-format"), QStringLiteral("%Q"), path}).toInt();
}

TEST(MessageAttachmentsUtils, KindsAndTheAllowedKindsSetting) {
    storage_test::TempFolder folder;
    // Named files that are not there go by their names alone.
    const QUrl png = fileUrl(folder.path() / "photo.png");
    const QUrl mp4 = fileUrl(folder.path() / "clip.mp4");
    const QUrl pdf = fileUrl(folder.path() / "paper.pdf");
    const QUrl wav = fileUrl(folder.path() / "voice.wav");
    const QUrl txt = fileUrl(folder.path() / "notes.txt");
    EXPECT_EQ(MessageAttachmentsUtils::attachmentKind(png), "image");
    EXPECT_EQ(MessageAttachmentsUtils::attachmentKind(mp4), "video");
    EXPECT_EQ(MessageAttachmentsUtils::attachmentKind(wav), "audio");
    EXPECT_EQ(MessageAttachmentsUtils::attachmentKind(pdf), "document");
    EXPECT_EQ(MessageAttachmentsUtils::attachmentKind(txt), "document");
    // A suffix that tells nothing falls back to "document", so such a file is governed by the
    // document setting.
    EXPECT_EQ(MessageAttachmentsUtils::attachmentKind(fileUrl(folder.path() / "blob.unknownext")), "document");

    // The filters are compared as whole lists, so their order counts as well as their content.
    const QStringList documents = {tr("office_files_pages_doc_docx_numbers_xls"), tr("pdf_files_pdf"),
                                   tr("text_files_txt"), tr("csv_files_csv"), tr("xml_files_xml_html")};
    // An empty setting allows everything. Otherwise the kind's word is looked for inside the text,
    // ignoring case and whatever separates the words: "documents" allows documents and
    // "audiovideo" allows both audio and video. The filters keep an order of their own, so
    // "Image,Video" lists video first. When all four kinds are allowed, one common filter replaces
    // the separate ones; when none is, the list is empty.
    const struct {
        const char* allowed;
        bool png, mp4, pdf, wav, txt;
        QStringList filters;
    } cases[] = {
        {"", true, true, true, true, true, {tr("attachment_files")}},
        {"Image,Video", true, true, false, false, false,
         {tr("video_files_mp4_mpeg_mov_avi_wmv"), tr("image_files_jpg_jpeg_bmp_png_gif_svg")}},
        {"video IMAGE;audio|Document", true, true, true, true, true, {tr("attachment_files")}},
        {"none of them", false, false, false, false, false, {}},
        {"documents", false, false, true, false, true, documents},
        {"audiovideo", false, true, false, true, false,
         {tr("audio_files_wav_mp3_ogg_oga"), tr("video_files_mp4_mpeg_mov_avi_wmv")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed);
        const QString allowed = QString::fromUtf8(c.allowed);
        EXPECT_EQ(MessageAttachmentsUtils::isAttachmentAllowed(png, allowed), c.png);
        EXPECT_EQ(MessageAttachmentsUtils::isAttachmentAllowed(mp4, allowed), c.mp4);
        EXPECT_EQ(MessageAttachmentsUtils::isAttachmentAllowed(pdf, allowed), c.pdf);
        EXPECT_EQ(MessageAttachmentsUtils::isAttachmentAllowed(wav, allowed), c.wav);
        EXPECT_EQ(MessageAttachmentsUtils::isAttachmentAllowed(txt, allowed), c.txt);
        EXPECT_EQ(MessageAttachmentsUtils::attachmentNameFilters(allowed), c.filters);
    }
}

TEST(MessageAttachmentsUtils, TheUploadLimitSparesImagesAndLetsTheExactSizeThrough) {
    storage_test::TempFolder folder;
    // The limit is given in units of 1024 bytes: 2048 * 1024 = 2097152, so this file meets it
    // exactly and the next one passes it by a single byte.
    writeBytes(folder.path() / "exact.bin", 2097152);
    writeBytes(folder.path() / "over.bin", 2097153);
    // Ten times the limit and filled with nothing but zeros, so it is the name that makes it count
    // as an image.
    writeBytes(folder.path() / "photo.jpg", 20 * 1024 * 1024);
    const QUrl exact = fileUrl(folder.path() / "exact.bin");
    const QUrl over = fileUrl(folder.path() / "over.bin");
    const QUrl photo = fileUrl(folder.path() / "photo.jpg");
    const QUrl missing = fileUrl(folder.path() / "missing.bin");
    // A list is refused as soon as it holds the file that is too large, even next to one that
    // fits. A limit of 0 switches the check off, while a missing file and an invalid URL pass even
    // the smallest limit used here.
    const struct {
        const char* what;
        QList<QUrl> urls;
        float limit;
        bool within;
    } cases[] = {
        {"exactly the limit", {exact}, 2048, true},
        {"one byte over", {exact, over}, 2048, false},
        {"an image is recompressed later", {photo}, 2048, true},
        {"a missing file counts as empty", {missing}, 1, true},
        {"an invalid URL is skipped", {QUrl()}, 1, true},
        {"no limit", {over}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MessageAttachmentsUtils::areAttachmentsWithinUploadLimit(c.urls, c.limit), c.within);
    }
}

// An attachment whose file lies in the test's own attachment folder, named there as it stands.
EventAttachment storedAttachment(const std::filesystem::path& file, const char* contentType) {
    // Only the attributes are filled in; nothing is copied and the file need not exist. The path
    // is written out in full, without the "%data%" prefix that the store's own records carry.
    EventAttachment attachment;
    Rurezizer::EventHistory::putAttribute(attachment.attributes, krel::string_ref(EventAttachment::contentPathKey),
                                          krel::string_ref(file.string().c_str()));
    // A null type leaves the attribute out altogether instead of storing an empty one.
    if (contentType != nullptr)
        Rurezizer::EventHistory::putAttribute(attachment.attributes, krel::string_ref(EventAttachment::contentTypeKey),
                                              krel::string_ref(contentType));
    return attachment;
}

TEST(MessageAttachmentsUtils, StoredAttachmentsAreShownByTheirSuffixAndType) {
    storage_test::TempFolder folder;
    // Makes the temporary folder count as an attachment folder while this object lives. Without it
    // contentPath() would answer with an empty path for these files, as it does for /etc/passwd
    // below.
    Rurezizer::EventHistory::ScopedAttachmentFolders roots(
        krel::array<krel::filesystem2::path>{krel::filesystem2::path(krel::string_ref(folder.text().c_str()))});
    const QString icons = QLatin1String(MessageAttachmentsUtils::documentIconFolder);
    const QString video = QLatin1String(MessageAttachmentsUtils::videoIcon);
    const QString unknown = QLatin1String(MessageAttachmentsUtils::unknownIcon);
    // Kind and icon depend on suffix and content type together: an .mp3 is Audio as "audio/mpeg"
    // but Video as "application/octet-stream". Sizes are whole units, rounded down: 1023 bytes
    // give "0kB", 1048575 give 1048575 / 1024 = "1023kB", and 1048576 is the first to be shown in
    // MB.
    const struct {
        const char* name;
        qint64 size;
        const char* contentType;
        AttachmentDisplayKind kind;
        QString icon; // empty: the attachment's own path
        const char* sizeText;
    } cases[] = {
        {"photo.heic", 1023, "image/heic", AttachmentDisplayKind::Document, unknown, "0kB"},
        {"anim.gif", 1048575, "image/gif", AttachmentDisplayKind::Image, video, "1023kB"},
        {"picture.png", 1048576, "image/png", AttachmentDisplayKind::Image, QString(), "1MB"},
        {"sound.ogg", 10, "application/ogg", AttachmentDisplayKind::Document, icons + "OGG_Document.svg", "0kB"},
        {"song.mp3", 5 * 1048576 + 7, "application/octet-stream", AttachmentDisplayKind::Video, video, "5MB"},
        {"tune.mp3", 2048, "audio/mpeg", AttachmentDisplayKind::Audio, video, "2kB"},
        {"letter.docx", 0, "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         AttachmentDisplayKind::Document, icons + "DOCX_Document.svg", "0kB"},
        {"old.doc", 0, "application/msword", AttachmentDisplayKind::Document, unknown, "0kB"},
        {"clip.mp4", 0, "video/mp4", AttachmentDisplayKind::Video, video, "0kB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = folder.path() / c.name;
        // The file has to exist at its full length before sizeText() is asked, since the
        // attachment itself holds no size attribute.
        writeBytes(file, c.size);
        const EventAttachment attachment = storedAttachment(file, c.contentType);
        EXPECT_EQ(MessageAttachmentsUtils::contentPath(attachment), qs(file));
        EXPECT_EQ(MessageAttachmentsUtils::displayKind(attachment), c.kind);
        EXPECT_EQ(MessageAttachmentsUtils::iconForAttachment(attachment), c.icon.isEmpty() ? qs(file) : c.icon);
        EXPECT_EQ(MessageAttachmentsUtils::sizeText(attachment), QString::fromLatin1(c.sizeText));
        // No preview has been recorded for these attachments, so the thumbnail falls back to the
        // content file itself.
        EXPECT_EQ(MessageAttachmentsUtils::thumbnailPath(attachment), qs(file));
    }

    // Without a content path there is nothing to show; outside the attachment folders a path is no path.
    for (const EventAttachment& none : {EventAttachment(), storedAttachment("/etc/passwd", "text/plain")}) {
        // An unusable content path empties everything derived from it, and the kind becomes None
        // instead of falling back to Document.
        EXPECT_TRUE(MessageAttachmentsUtils::contentPath(none).isEmpty());
        EXPECT_TRUE(MessageAttachmentsUtils::sizeText(none).isEmpty());
        EXPECT_TRUE(MessageAttachmentsUtils::summaryText(none).isEmpty());
        EXPECT_EQ(MessageAttachmentsUtils::displayKind(none), AttachmentDisplayKind::None);
    }
    // The summary follows the content type and not the suffix: the same p.png is announced as an
    // image with "image/png" and as a plain file with "application/pdf".
    writeBytes(folder.path() / "p.png", 1);
    EXPECT_EQ(MessageAttachmentsUtils::summaryText(storedAttachment(folder.path() / "p.png", "image/png")),
              QString::fromUtf8("\xF0\x9F\x93\xB7") + tr("image"));
    EXPECT_EQ(MessageAttachmentsUtils::summaryText(storedAttachment(folder.path() / "p.png", "application/pdf")),
              tr("file"));
    // The extension is put in upper case to form the icon's file name. An extension without an
    // icon of its own gets the unknown icon, so the returned path can be used either way.
    EXPECT_EQ(MessageAttachmentsUtils::iconForExtension("pdf"), icons + "PDF_Document.svg");
    EXPECT_TRUE(QFile::exists(MessageAttachmentsUtils::iconForExtension("zip")));
    EXPECT_EQ(MessageAttachmentsUtils::iconForExtension("exe"), unknown);
}

// The store's tests run in a process of their own over a fresh home, where "%data%" is the SDK's.
void inStoreProcess(const std::function<void(const QString& store)>& body) {
    // The template is expanded inside the new process, because "%data%" has to resolve to that
    // process's home. If it expands to nothing, the ASSERT returns before the body runs, so no
    // test works on paths built from an empty store folder.
    app_test::inProgramProcess([&](char**) {
        const QString store = MessageAttachmentsUtils::expandedPath(QLatin1String(MessageAttachmentsUtils::attachmentFolderTemplate));
        ASSERT_FALSE(store.isEmpty());
        body(store);
    });
}

// The text as recorded, still beginning with "%data%"; it has to go through expandedPath() before
// a file can be opened with it.
QString textOf(const Attribute& value) {
    return krel::qt::to_qstring(value.value);
}

// Checks a store result and turns it into a real path. A refused store is reported and gives an
// empty path, so the caller's later checks still run instead of reading an empty optional.
QString storedFile(const std::optional<Attribute>& value) {
    EXPECT_TRUE(value);
    if (!value)
        return {};
    EXPECT_EQ(value->type, 3072u);
    return MessageAttachmentsUtils::expandedPath(textOf(*value));
}

// A file that cannot be opened looks the same as an empty one, so a comparison through this helper
// means something only when the source is known to have content.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(MessageAttachmentsStore, CopiesKeepTheCompleteSuffixUnderFreshNames) {
    inStoreProcess([](const QString& store) {
        storage_test::TempFolder folder;
        // The suffix starts at the first dot and keeps its case. A name without a dot still gets
        // one appended, so "README" is stored as ten characters and a final ".".
        const struct {
            const char* name;
            const char* storedEnd;
        } cases[] = {{"report.tar.gz", ".tar.gz"}, {"README", "."}, {"photo.JPG", ".JPG"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::filesystem::path source = folder.path() / c.name;
            QFile file(qs(source));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("content of ") + c.name);
            // Closing flushes the buffered bytes; a copy taken earlier could miss them.
            file.close();
            const std::optional<Attribute> first = MessageAttachmentsUtils::copyToAttachmentStorage(fileUrl(source));
            const std::optional<Attribute> second = MessageAttachmentsUtils::copyToAttachmentStorage(fileUrl(source));
            ASSERT_TRUE(first && second);
            const QString text = textOf(*first);
            EXPECT_TRUE(text.startsWith("%data%/Attachments/")) << text.toStdString();
            EXPECT_TRUE(text.endsWith(QLatin1String(c.storedEnd))) << text.toStdString();
            const QString name = text.mid(QStringLiteral("%data%/Attachments/").size());
            // The generated part is ten characters long: "report.tar.gz" is stored under 10 + 7 =
            // 17 characters and "README" under 10 + 1 = 11. Nothing of the original base name is
            // kept.
            EXPECT_EQ(name.size(), 10 + int(std::strlen(c.storedEnd))) << name.toStdString();
            EXPECT_NE(textOf(*first), textOf(*second)) << "every copy gets a fresh name";
            EXPECT_EQ(contentOf(storedFile(first)), contentOf(qs(source)));
            EXPECT_EQ(contentOf(storedFile(second)), contentOf(qs(source)));
            EXPECT_TRUE(storedFile(first).startsWith(store + "/"));
        }
        EXPECT_FALSE(MessageAttachmentsUtils::copyToAttachmentStorage(fileUrl(folder.path() / "missing.txt")))
            << "a file that is not there is refused";
    });
}

TEST(MessageAttachmentsStore, ImagesAreRecompressedToTheLimits) {
    inStoreProcess([](const QString&) {
        storage_test::TempFolder folder;
        const QString photo = qs(folder.path() / "photo.jpg");
        // A photograph-like picture: smooth colours with some grain, so that JPEG sizes follow quality.
        magick({"-size", "4000x3000", "gradient:#2060a0-#e0c040", "-attenuate", "0.4", "+noise", "Gaussian",
                "-quality", "92", photo});
        const QString png = qs(folder.path() / "large.png");
        magick({"-size", "4000x3000", "gradient:red-blue", png});

        // No limits: the 12-megapixel PNG is stored as it is.
        const QString unchanged = storedFile(MessageAttachmentsUtils::prepareImageAttachment(QUrl::fromLocalFile(png), {}));
        // The suffix and the identical bytes show together that the picture was not encoded again.
        EXPECT_TRUE(unchanged.endsWith(".png"));
        EXPECT_EQ(contentOf(unchanged), contentOf(png));

        // The resolution limit alone: sides divided by the same factor and truncated.
        const QString scaled =
            storedFile(MessageAttachmentsUtils::prepareImageAttachment(QUrl::fromLocalFile(photo), {1920, 0}));
        EXPECT_TRUE(scaled.endsWith(".jpg"));
        // The factor is 4000 / 1920, about 2.0833. The height becomes 3000 / 2.0833 = 1440, while
        // the width comes out a hair below 1920 and is truncated to 1919. Rounding instead of
        // truncating would change this expected size.
        EXPECT_EQ(identify(scaled), "1919 1440 JPEG");

        // A file within the size limit is never scaled, whatever its resolution.
        const double photoKb = QFileInfo(photo).size() / 1024.0;
        // Truncating and adding one gives the smallest whole limit that is surely above the file's
        // size, so the resolution limit of 1920 is the only one the photo exceeds.
        const QString within = storedFile(MessageAttachmentsUtils::prepareImageAttachment(
            QUrl::fromLocalFile(photo), {1920, int(photoKb) + 1}));
        EXPECT_EQ(contentOf(within), contentOf(photo));

        // A size limit: the quality search stops inside [0.8 S, S) or after six encodings, at one of the
        // qualities the halving can reach.
        std::set<int> reachable;
        // Collects every quality a six-step halving of 0 to 0.95 can try, following both halves
        // because the choice depends on the picture. The first is 0.475, giving 47; then come
        // 0.2375 and 0.7125, giving 23 and 71. In all there are 1 + 2 + 4 + 8 + 16 + 32 = 63
        // values between 1 and 93, with gaps: 3, for one, cannot be reached. It calls itself,
        // hence std::function instead of auto.
        std::function<void(double, double, int)> walk = [&](double lo, double hi, int depth) {
            if (depth == 6)
                return;
            const double q = (lo + hi) / 2;
            reachable.insert(int(q * 100));
            walk(lo, q, depth + 1);
            walk(q, hi, depth + 1);
        };
        walk(0, 0.95, 0);
        // The photo must be larger than the limit used next; otherwise it would be stored
        // unchanged and the search would not run at all.
        ASSERT_GT(photoKb, 500);
        const QString searched =
            storedFile(MessageAttachmentsUtils::prepareImageAttachment(QUrl::fromLocalFile(photo), {0, 500}));
        const double searchedKb = QFileInfo(searched).size() / 1024.0;
        // With a size limit alone the pixel dimensions stay as they were; only the quality is
        // lowered.
        EXPECT_EQ(identify(searched), "4000 3000 JPEG");
        EXPECT_TRUE(reachable.count(jpegQuality(searched))) << jpegQuality(searched);
        // The window for a limit of 500 is 0.8 * 500 = 400 up to, but not including, 500.
        EXPECT_LT(searchedKb, 500);
        EXPECT_GE(searchedKb, 400) << "this picture has a quality that lands in the window";

        // Both limits: the search works on the scaled picture.
        const QString both =
            storedFile(MessageAttachmentsUtils::prepareImageAttachment(QUrl::fromLocalFile(photo), {1920, 200}));
        EXPECT_EQ(identify(both), "1919 1440 JPEG");
        // Both files have the same pixel dimensions, so the smaller byte count comes from the
        // lower quality that the size limit forced.
        EXPECT_LT(QFileInfo(both).size(), QFileInfo(scaled).size());
    });
}

// Puts an EXIF block holding only the orientation tag right after the JPEG's start marker.
void withOrientation(const QString& jpeg, quint16 orientation) {
    QFile file(jpeg);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    // The segment is inserted at offset 2, directly behind these two bytes, so a file that does
    // not begin with them is left untouched.
    ASSERT_TRUE(bytes.startsWith("\xFF\xD8"));
    // The length is passed explicitly because the block contains zero bytes, at the first of which
    // a plain C string would end.
    QByteArray exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
    // The orientation is written high byte first, matching the big-endian "MM" header. Of the six
    // zeros that follow, two fill up the four-byte value field and four say that no further
    // directory comes.
    exif += char(orientation >> 8);
    exif += char(orientation & 0xFF);
    exif += QByteArray(6, '\0');
    QByteArray segment("\xFF\xE1", 2);
    // A JPEG segment's length counts its own two bytes but not the marker: 24 + 2 + 6 = 32 bytes
    // of EXIF give 34, written as 0x00 0x22. A wrong length would make readers look for the next
    // segment in the wrong place.
    segment += char((exif.size() + 2) >> 8);
    segment += char((exif.size() + 2) & 0xFF);
    segment += exif;
    bytes.insert(2, segment);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Reads the stored dimensions without decoding the picture and without applying an orientation
// tag, so a portrait result means that the pixels themselves were turned. A file that cannot be
// read gives an invalid size.
QSize sizeOf(const QString& path) {
    QImageReader reader(path);
    return reader.size();
}

TEST(MessageAttachmentsStore, PreviewsFitTheirBoxesStandUprightAndAreRecorded) {
    inStoreProcess([](const QString& store) {
        storage_test::TempFolder folder;
        const QString wide = qs(folder.path() / "wide.png");
        const QString small = qs(folder.path() / "small.png");
        // The pixels are left unset; only the dimensions matter to this test.
        QImage(1000, 500, QImage::Format_RGB32).save(wide);
        QImage(100, 50, QImage::Format_RGB32).save(small);
        // Stored landscape with an orientation tag that turns it a quarter to portrait.
        const QString rotated = qs(folder.path() / "rotated.jpg");
        magick({"-size", "200x100", "xc:red", rotated});
        withOrientation(rotated, 6);
        // Confirms with ImageMagick that the tag arrived; "RightTop" is its name for orientation
        // 6. If the tag were missing, the portrait case below would fail for a reason that has
        // nothing to do with previews.
        ASSERT_EQ(run("/usr/bin/identify", {"-format", "%[orientation]", rotated}), "RightTop");

        // The longer side is brought to 36 or 360 pixels and the other follows: 1000x500 becomes
        // 36x18, and 100x50 grows to 360x180. The turned JPEG counts as 100x200 and becomes
        // 180x360. Both network kinds are recorded under the same key, "networkThumb", so an
        // attachment holds one or the other.
        const struct {
            const char* what;
            QString source;
            PreviewKind kind;
            const char* key;
            QSize size;
            const char* suffix;
        } cases[] = {
            {"small network thumb", wide, PreviewKind::SmallNetworkThumb, "networkThumb", {36, 18}, ".png"},
            {"local thumb scales up", small, PreviewKind::LocalThumb, "localThumb", {360, 180}, ".png"},
            {"orientation applied", rotated, PreviewKind::NetworkThumb, "networkThumb", {180, 360}, ".jpg"},
            {"an SVG icon becomes a PNG", QLatin1String(MessageAttachmentsUtils::unknownIcon), PreviewKind::LocalThumb,
             "localThumb", {360, 360}, ".png"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EventAttachment attachment;
            ASSERT_TRUE(MessageAttachmentsUtils::createPreview(c.source, attachment, c.kind));
            const Attribute& recorded =
                Rurezizer::EventHistory::findAttribute(attachment.attributes, krel::string_ref(c.key));
            EXPECT_EQ(recorded.type, 3072u);
            const QString text = textOf(recorded);
            EXPECT_TRUE(text.startsWith("%data%/Attachments/Previews/att_")) << text.toStdString();
            EXPECT_TRUE(text.endsWith(QLatin1String(c.suffix))) << text.toStdString();
            const QString file = MessageAttachmentsUtils::expandedPath(text);
            EXPECT_TRUE(file.startsWith(store + "/Previews/"));
            EXPECT_EQ(sizeOf(file), c.size);
        }

        // A source that cannot be read records nothing.
        EventAttachment attachment;
        EXPECT_FALSE(MessageAttachmentsUtils::createPreview(qs(folder.path() / "missing.png"), attachment,
                                                            PreviewKind::LocalThumb));
        EXPECT_TRUE(attachment.attributes.empty());
        // PreviewKind::None counts as success although nothing is recorded, so a true result alone
        // does not mean that a preview exists.
        EXPECT_TRUE(MessageAttachmentsUtils::createPreview(wide, attachment, PreviewKind::None));
        EXPECT_TRUE(attachment.attributes.empty());

        // This call takes no attachment and returns a path that can be opened directly, unlike the
        // "%data%" text that createPreview() records. Failure shows as an empty path.
        const QString display = MessageAttachmentsUtils::previewForLocalImage(QUrl::fromLocalFile(wide));
        EXPECT_EQ(sizeOf(display), QSize(360, 180));
        EXPECT_TRUE(MessageAttachmentsUtils::previewForLocalImage(QUrl::fromLocalFile(qs(folder.path() / "none.png")))
                        .isEmpty());
    });
}

// Root writes through file modes, so the store is broken the ways that stop root too: its folder is
// a file, or the process may not write files past a few bytes.
TEST(MessageAttachmentsStore, AStoreThatCannotBeWrittenRefusesAndRecordsNothing) {
    inStoreProcess([](const QString& store) {
        storage_test::TempFolder folder;
        const QString image = qs(folder.path() / "image.png");
        QImage(400, 300, QImage::Format_RGB32).save(image);
        const QString previews = store + "/Previews";

        // The size limit: a copy, an encoded image and a preview each stop part-way.
        ASSERT_TRUE(MessageAttachmentsUtils::ensureAttachmentFolders());
        // By default this signal ends the process when a write passes the file size limit.
        // Ignored, it lets the write fail with an error, which is what the store has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Only the soft limit drops to 64 bytes. The hard limit stays, because an unprivileged
        // process could not raise it again to restore the old value below.
        const rlimit tiny{64, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        EXPECT_FALSE(MessageAttachmentsUtils::storeJpegBytes(QByteArray(4096, 'x')));
        // The 400x300 picture exceeds the limit of 100, so it has to be scaled and encoded; the
        // failure is met while a new image is written and not while the original is copied.
        EXPECT_FALSE(MessageAttachmentsUtils::prepareImageAttachment(QUrl::fromLocalFile(image), {100, 0}));
        EventAttachment attachment;
        EXPECT_FALSE(MessageAttachmentsUtils::createPreview(image, attachment, PreviewKind::LocalThumb));
        EXPECT_TRUE(attachment.attributes.empty());
        EXPECT_TRUE(MessageAttachmentsUtils::previewForLocalImage(QUrl::fromLocalFile(image)).isEmpty());
        // The limit holds for the whole process, so it is lifted before the second half, where the
        // blocked folder must be the only cause of failure.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        // Hidden files are listed too, so a leftover temporary file with a leading dot would also
        // be noticed.
        EXPECT_EQ(QDir(store).entryList(QDir::Files | QDir::Hidden).size(), 0) << "no partial file is left";
        EXPECT_EQ(QDir(previews).entryList(QDir::Files | QDir::Hidden).size(), 0) << "no partial preview is left";

        // A preview folder that is a file.
        ASSERT_TRUE(QDir(previews).removeRecursively());
        QFile blocker(previews);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        EXPECT_FALSE(MessageAttachmentsUtils::ensureAttachmentFolders());
        // A plain copy writes no preview, yet it is refused as well: storing depends on the whole
        // set of folders being usable.
        EXPECT_FALSE(MessageAttachmentsUtils::copyToAttachmentStorage(QUrl::fromLocalFile(image)));
        EXPECT_FALSE(MessageAttachmentsUtils::createPreview(image, attachment, PreviewKind::SmallNetworkThumb));
        EXPECT_TRUE(attachment.attributes.empty());
    });
}

} // namespace

namespace {

// An attachment of a message event whose file was stored as the conversation screen stores it.
struct StoredImage {
    // The event owns the attachment and the pointer refers into it, so the pointer is good only
    // while the event lives and keeps that attachment. Returning both together keeps the event
    // alive for the caller.
    Rurezizer::EventHistory::Event::Pointer event = Rurezizer::EventHistory::Event::create(2);
    EventAttachment* attachment = nullptr;
};

StoredImage storedImage(const QString& source, std::uint32_t status, const char* contentType) {
    StoredImage made;
    EventAttachment attachment;
    // The tests address the attachment by this id; 8, used further down, is one that the event
    // does not hold.
    attachment.id = 7;
    attachment.status = status;
    const std::optional<Attribute> stored = MessageAttachmentsUtils::copyToAttachmentStorage(QUrl::fromLocalFile(source));
    EXPECT_TRUE(stored);
    if (stored)
        attachment.setAttribute(krel::string_ref(EventAttachment::contentPathKey), *stored);
    if (contentType != nullptr)
        Rurezizer::EventHistory::putAttribute(attachment.attributes, krel::string_ref(EventAttachment::contentTypeKey),
                                              krel::string_ref(contentType));
    made.event->addAttachment(std::move(attachment));
    // The pointer is looked up after the move, because the local object is no longer the one that
    // updateAttachmentThumbnails() changes.
    made.attachment = made.event->findAttachment(7);
    return made;
}

// A preview that was not recorded gives an invalid size, for which isEmpty() is true, so callers
// can test for absence and dimensions with the same helper.
QSize previewSize(const EventAttachment& attachment, const char* key) {
    const Attribute& value = Rurezizer::EventHistory::findAttribute(attachment.attributes, krel::string_ref(key));
    if (value.value.empty())
        return {};
    return QImageReader(MessageAttachmentsUtils::expandedPath(textOf(value))).size();
}

TEST(MessageAttachmentsStore, ThumbnailsAreMadeOnlyWhereTheyAreMissing) {
    inStoreProcess([](const QString& store) {
        storage_test::TempFolder folder;
        const QString image = qs(folder.path() / "picture.png");
        QImage(1000, 500, QImage::Format_RGB32).save(image);
        const QString previews = store + "/Previews";
        // Counts the folder afresh at each call, so a preview written in between shows up as a
        // higher number.
        const auto previewCount = [&] { return QDir(previews).entryList(QDir::Files).size(); };

        // Downloaded, no previews: a 36- and a 360-pixel one.
        StoredImage downloaded = storedImage(image, EventAttachment::statusDownloaded, "image/png");
        ASSERT_NE(downloaded.attachment, nullptr);
        ASSERT_FALSE(MessageAttachmentsUtils::contentPath(*downloaded.attachment).isEmpty());
        MessageAttachmentsUtils::updateAttachmentThumbnails(downloaded.event, 7);
        EXPECT_EQ(previewSize(*downloaded.attachment, "networkThumb"), QSize(36, 18));
        EXPECT_EQ(previewSize(*downloaded.attachment, "localThumb"), QSize(360, 180));
        const int afterFirst = previewCount();
        EXPECT_EQ(afterFirst, 2);
        // Already there: nothing more is written.
        MessageAttachmentsUtils::updateAttachmentThumbnails(downloaded.event, 7);
        EXPECT_EQ(previewCount(), afterFirst);
        // An id the event does not hold.
        MessageAttachmentsUtils::updateAttachmentThumbnails(downloaded.event, 8);
        EXPECT_EQ(previewCount(), afterFirst);

        // Not downloaded yet, without previews: one 360-pixel "networkThumb"; with one: left alone.
        StoredImage pending = storedImage(image, EventAttachment::statusInProgress, "image/png");
        MessageAttachmentsUtils::updateAttachmentThumbnails(pending.event, 7);
        // While the download is pending, "networkThumb" is made at 360 pixels instead of 36, and
        // no "localThumb" appears beside it.
        EXPECT_EQ(previewSize(*pending.attachment, "networkThumb"), QSize(360, 180));
        EXPECT_TRUE(previewSize(*pending.attachment, "localThumb").isEmpty());
        const int afterPending = previewCount();
        MessageAttachmentsUtils::updateAttachmentThumbnails(pending.event, 7);
        EXPECT_EQ(previewCount(), afterPending);

        // A downloaded document: its document icon, rendered as PNG previews.
        const QString pdf = qs(folder.path() / "paper.pdf");
        // A header and an end mark are enough, because the preview is drawn from the document icon
        // and not from the pages.
        QFile paper(pdf);
        ASSERT_TRUE(paper.open(QIODevice::WriteOnly));
        paper.write("%PDF-1.4\n%%EOF\n");
        paper.close();
        StoredImage document = storedImage(pdf, EventAttachment::statusDownloaded, "application/pdf");
        MessageAttachmentsUtils::updateAttachmentThumbnails(document.event, 7);
        // The icon is square, so it fills the whole 360-pixel box.
        EXPECT_EQ(previewSize(*document.attachment, "localThumb"), QSize(360, 360));
        const Attribute& icon =
            Rurezizer::EventHistory::findAttribute(document.attachment->attributes, krel::string_ref("localThumb"));
        EXPECT_TRUE(textOf(icon).endsWith(".png")) << textOf(icon).toStdString();
    });
}

// A downloaded video's local preview: the video icon at once, then its first frame from the media
// processors, fitted into the 360-pixel box, in the preview folder; the frame's temporary file is gone.
TEST(MessageAttachmentsStore, AVideosLocalPreviewBecomesItsFirstFrame) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is missing";
    storage_test::TempFolder folder;
    const QString video = qs(folder.path() / "clip.mp4");
    // Makes a two-second test clip of 640x480. Its shape differs from the square icon's, which is
    // how the two previews are told apart below.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=640x480:rate=25:duration=2 "
                           "-c:v libx264 -pix_fmt yuv420p '" + video.toStdString() + "'").c_str()), 0);
    app_test::inProgramProcess([&](char** argv) {
        // The program's media backend, chosen before any player exists.
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        StoredImage stored = storedImage(video, EventAttachment::statusDownloaded, "video/mp4");
        ASSERT_NE(stored.attachment, nullptr);
        MessageAttachmentsUtils::updateAttachmentThumbnails(stored.event, 7);
        // Checked before any events are processed: the frame arrives later, and only this first
        // moment shows the placeholder.
        EXPECT_EQ(previewSize(*stored.attachment, "localThumb"), QSize(360, 360)) << "the video icon first";
        // Processes events until the recorded preview has the frame's size: 640x480 fitted into
        // 360 gives 360x270. A timeout returns false and is reported by an EXPECT, so the shutdown
        // at the end still runs.
        const bool framed = toast_test::waitForEvents([&] { return previewSize(*stored.attachment, "localThumb") == QSize(360, 270); });
        EXPECT_TRUE(framed);
        // Looked up only after the wait, so that it reads the frame's record and not the icon's.
        const Attribute& preview = Rurezizer::EventHistory::findAttribute(stored.attachment->attributes, krel::string_ref("localThumb"));
        EXPECT_TRUE(textOf(preview).startsWith(QLatin1String(MessageAttachmentsUtils::previewFolderTemplate))) << textOf(preview).toStdString();
        const QString media = krel::qt::to_qstring((Rurezizer::Filesystem::platformTempPath() / "media").to_string());
        EXPECT_TRUE(QDir(media).entryList(QDir::Files).isEmpty()) << "the frame was moved, not copied";
        // The delegate is shut down within the process that initialized it, before that process
        // ends.
        SoftphoneDelegate::instance().shutdown();
    });
}

} // namespace
