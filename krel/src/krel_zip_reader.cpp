#include "krel_zip_reader.h"

#include "Posix/krel_platform_error_Posix.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_hash_crc32.h"
#include "krel_incident.h"
#include "krel_inflate.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace krel::zip {

namespace {

namespace file = filesystem2::file;
namespace bytes = krel::hidden::bytes;

constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::int32_t end_record_size = 22;
constexpr std::int32_t central_header_size = 46;
constexpr std::int32_t local_header_size = 30;
// The end record is followed by at most a comment of 65,535 bytes.
constexpr std::int64_t end_record_search_span = end_record_size + 0xFFFF;
// The largest compressed size an entry may have: its data are read into memory in one piece, an array
// of at most 2^31 - 1 bytes.
constexpr std::int64_t max_compressed_size = 0x7FFFFFFF;
// No Deflate stream decodes to more than 1,032 bytes per byte of input (a 258-byte match in two bits);
// the decoder may read two bytes past the end.
constexpr std::int64_t max_deflate_ratio = 1032;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p) {
    return bytes::load_le32(p);
}

// Reads exactly n bytes; false on a short read.
bool read_exact(deserializer& source, unsigned char* out, std::int64_t n) {
    while (n > 0) {
        const std::int32_t chunk = static_cast<std::int32_t>(std::min<std::int64_t>(n, 0x40000000));
        const std::int32_t got = source.read(array_ref<unsigned char>(out, chunk));
        if (got <= 0)
            return false;
        out += got;
        n -= got;
    }
    return true;
}

bool read_text(deserializer& source, string& out, std::int32_t n) {
    out.resize(n);
    return read_exact(source, reinterpret_cast<unsigned char*>(out.data()), n);
}

bool seek_exactly(seekable& s, std::int64_t position) {
    return s.seek_to(position) == position;
}

// An exception that says the source or the sink failed: the archive cannot be read, nothing worse.
bool is_io_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const io_exception&) {
        return true;
    } catch (const posix::platform_exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Records an exception the reader does not expect (out of memory, a fault in the code) before it is
// passed on, so that it is never mistaken for a bad archive.
void log_unexpected(const char* function, const std::exception_ptr& e) noexcept {
    try {
        string text;
        try {
            std::rethrow_exception(e);
        } catch (const exception& k) {
            k.message(text);
        } catch (const std::bad_alloc&) {
            text.append("out of memory");
        } catch (const std::exception& s) {
            text.append(s.what());
        } catch (...) {
            text.append("an exception of unknown type");
        }
        if (auto s = incident::log_error(KREL_LOCATION)) {
            s.message(function);
            s.message("\nUnexpected exception: ");
            s.message(text.view());
        }
    } catch (...) {
    }
}

} // namespace

string_ref describe(failure_reason reason) noexcept {
    switch (reason) {
    case failure_reason::none:
        return "none";
    case failure_reason::cannot_open:
        return "cannot open the file";
    case failure_reason::not_seekable:
        return "the source cannot seek";
    case failure_reason::read_failed:
        return "read failed";
    case failure_reason::no_end_record:
        return "no end of central directory record";
    case failure_reason::several_disks:
        return "spread over several disks";
    case failure_reason::bad_directory:
        return "bad central directory";
    case failure_reason::unsafe_name:
        return "unsafe entry name";
    case failure_reason::overlapping_entries:
        return "overlapping entries";
    case failure_reason::not_open:
        return "no archive open";
    case failure_reason::unsupported:
        return "unsupported entry";
    case failure_reason::too_large:
        return "compressed data too large";
    case failure_reason::impossible_size:
        return "impossible declared size";
    case failure_reason::output_limit:
        return "total output limit reached";
    case failure_reason::sink_too_small:
        return "no room in the sink";
    case failure_reason::bad_local_header:
        return "bad local header";
    case failure_reason::data_beyond_archive:
        return "data beyond the end of the archive";
    case failure_reason::bad_data:
        return "bad compressed data";
    case failure_reason::wrong_size:
        return "wrong size";
    case failure_reason::wrong_crc:
        return "wrong CRC-32";
    case failure_reason::sink_failed:
        return "the sink failed";
    }
    return "unknown";
}

bool is_safe_entry_name(string_ref name) noexcept {
    if (name.empty() || name[0] == '/')
        return false;
    // A drive letter and a colon make an absolute name elsewhere.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= name.size(); ++i) {
        if (i < name.size()) {
            const char c = name[i];
            if (c == '\0' || c == '\\')
                return false;
            if (c != '/')
                continue;
        }
        if (i - start == 2 && name[start] == '.' && name[start + 1] == '.')
            return false;
        start = i + 1;
    }
    return true;
}

reader::reader() noexcept = default;

reader::~reader() {
    close();
}

bool reader::fail_from_exception(const char* function, std::int64_t offset) {
    const std::exception_ptr e = std::current_exception();
    if (is_io_failure(e))
        return fail(failure_reason::read_failed, offset);
    log_unexpected(function, e);
    throw;
}

