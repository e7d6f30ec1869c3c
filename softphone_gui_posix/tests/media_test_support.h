// Pictures and clips for the media processors' tests, made by ImageMagick and ffmpeg in a folder of
// the test's own, and what the tests read back with identify, ffprobe and dwebp.
#pragma once

#include "storage_test_support.h"

#include "Qt/krel_qt_string.h"
#include "shared/MediaProcessing/MediaCompressors.h"

#include "toast_test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace media_test {

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The command's standard output; empty when it failed.
inline std::string output(const std::string& command) {
    int status = 0;
    const std::string out = storage_test::run(command + " 2>/dev/null", status);
    return status == 0 ? out : std::string();
}

inline bool make(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// "WxH" of a picture, by ImageMagick.
inline std::string pictureSize(const std::string& path) {
    return output("identify -format '%wx%h' '" + path + "[0]'");
}

// Gives a JPEG file an EXIF orientation (1 to 8) in an APP1 segment right after its start marker.
inline bool setJpegOrientation(const std::string& path, unsigned orientation) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xD8") != 0)
        return false;
    std::string exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
    exif += static_cast<char>(orientation >> 8);
    exif += static_cast<char>(orientation & 0xFF);
    exif += std::string(6, '\0');
    std::string segment("\xFF\xE1", 2);
    segment += static_cast<char>((exif.size() + 2) >> 8);
    segment += static_cast<char>((exif.size() + 2) & 0xFF);
    bytes.insert(2, segment + exif);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

inline krel::string kstring(const std::string& s) {
    return krel::string(krel::string_ref(s));
}

inline std::string str(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

inline Rurezizer::MediaProcessing::MediaInfo mediaInfo(const std::string& path, const char* mime) {
    Rurezizer::MediaProcessing::MediaInfo info;
    info.path = krel::filesystem2::path(krel::string_ref(path));
    const std::size_t slash = path.rfind('/');
    info.fileName = kstring(path.substr(slash == std::string::npos ? 0 : slash + 1));
    if (mime != nullptr) {
        krel::mime::content_type type;
        if (type.parse(krel::string_ref(mime)))
            info.mimeType = type;
    }
    return info;
}

// One request's answer.
struct Answer {
    bool called = false;
    Rurezizer::MediaProcessing::MediaProcessingResult result = Rurezizer::MediaProcessing::MediaProcessingResult::Failed();
    krel::optional<Rurezizer::MediaProcessing::FileDescriptor> file;

    Rurezizer::MediaProcessing::CompressionCallback callback() {
        return Rurezizer::MediaProcessing::CompressionCallback(
            [this](Rurezizer::MediaProcessing::MediaProcessingResult r,
                   krel::optional<Rurezizer::MediaProcessing::FileDescriptor> f) {
                called = true;
                result = r;
                file = std::move(f);
            });
    }
    bool wait() {
        return toast_test::waitForEvents([this] { return called; });
    }
    std::string path() const { return file ? str(file->path.to_string()) : std::string(); }
    std::string name() const { return file ? str(file->fileName) : std::string(); }
};

} // namespace media_test
