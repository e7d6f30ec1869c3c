/*
 * Reads the cache text straight into ProcessedTranslations in one pass, without building a JSON
 * tree first. The price is a strict layout: members in one fixed order, object keys sorted, and no
 * blanks except after the closing brace. Cursor moves through the text, the helpers read arrays
 * and objects with it, and readCachedTranslationsText strings them together in file order. Other
 * input gives false, even where it is valid JSON that readProcessedTranslations would take. On
 * false the output may be partly filled and must be thrown away.
 */
#include "shared/Translations/Impl/TranslationsCacheReader.h"

#include "krel_utf.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

namespace Rurezizer::Translations {

namespace {

// A position in text that the caller owns and must keep alive. take moves only on a match, but the
// longer reads can fail halfway and do not step back, so a false from them means giving up on the
// whole text.
class Cursor {
public:
    explicit Cursor(krel::array_const_ref<char> text) : _p(text.data()), _end(text.data() + text.size()) {}

    bool take(char c) {
        if (_p == _end || *_p != c)
            return false;
        ++_p;
        return true;
    }
    bool peek(char c) const { return _p != _end && *_p == c; }
    bool atEndAfterBlanks() {
        while (_p != _end && (*_p == ' ' || *_p == '\t' || *_p == '\r' || *_p == '\n'))
            ++_p;
        return _p == _end;
    }

    // The string's text, its escapes decoded.
    bool string(krel::string& out) {
        out.clear();
        if (!take('"'))
            return false;
        while (_p != _end) {
            // Plain characters are gathered as a run and appended in one go; the run ends at a
            // quote, a backslash or a control character. Raw control characters are refused, as
            // JSON requires them to be escaped.
            const char* run = _p;
            while (_p != _end && *_p != '"' && *_p != '\\' && static_cast<unsigned char>(*_p) >= 0x20)
                ++_p;
            out.append(krel::array_const_ref<char>(run, static_cast<std::int32_t>(_p - run)));
            if (_p == _end || static_cast<unsigned char>(*_p) < 0x20)
                return false;
            if (*_p == '"') {
                ++_p;
                return true;
            }
            ++_p; // the backslash
            if (_p == _end)
                return false;
            const char e = *_p++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!hex4(unit))
                    return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false;
                }
                krel::utf::append_utf8(out, static_cast<char32_t>(unit));
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // Consumes the name and its colon, leaving the cursor at the value. The cursor does not go
    // back on a mismatch, so this cannot be used to try one name after another.
    bool key(std::string_view expected) {
        krel::string found;
        return string(found) && found.view() == krel::array_const_ref<char>(expected) && take(':');
    }