bool reader::fail(failure_reason reason, std::int64_t offset) noexcept {
    _failure = failure{reason, offset};
    return false;
}

void reader::close() noexcept {
    _entries.clear();
    _comment.clear();
    _source = nullptr;
    _seek = nullptr;
    _size = 0;
    _output_total = 0;
    _owned = deserializer2();
}

void reader::set_output_limit(std::int64_t total) {
    KREL_THROW_IF(total < 0);
    _output_limit = total;
}

bool reader::open(string_ref path) {
    close();
    try {
        file::file_handle f = file::open(path, file::open_existing | file::access_read | file::share_read);
        if (!f.valid())
            return fail(failure_reason::cannot_open);
        _owned = deserializer2::make<file::deserializer_<file::file_handle>>(std::move(f));
        if (!open(*_owned.get())) {
            close();
            return false;
        }
        return true;
    } catch (...) {
        close();
        return fail_from_exception("krel::zip::reader::open");
    }
}

bool reader::open(deserializer& source) {
    // A reader opened from a path passes its own source here; keep it.
    if (_owned.get() != &source)
        close();
    else {
        _entries.clear();
        _comment.clear();
    }
    _failure = failure{};
    try {
        _source = &source;
        _seek = source.as_seekable();
        if (_seek == nullptr)
            fail(failure_reason::not_seekable);
        else if (read_directory() && check_local_ranges())
            return true;
    } catch (...) {
        close();
        return fail_from_exception("krel::zip::reader::open");
    }
    close();
    return false;
}

bool reader::read_directory() {
    _size = _seek->seek_from_end(0);
    if (_size < end_record_size)
        return fail(failure_reason::no_end_record, 0);

    // The end record: the last signature within the span a comment allows.
    const std::int64_t span = std::min(_size, end_record_search_span);
    array<unsigned char> tail;
    tail.resize(static_cast<std::int32_t>(span));
    if (!seek_exactly(*_seek, _size - span) || !read_exact(*_source, tail.data(), span))
        return fail(failure_reason::read_failed, _size - span);
    std::int64_t found = -1;
    for (std::int64_t i = span - end_record_size; i >= 0; --i) {
        if (le32(tail.data() + i) == end_record_signature) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return fail(failure_reason::no_end_record, _size - span);
    const std::int64_t end_record_offset = _size - span + found;
    const unsigned char* e = tail.data() + found;
    const std::uint16_t this_disk = le16(e + 4);
    const std::uint16_t directory_disk = le16(e + 6);
    const std::uint16_t entries_here = le16(e + 8);
    const std::uint16_t entries_total = le16(e + 10);
    const std::uint32_t directory_offset = le32(e + 16);
    const std::uint16_t comment_length = le16(e + 20);
    if (found + end_record_size + comment_length > span)
        return fail(failure_reason::no_end_record, end_record_offset);
    _comment.assign(string_ref(reinterpret_cast<const char*>(e + end_record_size), comment_length));
    if (this_disk != 0 || directory_disk != 0 || entries_here != entries_total)
        return fail(failure_reason::several_disks, end_record_offset);

    if (!seek_exactly(*_seek, directory_offset))
        return fail(failure_reason::bad_directory, directory_offset);
    // Room for what the directory can hold at most, not for what a hostile count claims.
    _entries.reserve(
        static_cast<std::int32_t>(std::min<std::int64_t>(entries_total, _size / central_header_size)));
    unsigned char h[central_header_size];
    std::int64_t at = directory_offset;
    for (std::uint32_t n = 0; n < entries_total; ++n) {
        if (!read_exact(*_source, h, central_header_size) || le32(h) != central_header_signature)
            return fail(failure_reason::bad_directory, at);
        entry item;
        item.version_made_by = le16(h + 4);
        item.version_needed = le16(h + 6);
        item.flags = le16(h + 8);
        item.method = le16(h + 10);
        item.modification_time = le16(h + 12);
        item.modification_date = le16(h + 14);
        item.crc32 = le32(h + 16);
        item.compressed_size = le32(h + 20);
        item.uncompressed_size = le32(h + 24);
        const std::uint16_t name_length = le16(h + 28);
        const std::uint16_t extra_length = le16(h + 30);
        const std::uint16_t comment_length_here = le16(h + 32);
        item.first_disk = le16(h + 34);
        item.internal_attributes = le16(h + 36);
        item.external_attributes = le32(h + 38);
        item.local_header_offset = le32(h + 42);
        if (!read_text(*_source, item.name, name_length))
            return fail(failure_reason::bad_directory, at);
        if (extra_length != 0 && _seek->seek_by(extra_length) > _size)
            return fail(failure_reason::bad_directory, at);
        if (!read_text(*_source, item.comment, comment_length_here))
            return fail(failure_reason::bad_directory, at);
        // A name that could leave the destination folder refuses the whole archive.
        if (!is_safe_entry_name(item.name))
            return fail(failure_reason::unsafe_name, at);
        _entries.push_back(std::move(item));
        at += central_header_size + name_length + extra_length + comment_length_here;
    }
    return true;
}

bool reader::check_local_ranges() {
    // Entries that share compressed data would let a small archive decode to many times what its
    // ratio check allows (every entry passes on its own); real archives never share bytes. An entry
    // without a readable local header is left out here: extracting it fails anyway.
    struct range {
        std::int64_t start;
        std::int64_t end;
    };
    array<range> ranges;
    ranges.reserve(_entries.size());
    unsigned char h[local_header_size];
    for (const entry& e : _entries) {
        if (e.local_header_offset + local_header_size > _size ||
            !seek_exactly(*_seek, e.local_header_offset) || !read_exact(*_source, h, local_header_size) ||
            le32(h) != local_header_signature)
            continue;
        const std::int64_t data_start =
            e.local_header_offset + local_header_size + le16(h + 26) + le16(h + 28);
        ranges.push_back(range{e.local_header_offset, data_start + e.compressed_size});
    }
    std::sort(ranges.begin(), ranges.end(), [](const range& a, const range& b) { return a.start < b.start; });
    for (std::int32_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end)
            return fail(failure_reason::overlapping_entries, ranges[i].start);
    }
    return true;
}

