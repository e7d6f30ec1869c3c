// The platform's reader of file elements in tone descriptions: wav("name.ext") names a sound file,
// looked up first in the data folder and then among the read-only files.
//
// The name comes from provisioning, so it is taken only as one plain file name: exactly one quoted
// piece, a non-empty base and extension around a single ".", no "/", no NUL, at most 255 bytes.
//
// The file plays once through WAVFileToneGenerator2 at the description's rate, and its element lasts
// as long as the file plays at that rate; a file that cannot be played gives a silent element of 0 ms.
//
// Thread: any.
#pragma once

#include "krel_filesystem_path.h"
#include "shared/ToneGenerator/FactoryBase.h"

#include <optional>
#include <string_view>
#include <utility>

namespace ToneGenerator {

class Factory : public FactoryBase {
public:
    // The folders from the platform.
    Factory() = default;
    // The folders given (for callers that know them).
    Factory(krel::filesystem2::path dataFolder, krel::filesystem2::path bundleFolder)
        : _dataFolder(std::move(dataFolder)), _bundleFolder(std::move(bundleFolder)) {}

    std::unique_ptr<Base> createFileTone(std::int32_t sampleRate, std::string_view element) override;

    // The plain file name inside a file element, or nothing when the element does not name one safely.
    static std::optional<std::string_view> fileName(std::string_view element);
    // The data folder's file of that name when it exists, else the read-only files' one (which may be
    // missing).
    static krel::filesystem2::path fileLocation(std::string_view name, const krel::filesystem2::path& dataFolder,
                                                const krel::filesystem2::path& bundleFolder);

private:
    std::optional<krel::filesystem2::path> _dataFolder;
    std::optional<krel::filesystem2::path> _bundleFolder;
};

} // namespace ToneGenerator
