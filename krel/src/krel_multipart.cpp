#include "krel_multipart.h"

#include <cstring>
#include <string.h>

#include "krel_exception.h"
#include "krel_random_fortuna.h"
#include "krel_read_all.h"
#include "krel_scoped_lock.h"

namespace krel::mime {

namespace {

constexpr char crlf[] = "\r\n";
constexpr char boundary_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The first occurrence of `needle` in text[from..), or -1. memmem runs in linear time whatever the
// needle, so a long boundary from a peer cannot make the search quadratic.
std::int32_t find(array_const_ref<char> text, array_const_ref<char> needle, std::int32_t from) noexcept {
    if (from > text.size())
        return -1;
    if (needle.empty())
        return from;
    const void* hit = ::memmem(text.data() + from, static_cast<std::size_t>(text.size() - from),
                               needle.data(), static_cast<std::size_t>(needle.size()));
    return hit == nullptr ? -1 : static_cast<std::int32_t>(static_cast<const char*>(hit) - text.data());
}

bool contains(array_const_ref<char> text, array_const_ref<char> needle) noexcept {
    return find(text, needle, 0) >= 0;
}

bool starts_with(array_const_ref<char> text, std::int32_t at, const char* prefix) noexcept {
    const std::int32_t n = static_cast<std::int32_t>(std::strlen(prefix));
    return at >= 0 && at <= text.size() - n &&
           std::memcmp(text.data() + at, prefix, static_cast<std::size_t>(n)) == 0;
}

// RFC 2046 section 5.1.1 bchars.
bool is_boundary_char(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

bool is_header_name(array_const_ref<char> name) noexcept {
    if (name.empty())
        return false;
    for (char c : name)
        if (c <= 0x20 || c >= 0x7F || c == ':')
            return false;
    return true;
}

bool is_header_value(array_const_ref<char> value) noexcept {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F)
            return false;
    }
    return true;
}

// Reads a part's header block into `headers`; false when a field is invalid.
bool parse_headers(array_const_ref<char> block, parameters& headers) {
    struct field {
        array_const_ref<char> first_line;
        string unfolded; // set when continuation lines followed
        bool folded = false;
    };
    array<field> fields;
    std::int32_t i = 0;
    while (i < block.size()) {
        while (i < block.size() && (block[i] == '\r' || block[i] == '\n'))
            ++i;
        const std::int32_t start = i;
        while (i < block.size() && block[i] != '\r' && block[i] != '\n')
            ++i;
        if (i == start)
            break;
        const array_const_ref<char> line = block.sub(start, i - start);
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            field& previous = fields.back();
            if (!previous.folded) {
                previous.unfolded.assign(previous.first_line);
                previous.folded = true;
            }
            previous.unfolded.append(line);
            continue;
        }
        fields.emplace_back().first_line = line;
    }
    parameters read;
    for (const field& f : fields) {
        name_value_ref pair;
        if (!parse_name_value(pair, f.folded ? f.unfolded.view() : f.first_line, ':', false))
            return false;
        read.append(pair.first, pair.second);
    }
    headers = std::move(read);
    return true;
}

} // namespace

multipart::body_source_factory::~body_source_factory() = default;

multipart::part& multipart::add_part() {
    return parts.emplace_back();
}

string multipart::generate_boundary() const {
    const array_const_ref<char> alphabet(boundary_alphabet, 62);
    for (std::int32_t attempt = 0;; ++attempt) {
        string candidate;
        candidate.resize(boundary_length);
        {
            auto& shared = random::uniform::shared_generator();
            scoped_lock lock(shared.lock);
            random::random_chars(candidate.mutable_view(), shared.value, alphabet);
        }
        bool suitable = !contains(preamble, candidate) && !contains(epilogue, candidate);
        for (const part* p : parts) {
            if (!suitable)
                break;
            if (!p->body_source && contains(p->body, candidate))
                suitable = false;
            for (const parameter& h : p->headers)
                if (contains(h.name, candidate) || contains(h.value, candidate))
                    suitable = false;
        }
        if (suitable)
            return candidate;
        throw_general_exception_if(attempt > 10, "Failed to generate suitable MIME multipart boundary",
                                   KREL_LOCATION);
    }
}