    bool integer(std::int64_t minimum, std::int64_t maximum, std::int64_t& out) {
        const bool negative = take('-');
        if (_p == _end || *_p < '0' || *_p > '9')
            return false;
        std::int64_t value = 0;
        while (_p != _end && *_p >= '0' && *_p <= '9') {
            // Checked before each further digit, so value stays far below the 64-bit limit.
            // 2147483648 can still be built, which lets -2147483648 through; one more digit after
            // it is refused.
            if (value > std::numeric_limits<std::int32_t>::max())
                return false;
            value = value * 10 + (*_p++ - '0');
        }
        // Without this, "1.5" would be taken as 1 with ".5" left over for the next read.
        if (_p != _end && (*_p == '.' || *_p == 'e' || *_p == 'E'))
            return false;
        value = negative ? -value : value;
        if (value < minimum || value > maximum)
            return false;
        out = value;
        return true;
    }

private:
    // Needs exactly four digits in either case, each adding four bits: "00e9" gives 0xE9.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (_p == _end)
                return false;
            const char c = *_p++;
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    const char* _p;
    const char* _end;
};

// The long-lived texts of the tables are made without the string cache: it would only hash them
// and find nothing.
krel::stable_array<char> text(krel::string&& bytes) {
    return krel::stable_array<char>::unshared(std::move(bytes));
}

bool strings(Cursor& c, krel::array<krel::stable_array<char>>& out) {
    if (!c.take('['))
        return false;
    // The empty array is handled first because the loop expects a string after "[" and after each
    // comma, which also refuses a trailing comma.
    if (c.take(']'))
        return true;
    do {
        krel::string s;
        if (!c.string(s))
            return false;
        out.push_back(text(std::move(s)));
    } while (c.take(','));
    return c.take(']');
}

// Members of an object: each key strictly after the one before (the writer's order, no repeats).
template <class F> bool members(Cursor& c, F&& member) {
    if (!c.take('{'))
        return false;
    if (c.take('}'))
        return true;
    krel::string previous;
    // The flag is needed because an empty name is a valid first key: compared with the empty
    // previous, it would look like a repeat.
    bool first = true;
    do {
        krel::string name;
        if (!c.string(name) || !c.take(':'))
            return false;
        if (!first && krel::compare(previous.view(), name.view()) >= 0)
            return false;
        first = false;
        // The copy must be taken before the call, since member may move the name away. member has
        // to consume the whole value, leaving the cursor at "," or "}".
        previous = name;
        if (!member(name))
            return false;
    } while (c.take(','));
    return c.take('}');
}

} // namespace

// Pass an empty out: the lists are appended to, not replaced.
bool readCachedTranslationsText(krel::array_const_ref<char> input, ProcessedTranslations& out) {
    Cursor c(input);
    // The locale list comes after the tables in the text, so indexes can't be checked as they are
    // read. The largest is kept for the end: with two locales, 1 passes and 2 fails. Empty tables
    // leave -1, which passes even with an empty list.
    std::int64_t largestIndex = -1;
    krel::array<krel::stable_array<char>> available;
    if (!c.take('{') || !c.key("availableLocales") || !strings(c, available) || !c.take(','))
        return false;
    std::set<krel::stable_array<char>> sorted(available.begin(), available.end());
    for (const auto& locale : sorted)
        out.availableLocales.push_back(locale);

    if (!c.key("data") || !c.take('{') || !c.key("plurals"))
        return false;
    const bool plurals = members(c, [&](krel::string& key) {
        // Sorted keys put "few" before "l" and "other" after it, so the index and the required
        // text are tracked until the record is complete.
        bool haveIndex = false, haveOther = false;
        std::int64_t index = 0;
        PluralTranslation record(0, {});
        const bool ok = members(c, [&](krel::string& name) {
            if (name.view() == krel::array_const_ref<char>("l")) {
                haveIndex = c.integer(0, 255, index);
                return haveIndex;
            }
            const auto form = Plurality::from_string(name.view(), true);
            // The value is read before the form is looked at, so an unknown name is passed over as
            // long as its value is a string.
            krel::string value;
            if (!c.string(value))
                return false;
            // "singular" is no form of a plural record; the general reader passes over it too.
            if (form && form->value() != Plurality::singular().value()) {
                haveOther |= form->value() == Plurality::other().value();
                record.set(*form, text(std::move(value)));
            }
            return true;
        });
        // The index and the "other" text are required, as they are in readProcessedTranslations;
        // the remaining forms may be absent.
        if (!ok || !haveIndex || !haveOther)
            return false;
        record.localeIndex = static_cast<std::uint8_t>(index);
        largestIndex = std::max(largestIndex, index);
        // The keys come in order: each goes at the end, without a search.
        out.plurals.emplace_hint(out.plurals.end(), text(std::move(key)), std::move(record));
        return true;
    });
    if (!plurals || !c.take(',') || !c.key("singulars"))
        return false;
    const bool singulars = members(c, [&](krel::string& key) {
        std::int64_t index = 0;
        krel::string value;
        // The pair must close right after the text, so a third element is refused here.
        if (!c.take('[') || !c.integer(0, 255, index) || !c.take(',') || !c.string(value) || !c.take(']'))
            return false;
        largestIndex = std::max(largestIndex, index);
        out.singulars.emplace_hint(
            out.singulars.end(), text(std::move(key)),
            SingularTranslation{static_cast<std::uint8_t>(index), text(std::move(value))});
        return true;
    });
    // This brace closes "data"; the members after it belong to the outer object again.
    if (!singulars || !c.take('}') || !c.take(','))
        return false;

    if (!c.key("hash") || !c.take('['))
        return false;
    if (!c.take(']')) {
        do {
            std::int64_t byte = 0;
            if (!c.integer(0, 255, byte))
                return false;
            // The cast turns the number back into the raw byte that the writer widened.
            out.hash.push_back(static_cast<char>(byte));
        } while (c.take(','));
        if (!c.take(']'))
            return false;
    }
    if (!c.take(',') || !c.key("localePriorityList") || !strings(c, out.localePriorityList) || !c.take(','))
        return false;
    std::int64_t version = 0;
    // version is the last member, so the outer brace must follow it, with nothing but blanks after
    // that.
    if (!c.key("version") ||
        !c.integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                   version) ||
        !c.take('}') || !c.atEndAfterBlanks())
        return false;
    out.version = static_cast<std::int32_t>(version);
    out.errorCount = 0;
    // An index past the list is the general reader's to refuse.
    return largestIndex < out.localePriorityList.size();
}

} // namespace Rurezizer::Translations
