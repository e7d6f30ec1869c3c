#include "krel_xml_parser.h"

#include <cstring>

#include "Posix/krel_file_Posix.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_serializer.h"

namespace krel::xml {

bool parser::feed(array_const_ref<char> bytes, std::int32_t* consumed) {
    std::int32_t taken = 0;
    if (_context.state != tokenizer::error && _context.state != tokenizer::after_root)
        taken = tokenizer::run(_context, bytes);
    _offset += taken;
    if (consumed)
        *consumed = taken;
    return _context.state != tokenizer::error;
}

parse_error parser::error() const noexcept {
    if (_context.state != tokenizer::error)
        return parse_error{};
    return parse_error{_context.reason ? _context.reason : "the document is not well-formed", _offset - 1};
}

namespace {

// Why a parse that met no error still gave no tree: the input stopped first.
parse_error ended_early(const parser& context) noexcept {
    const bool started = context.depth() > 0 || context.state() == tokenizer::element_name;
    return parse_error{started ? "the input ends inside the top-level element" : "the input holds no element",
                       context.offset()};
}

// Takes the built tree into `target` when the parse met no error and finished its top-level element.
bool take_tree(tree& target, tree_builder& builder, const parser& context, parse_error& why) {
    if (context.state() == tokenizer::error) {
        why = context.error();
        return false;
    }
    if (!builder.root()) {
        why = ended_early(context);
        return false;
    }
    // The old contents leave with the builder.
    target.swap(*builder.root());
    return true;
}

} // namespace

bool tree::parse(array_const_ref<char> text, std::int32_t* consumed) {
    parse_error unused;
    return parse(text, unused, consumed);
}

bool tree::parse(array_const_ref<char> text, parse_error& why, std::int32_t* consumed) {
    tree_builder builder;
    parser context(builder);
    if (!context.feed(text, consumed)) {
        why = context.error();
        return false;
    }
    return take_tree(*this, builder, context, why);
}

bool tree::parse_keeping_leaf_text(array_const_ref<char> text) {
    tree_builder builder;
    builder.keep_leaf_text(true);
    parser context(builder);
    parse_error why;
    if (!context.feed(text, nullptr))
        return false;
    return take_tree(*this, builder, context, why);
}

bool tree::read(deserializer& source) {
    parse_error unused;
    return read(source, unused);
}

bool tree::read(deserializer& source, parse_error& why) {
    unsigned char buffer[read_chunk_size];
    // The buffer is wiped however the read ends: documents may hold credentials.
    struct wipe {
        unsigned char* bytes;
        ~wipe() { hidden::secure_zero(bytes, read_chunk_size); }
    } wiper{buffer};
    tree_builder builder;
    parser context(builder);
    try {
        for (;;) {
            const std::int32_t n = source.read(array_ref<unsigned char>(buffer, read_chunk_size));
            if (n < 1)
                break;
            // Past the top-level element the input is still drained, but not parsed.
            if (!context.feed(array_const_ref<char>(reinterpret_cast<const char*>(buffer), n)))
                break;
        }
    } catch (const krel::exception&) {
        // The source's own failures, and the capacity errors of the tree being built.
        why = parse_error{"the source could not be read", context.offset()};
        return false;
    } catch (...) {
        // Anything else is a fault elsewhere or no memory at all: no caller may take it for a bad document.
        if (auto s = incident::log_error(KREL_LOCATION))
            s.message("Reading an XML document raised an exception outside the library's family");
        throw;
    }
    return take_tree(*this, builder, context, why);
}

bool tree::load(array_const_ref<char> path) {
    parse_error unused;
    return load(path, unused);
}

bool tree::load(array_const_ref<char> path, parse_error& why) {
    // A NUL inside the text would silently name another file.
    if (std::memchr(path.data(), 0, static_cast<std::size_t>(path.size()))) {
        why = parse_error{"the path holds a NUL byte", -1};
        return false;
    }
    const string name(path);
    filesystem2::file::file_handle file;
    if (posix::open_for_reading(name.data(), false, file) != 0) {
        why = parse_error{"the file could not be opened", -1};
        return false;
    }
    filesystem2::file::deserializer_<filesystem2::file::file_handle&> source(file);
    return read(source, why);
}

} // namespace krel::xml
