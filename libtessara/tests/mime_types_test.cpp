// Extensions to content types and back, over every row of both tables, and the cases where the two
// directions part: defaults, letter case, parameters, empty inputs.

#include "shared/Filesystem/MimeTypes.h"

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

namespace {

using storage_test::str;

std::string typeText(const krel::mime::content_type& type) {
    krel::string out;
    type.append_to(out);
    return str(out);
}

krel::mime::content_type typeOf(const std::string& text) {
    krel::mime::content_type type;
    const std::string::size_type slash = text.find('/');
    type.type = krel::string(krel::string_ref(text.substr(0, slash)));
    type.subtype = krel::string(krel::string_ref(slash == std::string::npos ? "" : text.substr(slash + 1)));
    return type;
}

TEST(MimeTypes, ExtensionsGiveTheirContentTypes) {
    struct {
        const char* extension;
        const char* type;
    } cases[] = {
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
        {"JPG", "image/jpeg"},
        {"Jpeg", "image/jpeg"},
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
        {"exe", "application/octet-stream"},
        {"jpg ", "application/octet-stream"},
        {".jpg", "application/octet-stream"},
        // A byte above ASCII is no letter: no locale may fold it into one.
        {"j\xC3\x9Fg", "application/octet-stream"},
    };
    // A locale whose tolower is not ASCII folding ('I' to the dotless i) must change nothing: a
    // Turkish one, built for this test when the system has the definitions.
    storage_test::TempFolder locales;
    int status = -1;
    (void)storage_test::run("localedef -i tr_TR -f ISO-8859-9 " + krel_test::shell_quote(locales / "tr_TR.ISO-8859-9") +
                                " 2>&1",
                            status);
    ::setenv("LOCPATH", locales.text().c_str(), 1);
    const char* const previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = previous ? previous : "C";
    const bool turkish = std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9") != nullptr;
    ::unsetenv("LOCPATH");
    if (turkish) {
        EXPECT_NE(std::tolower('I'), 'i');
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        record_fuzz_seed("mime_types_fuzz", std::string(c.extension) + "\n" + c.type);
        krel::mime::content_type type;
        (void)type.parse(krel::string_ref("x/y; charset=utf-8"));
        ASSERT_TRUE(Rurezizer::contentTypeForExtension(krel::string_ref(c.extension), type));
        EXPECT_EQ(str(type.type) + "/" + str(type.subtype), c.type);
        // Only type and subtype are the table's: the caller's parameters stay.
        EXPECT_EQ(str(type.parameters.value_of(krel::string_ref("charset")).view()), "utf-8");

        krel::mime::content_type fresh;
        (void)fresh.parse(krel::string_ref("x/y; charset=utf-8"));
        ASSERT_TRUE(Rurezizer::mimeTypeFromExtension(krel::string_ref(c.extension), fresh));
        EXPECT_EQ(typeText(fresh), c.type);
    }
    if (turkish) {
        krel::mime::content_type type;
        ASSERT_TRUE(Rurezizer::contentTypeForExtension(krel::string_ref("GIF"), type));
        EXPECT_EQ(typeText(type), "image/gif");
        krel::string extension;
        ASSERT_TRUE(Rurezizer::extensionForContentType(typeOf("TEXT/VCARD"), extension));
        EXPECT_EQ(str(extension), "vcf");
    }
    std::setlocale(LC_CTYPE, saved.c_str());

    krel::mime::content_type untouched;
    (void)untouched.parse(krel::string_ref("image/gif; a=b"));
    EXPECT_FALSE(Rurezizer::contentTypeForExtension(krel::string_ref(""), untouched));
    EXPECT_FALSE(Rurezizer::mimeTypeFromExtension(krel::string_ref(""), untouched));
    EXPECT_EQ(typeText(untouched), "image/gif;a=b");
}

TEST(MimeTypes, ContentTypesGiveTheirExtensions) {
    struct {
        const char* type;
        const char* extension;
    } cases[] = {
        {"image/jpeg", "jpg"},
        {"image/JPEG", "jpg"},
        {"IMAGE/jpeg", "jpg"},
        {"image/x-icon", "ico"},
        {"image/svg+xml", "svg"},
        {"image/tif", "tiff"},
        {"image/x-adobe-dng", "dng"},
        {"image/png", "png"},
        {"image/PNG", "PNG"},
        {"video/quicktime", "mov"},
        {"video/3gpp", "3gp"},
        {"video/x-msvideo", "avi"},
        {"video/weba", "webm"},
        {"video/webm", "webm"},
        {"audio/webm", "webm"},
        {"text/plain", "txt"},
        {"text/x-vcard", "vcf"},
        {"text/vcard", "vcf"},
        {"text/VCard", "vcf"},
        {"audio/x-opus+ogg", "opus"},
        {"audio/mpeg", "mp3"},
        {"audio/x-wav", "wav"},
        {"audio/wav", "wav"},
        {"audio/wave", "wav"},
        {"application/javascript", "js"},
        {"application/msword", "doc"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.ms-excel", "xls"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"application/vnd.ms-powerpoint", "ppt"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
        {"application/vnd.apple.pages", "pages"},
        {"application/x-iwork-pages-sffpages", "pages"},
        {"application/vnd.apple.keynote", "key"},
        {"application/x-iwork-keynote-sffkey", "key"},
        {"application/vnd.apple.numbers", "numbers"},
        {"application/x-iwork-numbers-sffnumbers", "numbers"},
        {"application/epub+zip", "epub"},
        {"application/octet-stream", "octet-stream"},
        {"multipart/mixed", "mixed"},
        // A subtype belongs to its own group only.
        {"audio/jpeg", "jpeg"},
        {"image/mpeg", "mpeg"},
        {"model/x-vcard", "x-vcard"},
        {"/plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        record_fuzz_seed("mime_types_fuzz", std::string(c.extension) + "\n" + c.type);
        krel::string extension(krel::string_ref("previous"));
        ASSERT_TRUE(Rurezizer::extensionForContentType(typeOf(c.type), extension));
        EXPECT_EQ(str(extension), c.extension);
    }
    for (const char* empty : {"image/", "/", ""}) {
        SCOPED_TRACE(empty);
        krel::string extension(krel::string_ref("previous"));
        EXPECT_FALSE(Rurezizer::extensionForContentType(typeOf(empty), extension));
        EXPECT_EQ(str(extension), "previous");
    }
}

} // namespace
