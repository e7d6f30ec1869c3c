#include "krel_multipart_stream.h"

#include <cerrno>

#include "Posix/krel_file_Posix.h"
#include "krel_system_error.h"
#include "krel_exception.h"
#include "krel_formatter.h"

namespace krel::mime {

namespace {

using file_source = filesystem2::file::deserializer_<filesystem2::file::file_handle>;
using blob_source = krel::hidden::blob_deserializer<array<unsigned char>>;

[[noreturn]] void throw_cannot_open(const string& path, int code, const location& where) {
    string text;
    format(text, "Cannot open body source file %{}: %{}", path, system_error::make(code));
    raise(io_exception(std::move(text)), where);
}

deserializer2 blob_of(const string& text) {
    array<unsigned char> bytes(
        array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    return deserializer2::make<blob_source>(std::move(bytes));
}

// The stream format_and_stream returns: segments one after the other.
class aggregator final : public seekable, public deserializer {
public:
    // The segment's size must be known (remaining_size raises krel::optional_is_null_exception
    // otherwise); an empty handle is a segment of size 0.
    void add(deserializer2&& stream) {
        const std::int64_t size = stream ? stream.remaining_size().value() : 0;
        const std::int64_t start = total();
        segment& s = _segments.emplace_back();
        s.stream = std::move(stream);
        s.start = start;
        s.end = start + size;
    }

    std::int64_t seek_to(std::int64_t p) override {
        throw_general_exception_if(p < 0, "Negative seek", KREL_LOCATION);
        if (p == _position)
            return p;
        const std::int32_t target = segment_at(p);

        // Every move is checked before any is made, so a refused seek changes nothing.
        for (std::int32_t k = target; k < _segments.size(); ++k) {
            segment& s = _segments[k];
            const std::int64_t wanted = k == target ? p - s.start : 0;
            throw_general_exception_if(s.offset != wanted && !(s.stream && s.stream.as_seekable()),
                                       "Body source cannot seek", KREL_LOCATION);
        }
        // Segments after the target go back to their starts; the target moves to the offset. Relative
        // moves keep working for streams that did not start at their own position 0.
        for (std::int32_t k = _segments.size() - 1; k >= target; --k) {
            segment& s = _segments[k];
            const std::int64_t wanted = k == target ? p - s.start : 0;
            if (s.offset != wanted) {
                s.stream.as_seekable()->seek_by(wanted - s.offset);
                s.offset = wanted;
            }
        }
        _position = p;
        _current = target;
        return p;
    }
    std::int64_t seek_by(std::int64_t d) override { return seek_to(add_saturated(_position, d)); }
    std::int64_t seek_from_end(std::int64_t d) override { return seek_to(add_saturated(total(), d)); }

    seekable* as_seekable() override { return this; }

    std::int32_t read(array_ref<unsigned char> buffer) override {
        std::int32_t delivered = 0;
        while (delivered < buffer.size() && _current < _segments.size()) {
            segment& s = _segments[_current];
            const std::int64_t left = s.end - _position;
            if (left <= 0) {
                ++_current;
                continue;
            }
            const std::int32_t room = buffer.size() - delivered;
            const std::int32_t want = left < room ? static_cast<std::int32_t>(left) : room;
            const std::int32_t n = s.stream.read(array_ref<unsigned char>(buffer.data() + delivered, want));
            if (n <= 0) {
                raise(io_exception("Body source ended before its recorded size"), KREL_LOCATION);
            }
            delivered += n;
            _position += n;
            s.offset += n;
        }
        return delivered;
    }

    optional<std::int64_t> remaining_size() override {
        const std::int64_t t = total();
        return t > _position ? t - _position : 0;
    }

private:
    struct segment {
        deserializer2 stream;
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::int64_t offset = 0; // how far the stream has been read or moved from its start
    };

    std::int64_t total() const noexcept { return _segments.empty() ? 0 : _segments.back().end; }

    // The first segment that holds the byte at p, or the segment count at or past the end.
    std::int32_t segment_at(std::int64_t p) const noexcept {
        for (std::int32_t k = 0; k < _segments.size(); ++k)
            if (p < _segments[k].end)
                return k;
        return _segments.size();
    }

    static std::int64_t add_saturated(std::int64_t a, std::int64_t b) noexcept {
        std::int64_t r;
        if (__builtin_add_overflow(a, b, &r))
            return b < 0 ? INT64_MIN : INT64_MAX;
        return r;
    }

    array<segment> _segments;
    std::int32_t _current = 0;
    std::int64_t _position = 0;
};

} // namespace

deserializer2 multipart::file_body_source::do_create() {
    // O_NONBLOCK keeps a FIFO from blocking the open; regular files ignore it.
    filesystem2::file::file_handle handle;
    if (const int code = posix::open_for_reading(_path.c_str(), true, handle))
        throw_cannot_open(_path, code, KREL_LOCATION);
    posix::descriptor_info info;
    if (const int code = posix::describe_descriptor(handle.get(), info))
        throw_cannot_open(_path, code, KREL_LOCATION);
    if (!info.regular)
        throw_cannot_open(_path, info.directory ? EISDIR : EINVAL, KREL_LOCATION);
    return deserializer2::make<file_source>(std::move(handle));
}

deserializer2 multipart::stream_body_source::do_create() {
    throw_general_exception_if(_used, "Body source already used", KREL_LOCATION);
    _used = true;
    return std::move(_stream);
}

deserializer2 multipart::format_and_stream(array_const_ref<char> boundary) {
    hidden::check_boundary(boundary);
    hidden::check_headers(*this);

    auto_ptr<aggregator> stream(new aggregator());
    string pending;
    if (!preamble.empty()) {
        pending.append(preamble.view());
        pending.append("\r\n");
    }
    bool first = true;
    for (part* p : parts) {
        hidden::append_part_head(pending, *p, boundary, first);
        first = false;
        if (!p->body_source) {
            pending.append(p->body.view());
            continue;
        }
        stream->add(blob_of(pending));
        pending.clear();
        stream->add(p->body_source->do_create());
    }
    hidden::append_closing(pending, *this, boundary);
    stream->add(blob_of(pending));
    return deserializer2(auto_ptr<deserializer>(std::move(stream)));
}

} // namespace krel::mime
