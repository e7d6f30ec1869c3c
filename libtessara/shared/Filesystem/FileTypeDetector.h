// Rurezizer::Filesystem::FileTypeDetector: tells a few image and audio formats apart by the magic bytes
// at the start of their data, whatever the file is called, and answers with the format's usual file
// extensions and MIME types (the preferred first).
//
// Built-in types: JPEG (JFIF, Exif and the bare frame markers), PNG, WebP and WAV ("RIFF" with "WEBP"
// or "WAVE" eight bytes in), BMP ("BM"), CAF ("caff"), Ogg and Opus ("OggS", "OpusHead") and MP3
// (frame syncs, "ID3"). The longest pattern that matches decides.
//
// Detection never raises: an unreadable file, a failed read and unrecognised data all give an empty
// result. At most maxHeaderLength() bytes are read from a stream or a file, whatever its size.
//
// Thread: any. The detector is built once, on first use, and is immutable from then on.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Filesystem {

// One magic-byte pattern: a present byte must equal the data byte at offset + its position, an empty
// one matches any byte.
struct FileSignature {
    std::int32_t offset = 0;
    krel::array<krel::optional<unsigned char>> pattern;

    // False for data too short to hold the whole pattern.
    bool matches(krel::array_const_ref<unsigned char> data) const noexcept;
    // offset + the pattern's length.
    std::int32_t end() const noexcept { return offset + pattern.size(); }

    friend bool operator==(const FileSignature& a, const FileSignature& b) noexcept;
};

// One recognisable format. Equal when the three lists are equal element by element, in order (MIME
// types compared by their text).
struct FileType {
    krel::array<krel::string> extensions; // lower case, without the dot
    krel::array<krel::mime::content_type> mimeTypes;
    krel::array<FileSignature> signatures;

    // The built-in types, made when the process starts.
    static const FileType Jpeg;
    static const FileType Png;
    static const FileType Webp;
    static const FileType Bmp;
    static const FileType Wav;
    static const FileType Caf;
    static const FileType Ogg;
    static const FileType Mp3;

    friend bool operator==(const FileType& a, const FileType& b);
};

class FileTypeDetector {
public:
    // The process-wide detector.
    static const FileTypeDetector& instance();

    // A copy of the matching built-in type, or empty.
    static krel::optional<FileType> detect(krel::array_const_ref<unsigned char> bytes);
    // The start of the stream: a seekable stream is read from its start and left where it stood; any
    // other is read from where it is, and the bytes read are gone.
    static krel::optional<FileType> detect(krel::deserializer& stream);
    // The file's first bytes. Only a regular file (links followed) is read: a FIFO, device or folder
    // gives empty at once instead of waiting for a writer.
    static krel::optional<FileType> detect(const krel::filesystem2::path& file);

    // The built-in types, in the order of the constants above.
    const krel::array<FileType>& types() const noexcept { return _types; }
    // The largest offset + pattern length of all signatures.
    std::int32_t maxHeaderLength() const noexcept { return _maxHeaderLength; }

    FileTypeDetector(const FileTypeDetector&) = delete;
    FileTypeDetector& operator=(const FileTypeDetector&) = delete;

private:
    FileTypeDetector();

    krel::optional<FileType> match(krel::array_const_ref<unsigned char> bytes) const;

    struct Candidate {
        std::int32_t type = 0;      // into _types
        std::int32_t signature = 0; // into that type's signatures
        std::int32_t length = 0;    // of the pattern
    };

    krel::array<FileType> _types;
    std::int32_t _maxHeaderLength = 0;
    // One per signature, the longest pattern first.
    krel::array<Candidate> _candidates;
};

} // namespace Rurezizer::Filesystem