void hidden::check_boundary(array_const_ref<char> boundary) {
    bool valid = boundary.size() >= 1 && boundary.size() <= 70 && boundary[boundary.size() - 1] != ' ';
    for (char c : boundary)
        valid = valid && is_boundary_char(c);
    throw_general_exception_if(!valid, "Invalid MIME multipart boundary", KREL_LOCATION);
}

void hidden::check_headers(const multipart& body) {
    for (const multipart::part* p : body.parts)
        for (const parameter& h : p->headers)
            throw_general_exception_if(!is_header_name(h.name) || !is_header_value(h.value),
                                       "Invalid MIME header", KREL_LOCATION);
}

void hidden::append_part_head(string& out, const multipart::part& p, array_const_ref<char> boundary,
                              bool first) {
    if (!first)
        out.append(crlf);
    out.append("--");
    out.append(boundary);
    out.append(crlf);
    for (const parameter& h : p.headers) {
        out.append(h.name.view());
        out.append(": ");
        out.append(h.value.view());
        out.append(crlf);
    }
    out.append(crlf);
}

void hidden::append_closing(string& out, const multipart& body, array_const_ref<char> boundary) {
    // Without parts, the CRLF after a preamble is the one the delimiter owns: another would be read
    // back as the end of the preamble, which would grow by a line end on every write and read.
    if (!body.parts.empty() || body.preamble.empty())
        out.append(crlf);
    out.append("--");
    out.append(boundary);
    out.append("--");
    if (!body.epilogue.empty()) {
        out.append(crlf);
        out.append(body.epilogue.view());
    }
}

void multipart::format(string& out, array_const_ref<char> boundary) {
    hidden::check_boundary(boundary);
    hidden::check_headers(*this);
    if (!preamble.empty()) {
        out.append(preamble.view());
        out.append(crlf);
    }
    bool first = true;
    for (part* p : parts) {
        hidden::append_part_head(out, *p, boundary, first);
        first = false;
        if (!p->body_source) {
            out.append(p->body.view());
            continue;
        }
        deserializer2 stream = p->body_source->do_create();
        throw_general_exception_if(!append_all(stream, out), "Failed to read all data from source",
                                   KREL_LOCATION);
    }
    hidden::append_closing(out, *this, boundary);
}

bool multipart::parse(array_const_ref<char> text, array_const_ref<char> boundary) {
    string new_preamble, new_epilogue;
    auto_ptr_array<part> new_parts;
    bool have_preamble = false;
    std::int32_t pos = 0;
    for (;;) {
        // The next B with "--" right before it, inside the part not yet read.
        std::int32_t at = find(text, boundary, pos);
        while (at >= 0 && !(at - 2 >= pos && starts_with(text, at - 2, "--")))
            at = find(text, boundary, at + 1);
        if (at < 0)
            return false;
        const std::int32_t dashes = at - 2;
        std::int32_t content_end = dashes;
        if (content_end - 2 >= pos && starts_with(text, content_end - 2, crlf))
            content_end -= 2;
        const array_const_ref<char> content = text.sub(pos, content_end - pos);

        if (!have_preamble) {
            new_preamble.assign(content);
            have_preamble = true;
        } else {
            // The header block ends at the first empty line, which is the very first line when the
            // part has no header fields (RFC 2046 section 5.1.1).
            array_const_ref<char> header_block, body;
            if (starts_with(content, 0, crlf)) {
                body = content.sub(2);
            } else if (const std::int32_t blank = find(content, "\r\n\r\n", 0); blank >= 0) {
                header_block = content.sub(0, blank + 2);
                body = content.sub(blank + 4);
            } else {
                header_block = content;
            }
            part read;
            if (parse_headers(header_block, read.headers)) {
                read.body.assign(body);
                part& kept = new_parts.emplace_back();
                kept.headers = std::move(read.headers);
                kept.body = std::move(read.body);
            }
        }

        std::int32_t after = at + boundary.size();
        const bool closing = starts_with(text, after, "--");
        if (closing)
            after += 2;
        const std::int32_t line_end = find(text, crlf, after);
        pos = line_end < 0 ? text.size() : line_end + 2;
        if (closing) {
            new_epilogue.assign(text.sub(pos));
            break;
        }
    }
    preamble = std::move(new_preamble);
    parts = std::move(new_parts);
    epilogue = std::move(new_epilogue);
    return true;
}

} // namespace krel::mime
