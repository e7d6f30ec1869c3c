#include "krel_xml_parser.h"

#include <cstring>

#include "Posix/krel_file_Posix.h"
#include "krel_serializer.h"

namespace krel::xml {

bool parser::feed(array_const_ref<char> bytes, std::int32_t* consumed) {
    std::int32_t taken = 0;
    if (_context.state != tokenizer::error && _context.state != tokenizer::after_root)
        taken = tokenizer::run(_context, bytes);
    if (consumed)
        *consumed = taken;
    return _context.state != tokenizer::error;
}

bool tree::parse(array_const_ref<char> text, std::int32_t* consumed) {
    tree_builder builder;
    parser context(builder);
    const bool fed = context.feed(text, consumed);
    if (!fed || !builder.root())
        return false;
    // The old contents leave with the builder.
    swap(*builder.root());
    return true;
}

bool tree::read(deserializer& source) {
    unsigned char buffer[read_chunk_size];
    bool accepted = false;
    try {
        tree_builder builder;
        parser context(builder);
        for (;;) {
            const std::int32_t n = source.read(array_ref<unsigned char>(buffer, read_chunk_size));
            if (n < 1)
                break;
            // Past the top-level element the input is still drained, but not parsed.
            if (!context.feed(array_const_ref<char>(reinterpret_cast<const char*>(buffer), n)))
                break;
        }
        if (context.state() != tokenizer::error && builder.root()) {
            swap(*builder.root());
            accepted = true;
        }
    } catch (...) {
        accepted = false;
    }
    hidden::secure_zero(buffer, sizeof buffer);
    return accepted;
}

bool tree::load(array_const_ref<char> path) {
    // A NUL inside the text would silently name another file.
    if (std::memchr(path.data(), 0, static_cast<std::size_t>(path.size())))
        return false;
    const string name(path);
    filesystem2::file::file_handle file;
    if (posix::open_for_reading(name.data(), false, file) != 0)
        return false;
    filesystem2::file::deserializer_<filesystem2::file::file_handle&> source(file);
    return read(source);
}

} // namespace krel::xml
