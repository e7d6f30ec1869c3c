// libFuzzer target: both directions of the extension and content-type tables. The input is an
// extension, a line feed and a content type "type/subtype" (no line feed: all of it is the extension).
// Properties:
//  - an extension gives a type exactly when it is not empty; the type and the subtype are those of
//    the extension in lower and in upper case alike, and the caller's parameters stay;
//  - where the reverse table names the type's extension, that extension gives the type back (the
//    directions agree where they meet; a type it does not list, video/x-flv, gives its subtype);
//  - a content type gives an extension exactly when its subtype is not empty; the extension is the
//    subtype itself, unchanged, or a table entry whose own type is of the same media type, found
//    whatever the letter case of the content type.
// Seeds: the tables of mime_types_test.cpp.
#include "shared/Filesystem/MimeTypes.h"

#include "fuzz_support.h"

#include <string>
#include <string_view>

namespace {

std::string folded(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string textOf(const krel::mime::content_type& type) {
    return std::string(fuzz::view(type.type)) + "/" + std::string(fuzz::view(type.subtype));
}

void checkExtension(std::string_view extension) {
    krel::mime::content_type type;
    (void)type.parse(fuzz::chars("x/y;p=1"));
    const bool found = Rurezizer::contentTypeForExtension(fuzz::chars(extension), type);
    FUZZ_CHECK(found == !extension.empty());
    if (!found) {
        FUZZ_CHECK(textOf(type) == "x/y");
        return;
    }
    FUZZ_CHECK(type.is_valid());
    FUZZ_CHECK(type.parameters.size() == 1);
    for (bool upper : {false, true}) {
        const std::string other = folded(extension, upper);
        krel::mime::content_type again;
        FUZZ_CHECK(Rurezizer::contentTypeForExtension(fuzz::chars(other), again));
        FUZZ_CHECK(textOf(again) == textOf(type));
    }
    // Where the reverse table names an extension for the type (not its subtype by default), that
    // extension gives the type back.
    krel::string back;
    FUZZ_CHECK(Rurezizer::extensionForContentType(type, back));
    if (fuzz::view(back) != fuzz::view(type.subtype)) {
        krel::mime::content_type round;
        FUZZ_CHECK(Rurezizer::contentTypeForExtension(back.view(), round));
        FUZZ_CHECK(textOf(round) == textOf(type));
    }
}

void checkContentType(std::string_view text) {
    const std::size_t slash = text.find('/');
    krel::mime::content_type type;
    type.type = krel::string(fuzz::chars(text.substr(0, slash)));
    type.subtype = krel::string(fuzz::chars(slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1)));
    krel::string extension(fuzz::chars("unchanged"));
    const bool found = Rurezizer::extensionForContentType(type, extension);
    FUZZ_CHECK(found == !type.subtype.empty());
    if (!found) {
        FUZZ_CHECK(fuzz::view(extension) == "unchanged");
        return;
    }
    FUZZ_CHECK(!extension.empty());
    if (fuzz::view(extension) == fuzz::view(type.subtype))
        return;
    // From the table: lower case, and naming a type of the same group.
    FUZZ_CHECK(folded(fuzz::view(extension), false) == fuzz::view(extension));
    krel::mime::content_type named;
    FUZZ_CHECK(Rurezizer::contentTypeForExtension(extension.view(), named));
    FUZZ_CHECK(krel::equals_nocase(named.type.view(), type.type.view()));
    for (bool upper : {false, true}) {
        krel::mime::content_type other;
        other.type = krel::string(fuzz::chars(folded(fuzz::view(type.type), upper)));
        other.subtype = krel::string(fuzz::chars(folded(fuzz::view(type.subtype), upper)));
        krel::string again;
        FUZZ_CHECK(Rurezizer::extensionForContentType(other, again));
        FUZZ_CHECK(fuzz::view(again) == fuzz::view(extension));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    checkExtension(input.substr(0, newline));
    if (newline != std::string_view::npos)
        checkContentType(input.substr(newline + 1));
    return 0;
}
