/*
 * Both lookups read maps filled on first use: for each listed country the whole prefix table is
 * scanned, then fixed values replace the scanned ones for a few codes. Later calls only search the
 * finished maps, comparing codes byte by byte.
 */
#include "shared/CountryCode/CountryCodeMaps.h"

#include <cstring>
#include <map>
#include <string>

#include "shared/CountryCode/CountryCodePrefixTable.h"

namespace Rurezizer::CountryCode {

namespace {

// ISO 3166-1 alpha-2 with the withdrawn "AN" and "XK"; the prefix table's "AC" and "DG" are not
// countries here.
constexpr const char* countries[] = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AN", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX",
    "AZ", "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR",
    "BS", "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM",
    "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC",
    "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE",
    "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK",
    "HM", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE",
    "JM", "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB",
    "LC", "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH",
    "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ",
    "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF",
    "PG", "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU",
    "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR",
    "SS", "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN",
    "TO", "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG",
    "VI", "VN", "VU", "WF", "WS", "XK", "YE", "YT", "ZA", "ZM", "ZW",
};

using Map = std::map<std::string, std::string, std::less<>>;

// Filled from the prefix table: the shortest prefix of the country's rows (the plans shared by
// several countries answer their common code), and the three-letter code its rows carry.
struct Maps {
    // A listed country without any row keeps an empty value here, so callers get the same answer
    // as for an unknown code.
    Map callingCodes;
    Map countryCodes3;

    Maps() {
        for (const char* code : countries) {
            std::string calling;
            std::string code3;
            for (const PrefixRow* row = prefixTable(); row->prefix != nullptr; ++row) {
                // Rows with an empty country code match no listed country and are passed over.
                if (std::strcmp(row->countryCode, code) != 0)
                    continue;
                // Only a strictly shorter prefix replaces the current one, so among equal lengths
                // the first row wins. Rows 4179 and then 41 would leave 41.
                if (calling.empty() || std::strlen(row->prefix) < calling.size())
                    calling = row->prefix;
                // The first row with a non-empty three-letter code settles it.
                if (code3.empty())
                    code3 = row->countryCode3;
            }
            const std::string_view c(code);
            // These countries share a plan, and the shortest prefix among their own rows may be
            // longer than the common code. The fixed value replaces whatever the scan found; a
            // country not named here keeps its shortest prefix.
            if (c == "US" || c == "CA" || c == "PR" || c == "DO")
                calling = "1";
            else if (c == "RU" || c == "KZ")
                calling = "7";
            if (c == "AG")
                code3 = "ANT";
            callingCodes.emplace(code, std::move(calling));
            countryCodes3.emplace(code, std::move(code3));
        }
    }
};

const Maps& maps() {
    // Initialisation of a local static runs once even when several threads make the first call.
    static const Maps built;
    return built;
}

krel::string lookup(const Map& map, krel::array_const_ref<char> code) {
    // The map's transparent comparison accepts a view, so no temporary string is built for the
    // search.
    const auto found = map.find(std::string_view(code.data(), static_cast<std::size_t>(code.size())));
    return found == map.end() ? krel::string() : krel::string(std::string_view(found->second));
}

} // namespace

krel::string callingCodeForCountry(krel::array_const_ref<char> countryCode) {
    return lookup(maps().callingCodes, countryCode);
}

krel::string countryCode3ForCountry(krel::array_const_ref<char> countryCode) {
    return lookup(maps().countryCodes3, countryCode);
}

} // namespace Rurezizer::CountryCode
