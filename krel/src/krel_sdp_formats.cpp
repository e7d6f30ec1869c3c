#include "krel_sdp_formats.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "detail/krel_sdp_text.h"
#include "krel_integer_text.h"

namespace krel::sdp {

namespace {

using text::lit;
using text::text_ref;
using text::trim;

struct static_entry {
    const char* encoding;
    const char* clock_rate;
    const char* channels;
};

// RFC 3551 tables 4 and 5, by number; null names mark the numbers without an entry.
constexpr static_entry static_entries[35] = {
    {"PCMU", "8000", ""},  {nullptr, "", ""},     {nullptr, "", ""},     {"GSM", "8000", ""},
    {"G723", "8000", ""},  {"DVI4", "8000", ""},  {"DVI4", "16000", ""}, {"LPC", "8000", ""},
    {"PCMA", "8000", ""},  {"G722", "8000", ""},  {"L16", "44100", "2"}, {"L16", "44100", ""},
    {"QCELP", "8000", ""}, {"CN", "8000", ""},    {"MPA", "90000", ""},  {"G728", "8000", ""},
    {"DVI4", "11025", ""}, {"DVI4", "22050", ""}, {"G729", "8000", ""},  {nullptr, "", ""},
    {nullptr, "", ""},     {nullptr, "", ""},     {nullptr, "", ""},     {nullptr, "", ""},
    {nullptr, "", ""},     {"CelB", "90000", ""}, {"JPEG", "90000", ""}, {nullptr, "", ""},
    {"nv", "90000", ""},   {nullptr, "", ""},     {nullptr, "", ""},     {"H261", "90000", ""},
    {"MPV", "90000", ""},  {"MP2T", "90000", ""}, {"H263", "90000", ""},
};

bool parse_int32(std::int32_t& out, text_ref text) noexcept {
    std::int64_t value = 0;
    text_ref rest;
    if (!parse_decimal_integer(value, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), text, &rest) ||
        !rest.empty())
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

bool starts_with_nocase(text_ref text, text_ref prefix) noexcept {
    return text.size() >= prefix.size() && equals_nocase(text.sub(0, prefix.size()), prefix);
}

bool contains_nocase(text_ref text, text_ref part) noexcept {
    for (std::int32_t i = 0; i + part.size() <= text.size(); ++i)
        if (equals_nocase(text.sub(i, part.size()), part))
            return true;
    return false;
}

// Pieces between "/" (at most `limit`, the last keeping the rest), each trimmed; empty ones kept.
void split_slashes(array<text_ref>& out, text_ref text, std::int32_t limit) {
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == '/' && out.size() + 1 < limit)) {
            out.push_back(trim(text.sub(start, i - start)));
            start = i + 1;
        }
    }
}

// Walks from the last character down to the second (the first is never looked at): a backslash gets
// a second one before it, a double quote gets one unless a backslash already stands before it.
void escape_descriptor(string& d) {
    for (std::int32_t i = d.size() - 1; i >= 1; --i) {
        if (d[i] == '\\')
            d.insert(i, '\\');
        else if (d[i] == '"' && d[i - 1] != '\\')
            d.insert(i, '\\');
    }
}

string describe(const media_description& m, text_ref format, bool expand_redundancy) {
    string out;
    const string t = m.rtpmap_of(format);
    if (t.empty() || m.media.empty())
        return out;
    array<text_ref> pieces;
    split_slashes(pieces, t, 4);
    out.append(m.media);
    out.push_back('/');
    out.append(pieces[0]);
    if (pieces.size() >= 2) {
        out.append(lit("; rate="));
        out.append(pieces[1]);
    }
    if (pieces.size() >= 3 && equals_nocase(m.media, lit("audio"))) {
        out.append(lit("; channels="));
        out.append(pieces[2]);
    }
    const bool events = starts_with_nocase(t, lit("telephone-event/"));
    const bool red = starts_with_nocase(t, lit("red/"));
    if (!events) {
        if (!m.attributes.ptime.empty()) {
            out.append(lit("; ptime="));
            out.append(m.attributes.ptime);
        }
        if (!m.attributes.maxptime.empty()) {
            out.append(lit("; maxptime="));
            out.append(m.attributes.maxptime);
        }
    }
    const string* f = m.attributes.fmtp.find(format);
    if (!f)
        return out;
    if (events) {
        out.append(lit("; events=\""));
        out.append(*f);
        out.push_back('"');
    } else if (red) {
        out.append(lit("; pt=\""));
        array<text_ref> formats;
        split_slashes(formats, *f, std::numeric_limits<std::int32_t>::max());
        for (std::int32_t i = 0; i < formats.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            out.append(formats[i]);
            std::int32_t number = 0;
            if (parse_static_payload_number(number, formats[i]) || !expand_redundancy ||
                i >= max_described_redundant_formats)
                continue;
            string d = describe(m, formats[i], false);
            if (d.empty())
                continue;
            escape_descriptor(d);
            out.append(lit("=\\\""));
            out.append(d);
            out.append(lit("\\\""));
        }
        out.push_back('"');
    } else {
        out.append(lit("; "));
        out.append(*f);
    }
    return out;
}

} // namespace

