#include "shared/Download/WebFileNames.h"

namespace Rurezizer::Downloader {

namespace {

bool isAsciiAlnum(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

bool isWebUrl(const krel::url& url) noexcept {
    return krel::equals_nocase(url.scheme.view(), "http") || krel::equals_nocase(url.scheme.view(), "https");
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
