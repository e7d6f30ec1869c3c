#include "shared/Filesystem/MimeTypes.h"

#include <string_view>

namespace Rurezizer {

namespace {

struct Forward {
    std::string_view extension;
    std::string_view type;
    std::string_view subtype;
};

// Lower-case extensions; anything else is application/octet-stream. Each extension appears once.
constexpr Forward forward[] = {
    {"png", "image", "png"},
    {"gif", "image", "gif"},
    {"bmp", "image", "bmp"},
    {"heic", "image", "heic"},
    {"heif", "image", "heif"},
    {"avif", "image", "avif"},
    {"tiff", "image", "tiff"},
    {"webp", "image", "webp"},
    {"jpg", "image", "jpeg"},
    {"jpeg", "image", "jpeg"},
    {"tif", "image", "tiff"},
    {"svg", "image", "svg+xml"},
    {"ico", "image", "x-icon"},
    {"dng", "image", "x-adobe-dng"},
    {"mp4", "video", "mp4"},
    {"mpeg", "video", "mpeg"},
    {"avi", "video", "x-msvideo"},
    {"mov", "video", "quicktime"},
    {"3gp", "video", "3gpp"},
    {"webm", "video", "webm"},
    // WebM audio is stored and sent as the video type, as peers expect it.
    {"weba", "video", "webm"},
    {"flv", "video", "x-flv"},
    {"mkv", "video", "x-matroska"},
    {"wav", "audio", "wav"},
    {"opus", "audio", "opus"},
    {"aac", "audio", "aac"},
    {"ogg", "audio", "ogg"},
    {"oga", "audio", "ogg"},
    {"mp3", "audio", "mpeg"},
    {"csv", "text", "csv"},
    {"html", "text", "html"},
    {"css", "text", "css"},
    {"txt", "text", "plain"},
    {"vcf", "text", "x-vcard"},
    {"pdf", "application", "pdf"},
    {"zip", "application", "zip"},
    {"xml", "application", "xml"},
    {"json", "application", "json"},
    {"js", "application", "javascript"},
    {"doc", "application", "msword"},
    {"docx", "application", "vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application", "vnd.ms-excel"},
    {"xlsx", "application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application", "vnd.ms-powerpoint"},
    {"pptx", "application", "vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pages", "application", "vnd.apple.pages"},
    {"key", "application", "vnd.apple.keynote"},
    {"numbers", "application", "vnd.apple.numbers"},
    {"epub", "application", "epub+zip"},
};

struct Reverse {
    std::string_view type;
    std::string_view subtype;
    std::string_view extension;
};

// Grouped by type in the order the groups are tried; within a group, the subtypes in order.
constexpr Reverse reverse[] = {
    {"image", "jpeg", "jpg"},
    {"image", "x-icon", "ico"},
    {"image", "svg+xml", "svg"},
    {"image", "tif", "tiff"},
    {"image", "x-adobe-dng", "dng"},
    {"video", "quicktime", "mov"},
    {"video", "3gpp", "3gp"},
    {"video", "x-msvideo", "avi"},
    {"video", "weba", "webm"},
    {"text", "plain", "txt"},
    {"text", "x-vcard", "vcf"},
    {"text", "vcard", "vcf"},
    {"audio", "x-opus+ogg", "opus"},
    {"audio", "mpeg", "mp3"},
    {"audio", "x-wav", "wav"},
    {"audio", "wav", "wav"},
    {"audio", "wave", "wav"},
    {"application", "javascript", "js"},
    {"application", "msword", "doc"},
    {"application", "vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application", "vnd.ms-excel", "xls"},
    {"application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application", "vnd.ms-powerpoint", "ppt"},
    {"application", "vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application", "vnd.apple.pages", "pages"},
    {"application", "x-iwork-pages-sffpages", "pages"},
    {"application", "vnd.apple.keynote", "key"},
    {"application", "x-iwork-keynote-sffkey", "key"},
    {"application", "vnd.apple.numbers", "numbers"},
    {"application", "x-iwork-numbers-sffnumbers", "numbers"},
    {"application", "epub+zip", "epub"},
};

krel::string stringOf(std::string_view text) {
    return krel::string(krel::string_ref(text));
}

const Forward* forwardEntry(krel::string_ref extension) noexcept {
    for (const Forward& e : forward)
        if (krel::equals_nocase(e.extension, extension))
            return &e;
    return nullptr;
}

} // namespace

bool contentTypeForExtension(krel::string_ref extension, krel::mime::content_type& out) {
    if (extension.empty())
        return false;
    const Forward* entry = forwardEntry(extension);
    krel::string type = stringOf(entry ? entry->type : "application");
    krel::string subtype = stringOf(entry ? entry->subtype : "octet-stream");
    out.type = std::move(type);
    out.subtype = std::move(subtype);
    return true;
}

bool mimeTypeFromExtension(krel::string_ref extension, krel::mime::content_type& out) {
    krel::mime::content_type fresh;
    if (!contentTypeForExtension(extension, fresh))
        return false;
    out = std::move(fresh);
    return true;
}

bool extensionForContentType(const krel::mime::content_type& type, krel::string& out) {
    if (type.subtype.empty())
        return false;
    for (const Reverse& e : reverse)
        if (krel::equals_nocase(e.type, type.type) && krel::equals_nocase(e.subtype, type.subtype)) {
            out = stringOf(e.extension);
            return true;
        }
    out = type.subtype;
    return true;
}

} // namespace Rurezizer
