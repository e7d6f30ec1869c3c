#include "krel_read_all.h"

#include <type_traits>

namespace krel {

namespace {

constexpr std::int32_t chunk = 4096;

template <class Buffer> array_ref<unsigned char> tail_of(Buffer& out, std::int32_t from) noexcept {
    return array_ref<unsigned char>(reinterpret_cast<unsigned char*>(out.data() + from), out.size() - from);
}

// Keeps only the first `keep` elements; a thrown read leaves no unfilled room behind either.
template <class Buffer> class trim_on_exit {
public:
    trim_on_exit(Buffer& out, std::int32_t keep) noexcept : _out(out), _keep(keep) {}
    ~trim_on_exit() {
        if (_out.size() > _keep)
            _out.resize(_keep);
    }
    void set(std::int32_t keep) noexcept { _keep = keep; }

private:
    Buffer& _out;
    std::int32_t _keep;
};

template <class Source, class Buffer> bool append_from(Source& source, Buffer& out) {
    static_assert(sizeof(typename Buffer::value_type) == 1);
    constexpr std::int32_t limit = Buffer::capacity_limit();
    const std::int32_t start = out.size();
    const optional<std::int64_t> size = source.remaining_size();
    trim_on_exit<Buffer> trim(out, start);

    if (size.has_value()) {
        const std::int64_t wanted = *size;
        if (wanted < 0 || wanted > limit - start)
            return false;
        const std::int32_t end = start + static_cast<std::int32_t>(wanted);
        out.resize(end);
        std::int32_t at = start;
        while (at < end) {
            const std::int32_t n = source.read(tail_of(out, at));
            if (n <= 0 || n > end - at)
                return false;
            at += n;
            trim.set(at);
        }
        return true;
    }

    for (;;) {
        const std::int32_t at = out.size();
        const std::int32_t room = limit - at;
        if (room == 0) {
            // The buffer cannot grow, so the source must be at its end; otherwise reporting success
            // would silently drop the rest.
            unsigned char probe;
            return source.read(array_ref<unsigned char>(&probe, 1)) == 0;
        }
        // Growing in place keeps the bytes where they will stay: no second copy of the data. resize
        // alone would reallocate to the exact size at every chunk, so room is reserved half again at
        // a time and the copies stay linear in the total.
        const std::int32_t grown = at + (room < chunk ? room : chunk);
        if (out.capacity() < grown)
            out.reserve(at / 2 < limit - grown ? grown + at / 2 : limit);
        out.resize(grown);
        const std::int32_t n = source.read(tail_of(out, at));
        if (n < 0 || n > out.size() - at)
            return false;
        out.resize(at + n);
        trim.set(at + n);
        if (n == 0)
            return true;
    }
}

// An empty handle holds no source and has nothing to give.
template <class Buffer> bool append_from_handle(deserializer2& source, Buffer& out) {
    deserializer* const stream = source.get();
    return stream == nullptr || append_from(*stream, out);
}

} // namespace

bool append_all(deserializer& source, array<unsigned char>& out) {
    return append_from(source, out);
}

bool append_all(deserializer& source, string& out) {
    return append_from(source, out);
}

bool append_all(deserializer2& source, array<unsigned char>& out) {
    return append_from_handle(source, out);
}

bool append_all(deserializer2& source, string& out) {
    return append_from_handle(source, out);
}

array<unsigned char> read_all(deserializer2& source) {
    array<unsigned char> out;
    if (!append_all(source, out))
        array<unsigned char>().swap(out); // the old block is wiped and freed here
    return out;
}

} // namespace krel
