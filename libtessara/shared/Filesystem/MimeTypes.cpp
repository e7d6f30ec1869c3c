#include "shared/Filesystem/MimeTypes.h"

#include <string_view>

namespace Rurezizer {

namespace {

struct Entry {
    std::string_view extension;
    std::string_view type; // "type/subtype"
};

// Lower-case extensions; anything else is application/octet-stream.
constexpr Entry table[] = {
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"tif", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"dng", "image/x-adobe-dng"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"avi", "video/x-msvideo"},
    {"mov", "video/quicktime"},
    {"3gp", "video/3gpp"},
    {"webm", "video/webm"},
    {"weba", "video/webm"},
    {"flv", "video/x-flv"},
    {"mkv", "video/x-matroska"},
    {"wav", "audio/wav"},
    {"opus", "audio/opus"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"txt", "text/plain"},
    {"vcf", "text/x-vcard"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"js", "application/javascript"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pages", "application/vnd.apple.pages"},
    {"key", "application/vnd.apple.keynote"},
    {"numbers", "application/vnd.apple.numbers"},
    {"epub", "application/epub+zip"},
};

} // namespace

bool mimeTypeFromExtension(krel::string_ref extension, krel::mime::content_type& out) {
    if (extension.empty())
        return false;
    std::string lower(extension.data(), static_cast<std::size_t>(extension.size()));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::string_view type = "application/octet-stream";
    for (const Entry& e : table)
        if (e.extension == lower) {
            type = e.type;
            break;
        }
    krel::mime::content_type parsed;
    // Every entry of the table is a valid type, so the parse cannot fail.
    (void)parsed.parse(krel::string_ref(type.data(), static_cast<std::int32_t>(type.size())));
    out = std::move(parsed);
    return true;
}

} // namespace Rurezizer