bool reader::extract(const entry& e, serializer& sink) {
    _failure = failure{};
    try {
        return extract_entry(e, sink);
    } catch (...) {
        return fail_from_exception("krel::zip::reader::extract", e.local_header_offset);
    }
}

bool reader::extract_entry(const entry& e, serializer& sink) {
    if (_source == nullptr || _seek == nullptr)
        return fail(failure_reason::not_open);
    const std::int64_t where = e.local_header_offset;
    if ((e.flags & 1) != 0 || (e.method != 0 && e.method != 8))
        return fail(failure_reason::unsupported, where);
    if (e.compressed_size < 0 || e.compressed_size > max_compressed_size)
        return fail(failure_reason::too_large, where);
    // What the compressed data can decode to at most.
    if (e.uncompressed_size < 0 ||
        (e.method == 0 ? e.uncompressed_size != e.compressed_size
                       : e.uncompressed_size > (e.compressed_size + 2) * max_deflate_ratio))
        return fail(failure_reason::impossible_size, where);
    if (e.uncompressed_size > _output_limit - _output_total)
        return fail(failure_reason::output_limit, where);
    const optional<std::int64_t> room = sink.remaining_size();
    if (room.has_value() && *room < e.uncompressed_size)
        return fail(failure_reason::sink_too_small, where);
    unsigned char h[local_header_size];
    if (!seek_exactly(*_seek, where) || !read_exact(*_source, h, local_header_size) ||
        le32(h) != local_header_signature)
        return fail(failure_reason::bad_local_header, where);
    const std::int64_t data_start = where + local_header_size + le16(h + 26) + le16(h + 28);
    // The declared size against what the archive holds, before anything is allocated.
    if (data_start + e.compressed_size > _size)
        return fail(failure_reason::data_beyond_archive, data_start);
    if (!seek_exactly(*_seek, data_start))
        return fail(failure_reason::read_failed, data_start);
    array<unsigned char> compressed; // wiped when freed
    compressed.resize(static_cast<std::int32_t>(e.compressed_size));
    if (!read_exact(*_source, compressed.data(), compressed.size()))
        return fail(failure_reason::read_failed, data_start);

    hash::crc32 crc;
    std::int64_t produced = 0;
    bool sink_ok = true;
    const inflate_sink to_sink([&](array_const_ref<unsigned char> piece) {
        crc.update(piece);
        produced += piece.size();
        sink_ok = sink.write(piece) == piece.size();
        return sink_ok;
    });
    bool decoded = true;
    if (e.method == 0) {
        // Stored data pass through a window of the decoder's size as well.
        for (std::int32_t at = 0; decoded && at < compressed.size(); at += inflate_window_size)
            decoded = to_sink(compressed.view().sub(at, inflate_window_size));
    } else {
        switch (inflate(compressed.view(), e.uncompressed_size, to_sink)) {
        case inflate_status::ok:
            break;
        case inflate_status::bad_data:
            decoded = fail(failure_reason::bad_data, data_start);
            break;
        case inflate_status::too_large:
            decoded = fail(failure_reason::wrong_size, data_start);
            break;
        case inflate_status::sink_failed:
            decoded = false;
            break;
        }
    }
    _output_total += produced;
    if (!sink_ok)
        return fail(failure_reason::sink_failed, data_start);
    if (!decoded)
        return false;
    if (produced != e.uncompressed_size)
        return fail(failure_reason::wrong_size, data_start);
    if (crc.finish() != e.crc32)
        return fail(failure_reason::wrong_crc, data_start);
    return true;
}

} // namespace krel::zip
