#include "krel_sdp_attributes.h"

#include <cstddef>
#include <utility>

#include "detail/krel_sdp_text.h"
#include "detail/krel_text_codec_support.h"
#include "krel_base64.h"
#include "krel_mime.h"

namespace krel::sdp {

namespace {

using text::find_char;
using text::lit;
using text::split_trimmed;
using text::text_ref;
using text::trim;

bool is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool starts_with(text_ref text, text_ref prefix) noexcept {
    return text.size() >= prefix.size() && text.sub(0, prefix.size()) == prefix;
}

char upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

void append_quoted_text(string& out, text_ref text, bool encode_blank) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('"');
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '"' || c == '%' || (encode_blank && c == ' ')) {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// The key and salt must decode to at least one byte (RFC 4568 section 9.2: the length check against
// the suite is the consumer's).
bool parse_one_key_parameter(key_parameter& out, text_ref piece) {
    if (piece.size() < 7 || !starts_with(piece, lit("inline:")))
        return false;
    const text_ref rest = piece.sub(7);
    const std::int32_t bar1 = find_char(rest, '|');
    const std::int32_t bar2 = bar1 < 0 ? -1 : find_char(rest, '|', bar1 + 1);
    const text_ref key_text = bar1 < 0 ? rest : rest.sub(0, bar1);
    text_ref lifetime;
    text_ref mki;
    if (bar2 >= 0) {
        lifetime = rest.sub(bar1 + 1, bar2 - bar1 - 1);
        mki = rest.sub(bar2 + 1);
    } else if (bar1 >= 0) {
        const text_ref after = rest.sub(bar1 + 1);
        (find_char(after, ':') >= 0 ? mki : lifetime) = after;
    }
    text_ref mki_value;
    text_ref mki_length;
    if (!mki.empty()) {
        const std::int32_t colon = find_char(mki, ':');
        if (colon <= 0 || mki[mki.size() - 1] == ':')
            return false;
        mki_value = mki.sub(0, colon);
        mki_length = mki.sub(colon + 1);
    }
    key_parameter parsed;
    (void)base64::append_decoded(parsed.key_and_salt, key_text);
    if (parsed.key_and_salt.empty())
        return false;
    parsed.lifetime = lifetime;
    parsed.mki_value = mki_value;
    parsed.mki_length = mki_length;
    out = std::move(parsed);
    return true;
}

const char* const direction_texts[] = {"", "inactive", "sendonly", "recvonly", "sendrecv"};
const char* const setup_texts[] = {"", "setup:active", "setup:passive", "setup:actpass", "setup:holdconn"};

} // namespace

bool parse_candidate(candidate& out, array_const_ref<char> text) {
    if (text.size() < 10 || !starts_with(text, lit("candidate:")))
        return false;
    array<text_ref> pieces;
    split_trimmed(pieces, text.sub(10), ' ');
    if (pieces.size() < 8 || !(pieces[6] == lit("typ")))
        return false;
    candidate parsed;
    parsed.foundation = pieces[0];
    parsed.component_id = pieces[1];
    parsed.transport = pieces[2];
    parsed.priority = pieces[3];
    parsed.connection_address = pieces[4];
    parsed.port = pieces[5];
    parsed.type = pieces[7];
    for (std::int32_t i = 8; i + 1 < pieces.size(); i += 2) {
        const text_ref name = pieces[i];
        const text_ref value = pieces[i + 1];
        if (name == lit("raddr")) {
            parsed.related_address = value;
            continue;
        }
        if (name == lit("rport")) {
            parsed.related_port = value;
            continue;
        }
        bool replaced = false;
        for (auto& pair : parsed.extensions) {
            if (pair.first == name) {
                pair.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            if (parsed.extensions.size() == max_candidate_extensions)
                return false;
            parsed.extensions.push_back({string(name), string(value)});
        }
    }
    out = std::move(parsed);
    return true;
}

void write_candidate(string& out, const candidate& c) {
    out.append(lit("candidate:"));
    const string* fields[] = {&c.foundation, &c.component_id,       &c.transport,
                              &c.priority,   &c.connection_address, &c.port};
    for (const string* f : fields) {
        out.append(*f);
        out.push_back(' ');
    }
    out.append(lit("typ "));
    out.append(c.type);
    if (!c.related_address.empty()) {
        out.append(lit(" raddr "));
        out.append(c.related_address);
    }
    if (!c.related_port.empty()) {
        out.append(lit(" rport "));
        out.append(c.related_port);
    }
    for (const auto& [name, value] : c.extensions) {
        out.push_back(' ');
        out.append(name);
        out.push_back(' ');
        out.append(value);
    }
}

bool parse_key_parameters(array<key_parameter>& out, array_const_ref<char> text) {
    array<text_ref> pieces;
    split_trimmed(pieces, text, ';');
    for (const text_ref piece : pieces) {
        key_parameter parsed;
        if (!parse_one_key_parameter(parsed, piece))
            return false;
        out.push_back(std::move(parsed));
    }
    return true;
}

bool parse_session_parameters(session_parameters& out, array_const_ref<array_const_ref<char>> tokens) {
    for (const text_ref token : tokens) {
        if (starts_with(token, lit("KDR=")))
            out.kdr = token.sub(4);
        else if (starts_with(token, lit("FEC_ORDER=")))
            out.fec_order = token.sub(10);
        else if (starts_with(token, lit("FEC_KEY="))) {
            if (!parse_key_parameters(out.fec_key, token.sub(8)))
                return false;
        } else if (starts_with(token, lit("WSH=")))
            out.wsh = token.sub(4);
        else
            out.other.push_back(string(token));
    }
    return true;
}

bool parse_crypto(crypto& out, array_const_ref<char> text) {
    text_ref value;
    if (starts_with(text, lit("crypto:")))
        value = text.sub(7);
    else if (text.size() >= 9 && starts_with(text, lit("a=crypto:")))
        value = text.sub(9);
    else
        return false;
    array<text_ref> pieces;
    pieces.reserve(8);
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ' ' || value[i] == '\t') {
            const text_ref piece = trim(value.sub(start, i - start));
            if (!piece.empty())
                pieces.push_back(piece);
            start = i + 1;
        }
    }
    if (pieces.size() < 3)
        return false;
    crypto parsed;
    if (!parse_key_parameters(parsed.key_parameters, pieces[2]) ||
        !parse_session_parameters(parsed.parameters, pieces.view().sub(3)))
        return false;
    parsed.tag = pieces[0];
    parsed.suite = pieces[1];
    out = std::move(parsed);
    return true;
}

