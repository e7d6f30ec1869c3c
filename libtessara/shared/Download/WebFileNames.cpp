#include "shared/Download/WebFileNames.h"

namespace Rurezizer::Downloader {

namespace {

bool isAsciiAlnum(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool equalsIgnoringCase(krel::array_const_ref<char> text, const char* lower) noexcept {
    const krel::array_const_ref<char> expected(lower);
    if (text.size() != expected.size())
        return false;
    for (std::int32_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != expected[i])
            return false;
    }
    return true;
}

} // namespace

bool isWebUrl(const krel::url& url) noexcept {
    return equalsIgnoringCase(url.scheme.view(), "http") || equalsIgnoringCase(url.scheme.view(), "https");
}

krel::string fileExtensionForPath(krel::array_const_ref<char> path) {
    std::int32_t dot = path.size() - 1;
    while (dot >= 0 && path[dot] != '.')
        --dot;
    const krel::array_const_ref<char> tail = dot < 0 ? krel::array_const_ref<char>() : path.sub(dot + 1);
    bool plain = !tail.empty() && tail.size() <= 8;
    for (const char c : tail)
        plain = plain && isAsciiAlnum(c);
    return plain ? krel::string(tail) : krel::string(krel::string_ref("jpg"));
}

} // namespace Rurezizer::Downloader
