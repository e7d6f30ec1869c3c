// The platform's reader of file elements in tone descriptions: wav("name.ext") names a sound file,
// looked up first in the data folder and then among the read-only files.
//
// The name comes from provisioning, so it is taken only as one plain file name: exactly one quoted
// piece, a non-empty base and extension around a single ".", no "/", no NUL, at most 255 bytes.
//
// Playing the file needs the file tone generator, which this layer does not have yet: until it does,
// createFileTone gives null and the element is left out of its description.
//
// Thread: any.
#pragma once

#include "krel_filesystem_path.h"
#include "shared/ToneGenerator/FactoryBase.h"

#include <optional>
#include <string_view>

namespace ToneGenerator {

class Factory : public FactoryBase {
public:
    std::unique_ptr<Base> createFileTone(std::int32_t sampleRate, std::string_view element) override;

    // The plain file name inside a file element, or nothing when the element does not name one safely.
    static std::optional<std::string_view> fileName(std::string_view element);
    // The data folder's file of that name when it exists, else the read-only files' one (which may be
    // missing).
    static krel::filesystem2::path fileLocation(std::string_view name, const krel::filesystem2::path& dataFolder,
                                                const krel::filesystem2::path& bundleFolder);
};

} // namespace ToneGenerator
