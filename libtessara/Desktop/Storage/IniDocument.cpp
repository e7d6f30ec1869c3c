#include "Desktop/Storage/IniDocument.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "krel_exception.h"
#include "krel_location.h"
#include "krel_utf.h"

namespace Rurezizer::Storage {

namespace {

constexpr std::size_t none = std::string_view::npos;
constexpr char hexDigits[] = "0123456789ABCDEF";

// --- text forms ---

bool isScalar(char32_t cp) noexcept {
    return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF);
}

void appendUtf16(std::u16string& out, char32_t cp) {
    const krel::utf::utf16_sequence units = krel::utf::encode_utf16(cp);
    for (std::uint16_t i = 0; i < units.count; ++i)
        out.push_back(static_cast<char16_t>(units.units[i]));
}

// The UTF-8 sequence at the start of `bytes` as a scalar value, with its length; 0 when the bytes
// there are no valid UTF-8 (overlong, cut off, a surrogate, beyond U+10FFFF).
std::int32_t decodeScalar(std::string_view bytes, char32_t& cp) noexcept {
    char32_t decoded = 0;
    const std::int32_t used = krel::utf::decode_utf8(decoded, krel::string_ref(bytes));
    if (used == 0 || !isScalar(decoded))
        return 0;
    cp = decoded;
    return used;
}

// UTF-8 text into UTF-16 units; a byte that starts no valid sequence stands for U+FFFD.
std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp = 0;
        const std::int32_t used = decodeScalar(text, cp);
        appendUtf16(out, used ? cp : krel::utf::replacement_character);
        text.remove_prefix(used ? static_cast<std::size_t>(used) : 1);
    }
    return out;
}

// Raw bytes of a file as the reader takes them: UTF-8 where they form it, each other byte as the
// Latin-1 character of its value (so that no byte is lost to a replacement character).
void appendRawText(std::u16string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        char32_t cp = 0;
        const std::int32_t used = decodeScalar(bytes, cp);
        if (used == 0) {
            out.push_back(static_cast<unsigned char>(bytes.front()));
            bytes.remove_prefix(1);
            continue;
        }
        appendUtf16(out, cp);
        bytes.remove_prefix(static_cast<std::size_t>(used));
    }
}

// UTF-16 units into UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    while (!units.empty()) {
        char32_t cp = 0;
        std::int32_t used = krel::utf::decode_utf16(
            cp, krel::array_const_ref<char16_t>(units.data(), static_cast<std::int32_t>(units.size())));
        if (used == 0 || !isScalar(cp)) {
            cp = krel::utf::replacement_character;
            used = 1;
        }
        const krel::utf::utf8_sequence bytes = krel::utf::encode_utf8(cp);
        out.append(reinterpret_cast<const char*>(bytes.bytes), bytes.count);
        units.remove_prefix(static_cast<std::size_t>(used));
    }
    return out;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// --- keys ---

void appendEscapedKey(std::string& out, std::u16string_view key) {
    for (const char16_t unit : key) {
        const std::uint32_t ch = unit;
        if (ch == '/') {
            out.push_back('\\');
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                   ch == '_' || ch == '-' || ch == '.') {
            out.push_back(static_cast<char>(ch));
        } else if (ch <= 0xFF) {
            out.push_back('%');
            out.push_back(hexDigits[ch / 16]);
            out.push_back(hexDigits[ch % 16]);
        } else {
            out.append("%U");
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(hexDigits[(ch >> shift) & 0xF]);
        }
    }
}

// Raw key bytes are taken one Latin-1 character each, as the toolkit reads them.
std::u16string unescapedKey(std::string_view key) {
    std::u16string out;
    std::size_t i = 0;
    while (i < key.size()) {
        const char ch = key[i];
        if (ch == '\\') {
            out.push_back(u'/');
            ++i;
            continue;
        }
        if (ch != '%' || i + 1 == key.size()) {
            out.push_back(static_cast<unsigned char>(ch));
            ++i;
            continue;
        }
        std::size_t first = i + 1;
        std::size_t digits = 2;
        if (key[first] == 'U') {
            ++first;
            digits = 4;
        }
        std::uint32_t value = 0;
        bool ok = first + digits <= key.size();
        for (std::size_t d = 0; ok && d < digits; ++d) {
            const int v = hexValue(key[first + d]);
            ok = v >= 0;
            value = value * 16 + static_cast<std::uint32_t>(v < 0 ? 0 : v);
        }
        if (!ok) {
            out.push_back(u'%');
            ++i;
            continue;
        }
        out.push_back(static_cast<char16_t>(value));
        i = first + digits;
    }
    return out;
}

