// Country calling-code detection: the prefix table, detection and display forms over real rewriting
// rules, the national lists, the code maps, the international form of contact numbers, the SDK
// context's detector, and libphonenumber as the oracle for the country of every row.

#include "context_start_test_support.h"
#include "fuzz_seed_support.h"

#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/CountryCode/CountryCodeMaps.h"
#include "shared/CountryCode/CountryCodePrefixTable.h"
#include "shared/CountryCode/InternationalNumber.h"
#include "shared/CountryCode/NationalFormats.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/SoftphoneContext.h"

#include <gtest/gtest.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <string>

namespace {

using namespace Rurezizer::CountryCode;
using context_test::xml;

// Both helpers pass through a view that carries its own length, so text with NUL bytes inside
// converts whole in either direction.
std::string s(const krel::string& t) { return std::string(t.view()); }
krel::string k(const std::string& t) { return krel::string(std::string_view(t)); }

// National input becomes "+" and digits in the country the context names: "00" is the
// international prefix, a leading "0" the trunk prefix, ten digits a North American number without
// its trunk "1", eleven digits beginning with "1" one with it. A "+" number is left alone.
const char* const rulesDocument =
    "<rewriting>"
    "<rule><conditions><condition type='startsWith' param='+'/></conditions><actions><action type='append' param=''/>"
    "</actions></rule>"
    "<rule><conditions><condition type='startsWith' param='00'/></conditions><actions><action type='replace' "
    "param='+'/></actions></rule>"
    "<rule><conditions><condition type='startsWith' param='0'/></conditions><actions><action type='replace' "
    "param='+%defaultCC%'/></actions></rule>"
    "<rule><conditions><condition type='lengthEquals' param='10'/></conditions><actions><action type='prepend' "
    "param='+%defaultCC%'/></actions></rule>"
    "<rule><conditions><condition type='startsWith' param='1'/><condition type='lengthEquals' param='11'/>"
    "</conditions><actions><action type='prepend' param='+'/></actions></rule>"
    "</rewriting>";

// Parsed once, on the first call, and kept for the rest of the run, so the returned reference
// outlives any detector built on it. Order matters in the document: "0041441234567" begins with
// "00" and also with "0", and the "00" rule has to be the one that turns it into "+41441234567".
// The "0" rule would give "+41041441234567" in Switzerland.
const NumberRewriting::Rewriter& rules() {
    static const NumberRewriting::Rewriter loaded = [] {
        NumberRewriting::Rewriter r;
        r.loadFromXml(xml(rulesDocument));
        return r;
    }();
    return loaded;
}

// The key is the start of a typed number that counts as international, the value the format group
// for that start. A group is three characters with the count first, so this one takes the single
// "+". The length 3 is spelled out because a plain C string would end at the first NUL.
krel::small_string_map defaultIdd() {
    krel::small_string_map map;
    map.set(krel::string("+"), krel::string(std::string_view("1\0\0", 3)));
    return map;
}

// The lambda keeps its own copy of the calling code. Callers pass temporaries made from string
// literals, and the context asks for the code later, while a number is being rewritten.
NumberRewriting::Context inCountry(const std::string& callingCode) {
    NumberRewriting::Context context;
    context.setDefaultCountryCode([callingCode] { return k(callingCode); });
    return context;
}

// The other loops over this table have no bound but the null prefix of the closing row, so that
// row must stay last, and no row before it may have a null prefix.
TEST(CountryCodeTable, RowsAreDigitPrefixesEndedByAnEmptyRow) {
    const PrefixRow* rows = prefixTable();
    std::size_t count = 0;
    for (; rows[count].prefix != nullptr; ++count) {
        const std::string prefix = rows[count].prefix;
        // An assertion, since an empty prefix would be the start of any number and the checks
        // below would say nothing about such a row.
        ASSERT_FALSE(prefix.empty()) << count;
        EXPECT_EQ(prefix.find_first_not_of("0123456789"), std::string::npos) << prefix;
        ASSERT_NE(rows[count].format, nullptr) << prefix;
        // Every group's count is a digit and the format ends within a few groups.
        int groups = 0;
        // Formats are read in steps of three, and just the first character of a step is tested for
        // the end. A format must therefore be made of whole groups: a stray character shifts the
        // later counts, and the digit check then fails or the terminator is stepped over.
        for (const char* g = rows[count].format; g[0] != '\0'; g += 3, ++groups)
            ASSERT_TRUE(g[0] >= '1' && g[0] <= '9') << prefix;
        EXPECT_LE(groups, 6) << prefix;
    }
    // The published row count leaves out the closing row: the loop stops with count as its index,
    // which is why the next two checks may read it.
    EXPECT_EQ(count, prefixTableRowCount);
    EXPECT_EQ(rows[count].countryCode, nullptr);
    EXPECT_EQ(rows[count].format, nullptr);
}

// The first two fields are the input and the rest what detect() must report. When detected is
// false the expected texts are not compared; the loop checks instead that the result was left
// alone.
struct DetectCase {
    const char* number;
    const char* country; // the calling code the rewriting context assumes
    bool detected;
    const char* label;
    const char* prefix;
    // Empty, with "?" as the three-letter code, for rows that stand for a plan shared by several
    // countries, such as "1" and "7".
    const char* code;
    const char* code3;
    // Empty when the number was typed nationally and its country has no national list, or a list
    // without a matching entry. Detection still succeeds then.
    const char* formatted;
    const char* rewritten;
};

// Two readings of one number meet here. The rewritten form picks the country by the longest
// matching prefix, so "+12125551234" lands on "1212" and not on "1". The typed form picks the
// layout: with a leading "+" the table row's groups are used, otherwise the country's national
// list. Thus "2125551234" and "+12125551234" share every field except formattedNumber.
TEST(CountryCodeDetector, DetectsByTheRewrittenNumberAndFormatsByTheTypedOne) {
    DefaultDetector detector(rules(), defaultIdd());
    const DetectCase cases[] = {
        {"+12125551234", "1", true, "USA, New York", "1212", "US", "USA", "+1 (212) 555-1234", "+12125551234"},
        {"2125551234", "1", true, "USA, New York", "1212", "US", "USA", "(212) 555-1234", "+12125551234"},
        {"12125551234", "1", true, "USA, New York", "1212", "US", "USA", "1 (212) 555-1234", "+12125551234"},
        // No row for the area code: the shared plan's row.
        {"+19995551234", "1", true, "USA & Canada", "1", "", "?", "+1 (999) 555-1234", "+19995551234"},
        // The later rows of the duplicated prefixes win.
        {"+390612345678", "1", true, "Italy", "39", "IT", "ITA", "+39 061 234 567 8", "+390612345678"},
        {"+262269123456", "1", true, "Mayotte", "262", "YT", "FRA", "+262 269 123 456", "+262269123456"},
        {"+420571234567", "1", true, "Czech Republic, Olomouc Region", "42057", "CZ", "CZE", "+420 571 234 567",
         "+420571234567"},
        {"+78431234567", "1", true, "Russia, Ulyanovsk Oblast", "7843", "RU", "RUS", "+7 (843) 123-45-67", "+78431234567"},
        // "75" names nothing under "7"; "7350" falls back to "73".
        {"+75123456789", "1", true, "Russia & Kazakhstan", "7", "", "?", "+7 (512) 345-67-89", "+75123456789"},
        {"+73501234567", "1", true, "Russia", "73", "RU", "RUS", "+7 (350) 123-45-67", "+73501234567"},
        // The United Kingdom typed nationally and internationally.
        {"07911123456", "44", true, "United Kingdom, mobile", "447", "GB", "GBR", "07911 123456", "+447911123456"},
        {"+447911123456", "44", true, "United Kingdom, mobile", "447", "GB", "GBR", "+44 7911 123456", "+447911123456"},
        {"02071234567", "44", true, "United Kingdom, London", "4420", "GB", "GBR", "(020) 7123 4567", "+442071234567"},
        {"01632960123", "44", true, "United Kingdom", "44", "GB", "GBR", "(01632) 960123", "+441632960123"},
        {"05012345678", "44", true, "United Kingdom", "445", "GB", "GBR", "050 1234 5678", "+445012345678"},
        // A British number the national list has no entry for: detected, not formatted.
        {"04123456789", "44", true, "United Kingdom", "44", "GB", "GBR", "", "+444123456789"},
        // Switzerland: trunk prefix, a toll-free range and "00", which the default map does not print.
        {"0441234567", "41", true, "Switzerland", "414", "CH", "SUI", "044 123 45 67", "+41441234567"},
        {"0800123456", "41", true, "Switzerland", "418", "CH", "SUI", "0800 12 34 56", "+41800123456"},
        {"0041441234567", "41", true, "Switzerland", "414", "CH", "SUI", "004 144 123 4567", "+41441234567"},
        // A number under a country without a national list: detected, not formatted.
        {"0301234567", "49", true, "Germany, Berlin", "4930", "DE", "GER", "", "+49301234567"},
        {"+49301234567", "49", true, "Germany, Berlin", "4930", "DE", "GER", "+49 30 1234567", "+49301234567"},
        // Nothing to detect.
        {"+", "1", false, "", "", "", "", "", ""},
        {"", "1", false, "", "", "", "", "", ""},
        {"+991234567", "1", false, "", "", "", "", "", ""},
        {"12345", "1", false, "", "", "", "", "", ""},
        {"+x12", "1", false, "", "", "", "", "", ""},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.number);
        // The seed holds the calling code, a newline and the number, because the outcome depends
        // on both.
        record_fuzz_seed("country_code_detector_fuzz", std::string(c.country) + "\n" + c.number);
        const NumberRewriting::Context context = inCountry(c.country);
        DetectionResult result;
        // A mark planted beforehand: if detect() wrote to the result before giving up, the label
        // would no longer read "untouched".
        if (!c.detected)
            result.label = krel::string("untouched");
        // A mismatch ends the whole test, not just this case, since the field checks below make
        // sense only for the expected outcome.
        ASSERT_EQ(detector.detect(krel::string(c.number), result, &context), c.detected);
        if (!c.detected) {
            EXPECT_EQ(s(result.label), "untouched");
            EXPECT_TRUE(result.prefix.empty() && result.rewrittenNumber.empty() && result.formattedNumber.empty());
            continue;
        }
        EXPECT_EQ(s(result.label), c.label);
        EXPECT_EQ(s(result.prefix), c.prefix);
        EXPECT_EQ(s(result.countryCode), c.code);
        EXPECT_EQ(s(result.countryCode3), c.code3);
        EXPECT_EQ(s(result.formattedNumber), c.formatted);
        EXPECT_EQ(s(result.rewrittenNumber), c.rewritten);
    }
}