void write_key_parameters(string& out, const array<key_parameter>& parameters) {
    bool first = true;
    for (const key_parameter& k : parameters) {
        if (!first)
            out.push_back(';');
        first = false;
        out.append(lit("inline:"));
        base64::append_encoded(out, k.key_and_salt.view());
        const bool has_mki = !k.mki_value.empty() && !k.mki_length.empty();
        if (!k.lifetime.empty()) {
            out.push_back('|');
            out.append(k.lifetime);
        } else if (has_mki && (find_char(k.mki_value, '|') >= 0 || find_char(k.mki_length, '|') >= 0)) {
            out.push_back('|');
        }
        if (has_mki) {
            out.push_back('|');
            out.append(k.mki_value);
            out.push_back(':');
            out.append(k.mki_length);
        } else if (find_char(k.lifetime, ':') >= 0) {
            out.push_back('|');
        }
    }
}

void write_session_parameters(string& out, const crypto& value) {
    const session_parameters& p = value.parameters;
    if (!p.kdr.empty()) {
        out.append(lit(" KDR="));
        out.append(p.kdr);
    }
    if (!p.wsh.empty()) {
        out.append(lit(" WSH="));
        out.append(p.wsh);
    }
    if (!p.fec_order.empty()) {
        out.append(lit(" FEC_ORDER="));
        out.append(p.fec_order);
    }
    if (!p.fec_key.empty()) {
        out.append(lit(" FEC_KEY="));
        write_key_parameters(out, p.fec_key);
    }
    for (const string& token : p.other) {
        out.push_back(' ');
        out.append(token);
    }
}

bool crypto::unauthenticated_srtp() const noexcept {
    return contains(parameters.other, lit("UNAUTHENTICATED_SRTP"));
}
bool crypto::unencrypted_srtcp() const noexcept {
    return contains(parameters.other, lit("UNENCRYPTED_SRTCP"));
}
bool crypto::unencrypted_srtp() const noexcept {
    return contains(parameters.other, lit("UNENCRYPTED_SRTP"));
}

