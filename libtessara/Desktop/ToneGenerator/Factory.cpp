#include "Desktop/ToneGenerator/Factory.h"

#include "shared/Filesystem/PlatformPaths.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"

#include "krel_file.h"
#include "krel_string.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace ToneGenerator {

namespace {

// The quoted name of word("name"), scanned with a stack of open brackets and quotes; nothing when the
// text is not of that shape (text between "(" and the quote, a ")" with nothing open, an unclosed
// bracket or quote).
std::optional<std::string_view> scanQuotedName(std::string_view element) {
    enum class Marker { bracket, quote };
    std::vector<Marker> open;
    std::size_t tokenStart = 0;
    std::size_t tokenLength = 0;
    std::optional<std::string_view> name;
    for (std::size_t i = 0; i < element.size(); ++i) {
        const char c = element[i];
        if (c == '(' && tokenLength != 0) {
            tokenLength = 0;
            open.push_back(Marker::bracket);
        } else if (c == '"' && !open.empty() && open.back() == Marker::bracket) {
            if (tokenLength != 0)
                return std::nullopt;
            open.push_back(Marker::quote);
        } else if (c == '"' && !open.empty() && open.back() == Marker::quote) {
            name = element.substr(tokenStart, tokenLength);
            tokenLength = 0;
            open.pop_back();
        } else if (c == ')') {
            if (tokenLength != 0 || open.empty())
                return std::nullopt;
            open.pop_back();
        } else {
            if (tokenLength == 0)
                tokenStart = i;
            ++tokenLength;
        }
    }
    if (!open.empty() || !name)
        return std::nullopt;
    return name;
}

} // namespace

std::optional<std::string_view> Factory::fileName(std::string_view element) {
    // Exactly three pieces around the double quotation marks: the name is the middle one.
    const std::size_t open = element.find('"');
    if (open == std::string_view::npos)
        return std::nullopt;
    const std::size_t close = element.find('"', open + 1);
    if (close == std::string_view::npos || element.find('"', close + 1) != std::string_view::npos)
        return std::nullopt;
    const auto scanned = scanQuotedName(element);
    if (!scanned)
        return std::nullopt;
    const std::string_view name = *scanned;
    // Exactly one "." in the whole element, and it stands inside the name between a base and an
    // extension.
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
        element.find('.') != element.rfind('.'))
        return std::nullopt;
    // The name joins a folder of ours: anything that could leave it, or that the system cuts, is refused.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name.size() > static_cast<std::size_t>(krel::filesystem2::max_file_name_length()))
        return std::nullopt;
    return name;
}

krel::filesystem2::path Factory::fileLocation(std::string_view name, const krel::filesystem2::path& dataFolder,
                                              const krel::filesystem2::path& bundleFolder) {
    const krel::string_ref segment(name.data(), static_cast<std::int32_t>(name.size()));
    krel::filesystem2::path inData = dataFolder / segment;
    if (krel::filesystem2::get_kind(inData.to_string()) == krel::filesystem2::kind::file)
        return inData;
    return bundleFolder / segment;
}

std::unique_ptr<Base> Factory::createFileTone(std::int32_t sampleRate, std::string_view element) {
    const auto name = fileName(element);
    if (!name)
        return nullptr;
    const krel::filesystem2::path file = fileLocation(*name, _dataFolder ? *_dataFolder : Rurezizer::Filesystem::platformDataPath(),
                                                      _bundleFolder ? *_bundleFolder : Rurezizer::Filesystem::platformBundlePath());
    auto generator = std::make_unique<WAVFileToneGenerator2>(sampleRate, file, false);
    // Its playing time at the output rate, in whole milliseconds.
    const auto length = static_cast<std::uint64_t>(std::max(generator->playbackLength(), 0));
    const auto rate = static_cast<std::uint64_t>(std::max(sampleRate, 0));
    generator->durationMs = rate == 0 ? 0 : static_cast<std::int32_t>(std::min<std::uint64_t>(length * 1000 / rate, std::numeric_limits<std::int32_t>::max()));
    return generator;
}

} // namespace ToneGenerator