TEST(CountryCodeDetector, AnEmptyKeyInTheFormattingMapTakesEveryNumberAsInternational) {
    krel::small_string_map idd;
    idd.set(krel::string(""), krel::string(std::string_view("\0\0\0", 3)));
    DefaultDetector detector(rules(), idd);
    const NumberRewriting::Context context = inCountry("1");
    DetectionResult result;
    // The typed "4930…" is read as "+4930…" for its format, while the country comes from rewriting.
    ASSERT_TRUE(detector.detect(krel::string("4930123456"), result, &context));
    // Ten digits in country 1 are rewritten to "+14930123456". No longer prefix matches, so the
    // label comes from the shared row "1".
    EXPECT_EQ(s(result.label), "USA & Canada");
    // The layout is that of the Berlin row, 49 then 30 then the rest, without a "+" because none
    // was typed.
    EXPECT_EQ(s(result.formattedNumber), "49 30 123456");
}

// formatNumber() fills groups from left to right: the optional group given as third argument
// first, then those of the row. It counts characters, not digits, and neither validates nor drops
// what it is given.
TEST(CountryCodeFormat, GroupsRunOutOrTheNumberDoes) {
    // The cases show this format as groups of 1, 3, 3 and 4 with "(" before the second: 1, 212,
    // 555, 1234 becomes "1 (212) 555-1234".
    const PrefixRow row{"1", "US", "USA", "x", tableFormat(22)};
    const PrefixRow bare{"1", "US", "USA", "x", nullptr};
    // The same three characters as the value in defaultIdd(). They use up the "+" so that the
    // row's first group starts at the calling code.
    const krel::string plus(std::string_view("1\0\0", 3));
    const struct {
        const char* number;
        const PrefixRow* row;
        // When false, the row's groups start at the very first character. "2125551234" then splits
        // as 2, 125, 551, 234, the last group one short.
        bool idd;
        const char* expected;
    } cases[] = {
        {"", &row, true, ""},
        {"+12125551234", &row, true, "+1 (212) 555-1234"},
        // Longer than the groups: the rest unseparated after the last trail.
        {"+1212555123499", &row, true, "+1 (212) 555-1234 99"},
        // Shorter: ends after the group it runs out in, trailing space trimmed.
        {"+1212", &row, true, "+1 (212)"},
        {"+12", &row, true, "+1 (2)"},
        {"2125551234", &row, false, "2 (125) 551-234"},
        // No groups at all: the number as given (trimmed).
        {" 12 ", &bare, false, "12"},
        // Characters are copied as they are.
        {"+1ab", &row, true, "+1 (ab)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s(formatNumber(krel::string(c.number), *c.row, c.idd ? plus : krel::string())), c.expected)
            << c.number;
}

// The loop repeats the choice of a national entry by hand, so a failure points at the list's
// contents or order and not at the detector.
TEST(CountryCodeNationalFormats, ListsOfSwitzerlandBritainAndNorthAmerica) {
    const struct {
        const char* code;
        const char* typed;
        const char* expected; // the formatted number; "-" when no entry matches
    } cases[] = {
        {"CH", "0441234567", "044 123 45 67"},   {"CH", "441234567", "44 123 45 67"},
        {"CH", "0800123456", "0800 12 34 56"},   {"CH", "1811", "1811"},
        {"CH", "0041123456789", "004 112 345 6789"},
        {"GB", "02071234567", "(020) 7123 4567"}, {"GB", "01131234567", "(0113) 123 4567"},
        {"GB", "01632960123", "(01632) 960123"}, {"GB", "07911123456", "07911 123456"},
        {"GB", "05012345678", "050 1234 5678"},  {"GB", "07012345678", "070 1234 5678"},
        {"GB", "04123456789", "-"},              {"GB", "06123456789", "-"},
        {"US", "2125551234", "(212) 555-1234"},  {"US", "12125551234", "1 (212) 555-1234"},
        {"JM", "8765551234", "(876) 555-1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.typed);
        const NationalFormatList* list = nationalFormatsFor(krel::string(c.code));
        ASSERT_NE(list, nullptr);
        const std::string typed = c.typed;
        // The first entry whose prefix starts the typed text wins, not the longest, so specific
        // entries must stand before general ones. Britain shows why: "02071234567" and
        // "01131234567" need other groupings than "01632960123".
        const PrefixRow* chosen = nullptr;
        for (const PrefixRow& entry : *list)
            if (typed.rfind(entry.prefix, 0) == 0) {
                chosen = &entry;
                break;
            }
        // The dash stands for "no entry", which must differ from an entry that formats to nothing.
        if (std::string(c.expected) == "-") {
            EXPECT_EQ(chosen, nullptr);
            continue;
        }
        ASSERT_NE(chosen, nullptr);
        // Entries carry the code they were looked up by, even where countries share a layout: the
        // entry for JM says JM, not US.
        EXPECT_EQ(std::string(chosen->countryCode), c.code);
        EXPECT_EQ(s(formatNumber(k(typed), *chosen, krel::string())), c.expected);
    }
    // The North American lists carry the country's first row.
    const NationalFormatList* us = nationalFormatsFor(krel::string("US"));
    // An assertion, because the next two lines index both entries.
    ASSERT_EQ(us->size(), 2);
    EXPECT_EQ(std::string((*us)[0].label), "USA, New Jersey");
    EXPECT_EQ(std::string((*us)[1].prefix), "");
    for (const char* code : {"BS", "BB", "AI", "AG", "VG", "VI", "KY", "BM", "GD", "TC", "MS", "MP", "GU", "AS", "SX",
                             "LC", "DM", "VC", "PR", "DO", "TT", "KN", "JM", "CA"})
        EXPECT_NE(nationalFormatsFor(krel::string(code)), nullptr) << code;
    // Lookup is exact: lower case and a lone first letter find nothing, and the answer is a null
    // pointer that callers have to check.
    for (const char* code : {"FR", "", "XX", "gb", "G"})
        EXPECT_EQ(nationalFormatsFor(krel::string(code)), nullptr) << code;
}

// An unknown code yields two empty strings. The three-letter codes are not those of ISO 3166
// throughout (SUI, not CHE; GER, not DEU), so they must not be corrected against that list.
// Neither column can be turned round: YT and RE share 262, and YT shares FRA with France. DG has a
// row in the prefix table but none here, so a detected country may lack a calling code.
TEST(CountryCodeMaps, CallingAndThreeLetterCodes) {
    const struct {
        const char* code;
        const char* calling;
        const char* code3;
    } cases[] = {
        {"CH", "41", "SUI"}, {"US", "1", "USA"},   {"CA", "1", "CAN"},   {"DO", "1", "DOM"},   {"PR", "1", "PUR"},
        {"KZ", "7", "KAZ"},  {"RU", "7", "RUS"},   {"AS", "1684", "ASA"}, {"AG", "1268", "ANT"}, {"HU", "36", "HUN"},
        {"IT", "39", "ITA"}, {"VA", "39", "VAT"},  {"YT", "262", "FRA"}, {"RE", "262", "REU"}, {"GB", "44", "GBR"},
        {"DE", "49", "GER"}, {"AN", "599", "AHO"}, {"AQ", "672", "AUS"}, {"XK", "383", "KOS"}, {"DZ", "213", "ALG"},
        {"GG", "", ""},      {"EH", "", ""},       {"us", "", ""},       {"AC", "", ""},       {"DG", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s(callingCodeForCountry(krel::string(c.code))), c.calling) << c.code;
        EXPECT_EQ(s(countryCode3ForCountry(krel::string(c.code))), c.code3) << c.code;
    }
}

TEST(CountryCodeDetectedNumber, PeerTextsAndTheirInternationalForm) {
    DefaultDetector detector(rules(), defaultIdd());
    const NumberRewriting::Context swiss = inCountry("41");

    // When nothing is detected the display form falls back to the given text, so a caller can show
    // formattedNumber without checking detected first.
    const DetectedNumber uri(krel::string("sip:alice@example.com"), detector, &swiss);
    EXPECT_FALSE(uri.detected);
    EXPECT_EQ(s(uri.result.formattedNumber), "sip:alice@example.com");

    const DetectedNumber typed(krel::string(" 044 123 45 67 "), detector, &swiss);
    EXPECT_TRUE(typed.detected);
    // Blanks inside and around the number are gone from the address. The spaces in the display
    // form come from the Swiss list, not from what was typed.
    EXPECT_EQ(s(typed.address.text), "0441234567");
    EXPECT_EQ(s(typed.result.formattedNumber), "044 123 45 67");

    const DetectedNumber unknown(krel::array_const_ref<char>("+991234567"), detector, &swiss);
    EXPECT_FALSE(unknown.detected);
    EXPECT_EQ(s(unknown.result.formattedNumber), "+991234567");

    // Without an SDK context there is no detector to ask.
    const DetectedNumber alone(krel::string("+41441234567"));
    // This form takes its detector from the running context. The last test uses it again with a
    // context started, and there it does detect.
    EXPECT_FALSE(alone.detected);
    EXPECT_EQ(s(alone.result.formattedNumber), "+41441234567");

    // Here the fallback is an empty string, not the input, so a result is either a full "+" number
    // or nothing. A URI gives nothing even if its user part is a valid number.
    const struct {
        const char* text;
        const char* expected;
    } forms[] = {
        {"sip:+41441234567@example.com", ""}, {"Alice", ""}, {"+991234567", ""}, {"+41 44 123 45 67", "+41441234567"},
        {"", ""},
    };
    for (const auto& f : forms) {
        record_fuzz_seed("international_number_fuzz", f.text);
        // No rewriting context is passed, which is enough because the numbers here begin with "+"
        // and need no default country.
        EXPECT_EQ(s(internationalNumber(krel::array_const_ref<char>(f.text), &detector)), f.expected) << f.text;
    }
    EXPECT_EQ(s(internationalNumber(krel::array_const_ref<char>("+41441234567"), nullptr)), "");
}

// libphonenumber's regions for the row's calling code must include the row's country. Where the
// table follows its own or older allocations, the differences are named.
TEST(CountryCodeOracle, EveryRowsCountryIsOneLibphonenumberKnowsForItsCallingCode) {
    const i18n::phonenumbers::PhoneNumberUtil& util = *i18n::phonenumbers::PhoneNumberUtil::GetInstance();
    const std::map<std::string, std::string> ownAllocations = {
        {"AN", "withdrawn: split into BQ, CW and SX"},
        {"AQ", "672 is Norfolk Island for libphonenumber"},
        {"DG", "246 is the British Indian Ocean Territory for libphonenumber"},
    };
    // A set, since one country may own many rows and should be reported once.
    std::set<std::string> differing;
    int checked = 0;
    for (const PrefixRow* row = prefixTable(); row->prefix != nullptr; ++row) {
        const std::string code = row->countryCode;
        // Rows of a shared plan name no country to compare, and they are left out of checked as
        // well.
        if (code.empty())
            continue;
        std::string number = std::string("+") + row->prefix;
        // Pads with fives to twelve characters, because the parser needs digits after the calling
        // code: "+1212" has five characters and gets seven more, "+12125555555". The min() keeps
        // the unsigned subtraction from wrapping for long prefixes and leaves at least one digit
        // to add.
        number.append(12 - std::min<std::size_t>(number.size(), 11), '5');
        i18n::phonenumbers::PhoneNumber parsed;
        // "ZZ" is libphonenumber's unknown region, so the country can come only from the "+" and
        // the digits after it.
        ASSERT_EQ(util.Parse(number, "ZZ", &parsed), i18n::phonenumbers::PhoneNumberUtil::NO_PARSING_ERROR) << number;
        const std::string calling = std::to_string(parsed.country_code());
        // The prefix must hold the whole calling code, so that no row is shorter than the code it
        // belongs to or cuts across it.
        EXPECT_EQ(std::string(row->prefix).rfind(calling, 0), 0U) << number;
        std::list<std::string> regions;
        // One calling code can serve many regions: for row "1212" the list covers everything under
        // 1, and US has to be among them.
        util.GetRegionCodesForCountryCallingCode(parsed.country_code(), &regions);
        if (std::find(regions.begin(), regions.end(), code) == regions.end())
            differing.insert(code);
        ++checked;
    }
    // Guards against a loop that skips rows unnoticed. Adding a row with a country, or giving one
    // to a row without, changes this figure.
    EXPECT_EQ(checked, 1180 - 17);
    for (const std::string& code : differing)
        EXPECT_TRUE(ownAllocations.count(code) != 0) << code << " is not a region of its calling code";
    // The reverse check: an exception that no longer differs fails too, so the list above has to
    // match the differences exactly.
    for (const auto& [code, why] : ownAllocations)
        EXPECT_TRUE(differing.count(code) != 0) << code << " now agrees (" << why << ")";
}

TEST(ContextCountryCode, TheContextsDetectorReadsTheCountryCodeRules) {
    storage_test::TempFolder home;
    // The context and its detector are reachable through static accessors, so they are kept apart
    // from tests that count on there being none.
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        const auto data = Rurezizer::Filesystem::platformDataPath().to_string();
        const std::string folder = std::string(data.data(), static_cast<std::size_t>(data.size()));
        std::filesystem::create_directories(folder);
        // The stream is a temporary, closed at the end of this statement, so the rules are
        // complete on disk before start() runs. The single rule names +41 outright and needs no
        // default country.
        std::ofstream(folder + "/ccmatching.xml")
            << "<rewriting><rule><conditions><condition type='startsWith' param='0'/></conditions>"
               "<actions><action type='replace' param='+41'/></actions></rule></rewriting>";
        Rurezizer::Context& context = sdk.start(xml("<config/>"));
        DefaultDetector* detector = context.countryCodeDetector();
        ASSERT_NE(detector, nullptr);
        EXPECT_EQ(Rurezizer::Context::currentCountryCodeDetector(), detector);
        // Asking again must keep the existing detector, or pointers handed out earlier would
        // dangle.
        context.createCountryCodeDetector();
        EXPECT_EQ(context.countryCodeDetector(), detector);
        ASSERT_NE(context.countryCodeRewriter(), nullptr);
        // A rewriter that exists does not prove that its rules were read; this does.
        EXPECT_TRUE(context.countryCodeRewriter()->loaded());

        const DetectedNumber number(krel::string("0441234567"));
        EXPECT_TRUE(number.detected);
        EXPECT_EQ(s(number.result.label), "Switzerland");
        EXPECT_EQ(s(number.result.formattedNumber), "044 123 45 67");
        EXPECT_EQ(s(internationalNumber(krel::array_const_ref<char>("0441234567"), detector)), "+41441234567");
        EXPECT_EQ(s(normalizedNumber(detector, krel::array_const_ref<char>("0441234567"))), "+41441234567");
        // Unlike internationalNumber(), which gives an empty string for such text,
        // normalizedNumber() hands back what it cannot detect.
        EXPECT_EQ(s(normalizedNumber(detector, krel::array_const_ref<char>("alice"))), "alice");
    });
}

} // namespace