bool parse_fingerprint(fingerprint& out, array_const_ref<char> text) {
    const std::int32_t blank = find_char(text, ' ');
    const text_ref name = trim(blank < 0 ? text : text.sub(0, blank));
    const text_ref digits = blank < 0 ? text_ref() : trim(text.sub(blank + 1));
    if (name.empty() || digits.size() < 2 || (digits.size() + 1) % 3 != 0)
        return false;
    fingerprint parsed;
    parsed.hash_name = name;
    parsed.digest.reserve((digits.size() + 1) / 3 * 2);
    for (std::int32_t i = 0; i < digits.size(); i += 3) {
        parsed.digest.push_back(digits[i]);
        parsed.digest.push_back(digits[i + 1]);
    }
    out = std::move(parsed);
    return true;
}

void write_fingerprint(string& out, const fingerprint& value) {
    out.append(value.hash_name);
    out.push_back(' ');
    for (std::int32_t i = 0; i < value.digest.size(); ++i) {
        if (i > 0 && i % 2 == 0)
            out.push_back(':');
        out.push_back(upper(value.digest[i]));
    }
}

fingerprint make_fingerprint(hash_function function, array_const_ref<unsigned char> digest) {
    static constexpr char digits[] = "0123456789ABCDEF";
    fingerprint out;
    out.hash_name = hash_function_name(function);
    out.digest.reserve(digest.size() * 2);
    for (const unsigned char b : digest) {
        out.digest.push_back(digits[b >> 4]);
        out.digest.push_back(digits[b & 15]);
    }
    return out;
}

array_const_ref<char> hash_function_name(hash_function function) noexcept {
    switch (function) {
    case hash_function::md5:
        return lit("md5");
    case hash_function::sha_1:
        return lit("sha-1");
    case hash_function::sha_224:
        return lit("sha-224");
    case hash_function::sha_256:
        return lit("sha-256");
    case hash_function::sha_384:
        return lit("sha-384");
    case hash_function::sha_512:
        return lit("sha-512");
    case hash_function::none:
        break;
    }
    return {};
}

hash_function parse_hash_function(array_const_ref<char> name) noexcept {
    for (const hash_function f : {hash_function::sha_1, hash_function::sha_224, hash_function::sha_256,
                                  hash_function::sha_384, hash_function::sha_512, hash_function::md5})
        if (equals_nocase(name, hash_function_name(f)))
            return f;
    return hash_function::none;
}

void append_quoted(string& out, array_const_ref<char> text) {
    append_quoted_text(out, text, false);
}

