/*
 * Format rows are assembled in code for two countries and derived from the prefix table for those
 * whose prefixes begin with 1. All lists go into one map that is built on first use and never
 * changed afterwards, which is why lookups can hand out pointers into it. Within a list the reader
 * takes the first matching prefix, so the order of entries is part of the data.
 */
#include "shared/CountryCode/NationalFormats.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Rurezizer::CountryCode {

namespace {

// Groups of {count, lead, trail}; a group with a NUL count ends the format.
constexpr char formatA[] = {'4', 0, ' ', 0, 0, 0};
// 791234567 becomes "79 123 45 67".
constexpr char formatB[] = {'2', 0, ' ', '3', 0, ' ', '2', 0, ' ', '2', 0, ' ', 0, 0, 0};
// 800123456 becomes "800 12 34 56".
constexpr char formatC[] = {'3', 0, ' ', '2', 0, ' ', '2', 0, ' ', '2', 0, ' ', 0, 0, 0};
constexpr char formatD[] = {'3', 0, ' ', '3', 0, ' ', '2', 0, ' ', '2', 0, ' ', 0, 0, 0};
// 0800123456 becomes "0800 12 34 56".
constexpr char formatE[] = {'4', 0, ' ', '2', 0, ' ', '2', 0, ' ', '2', 0, ' ', 0, 0, 0};
constexpr char formatF[] = {'3', 0, ' ', '3', 0, ' ', '3', 0, ' ', 0, 0, 0};
// The space comes from the second group's lead and the hyphen from the third's: 2125550123 becomes
// "(212) 555-0123".
constexpr char formatG[] = {'3', '(', ')', '3', ' ', 0, '4', '-', ' ', 0, 0, 0};
// 02079460123 becomes "(020) 7946 0123"; the doubled role of the space is only at group edges, and
// the final one is trimmed by the formatter.
constexpr char formatH[] = {'3', '(', ')', '4', ' ', ' ', '4', 0, ' ', 0, 0, 0};
// 01134960123 becomes "(0113) 496 0123".
constexpr char formatI[] = {'4', '(', ')', '3', ' ', ' ', '4', 0, ' ', 0, 0, 0};
constexpr char formatJ[] = {'4', 0, ' ', '3', 0, ' ', '4', 0, ' ', 0, 0, 0};
constexpr char formatK[] = {'5', 0, ' ', '6', 0, ' ', 0, 0, 0};
// 01632960123 becomes "(01632) 960123".
constexpr char formatL[] = {'5', '(', ')', '6', ' ', ' ', 0, 0, 0};

// The part of a row that varies within one list; the list's builder supplies the country codes.
struct Entry {
    const char* prefix;
    const char* label;
    FormatPattern format;
};

NationalFormatList swissList() {
    // The empty prefix matches every number, so it must stay last. Prefixes appear both with and
    // without the leading 0, as either may be typed.
    const Entry entries[] = {
        {"1", nullptr, formatA},  {"2", nullptr, formatB},   {"3", nullptr, formatB},   {"4", nullptr, formatB},
        {"5", nullptr, formatB},  {"6", nullptr, formatB},   {"7", nullptr, formatB},   {"80", nullptr, formatC},
        {"81", nullptr, formatB}, {"84", nullptr, formatB},  {"91", nullptr, formatB},  {"98", nullptr, formatB},
        {"99", nullptr, formatB}, {"02", nullptr, formatD},  {"03", nullptr, formatD},  {"04", nullptr, formatD},
        {"05", nullptr, formatD}, {"06", nullptr, formatD},  {"07", nullptr, formatD},  {"080", nullptr, formatE},
        {"084", nullptr, formatE}, {"081", nullptr, formatD}, {"091", nullptr, formatD}, {"098", nullptr, formatD},
        {"099", nullptr, formatD}, {"", nullptr, formatF},
    };
    NationalFormatList list;
    // The label is the same for the whole list, so the null labels of the entries are not read.
    for (const Entry& e : entries)
        list.push_back(PrefixRow{e.prefix, "CH", "SUI", "Switzerland", e.format});
    return list;
}

NationalFormatList britishList() {
    const char* const uk = "United Kingdom";
    // 070 and 076 must precede 07, and the four-digit 01 prefixes must precede 01, or the general
    // entry would take their numbers. Every prefix starts with 0, so a number typed without it
    // matches nothing and gets no national format.
    const Entry entries[] = {
        {"020", "United Kingdom, London", formatH},
        {"0238", "United Kingdom, Southampton", formatH},
        {"0239", "United Kingdom, Portsmouth", formatH},
        {"024", "United Kingdom, Coventry", formatH},
        {"028", "United Kingdom, Northern Ireland", formatH},
        {"029", "United Kingdom, Cardiff", formatH},
        {"0113", "United Kingdom, Leads", formatI},
        {"0114", "United Kingdom, Sheffield", formatI},
        {"0115", "United Kingdom, Nottingham", formatI},
        {"0116", "United Kingdom, Leicester", formatI},
        {"0117", "United Kingdom, Bristol", formatI},
        {"0118", "United Kingdom, Reading", formatI},
        {"0121", "United Kingdom, Birmingham", formatI},
        {"0131", "United Kingdom, Edinburgh", formatI},
        {"0141", "United Kingdom, Glasgow", formatI},
        {"0151", "United Kingdom, Liverpool", formatI},
        {"0161", "United Kingdom, Manchester", formatI},
        {"0191", "United Kingdom, Tyne and Wear and Durham", formatI},
        {"03", uk, formatJ},
        {"05", uk, tableFormat(32)},
        {"070", uk, tableFormat(32)},
        {"076", uk, tableFormat(32)},
        {"07", "United Kingdom, mobile", formatK},
        {"08", uk, formatJ},
        {"09", uk, formatJ},
        {"01", uk, formatL},
    };
    NationalFormatList list;
    for (const Entry& e : entries)
        list.push_back(PrefixRow{e.prefix, "GB", "GBR", e.label, e.format});
    return list;
}

// Byte order, a shorter text before a longer one it begins.
using Lists = std::map<std::string, NationalFormatList, std::less<>>;

const Lists& lists() {
    static const Lists built = [] {
        Lists map;
        map["CH"] = swissList();
        // Every country of the North American plan: the trunk "1" typed or not, carrying the codes
        // and label of the country's first row.
        for (const PrefixRow* row = prefixTable(); row->prefix != nullptr; ++row) {
            // Rows with an empty code belong to no single country. The count test keeps the first
            // row of each country and skips the later ones.
            if (row->prefix[0] != '1' || row->countryCode[0] == '\0' || map.count(row->countryCode) != 0)
                continue;
            NationalFormatList list;
            // The "1" entry has to come before the empty one, which would otherwise match first:
            // 12125550123 takes this format, 2125550123 the next.
            list.push_back(PrefixRow{"1", row->countryCode, row->countryCode3, row->label, tableFormat(22)});
            list.push_back(PrefixRow{"", row->countryCode, row->countryCode3, row->label, formatG});
            map[row->countryCode] = std::move(list);
        }
        map["GB"] = britishList();
        return map;
    }();
    return built;
}

} // namespace

const NationalFormatList* nationalFormatsFor(krel::array_const_ref<char> countryCode) {
    const Lists& map = lists();
    // No list is stored under an empty code, so an empty argument yields null.
    const auto found = map.find(std::string_view(countryCode.data(), static_cast<std::size_t>(countryCode.size())));
    return found == map.end() ? nullptr : &found->second;
}

} // namespace Rurezizer::CountryCode
