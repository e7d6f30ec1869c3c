// Message attachments on the desktop: how a file the user is about to attach is classified and
// checked against the account's allowed kinds and the upload limit, how a stored attachment is shown
// (paths, size text, summary, display kind, document icon), and the attachment store itself: the
// program's own copy of every attached file under "%data%/Attachments", images recompressed to the
// messaging limits on the way in, and 36- and 360-pixel previews under "%data%/Attachments/Previews"
// recorded as the attachment's "networkThumb" and "localThumb".
//
// Stored path values are attributes of type 3072 (a counted attachment file, AttributeFileReference,
// whose text is a template expanded through the SDK's ExpandablePathService, AttributeExpandablePath)
// holding the unexpanded text, "%data%/Attachments/" followed by the file name.
//
// Every write is checked: an attachment whose copy or encoded image was not written whole is refused
// (no value), and a preview that was not written records nothing. Random names (letters and digits)
// are never made to replace a file: a name that is taken fails the write like any other failure.
// Previews are written in the source's format when Qt can write it and as PNG otherwise (an SVG
// document icon gives a PNG preview).
//
// Limits: the allowed kinds ("allowedAttachments") and the messaging limits ("vintelImageResolution",
// "vintelMaxImageSizeInKilobytes", "vintelMaxUploadSizeInKilobytes") are read from the default account
// at each call; every operation that depends on them also takes them as arguments, which is how the
// conversation screens' tests and the store's tests give their own.
//
// Thread: the GUI thread. Decoding, scaling, encoding and copies run synchronously.
#pragma once

#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventAttachment.h"

#include "krel_mime.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

enum class AttachmentDisplayKind : int {
    None = 0,
    Image = 1,
    Video = 2,
    Document = 3,
    Audio = 4,
};

enum class PreviewKind : int {
    None = 0,
    SmallNetworkThumb = 1,
    LocalThumb = 2,
    NetworkThumb = 3,
};

// The messaging limits of the image store; 0 (or less) means no limit.
struct AttachmentImageLimits {
    // The longest side of a stored image, in pixels.
    int resolution = 0;
    // The largest stored image, in KiB: the smaller of the image and the upload limits when both are set.
    int maxImageSizeKb = 0;
};

class MessageAttachmentsUtils {
public:
    using Attribute = Rurezizer::EventHistory::Attribute;
    using EventAttachment = Rurezizer::EventHistory::EventAttachment;

    static constexpr int storedNameLength = 10;
    static constexpr std::uint32_t storedPathType =
        Rurezizer::EventHistory::AttributeFileReference | Rurezizer::EventHistory::AttributeExpandablePath;
    static constexpr char attachmentFolderTemplate[] = "%data%/Attachments";
    static constexpr char previewFolderTemplate[] = "%data%/Attachments/Previews";
    static constexpr char documentIconFolder[] = ":/Images/Resources/Images/Attachments/DocumentTypes/";
    static constexpr char videoIcon[] = ":/Images/Resources/Images/Attachments/DocumentTypes/VIDEO_Document.svg";
    static constexpr char oggIcon[] = ":/Images/Resources/Images/Attachments/DocumentTypes/OGG_Document.svg";
    static constexpr char unknownIcon[] = ":/Images/Resources/Images/Attachments/DocumentTypes/UNKNOWN_Document.svg";

    // --- kinds and limits of files about to be attached ---

    // The top-level MIME type of the URL's file, "application" and "text" read as "document".
    static QString attachmentKind(const QUrl& url);
    // The kind occurs in the allowed-kinds text, ignoring case; an empty text allows every kind.
    static bool isAttachmentAllowed(const QUrl& url);
    static bool isAttachmentAllowed(const QUrl& url, const QString& allowedKinds);
    // Translated Qt name filters for the allowed kinds ("attachment_files" alone when every kind is).
    static QStringList attachmentNameFilters();
    static QStringList attachmentNameFilters(const QString& allowedKinds);
    // The filters, each followed by ";;".
    static QString attachmentNameFilterString();
    // The upload limit in KiB, 0 for none.
    static float maxUploadSizeKb();
    // No non-image file is larger than the limit (images are recompressed to their own limit).
    static bool areAttachmentsWithinUploadLimit(const QList<QUrl>& urls);
    static bool areAttachmentsWithinUploadLimit(const QList<QUrl>& urls, float limitKb);