void append_unquoted(string& out, array_const_ref<char> text) {
    if (!text.empty() && text[0] == '"')
        text = text.sub(1);
    if (!text.empty() && text[text.size() - 1] == '"')
        text = text.sub(0, text.size() - 1);
    for (std::int32_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hidden::hex_digit_value(text[i + 1]) >= 0 &&
            hidden::hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hidden::hex_digit_value(text[i + 1]) * 16 +
                                            hidden::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
}

namespace {

// One "name:value" of a file-selector or file-date list, from `pos`; false when no ":" remains.
// A value in double quotes runs to the closing quote (both kept) and the scan resumes at the next
// blank after it; any other value runs to the next blank, without its trailing white space.
struct selector_item {
    text_ref name;
    text_ref value;
    bool quoted = false;
};

bool next_selector(text_ref text, std::int32_t& pos, selector_item& item) {
    const std::int32_t colon = find_char(text, ':', pos);
    if (colon < 0)
        return false;
    item.name = trim_right(text.sub(pos, colon - pos));
    std::int32_t p = colon + 1;
    while (p < text.size() && is_space(text[p]))
        ++p;
    if (p < text.size() && text[p] == '"') {
        const std::int32_t close = find_char(text, '"', p + 1);
        const std::int32_t end = close < 0 ? text.size() : close + 1;
        item.value = text.sub(p, end - p);
        item.quoted = true;
        const std::int32_t blank = find_char(text, ' ', end);
        pos = blank < 0 ? text.size() : blank;
    } else {
        const std::int32_t blank = find_char(text, ' ', p);
        const std::int32_t end = blank < 0 ? text.size() : blank;
        item.value = trim_right(text.sub(p, end - p));
        item.quoted = false;
        pos = end;
    }
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    return true;
}

// "type/subtype;name=value;..." of a file selector.
bool parse_selector_type(mime::content_type& out, text_ref value) {
    const std::int32_t slash = find_char(value, '/');
    if (slash < 0)
        return false;
    const std::int32_t semicolon = find_char(value, ';', slash + 1);
    const std::int32_t subtype_end = semicolon < 0 ? value.size() : semicolon;
    const text_ref type = trim(value.sub(0, slash));
    const text_ref subtype = trim(value.sub(slash + 1, subtype_end - slash - 1));
    // Tokens only: a quote or a blank in either would not read back from the written selector.
    if (!mime::is_token(type) || !mime::is_token(subtype))
        return false;
    mime::content_type parsed;
    parsed.type = type;
    parsed.subtype = subtype;
    std::int32_t pos = subtype_end;
    while (pos < value.size()) {
        ++pos; // the ";"
        while (pos < value.size() && is_space(value[pos]))
            ++pos;
        const std::int32_t equals = find_char(value, '=', pos);
        if (equals < 0)
            break;
        const text_ref name = trim_right(value.sub(pos, equals - pos));
        std::int32_t p = equals + 1;
        while (p < value.size() && is_space(value[p]))
            ++p;
        text_ref raw;
        if (p < value.size() && value[p] == '"') {
            const std::int32_t close = find_char(value, '"', p + 1);
            const std::int32_t end = close < 0 ? value.size() : close + 1;
            raw = value.sub(p, end - p);
            const std::int32_t next = find_char(value, ';', end);
            pos = next < 0 ? value.size() : next;
        } else {
            const std::int32_t next = find_char(value, ';', p);
            const std::int32_t end = next < 0 ? value.size() : next;
            raw = trim_right(value.sub(p, end - p));
            pos = end;
        }
        if (name.empty())
            continue;
        if (!parsed.parameters.find(name) && parsed.parameters.size() >= mime::parameters::max_count)
            continue;
        string decoded;
        append_unquoted(decoded, raw);
        parsed.parameters.find_or_add(name).value = stable_array<char>(decoded.view());
    }
    out = std::move(parsed);
    return true;
}

} // namespace

bool parse_file_selector(file_selector& out, array_const_ref<char> text) {
    std::int32_t pos = 0;
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    file_selector parsed;
    selector_item item;
    while (pos < text.size() && next_selector(text, pos, item)) {
        if (equals_nocase(item.name, lit("name"))) {
            append_unquoted(parsed.name, item.value);
        } else if (equals_nocase(item.name, lit("size"))) {
            if (find_char(item.value, '"') < 0)
                parsed.size = item.value;
        } else if (equals_nocase(item.name, lit("type"))) {
            (void)parse_selector_type(parsed.type, item.value);
        } else if (equals_nocase(item.name, lit("hash"))) {
            if (item.value.size() == 65 && starts_with(item.value, lit("sha-1:"))) {
                parsed.hash.clear();
                for (std::int32_t i = 6; i < 65; i += 3) {
                    parsed.hash.push_back(item.value[i]);
                    parsed.hash.push_back(item.value[i + 1]);
                }
            }
        }
    }
    if (parsed.name.empty() && parsed.size.empty() && parsed.type.type.empty() &&
        parsed.type.subtype.empty() && parsed.hash.empty())
        return false;
    out = std::move(parsed);
    return true;
}

void write_file_selector(string& out, const file_selector& value) {
    bool first = true;
    auto separate = [&] {
        if (!first)
            out.push_back(' ');
        first = false;
    };
    if (!value.name.empty()) {
        separate();
        out.append(lit("name:"));
        append_quoted(out, value.name);
    }
    if (!value.size.empty()) {
        separate();
        out.append(lit("size:"));
        out.append(value.size);
    }
    if (!value.type.type.empty() || !value.type.subtype.empty()) {
        separate();
        out.append(lit("type:"));
        out.append(value.type.type);
        out.push_back('/');
        out.append(value.type.subtype);
        for (const mime::parameter& p : value.type.parameters) {
            out.push_back(';');
            out.append(array_const_ref<char>(p.name));
            out.push_back('=');
            append_quoted_text(out, p.value, true);
        }
    }
    if (value.hash.size() == 40) {
        separate();
        out.append(lit("hash:sha-1"));
        for (std::int32_t i = 0; i < 40; i += 2) {
            out.push_back(':');
            out.push_back(upper(value.hash[i]));
            out.push_back(upper(value.hash[i + 1]));
        }
    }
}

bool parse_file_date(file_date& out, array_const_ref<char> text) {
    std::int32_t pos = 0;
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    file_date parsed;
    selector_item item;
    while (pos < text.size()) {
        if (!next_selector(text, pos, item) || !item.quoted)
            return false;
        string date;
        append_unquoted(date, item.value);
        const text_ref trimmed = trim(date);
        if (equals_nocase(item.name, lit("creation")))
            parsed.creation = trimmed;
        else if (equals_nocase(item.name, lit("modification")))
            parsed.modification = trimmed;
        else if (equals_nocase(item.name, lit("read")))
            parsed.read = trimmed;
    }
    if (parsed.creation.empty() && parsed.modification.empty() && parsed.read.empty())
        return false;
    out = std::move(parsed);
    return true;
}

void write_file_date(string& out, const file_date& value) {
    bool first = true;
    const pair<const char*, const string*> dates[] = {
        {"creation:", &value.creation}, {"modification:", &value.modification}, {"read:", &value.read}};
    for (const auto& [name, date] : dates) {
        if (date->empty())
            continue;
        if (!first)
            out.push_back(' ');
        first = false;
        out.append(array_const_ref<char>(name));
        append_quoted(out, *date);
    }
}

bool parse_file_range(file_range& out, array_const_ref<char> text) {
    const std::int32_t dash = find_char(text, '-');
    if (dash < 0)
        return false;
    const text_ref start = trim(text.sub(0, dash));
    const text_ref stop = trim(text.sub(dash + 1));
    if (start.empty() || stop.empty())
        return false;
    out.start = start;
    out.stop = stop;
    return true;
}

void write_file_range(string& out, const file_range& value) {
    if (value.start.empty() && value.stop.empty())
        return;
    out.append(value.start);
    out.push_back('-');
    out.append(value.stop);
}

array_const_ref<char> direction_name(direction value) noexcept {
    const auto i = static_cast<std::int32_t>(value);
    return i >= 1 && i <= 4 ? array_const_ref<char>(direction_texts[i]) : array_const_ref<char>();
}

direction parse_direction(array_const_ref<char> text) noexcept {
    for (std::int32_t i = 1; i <= 4; ++i)
        if (equals_nocase(text, array_const_ref<char>(direction_texts[i])))
            return static_cast<direction>(i);
    return direction::none;
}

array_const_ref<char> setup_name(setup_role value) noexcept {
    const auto i = static_cast<std::int32_t>(value);
    return i >= 1 && i <= 4 ? array_const_ref<char>(setup_texts[i]) : array_const_ref<char>();
}

setup_role parse_setup(array_const_ref<char> text) noexcept {
    for (std::int32_t i = 1; i <= 4; ++i)
        if (equals_nocase(text, array_const_ref<char>(setup_texts[i])))
            return static_cast<setup_role>(i);
    return setup_role::none;
}

bool session_description::uses_dtls_srtp(std::int32_t media_index) const noexcept {
    const media_attributes& m = media[media_index].attributes;
    const sdp::fingerprint& f = m.fingerprint.empty() ? attributes.fingerprint : m.fingerprint;
    const setup_role role = m.setup != setup_role::none ? m.setup : attributes.setup;
    return !f.empty() &&
           (role == setup_role::active || role == setup_role::passive || role == setup_role::actpass);
}

bool session_description::has_sdes(std::int32_t media_index) const noexcept {
    return !media[media_index].attributes.crypto.empty();
}

bool session_description::has_zrtp_hash(std::int32_t media_index) const noexcept {
    for (const string& a : media[media_index].attributes.other)
        if (a.size() >= 10 && starts_with(a, lit("zrtp-hash:")))
            return true;
    return false;
}

void media_description::clear_msrp_attributes() {
    media_attributes& a = attributes;
    a.path.clear();
    a.accept_types.clear();
    a.accept_wrapped_types.clear();
    a.file = file_attributes();
}

} // namespace krel::sdp