optional<static_payload> static_payload_type(std::int32_t number) {
    if (!is_static_payload_type(number))
        return {};
    const static_entry& e = static_entries[number];
    return static_payload{string(e.encoding), string(e.clock_rate), string(e.channels)};
}

string static_rtpmap(std::int32_t number) {
    string out;
    if (!is_static_payload_type(number))
        return out;
    const static_entry& e = static_entries[number];
    out.append(text_ref(e.encoding));
    out.push_back('/');
    out.append(text_ref(e.clock_rate));
    if (e.channels[0] != '\0') {
        out.push_back('/');
        out.append(text_ref(e.channels));
    }
    return out;
}

optional<static_payload> parse_static_payload_type(array_const_ref<char> text) {
    std::int32_t number = 0;
    if (!parse_int32(number, text))
        return {};
    return static_payload_type(number);
}

bool is_static_payload_type(std::int32_t number) noexcept {
    return number >= 0 && number < 35 && static_entries[number].encoding != nullptr;
}

bool parse_static_payload_number(std::int32_t& out, array_const_ref<char> text) noexcept {
    std::int32_t number = 0;
    if (!parse_int32(number, text) || !is_static_payload_type(number))
        return false;
    out = number;
    return true;
}

string default_clock_rate(const mime::content_type& type) {
    struct row {
        const char* names[8];
        const char* rate;
    };
    static constexpr row rows[] = {
        {{"AMR-WB", "BV32", "G7221", "G7291", "IP-MR_V2.5", "PCMA-WB", "PCMU-WB", "VMR-WB"}, "16000"},
        {{"L16", "ATRAC3"}, "44100"},
        {{"G719"}, "48000"},
        {{"AMR-WB+"}, "72000"},
        {{"MPA", "MPA-ROBUST"}, "90000"},
    };
    if (type.is_audio()) {
        for (const row& r : rows)
            for (const char* name : r.names)
                if (name && type.has_subtype(text_ref(name)))
                    return string(text_ref(r.rate));
        return string(lit("8000"));
    }
    if (type.is_video())
        return string(lit("90000"));
    return string();
}

string media_description::rtpmap_of(array_const_ref<char> format) const {
    if (!contains_nocase(protocol, lit("RTP/AVP")) && !contains_nocase(protocol, lit("RTP/SAVP")))
        return string();
    if (const string* value = attributes.rtpmap.find(format))
        return *value;
    std::int32_t number = 0;
    if (!parse_int32(number, format))
        return string();
    return static_rtpmap(number);
}

string media_description::format_descriptor(array_const_ref<char> format) const {
    return describe(*this, format, true);
}

bool media_description::add_format(array_const_ref<char> payload_type, const mime::content_type& type) {
    if (!type.is_valid() || type.is_audio_subtype(lit("red")))
        return false;
    if (!media.empty() && !equals_nocase(media, type.type))
        return false;
    auto value_of = [&](text_ref name) -> const mime::parameter* { return type.parameters.find(name); };
    string rtpmap(type.subtype);
    if (const mime::parameter* rate = value_of(lit("rate"))) {
        rtpmap.push_back('/');
        rtpmap.append(array_const_ref<char>(rate->value));
        if (const mime::parameter* channels = value_of(lit("channels"))) {
            rtpmap.push_back('/');
            rtpmap.append(array_const_ref<char>(channels->value));
        }
    }
    string fmtp;
    if (type.is_audio_subtype(lit("telephone-event"))) {
        if (const mime::parameter* events = value_of(lit("events")))
            fmtp = array_const_ref<char>(events->value);
    } else {
        for (const mime::parameter& p : type.parameters) {
            const text_ref name(p.name);
            if (equals_nocase(name, lit("rate")) || equals_nocase(name, lit("channels")) ||
                equals_nocase(name, lit("ptime")) || equals_nocase(name, lit("maxptime")))
                continue;
            string one;
            mime::parameters::append_parameter(one, name, p.value);
            if (one.empty())
                continue;
            if (!fmtp.empty())
                fmtp.append(lit("; "));
            fmtp.append(one);
        }
    }
    if (media.empty())
        media = type.type;
    formats.push_back(string(payload_type));
    attributes.rtpmap.set(payload_type, std::move(rtpmap));
    if (attributes.ptime.empty())
        if (const mime::parameter* ptime = value_of(lit("ptime")))
            attributes.ptime = array_const_ref<char>(ptime->value);
    if (attributes.maxptime.empty())
        if (const mime::parameter* maxptime = value_of(lit("maxptime")))
            attributes.maxptime = array_const_ref<char>(maxptime->value);
    if (!fmtp.empty())
        attributes.fmtp.set(payload_type, std::move(fmtp));
    return true;
}

} // namespace krel::sdp
