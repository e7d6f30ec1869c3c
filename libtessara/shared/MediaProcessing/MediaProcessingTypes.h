// The vocabulary of media processing: what is known of a file to process, the limits an image or a
// video is processed within, and what a processor answers.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"

#include <cstdint>

namespace Rurezizer::MediaProcessing {

KREL_STRING_ENUM(MediaProcessingResult, (Success, 0, "Success"), (Failed, 1, "Failed"), (Unsupported, 2, "Unsupported"));

// The names are the image writer's format names and the output files' extensions.
KREL_STRING_ENUM(ImageCompressionFormat, (JPEG, 0, "JPEG"), (WEBP, 1, "WEBP"));

KREL_STRING_ENUM(VideoQuality, (Original, 0, "Original"), (Low, 1, "Low"), (Medium, 2, "Medium"), (High, 3, "High"));

struct MediaInfo {
    krel::filesystem2::path path;
    krel::string fileName;
    krel::optional<krel::mime::content_type> mimeType;
};

struct ImageProcessingParams {
    krel::optional<std::int32_t> maxWidth;
    krel::optional<std::int32_t> maxHeight;
    // The byte limit is this times 1024.
    krel::optional<std::int32_t> maxSizeInKilobytes;
    // The encoder's quality, 0 to 100.
    krel::optional<std::int32_t> quality;
    // Acceptable output formats, the preferred first.
    krel::optional<krel::array<ImageCompressionFormat>> formats;
};

struct VideoProcessingParams {
    VideoQuality quality = VideoQuality::Original();
    krel::optional<std::int32_t> maxSizeInKilobytes;
};

// A produced file and the name to present it under.
struct FileDescriptor {
    krel::filesystem2::path path;
    krel::string fileName;
};

struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct VideoProperties {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Microseconds, a whole number of milliseconds.
    std::int64_t duration = 0;
};

} // namespace Rurezizer::MediaProcessing