    // --- stored attachments ---

    // The text form of "contentPath", or empty.
    static QString contentPath(const EventAttachment& attachment);
    // The lower-case preferred suffix of the content path's MIME type (by name), or empty.
    static QString contentSuffix(const EventAttachment& attachment);
    // The first present of "localThumb", "networkThumb" and "contentPath", or empty.
    static QString thumbnailPath(const EventAttachment& attachment);
    // Whole MiB then "MB" from 1 MiB up, else whole KiB then "kB"; empty without a content path.
    static QString sizeText(const EventAttachment& attachment);
    static QString summaryText(const EventAttachment& attachment);
    static AttachmentDisplayKind displayKind(const EventAttachment& attachment);
    static bool isGif(const EventAttachment& attachment);
    static bool isGifFile(const QString& path);
    static QString iconForAttachment(const EventAttachment& attachment);
    // The document-type icon for an extension, the UNKNOWN icon when there is none.
    static QString iconForExtension(const QString& extension);
    static QString iconForContentType(const krel::mime::content_type& type);

    // --- the store ---

    // Creates the store and its preview folder when missing; false when either is not a folder after.
    static bool ensureAttachmentFolders();
    // The file copied whole into the store under a random name keeping its complete suffix.
    static std::optional<Attribute> copyToAttachmentStorage(const QUrl& file);
    // The bytes written whole into the store under a random name ending in ".jpg".
    static std::optional<Attribute> storeJpegBytes(const QByteArray& bytes);
    // The image stored, recompressed as JPEG when the limits ask for it, else copied unchanged.
    static std::optional<Attribute> prepareImageAttachment(const QUrl& image);
    static std::optional<Attribute> prepareImageAttachment(const QUrl& image, const AttachmentImageLimits& limits);
    // Writes a preview of the kind's box (36 or 360 pixels square, aspect kept, orientation applied)
    // and records its stored path value under the kind's attribute. False, nothing recorded, when the
    // source cannot be read or the preview was not written; true for None, which makes nothing.
    static bool createPreview(const QString& source, EventAttachment& attachment, PreviewKind kind);
    // A 360-pixel preview of a local image for display: the expanded path written, or empty.
    static QString previewForLocalImage(const QUrl& image);
    // The video icon, an image's preview or the document icon of the file's suffix.
    static QString iconForLocalFile(const QUrl& file);
    // The first frame of a stored video, fitted into the 360-pixel box, as the attachment's local
    // preview: made off the main thread by the thumbnail generator of the media processors
    // (MediaProcessing::MediaProcessingCompressorFactory), then written into the preview folder,
    // recorded as "localThumb" and the event saved. False, nothing asked, without the processors; a
    // frame that cannot be made or written records nothing (the icon's preview stays).
    static bool requestVideoPreview(const Rurezizer::EventHistory::Event::Pointer& event,
                                    Rurezizer::EventHistory::EventAttachmentIdType id, const QString& source);
    // Makes the previews an attachment of the event lacks and saves the event; a downloaded video's
    // local preview is then asked of requestVideoPreview.
    static void updateAttachmentThumbnails(const Rurezizer::EventHistory::Event::Pointer& event,
                                           Rurezizer::EventHistory::EventAttachmentIdType id);

    // The expanded form of a stored path value's text; empty without the SDK's path service.
    static QString expandedPath(const QString& storedText);
    // The messaging limits of the default account.
    static AttachmentImageLimits currentImageLimits();
};
