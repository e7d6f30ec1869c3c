#pragma once

// krel::zip::reader: reads zip archives (single disk, stored or Deflate entries, as the PKWARE
// application note describes them). It finds the end of central directory record, reads the central
// directory into a list of entries, and extracts one entry at a time into a byte sink through its own
// Deflate decoder (krel_inflate.h). Every extracted entry must match the CRC-32 and the size that the
// central directory records for it.
//
// Every archive is taken as hostile:
//  - an archive with an entry whose name could leave the folder it is unpacked into (empty, holding a
//    NUL byte or a backslash, starting with "/" or a drive letter and colon, or with a ".." segment) is
//    refused as a whole when it is opened, before anything is extracted;
//  - an entry's compressed size is checked against what the archive holds after its local header,
//    and its declared size against what that compressed size can possibly decode to, before anything
//    is allocated;
//  - output stops at the declared size: a stream that would produce more, or one that produces less,
//    fails the extraction.
// A failed extraction may already have handed some output to the sink; the caller discards it.
//
// Not supported: archives spread over several disks, ZIP64, encrypted entries, methods other than 0 and
// 8. Nothing is logged or thrown: every failure is a false result. The compressed data and the output
// window are wiped before they are freed. One reader is used by one thread at a time.

#include "krel_array.h"
#include "krel_serializer.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::zip {

// One entry, from its central directory header (the extra field is not kept).
struct entry {
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0; // bit 0: encrypted; bit 3: sizes in a data descriptor
    std::uint16_t method = 0;
    std::uint16_t modification_time = 0;
    std::uint16_t modification_date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t first_disk = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::uint32_t local_header_offset = 0;
    string name;    // the stored bytes, no character conversion
    string comment; // the stored bytes
};

// Whether a stored name is safe to unpack under a folder (see the header's text). A name ending in "/"
// names a folder and is safe when the rest is.
bool is_safe_entry_name(string_ref name) noexcept;

class reader {
public:
    reader() noexcept;
    ~reader();
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Opens the archive file (for reading; the reader keeps it open). False when the file cannot be
    // opened or is not an acceptable archive; the reader is then closed.
    bool open(string_ref path);

    // Opens the archive from a source that can seek, which the caller keeps alive until close.
    bool open(deserializer& source);

    // The entries in central-directory order.
    const array<entry>& entries() const noexcept { return _entries; }

    // The archive's comment.
    const string& comment() const noexcept { return _comment; }

    // Writes the entry's bytes to the sink; true when they were all written (the sink must take every
    // piece whole) and matched the entry's size and CRC-32. The entry must come from this reader's list.
    bool extract(const entry& e, serializer& sink);

    // Forgets the entries and detaches the source (closing a file the reader opened).
    void close() noexcept;

private:
    bool read_directory();

    deserializer2 _owned; // the file source when the reader opened the archive from a path
    deserializer* _source = nullptr;
    seekable* _seek = nullptr;
    std::int64_t _size = 0;
    array<entry> _entries;
    string _comment;
};

} // namespace krel::zip
