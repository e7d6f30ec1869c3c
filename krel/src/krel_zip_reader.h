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
//    fails the extraction;
//  - an archive whose entries share bytes (local header and compressed data) is refused when it is
//    opened: each entry must bring its own compressed data to pass the size checks;
//  - the extractions of one open archive produce at most a total the caller sets (set_output_limit).
// A failed extraction may already have handed some output to the sink; the caller discards it.
//
// Not supported: archives spread over several disks, ZIP64, encrypted entries, methods other than 0 and
// 8. Every failure is a false result, and last_failure() says why and where. A failure of the source or
// the sink (krel::io_exception, krel::posix::platform_exception) is such a result too; any other
// exception (out of memory, a fault in the code) is logged to the incident log and passed on. The
// compressed data and the output window are wiped before they are freed. One reader is used by one
// thread at a time.

#include "krel_array.h"
#include "krel_serializer.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::zip {

// One entry, from its central directory header (the extra field is not kept). Sizes and offsets are
// held in 64 bits so that values of 2^31 and more stay what the archive says.
struct entry {
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0; // bit 0: encrypted; bit 3: sizes in a data descriptor
    std::uint16_t method = 0;
    std::uint16_t modification_time = 0;
    std::uint16_t modification_date = 0;
    std::uint32_t crc32 = 0;
    std::int64_t compressed_size = 0;
    std::int64_t uncompressed_size = 0;
    std::uint16_t first_disk = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::int64_t local_header_offset = 0;
    string name;    // the stored bytes, no character conversion
    string comment; // the stored bytes
};

// Why the last open or extract failed.
enum class failure_reason : std::int32_t {
    none = 0,
    cannot_open = 1,          // the file could not be opened
    not_seekable = 2,         // the source cannot seek
    read_failed = 3,          // the source failed, or ended before what the archive declares
    no_end_record = 4,        // no end of central directory record in the last 64 KiB
    several_disks = 5,        // spread over disks, or fewer entries on this disk than in all
    bad_directory = 6,        // a central directory header is missing or runs past the archive
    unsafe_name = 7,          // an entry name could leave the folder it is unpacked into
    overlapping_entries = 8,  // two entries' local headers and data share bytes
    not_open = 9,             // extract without an open archive
    unsupported = 10,         // encrypted, or a method other than stored and Deflate
    too_large = 11,           // compressed data larger than the reader takes into memory
    impossible_size = 12,     // a declared size its compressed data cannot give
    output_limit = 13,        // the entry would take the reader's total output past its limit
    sink_too_small = 14,      // the sink has no room for the declared size
    bad_local_header = 15,    // no local header where the directory points
    data_beyond_archive = 16, // the compressed data would run past the end of the archive
    bad_data = 17,            // not a valid Deflate stream, or cut off
    wrong_size = 18,          // the data give more or fewer bytes than declared
    wrong_crc = 19,           // the data do not match the declared CRC-32
    sink_failed = 20,         // the sink did not take a piece whole
};

// A short English text for the reason ("overlapping entries"); "unknown" for any other value.
string_ref describe(failure_reason reason) noexcept;

struct failure {
    failure_reason reason = failure_reason::none;
    std::int64_t offset = -1; // where in the archive the fault lies; -1 when it has no place
};

// The total output a reader allows by default: more than any archive without ZIP64 holds in one entry.
inline constexpr std::int64_t default_output_limit = std::int64_t{1} << 32;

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
    // opened or is not an acceptable archive (an unsafe name, or entries whose local headers and data
    // overlap, refuse it as a whole); the reader is then closed.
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

    // Forgets the entries and detaches the source (closing a file the reader opened). The total output
    // counted against the limit starts again from zero; the limit itself stays.
    void close() noexcept;

    // Why the last open or extract failed (reason none after one that succeeded).
    [[nodiscard]] const failure& last_failure() const noexcept { return _failure; }

    // The most bytes that the extractions of one open archive may produce together. An entry whose
    // declared size would pass it is refused before anything of it is read. Non-negative.
    void set_output_limit(std::int64_t total);
    [[nodiscard]] std::int64_t output_limit() const noexcept { return _output_limit; }
    // What the extractions since the archive was opened produced.
    [[nodiscard]] std::int64_t output_total() const noexcept { return _output_total; }

private:
    bool read_directory();
    bool check_local_ranges();
    bool extract_entry(const entry& e, serializer& sink);
    bool fail(failure_reason reason, std::int64_t offset = -1) noexcept;
    // Only inside a catch block: a source or sink failure becomes read_failed; anything else is
    // logged and rethrown.
    bool fail_from_exception(const char* function, std::int64_t offset = -1);

    deserializer2 _owned; // the file source when the reader opened the archive from a path
    deserializer* _source = nullptr;
    seekable* _seek = nullptr;
    std::int64_t _size = 0;
    array<entry> _entries;
    string _comment;
    failure _failure;
    std::int64_t _output_limit = default_output_limit;
    std::int64_t _output_total = 0;
};

} // namespace krel::zip
