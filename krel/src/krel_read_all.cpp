#include "krel_read_all.h"

#include <algorithm>

namespace krel {

namespace {

constexpr std::int32_t chunk = 64 * 1024;

array_ref<unsigned char> bytes_at(string& out, std::int32_t offset, std::int32_t count) noexcept {
    return array_ref<unsigned char>(reinterpret_cast<unsigned char*>(out.data() + offset), count);
}

} // namespace

bool read_all(deserializer2& source, string& out) {
    if (!source)
        return true;
    const optional<std::int64_t> size = source.remaining_size();
    const std::int32_t start = out.size();
    if (size.has_value()) {
        const std::int64_t wanted = *size;
        if (wanted <= 0)
            return wanted == 0;
        if (wanted > string::capacity_limit() - start)
            throw_capacity_too_large(KREL_LOCATION);
        out.resize(start + static_cast<std::int32_t>(wanted));
        std::int32_t done = 0;
        while (done < wanted) {
            const std::int32_t n =
                source.read(bytes_at(out, start + done, static_cast<std::int32_t>(wanted) - done));
            if (n <= 0)
                break;
            done += n;
        }
        out.resize(start + done);
        return done == wanted;
    }
    for (;;) {
        const std::int32_t at = out.size();
        out.resize(at + chunk);
        const std::int32_t n = source.read(bytes_at(out, at, chunk));
        out.resize(at + std::max(n, 0));
        if (n <= 0)
            return true;
    }
}

} // namespace krel
