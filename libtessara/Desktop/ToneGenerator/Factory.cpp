#include "Desktop/ToneGenerator/Factory.h"

#include "krel_file.h"
#include "krel_string.h"

namespace ToneGenerator {

std::optional<std::string_view> Factory::fileName(std::string_view element) {
    // Exactly three pieces around the double quotation marks: the name is the middle one.
    const std::size_t open = element.find('"');
    if (open == std::string_view::npos)
        return std::nullopt;
    const std::size_t close = element.find('"', open + 1);
    if (close == std::string_view::npos || element.find('"', close + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view name = element.substr(open + 1, close - open - 1);
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
        name.find('.', dot + 1) != std::string_view::npos)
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

std::unique_ptr<Base> Factory::createFileTone(std::int32_t, std::string_view element) {
    const auto name = fileName(element);
    if (!name)
        return nullptr;
    // No file tone generator exists in this layer yet (see the header); once it does, it plays
    // fileLocation(name, platformDataPath(), platformBundlePath()).
    return nullptr;
}

} // namespace ToneGenerator