// Without leading, trailing or doubled slashes.
std::string normalizedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == '/' && (out.empty() || out.back() == '/'))
            continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

// --- texts ---

void appendEscapedText(std::string& out, std::u16string_view text) {
    const std::size_t start = out.size();
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    const auto hexEscape = [&out](std::uint32_t ch) {
        out.append("\\x");
        char digits[4];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[ch % 16];
            ch /= 16;
        } while (ch != 0);
        while (count > 0)
            out.push_back(digits[--count]);
    };
    for (const char16_t unit : text) {
        const std::uint32_t ch = unit;
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        // A hex escape takes every hex digit after it, so one that follows such an escape is escaped
        // itself.
        if (escapeNextIfDigit && ch < 0x80 && hexValue(static_cast<char>(ch)) >= 0) {
            hexEscape(ch);
            continue;
        }
        escapeNextIfDigit = false;
        switch (ch) {
        case '\0':
            out.append("\\0");
            escapeNextIfDigit = true;
            break;
        case '\a':
            out.append("\\a");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\v':
            out.append("\\v");
            break;
        case '"':
        case '\\':
            out.push_back('\\');
            out.push_back(static_cast<char>(ch));
            break;
        default:
            if (ch <= 0x1F || ch >= 0x7F) {
                hexEscape(ch);
                escapeNextIfDigit = true;
            } else {
                out.push_back(static_cast<char>(ch));
            }
        }
    }
    if (needsQuotes || (out.size() > start && (out[start] == ' ' || out.back() == ' '))) {
        out.insert(start, 1, '"');
        out.push_back('"');
    }
}

void chopTrailingSpaces(std::u16string& text, std::size_t limit) {
    while (text.size() > limit && (text.back() == u' ' || text.back() == u'\t'))
        text.pop_back();
}

