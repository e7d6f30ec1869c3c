#include "krel_zip_reader.h"

#include "krel_crypto_bytes.h"
#include "krel_file.h"
#include "krel_hash_crc32.h"
#include "krel_inflate.h"

#include <cstring>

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
// The largest compressed size an entry may have: its data are read into memory in one piece.
constexpr std::uint32_t max_compressed_size = 0x80000000u;
// No Deflate stream decodes to more than 1,032 bytes per byte of input (a 258-byte match in two bits);
// the decoder may read two bytes past the end.
constexpr std::uint64_t max_deflate_ratio = 1032;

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

} // namespace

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

void reader::close() noexcept {
    _entries.clear();
    _comment.clear();
    _source = nullptr;
    _seek = nullptr;
    _size = 0;
    _owned = deserializer2();
}

bool reader::open(string_ref path) {
    close();
    try {
        file::file_handle f = file::open(path, file::open_existing | file::access_read | file::share_read);
        if (!f.valid())
            return false;
        _owned = deserializer2::make<file::deserializer_<file::file_handle>>(std::move(f));
        if (!open(*_owned.get())) {
            close();
            return false;
        }
        return true;
    } catch (...) {
        close();
        return false;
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
    try {
        _source = &source;
        _seek = source.as_seekable();
        if (_seek != nullptr && read_directory())
            return true;
    } catch (...) {
    }
    close();
    return false;
}

bool reader::read_directory() {
    _size = _seek->seek_from_end(0);
    if (_size < end_record_size)
        return false;

    // The end record: the last signature within the span a comment allows.
    const std::int64_t span = std::min(_size, end_record_search_span);
    array<unsigned char> tail;
    tail.resize(static_cast<std::int32_t>(span));
    if (!seek_exactly(*_seek, _size - span) || !read_exact(*_source, tail.data(), span))
        return false;
    std::int64_t found = -1;
    for (std::int64_t i = span - end_record_size; i >= 0; --i) {
        if (le32(tail.data() + i) == end_record_signature) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return false;
    const unsigned char* e = tail.data() + found;
    const std::uint16_t this_disk = le16(e + 4);
    const std::uint16_t directory_disk = le16(e + 6);
    const std::uint16_t entries_here = le16(e + 8);
    const std::uint16_t entries_total = le16(e + 10);
    const std::uint32_t directory_offset = le32(e + 16);
    const std::uint16_t comment_length = le16(e + 20);
    if (found + end_record_size + comment_length > span)
        return false;
    _comment.assign(string_ref(reinterpret_cast<const char*>(e + end_record_size), comment_length));
    if (this_disk != 0 || directory_disk != 0 || entries_here != entries_total)
        return false;

    if (!seek_exactly(*_seek, directory_offset))
        return false;
    // Room for what the directory can hold at most, not for what a hostile count claims.
    _entries.reserve(
        static_cast<std::int32_t>(std::min<std::int64_t>(entries_total, _size / central_header_size)));
    unsigned char h[central_header_size];
    for (std::uint32_t n = 0; n < entries_total; ++n) {
        if (!read_exact(*_source, h, central_header_size) || le32(h) != central_header_signature)
            return false;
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
            return false;
        if (extra_length != 0 && _seek->seek_by(extra_length) > _size)
            return false;
        if (!read_text(*_source, item.comment, comment_length_here))
            return false;
        // A name that could leave the destination folder refuses the whole archive.
        if (!is_safe_entry_name(item.name))
            return false;
        _entries.push_back(std::move(item));
    }
    return true;
}

bool reader::extract(const entry& e, serializer& sink) {
    if (_source == nullptr || _seek == nullptr)
        return false;
    if (e.compressed_size > max_compressed_size || (e.flags & 1) != 0 || (e.method != 0 && e.method != 8))
        return false;
    // What the compressed data can decode to at most.
    if (e.method == 0 ? e.uncompressed_size != e.compressed_size
                      : e.uncompressed_size > (std::uint64_t{e.compressed_size} + 2) * max_deflate_ratio)
        return false;
    try {
        const optional<std::int64_t> room = sink.remaining_size();
        if (room.has_value() && *room < e.uncompressed_size)
            return false;
        unsigned char h[local_header_size];
        if (!seek_exactly(*_seek, e.local_header_offset) || !read_exact(*_source, h, local_header_size) ||
            le32(h) != local_header_signature)
            return false;
        const std::int64_t data_start =
            std::int64_t{e.local_header_offset} + local_header_size + le16(h + 26) + le16(h + 28);
        // The declared size against what the archive holds, before anything is allocated.
        if (data_start + std::int64_t{e.compressed_size} > _size || !seek_exactly(*_seek, data_start))
            return false;
        array<unsigned char> compressed; // wiped when freed
        compressed.resize(static_cast<std::int32_t>(e.compressed_size));
        if (!read_exact(*_source, compressed.data(), compressed.size()))
            return false;

        hash::crc32 crc;
        std::int64_t produced = 0;
        bool sink_ok = true;
        const inflate_sink to_sink([&](array_const_ref<unsigned char> piece) {
            crc.update(piece);
            produced += piece.size();
            sink_ok = sink.write(piece) == piece.size();
            return sink_ok;
        });
        if (e.method == 0) {
            // Stored data pass through a window of the decoder's size as well.
            for (std::int32_t at = 0; at < compressed.size(); at += inflate_window_size) {
                if (!to_sink(compressed.view().sub(at, inflate_window_size)))
                    return false;
            }
        } else if (inflate(compressed.view(), e.uncompressed_size, to_sink) != inflate_status::ok) {
            return false;
        }
        return sink_ok && produced == e.uncompressed_size && crc.finish() == e.crc32;
    } catch (...) {
        return false;
    }
}

} // namespace krel::zip