// The value part of an entry line: a text, or a list when an unquoted "," occurs (then `list` holds
// the items and the result is true).
bool unescapedValue(std::string_view s, std::u16string& text, std::vector<std::u16string>& list) {
    static constexpr char escapes[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                          {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                          {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
    bool isList = false;
    bool inQuotes = false;
    bool currentQuoted = false;
    std::size_t i = 0;
    const std::size_t to = s.size();
    const auto skipSpaces = [&] {
        while (i < to && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    };
    // An escape or a closing quote protects what came before it from the chop of trailing spaces.
    std::size_t chopLimit = 0;
    // Ends at the last character without the final chop, as an escape cut off by the end does.
    bool cutOff = false;

    skipSpaces();
    chopLimit = text.size();
    while (i < to && !cutOff) {
        const char c = s[i];
        if (c == '\\') {
            ++i;
            if (i >= to) {
                cutOff = true;
                break;
            }
            const char e = s[i++];
            bool simple = false;
            for (const auto& escape : escapes)
                if (e == escape[0]) {
                    text.push_back(static_cast<unsigned char>(escape[1]));
                    simple = true;
                    break;
                }
            if (simple) {
                chopLimit = text.size();
                continue;
            }
            const bool hex = e == 'x' && i < to && hexValue(s[i]) >= 0;
            const bool octal = e >= '0' && e <= '7';
            if (hex || octal) {
                // The value wraps at 16 bits, one UTF-16 unit, however many digits follow.
                char16_t value = octal ? static_cast<char16_t>(e - '0') : 0;
                const int base = hex ? 16 : 8;
                while (i < to) {
                    const int digit = hexValue(s[i]);
                    if (digit < 0 || digit >= base)
                        break;
                    value = static_cast<char16_t>(value * base + digit);
                    ++i;
                }
                text.push_back(value);
                if (i >= to) {
                    cutOff = true;
                    break;
                }
                chopLimit = text.size();
                continue;
            }
            if (e == 'x' && i >= to) {
                cutOff = true;
                break;
            }
            if ((e == '\n' || e == '\r') && i < to && (s[i] == '\n' || s[i] == '\r') && s[i] != e)
                ++i;
            // An unknown escape drops its character.
            chopLimit = text.size();
            continue;
        }
        if (c == '"') {
            ++i;
            currentQuoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipSpaces();
            chopLimit = text.size();
            continue;
        }
        if (c == ',' && !inQuotes) {
            if (!currentQuoted)
                chopTrailingSpaces(text, chopLimit);
            if (!isList) {
                isList = true;
                list.clear();
            }
            list.push_back(std::move(text));
            text.clear();
            currentQuoted = false;
            ++i;
            skipSpaces();
            chopLimit = text.size();
            continue;
        }
        std::size_t j = i + 1;
        while (j < to && s[j] != '\\' && s[j] != '"' && s[j] != ',')
            ++j;
        appendRawText(text, s.substr(i, j - i));
        i = j;
    }
    if (!cutOff && !currentQuoted)
        chopTrailingSpaces(text, chopLimit);
    if (isList)
        list.push_back(std::move(text));
    return isList;
}

bool startsWith(std::u16string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                      [](char a, char16_t b) { return char16_t(a) == b; });
}

// A stored value as text: "@" marks the typed values of the toolkit.
std::string textOfValue(std::u16string_view value) {
    if (!value.empty() && value.front() == u'@') {
        if (value.back() == u')') {
            if (startsWith(value, "@ByteArray(")) {
                // The bytes are the characters' Latin-1 values, read as UTF-8 like any byte array.
                std::string bytes;
                for (const char16_t unit : value.substr(11, value.size() - 12))
                    bytes.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
                return utf8FromUtf16(utf16FromUtf8(bytes));
            }
            if (startsWith(value, "@String("))
                return utf8FromUtf16(value.substr(8, value.size() - 9));
            if (startsWith(value, "@Variant(") || startsWith(value, "@DateTime(") ||
                startsWith(value, "@Rect(") || startsWith(value, "@Size(") || startsWith(value, "@Point(") ||
                value == u"@Invalid()")
                return std::string();
        }
        if (startsWith(value, "@@"))
            return utf8FromUtf16(value.substr(1));
    }
    return utf8FromUtf16(value);
}

// --- lines ---

bool isLineSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isSpecial(char c) noexcept {
    return c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\';
}

struct Line {
    std::size_t start = 0;
    std::size_t length = 0;
    std::size_t equals = none;
};

// How the data's last logical line ends when it runs into the end of the data.
struct Tail {
    bool inQuotes = false;  // a quote opened and never closed
    bool escaping = false;  // a backslash with nothing after it
    bool continued = false; // a backslash before the final line break: the line goes on
};

// The next logical line from `pos`: comments and blank lines skipped, quotes and escaped line ends
// joining physical lines, ";" outside quotes ending it. False at the end of the data. A line that runs
// into the end of the data leaves its open state in `tail`.
bool readLine(std::string_view data, std::size_t& pos, Line& line, Tail& tail) {
    const std::size_t n = data.size();
    bool inQuotes = false;
    line.equals = none;
    std::size_t start = pos;
    while (start < n && isLineSpace(data[start]))
        ++start;
    std::size_t i = start;
    tail = Tail{};
    while (i < n) {
        const char ch = data[i++];
        if (!isSpecial(ch))
            continue;
        if (ch == '=') {
            if (!inQuotes && line.equals == none)
                line.equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            if (i == start + 1) {
                ++start;
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (ch == '\\') {
            tail.escaping = i == n;
            tail.continued = false;
            if (i < n) {
                const char next = data[i++];
                if (i < n) {
                    const char after = data[i];
                    if ((next == '\n' && after == '\r') || (next == '\r' && after == '\n'))
                        ++i;
                }
                tail.continued = (next == '\n' || next == '\r') && i == n;
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (i == start + 1) { // ';' opening the line: a comment to its end
            while (i < n && data[i] != '\n' && data[i] != '\r')
                ++i;
            while (i < n && isLineSpace(data[i]))
                ++i;
            start = i;
        } else if (!inQuotes) {
            --i;
            break;
        }
    }
    if (i == n)
        tail.inQuotes = inQuotes;
    else
        tail = Tail{};
    pos = i;
    line.start = start;
    line.length = i - start;
    return line.length > 0;
}

std::string_view trimmedBytes(std::string_view text) noexcept {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

struct ParsedEntry {
    std::size_t start;
    std::size_t end; // past the entry's logical line
    std::string name;
    std::string_view value;
    std::size_t prefixLength; // of its section's prefix, at the start of the name
};

// One run of lines under one section header (or before the first header).
struct Section {
    std::string prefix;      // "" for [General], else "group/"
    std::size_t lastLineEnd; // past the header or the section's last entry
    bool headed;
    bool hasEntries;
};

struct Parsed {
    std::vector<ParsedEntry> entries;
    std::vector<Section> sections;
    std::size_t bodyStart = 0; // past a byte-order mark
    Tail tail;
};

Parsed parse(std::string_view data) {
    Parsed parsed;
    if (data.substr(0, 3) == "\xEF\xBB\xBF")
        parsed.bodyStart = 3;
    parsed.sections.push_back(Section{std::string(), parsed.bodyStart, false, false});
    std::size_t pos = parsed.bodyStart;
    Line line;
    Tail tail;
    while (readLine(data, pos, line, tail)) {
        parsed.tail = tail;
        const std::size_t end = line.start + line.length;
        if (data[line.start] == '[') {
            const std::size_t close = data.find(']', line.start);
            const std::string_view header = close == none || close >= end
                                                ? data.substr(line.start + 1, line.length - 1)
                                                : data.substr(line.start + 1, close - line.start - 1);
            const std::string_view name = trimmedBytes(header);
            std::string prefix;
            if (!asciiEqualsIgnoringCase(name, "general")) {
                std::u16string group;
                if (asciiEqualsIgnoringCase(name, "%general"))
                    appendRawText(group, name.substr(1));
                else
                    group = unescapedKey(name);
                prefix = utf8FromUtf16(group) + "/";
            }
            parsed.sections.push_back(Section{std::move(prefix), end, true, false});
            continue;
        }
        if (line.equals == none)
            continue;
        std::size_t keyEnd = line.equals;
        while (keyEnd > line.start && (data[keyEnd - 1] == ' ' || data[keyEnd - 1] == '\t'))
            --keyEnd;
        Section& section = parsed.sections.back();
        std::string name =
            section.prefix + utf8FromUtf16(unescapedKey(data.substr(line.start, keyEnd - line.start)));
        parsed.entries.push_back(ParsedEntry{line.start, end, std::move(name),
                                             data.substr(line.equals + 1, end - line.equals - 1),
                                             section.prefix.size()});
        section.lastLineEnd = end;
        section.hasEntries = true;
    }
    return parsed;
}

std::string textOfEntry(std::string_view value) {
    std::u16string text;
    std::vector<std::u16string> list;
    if (unescapedValue(value, text, list))
        return list.size() == 1 ? textOfValue(list.front()) : std::string();
    return textOfValue(text);
}

// Past the end of the physical line that holds `pos` (and its line break), or the end of the data.
std::size_t endOfPhysicalLine(std::string_view data, std::size_t pos) {
    while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r')
        ++pos;
    if (pos < data.size()) {
        const char first = data[pos++];
        if (pos < data.size() && (data[pos] == '\n' || data[pos] == '\r') && data[pos] != first)
            ++pos;
    }
    return pos;
}

// Before anything is added after the data's end: a line left open there would take in what follows.
// A space makes a final backslash escape nothing (an unknown escape, dropped), a quote closes an open
// one, a second line break (the same character again) ends a line continued over the last one; none
// of them changes the text
// that line reads as.
void closeTail(std::string& data, const Tail& tail) {
    if (tail.escaping)
        data.push_back(' ');
    if (tail.inQuotes)
        data.push_back('"');
    else if (tail.continued)
        data.push_back(data.back()); // "\r" after "\r" is no "\r\n" pair, so it is a break of its own
}

std::string_view view(const krel::string& s) noexcept {
    return std::string_view(s.data(), static_cast<std::size_t>(s.size()));
}

} // namespace

IniDocument::IniDocument(krel::string_ref bytes) : _bytes(bytes) {}

krel::optional<krel::string> IniDocument::value(krel::string_ref name) const {
    const std::string wanted = normalizedName(std::string_view(name));
    const Parsed parsed = parse(view(_bytes));
    for (auto entry = parsed.entries.rbegin(); entry != parsed.entries.rend(); ++entry)
        if (entry->name == wanted)
            return krel::optional<krel::string>(krel::string(std::string_view(textOfEntry(entry->value))));
    return krel::optional<krel::string>();
}

krel::array<IniDocument::Entry> IniDocument::entries() const {
    const Parsed parsed = parse(view(_bytes));
    krel::array<Entry> out;
    out.reserve(static_cast<std::int32_t>(parsed.entries.size()));
    for (const ParsedEntry& entry : parsed.entries)
        out.push_back(Entry{krel::string(std::string_view(entry.name)),
                            krel::string(std::string_view(textOfEntry(entry.value)))});
    return out;
}

namespace {

std::string wantedName(krel::string_ref name) {
    std::string wanted = normalizedName(std::string_view(name));
    if (wanted.empty())
        krel::raise(krel::runtime_exception("Empty settings key"), KREL_LOCATION);
    return wanted;
}

// Sets the entry of the (normalised, non-empty) name to the value, as setValue describes.
void setEntry(krel::string& bytes, const std::string& wanted, const std::u16string& value) {
    const std::size_t slash = wanted.find('/');
    const std::string prefix = slash == none ? std::string() : wanted.substr(0, slash + 1);

    std::string escapedValue;
    appendEscapedText(escapedValue, value);
    // The entry's line in a section whose names begin with the first `sectionPrefix` bytes of the
    // name: the rest of the name, its slashes written as backslashes.
    const auto lineIn = [&](std::size_t sectionPrefix) {
        std::string line;
        appendEscapedKey(line, utf16FromUtf8(std::string_view(wanted).substr(sectionPrefix)));
        line.push_back('=');
        line += escapedValue;
        return line;
    };
    const std::string line = lineIn(prefix.size());

    std::string data(view(bytes));
    const Parsed parsed = parse(data);
    std::vector<const ParsedEntry*> same;
    for (const ParsedEntry& entry : parsed.entries)
        if (entry.name == wanted)
            same.push_back(&entry);

    if (!same.empty()) {
        // An entry of the name may stand in another section than the one a new entry goes to ("a/b"
        // as "a\\b" in [General]); its line stays in its own section. The edits run from the end, so
        // that the earlier positions stay valid.
        data.replace(same.back()->start, same.back()->end - same.back()->start,
                     lineIn(same.back()->prefixLength));
        for (auto earlier = same.rbegin() + 1; earlier != same.rend(); ++earlier)
            data.erase((*earlier)->start, (*earlier)->end - (*earlier)->start);
    } else {
        const Section* target = nullptr;
        for (const Section& section : parsed.sections)
            if (section.prefix == prefix && (section.headed || section.hasEntries))
                target = &section;
        if (target != nullptr) {
            std::size_t at = endOfPhysicalLine(data, target->lastLineEnd);
            if (at == data.size()) {
                closeTail(data, parsed.tail);
                if (data.back() != '\n' && data.back() != '\r')
                    data.push_back('\n');
                at = data.size();
            }
            data.insert(at, line + "\n");
        } else if (prefix.empty()) {
            // The toolkit writes [General] first; a new one goes before the other sections.
            const bool rest = parsed.bodyStart < data.size();
            data.insert(parsed.bodyStart, "[General]\n" + line + (rest ? "\n\n" : "\n"));
        } else {
            std::string header = "[";
            const std::string_view group = std::string_view(prefix).substr(0, prefix.size() - 1);
            if (asciiEqualsIgnoringCase(group, "general"))
                header += "%" + std::string(group);
            else
                appendEscapedKey(header, utf16FromUtf8(group));
            header += "]\n";
            closeTail(data, parsed.tail);
            if (!data.empty() && data.back() != '\n' && data.back() != '\r')
                data.push_back('\n');
            if (!data.empty())
                data.push_back('\n');
            data += header + line + "\n";
        }
    }
    bytes = krel::string(std::string_view(data));
}

} // namespace

void IniDocument::setValue(krel::string_ref name, krel::string_ref text) {
    std::u16string value = utf16FromUtf8(std::string_view(text));
    // As the toolkit marks its own typed values: a text with a NUL in a string wrapper (a reader that
    // stops at NUL still sees a typed value), any other beginning with "@" with a second one.
    if (value.find(u'\0') != std::u16string::npos)
        value = u"@String(" + value + u")";
    else if (!value.empty() && value.front() == u'@')
        value.insert(value.begin(), u'@');
    setEntry(_bytes, wantedName(name), value);
}

void IniDocument::setTypedValue(krel::string_ref name, krel::string_ref type, krel::string_ref bytes) {
    const std::string wanted = wantedName(name);
    std::u16string value = u"@";
    for (const char c : std::string_view(type)) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter)
            krel::raise(krel::runtime_exception("Invalid settings value type"), KREL_LOCATION);
        value.push_back(static_cast<char16_t>(c));
    }
    if (value.size() == 1)
        krel::raise(krel::runtime_exception("Invalid settings value type"), KREL_LOCATION);
    value.push_back(u'(');
    for (const char c : std::string_view(bytes))
        value.push_back(static_cast<unsigned char>(c));
    value.push_back(u')');
    setEntry(_bytes, wanted, value);
}

krel::optional<IniDocument::TypedValue> IniDocument::typedValue(krel::string_ref name) const {
    const std::string wanted = normalizedName(std::string_view(name));
    const Parsed parsed = parse(view(_bytes));
    for (auto entry = parsed.entries.rbegin(); entry != parsed.entries.rend(); ++entry) {
        if (entry->name != wanted)
            continue;
        std::u16string text;
        std::vector<std::u16string> list;
        if (unescapedValue(entry->value, text, list)) {
            if (list.size() != 1)
                return krel::optional<TypedValue>();
            text = std::move(list.front());
        }
        const std::size_t open = text.find(u'(');
        if (text.size() < 4 || text.front() != u'@' || text.back() != u')' || open == std::u16string::npos ||
            open < 2)
            return krel::optional<TypedValue>();
        TypedValue typed;
        std::string type;
        for (std::size_t i = 1; i < open; ++i) {
            const char16_t c = text[i];
            if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
                return krel::optional<TypedValue>();
            type.push_back(static_cast<char>(c));
        }
        // The toolkit writes the bytes as the Latin-1 characters of their values; a character beyond
        // that was not written by it.
        std::string bytes;
        for (std::size_t i = open + 1; i + 1 < text.size(); ++i) {
            if (text[i] > 0xFF)
                return krel::optional<TypedValue>();
            bytes.push_back(static_cast<char>(text[i]));
        }
        typed.type = krel::string(std::string_view(type));
        typed.bytes = krel::string(std::string_view(bytes));
        return krel::optional<TypedValue>(std::move(typed));
    }
    return krel::optional<TypedValue>();
}

bool IniDocument::remove(krel::string_ref name) {
    const std::string wanted = normalizedName(std::string_view(name));
    std::string data(view(_bytes));
    const Parsed parsed = parse(data);
    bool removed = false;
    for (auto entry = parsed.entries.rbegin(); entry != parsed.entries.rend(); ++entry) {
        if (entry->name != wanted)
            continue;
        // Runs from the end, so that the earlier positions stay valid; the entry's line break goes
        // with it.
        data.erase(entry->start, endOfPhysicalLine(data, entry->end) - entry->start);
        removed = true;
    }
    if (removed)
        _bytes = krel::string(std::string_view(data));
    return removed;
}

} // namespace Rurezizer::Storage
