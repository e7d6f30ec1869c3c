/*
 * Exercises the krel::icu wrappers against the ICU libraries linked into this program:
 * transliteration, upper-casing, collation, plural rules, locale data with its sets, and the log
 * entries written on open. Small helpers turn the wrappers' UTF-8 and UTF-16 results into standard
 * strings that gtest can compare and print. Tests of missing or failing ICU functions copy the
 * linked function table, change one entry and install the copy through scoped_function_table
 * before they construct the wrapper under test. The table, the log observer and ICU's default
 * locale are state shared beyond a single test, so scope objects set them and put them back.
 */
#include "krel_icu.h"

#include "detail/krel_icu_functions.h"
#include "detail/krel_icu_log.h"
#include "detail/krel_icu_text.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using krel::optional;
using krel::string_ref;
namespace icu = krel::icu;

// Copies by pointer and length, so the result does not depend on a terminating zero, and a zero
// inside the text would be kept.
std::string std_string(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::u16string u16(const krel::array<char16_t>& s) {
    return std::u16string(s.data(), static_cast<std::size_t>(s.size()));
}

// Uses the library's own converter, so ill-formed UTF-8 in a test string is treated as the
// converter treats it, not as a second implementation would.
std::u16string u16(const std::string& utf8) {
    krel::array<char16_t> out;
    icu::hidden::utf8_to_utf16(out, string_ref(utf8));
    return u16(out);
}

std::string utf8(const std::u16string& s) {
    krel::string out;
    icu::hidden::append_utf8(out,
                             krel::array_const_ref<char16_t>(s.data(), static_cast<std::int32_t>(s.size())));
    return std_string(out);
}

// Built from the string's own pointer and length, so the string has to outlive the use. A
// temporary, as in view(u"b"), lives until the end of the full expression, which covers the
// compare call it is passed to.
krel::array_const_ref<char16_t> view(const std::u16string& s) {
    return krel::array_const_ref<char16_t>(s.data(), static_cast<std::int32_t>(s.size()));
}

// Starts from an empty output because the wrapper appends; what comes back is the text of this one
// call.
std::string transliterate(icu::transliterator& t, const std::string& in) {
    krel::string out;
    t.transliterate(out, string_ref(in));
    return std_string(out);
}

// Records the entries the wrappers log while it lives.
class log_recorder final : public icu::hidden::open_log_observer {
public:
    struct field {
        std::string key;
        std::string text; // texts; "<handle>" or "<null>" for handles; the number for a status
        // Copied from the log field whatever its kind, but only a status field is rendered from
        // it. Kept as a number so that a test can check its sign without parsing the text.
        std::int32_t status = 0;
    };
    struct entry {
        std::string function;
        std::string file;
        std::vector<field> fields;
    };

    // Installs this recorder and keeps the observer it displaces. The destructor puts that one
    // back, so recorders may nest as long as they end in the reverse order of their construction.
    log_recorder() { _previous = icu::hidden::set_open_log_observer(this); }
    ~log_recorder() { icu::hidden::set_open_log_observer(_previous); }

    void opened(const krel::location& origin, const char* function,
                krel::array_const_ref<icu::hidden::log_field> fields) override {
        // Everything is copied into strings here, since the entries are read long after this call
        // has returned and its arguments may be gone.
        entry e{function, std::string(origin.file_name()), {}};
        for (const auto& f : fields) {
            field out{f.key, "", f.status};
            // There is no default branch, so a compiler that checks switches over enums can point
            // out a kind added later.
            switch (f.kind) {
            case icu::hidden::log_field::kind_type::text:
                out.text.assign(f.text.data(), static_cast<std::size_t>(f.text.size()));
                break;
            case icu::hidden::log_field::kind_type::handle:
                // An address differs from run to run. Recording just whether there was a handle
                // lets tests compare whole entries as fixed strings.
                out.text = f.handle != nullptr ? "<handle>" : "<null>";
                break;
            case icu::hidden::log_field::kind_type::status:
                out.text = std::to_string(f.status);
                break;
            }
            e.fields.push_back(out);
        }
        entries.push_back(e);
    }

    std::vector<entry> entries;

private:
    icu::hidden::open_log_observer* _previous = nullptr;
};

// Flattens an entry into strings such as "Locale Id=de", in the order they were logged, so one
// vector comparison checks keys, values and order together.
std::vector<std::string> keys_and_values(const log_recorder::entry& e) {
    std::vector<std::string> out;
    for (const auto& f : e.fields)
        out.push_back(f.key + "=" + f.text);
    return out;
}

// ---- transliteration -----------------------------------------------------------------------------

struct text_pair {
    const char* in;
    const char* expect;
};

// The table is looked up by name in ICU's libraries at run time: a name that does not match ICU's
// versioned symbol would leave a hole, and every wrapper of its group would quietly fall back. Each
// entry must be ICU's own function, the one this test program links.
TEST(IcuFunctions, EveryEntryIsIcusOwnFunction) {
    const icu::hidden::function_table t = icu::hidden::linked_functions();
    // The macro takes each function from both sides: t.f from the loaded table and &::f from the
    // linked library. ICU's headers can rename functions to versioned symbols by macro; #f still
    // yields the plain name, because a stringized argument is not expanded.
    const struct {
        const char* name;
        const void* loaded;
        const void* linked;
    } entries[] = {
#define KREL_TEST_ENTRY(f) {#f, reinterpret_cast<const void*>(t.f), reinterpret_cast<const void*>(&::f)}
        KREL_TEST_ENTRY(utrans_openU),     KREL_TEST_ENTRY(utrans_transUChars), KREL_TEST_ENTRY(utrans_close),
        KREL_TEST_ENTRY(u_strToLower),     KREL_TEST_ENTRY(u_strToUpper),       KREL_TEST_ENTRY(ucol_open),
        KREL_TEST_ENTRY(ucol_close),       KREL_TEST_ENTRY(ucol_setStrength),   KREL_TEST_ENTRY(ucol_setAttribute),
        KREL_TEST_ENTRY(ucol_strcoll),     KREL_TEST_ENTRY(uplrules_open),      KREL_TEST_ENTRY(uplrules_close),
        KREL_TEST_ENTRY(uplrules_select),  KREL_TEST_ENTRY(ulocdata_open),      KREL_TEST_ENTRY(ulocdata_close),
        KREL_TEST_ENTRY(ulocdata_getExemplarSet), KREL_TEST_ENTRY(uset_close), KREL_TEST_ENTRY(uset_getItemCount),
        KREL_TEST_ENTRY(uset_getItem),     KREL_TEST_ENTRY(uloc_getDefault),    KREL_TEST_ENTRY(uloc_getCountry),
        KREL_TEST_ENTRY(uloc_getVariant),
#undef KREL_TEST_ENTRY
    };
    // Ties this list to the size of the table: 22 rows times the size of a pointer, 176 bytes
    // where pointers have 8. A function added to the table without a row here stops the build. The
    // sum works because the table holds nothing but pointers, and it would not notice one row
    // replaced by a duplicate of another.
    static_assert(sizeof entries / sizeof entries[0] * sizeof(void*) == sizeof(icu::hidden::function_table),
                  "every entry of the table is checked");
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_NE(e.loaded, nullptr);
        EXPECT_EQ(e.loaded, e.linked);
    }
    // The process-wide table is the same.
    EXPECT_EQ(reinterpret_cast<const void*>(icu::hidden::functions().ucol_open),
              reinterpret_cast<const void*>(&::ucol_open));
}

// ICU's default locale for the length of a test.
class default_locale_scope {
public:
    // Keeps the old id as a copy of its text, so restoring it does not rely on ICU's pointer
    // staying valid after the default changes.
    explicit default_locale_scope(const char* id) : _saved(::uloc_getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        ::uloc_setDefault(id, &status);
        // A failure here is recorded but does not end the test; the id in the message tells which
        // locale ICU refused.
        EXPECT_TRUE(U_SUCCESS(status)) << id;
    }
    // Runs also when an ASSERT returns early from the test, so a changed default does not leak
    // into the tests that follow.
    ~default_locale_scope() {
        UErrorCode status = U_ZERO_ERROR;
        ::uloc_setDefault(_saved.c_str(), &status);
    }

private:
    std::string _saved;
};

TEST(IcuDefaultLocale, RegionAndVariantOfIcusDefault) {
    const struct {
        const char* id;
        const char* region;
        const char* variant;
    } cases[] = {
        {"de_AT", "AT", ""},
        {"en_US_POSIX", "US", "POSIX"}, // what ICU makes of the C and POSIX locales
        {"es_419", "419", ""},
        {"fr", "", ""},
        {"sr_Latn_RS", "RS", ""}, // a script subtag is not the region
        {"de_DE_PREEURO", "DE", "PREEURO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Lives for one round of the loop, so the original default is back before the next case
        // sets its own.
        const default_locale_scope scope(c.id);
        const icu::locale_subtags subtags = icu::default_locale_subtags();
        EXPECT_EQ(std_string(subtags.region), c.region);
        EXPECT_EQ(std_string(subtags.variant), c.variant);
    }
}

TEST(IcuDefaultLocale, WithoutIcuBothAreEmpty) {
    const default_locale_scope scope("de_AT");
    auto table = icu::hidden::linked_functions();
    // Only the variant function is taken away, yet the region must come back empty too: the two
    // are read together or not at all. With "de_AT" as default, a region read on its own would
    // show up as "AT".
    table.uloc_getVariant = nullptr;
    icu::hidden::scoped_function_table replaced(table);
    const icu::locale_subtags subtags = icu::default_locale_subtags();
    EXPECT_TRUE(subtags.region.empty());
    EXPECT_TRUE(subtags.variant.empty());
}

TEST(IcuTransliterator, FoldsNamesToAsciiLikeIcuItself) {
    // The same .inc file is included by three tests. The macro defined just before the include
    // tells them apart, and undefining it afterwards keeps this table's rows out of the later
    // ones.
    static const text_pair vectors[] = {
#define KREL_ICU_TRANSLITERATE_VECTORS
#include "data/icu_vectors.inc"
#undef KREL_ICU_TRANSLITERATE_VECTORS
    };
    // One transliterator for every case: its scratch buffer must not carry anything over.
    icu::transliterator folding("Any-Latin; Latin-ASCII", true);
    ASSERT_TRUE(folding.is_open());
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.in);
        EXPECT_EQ(transliterate(folding, v.in), v.expect);
    }
}

TEST(IcuTransliterator, ReverseDirectionIsTheInverseTransform) {
    static const text_pair vectors[] = {
#define KREL_ICU_REVERSE_VECTORS
#include "data/icu_vectors.inc"
#undef KREL_ICU_REVERSE_VECTORS
    };
    // False asks for the reverse direction, so the transform named Latin-Cyrillic is run from
    // Cyrillic to Latin.
    icu::transliterator reverse("Latin-Cyrillic", false);
    ASSERT_TRUE(reverse.is_open());
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.in);
        EXPECT_EQ(transliterate(reverse, v.in), v.expect);
    }
}

TEST(IcuTransliterator, AppendsAfterWhatTheOutputHolds) {
    icu::transliterator folding("Any-Latin; Latin-ASCII", true);
    krel::string out("name: ");
    folding.transliterate(out, "Łódź");
    // An empty input must neither clear the output nor add to it.
    folding.transliterate(out, "");
    EXPECT_EQ(std_string(out), "name: Lodz");
}

// Growing a text past the first buffer (one and a half times the input) needs the second call; a
// long text of ideographs grows fourfold.
TEST(IcuTransliterator, TextThatOutgrowsTheFirstBuffer) {
    icu::transliterator folding("Any-Latin; Latin-ASCII", true);
    std::string in;
    std::string expect;
    // Each round adds two ideographs, 4000 UTF-16 units in the end. The expected text has 8
    // letters and spaces from the first round and 9 from each of the other 1999, because the
    // separating space goes between words: 8 + 17991 = 17999. A first buffer of one and a half
    // times the input holds 6000, far too few.
    for (int i = 0; i < 2000; ++i) {
        in += "北京";
        expect += i == 0 ? "bei jing" : " bei jing";
    }
    EXPECT_EQ(transliterate(folding, in), expect);
}

TEST(IcuTransliterator, UnknownTransformLeavesTextUnchanged) {
    // The ids cover an unknown name, an empty one, a malformed list, and a chain in which just the
    // last element is unknown; one bad element spoils the whole chain.
    for (const char* id : {"Foo-Bar", "", "Any-Latin;;", "Any-Latin; Latin-ASCII; Bogus"}) {
        SCOPED_TRACE(id);
        icu::transliterator t(id, true);
        EXPECT_FALSE(t.is_open());
        // The stray byte FF shows that the input is passed on byte for byte. A round trip through
        // UTF-16 would have turned it into U+FFFD.
        EXPECT_EQ(transliterate(t, "Владимир \xFF"), "Владимир \xFF");
    }
}

// Global because the replaced ICU function is a plain function pointer with no room for a context
// argument. A test that counts has to reset it first.
int transform_calls = 0;

// Counts the call and hands it on to the real ICU function, so results stay genuine while the
// table entry is replaced.
void counting_transform(const UTransliterator* trans, UChar* text, int32_t* length, int32_t capacity,
                        int32_t start, int32_t* limit, UErrorCode* status) {
    ++transform_calls;
    ::utrans_transUChars(trans, text, length, capacity, start, limit, status);
}

// The smaller of length and capacity keeps the fill inside the caller's buffer. Length and limit
// are left as they came in, so the status is the one sign of failure.
void failing_transform(const UTransliterator*, UChar* text, int32_t* length, int32_t capacity, int32_t,
                       int32_t* limit, UErrorCode* status) {
    // What a transform stopped half-way may leave: some of the text rewritten.
    std::fill(text, text + std::min(*length, capacity), u'#');
    *status = U_INTERNAL_TRANSLITERATOR_ERROR;
}

TEST(IcuTransliterator, EmptyInputNeverReachesIcu) {
    auto table = icu::hidden::linked_functions();
    table.utrans_transUChars = &counting_transform;
    icu::hidden::scoped_function_table replaced(table);
    icu::transliterator folding("Any-Latin; Latin-ASCII", true);
    // Reset after the transliterator has been constructed, so the count covers the transliterate
    // calls alone.
    transform_calls = 0;
    EXPECT_EQ(transliterate(folding, ""), "");
    EXPECT_EQ(transform_calls, 0);
    EXPECT_EQ(transliterate(folding, "Ёж"), "Ez");
    // One call is enough here: two units go in, the first buffer has room for three, and the two
    // units of "Ez" fit without a second attempt.
    EXPECT_EQ(transform_calls, 1);
}

TEST(IcuTransliterator, FailedTransformAppendsTheInput) {
    auto table = icu::hidden::linked_functions();
    table.utrans_transUChars = &failing_transform;
    icu::hidden::scoped_function_table replaced(table);
    icu::transliterator folding("Any-Latin; Latin-ASCII", true);
    ASSERT_TRUE(folding.is_open());
    // The output has to come from the original input. Had the wrapper appended its working buffer,
    // the text would be "####".
    EXPECT_EQ(transliterate(folding, "Ёжик"), "Ёжик");
}

TEST(IcuTransliterator, MissingEntryPointGivesAnEmptyTransliteratorThatLogsNothing) {
    auto table = icu::hidden::linked_functions();
    // Without the close function an opened handle could not be released, so the wrapper must not
    // open one even though utrans_openU is still there.
    table.utrans_close = nullptr;
    icu::hidden::scoped_function_table replaced(table);
    log_recorder log;
    icu::transliterator folding("Any-Latin; Latin-ASCII", true);
    EXPECT_FALSE(folding.is_open());
    // An entry stands for an attempt to open. Here none is made, unlike with an unknown transform
    // id, which is logged with a null handle.
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(transliterate(folding, "Ёж"), "Ёж");
}

// ---- upper-casing --------------------------------------------------------------------------------

TEST(IcuCaseMapper, UpperCasesByTheLocalesRules) {
    static const struct {
        const char* locale;
        const char* in;
        const char* expect;
    } vectors[] = {
#define KREL_ICU_UPPER_VECTORS
#include "data/icu_vectors.inc"
#undef KREL_ICU_UPPER_VECTORS
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::string(v.locale) + ": " + v.in);
        // A new mapper for each row, since the locale is fixed at construction and the rows differ
        // in it.
        icu::case_mapper mapper{string_ref(v.locale)};
        krel::array<char16_t> out;
        mapper.to_upper(out, v.in);
        EXPECT_EQ(utf8(u16(out)), v.expect);
    }
}

TEST(IcuCaseMapper, AppendsAndLeavesTheOutputAloneForEmptyInput) {
    icu::case_mapper turkish{string_ref("tr")};
    // The length 2 leaves out the literal's terminating zero; counted in, it would sit between
    // "x:" and the appended text.
    krel::array<char16_t> out(krel::array_const_ref<char16_t>(u"x:", 2));
    turkish.to_upper(out, "");
    EXPECT_EQ(u16(out), u"x:");
    turkish.to_upper(out, "i");
    turkish.to_upper(out, "ß");
    // Turkish maps i to the dotted capital U+0130, and ß grows into two letters, so two one-letter
    // inputs add three units after "x:".
    EXPECT_EQ(u16(out), u"x:\u0130SS");
}

TEST(IcuCaseMapper, WithoutLocaleUsesIcusDefaultAndNeverFails) {
    // The default locale depends on the environment. The letters a, b and c upper-case alike even
    // under Turkish rules, so the expected text holds whatever that default is. The stray byte
    // becomes U+FFFD because upper-casing works on UTF-16.
    icu::case_mapper mapper{optional<string_ref>()};
    krel::array<char16_t> out;
    mapper.to_upper(out, "abc\xFF");
    EXPECT_EQ(u16(out), u"ABC\uFFFD");
}

// ---- collation -----------------------------------------------------------------------------------

// Orders produced by ICU 72's collator at secondary strength, and checked against each language's
// alphabet: Swedish puts Å Ä Ö after Z (with Æ as Ä, Ø as Ö and Ü as Y); German sorts umlauts with
// their base letter; Russian sorts Cyrillic before Latin and Ё with Е; Japanese treats hiragana,
// katakana and half-width katakana alike at this strength. "=" marks names that compare equal.
TEST(IcuCollator, OrdersNamesAtSecondaryStrength) {
    static const struct {
        const char* locale;
        // Names sit at the even positions and relations at the odd ones, so n names take 2n - 1
        // elements. The loops below rely on this alternation.
        std::vector<const char*> ordered; // names, with "<" or "=" between neighbours
    } tables[] = {
        {"en", {"42 Club", "<", "Aaron",  "<", "adam",   "<", "Æsir",  "<", "Anna",   "=", "anna",    "<",
                "Émile",   "<", "Emily",  "<", "emma",   "<", "Lucas", "<", "Łukasz", "<", "O'Brien", "<",
                "Ólafur",  "<", "Oliver", "<", "Ørsted", "<", "zoe",   "<", "Zoë"}},
        {"de", {"Ärger", "<", "Arndt",  "<", "Mahler",   "<", "Mueller", "<", "Muller", "<", "Müller", "<",
                "Otto",  "<", "Öztürk", "<", "Stratton", "<", "Strauss", "<", "Strauß", "<", "Zander"}},
        {"sv",
         {"Anders", "<", "Olle",  "<", "Vera", "<", "Wilhelm", "<", "Üllo",  "<", "Yngve", "<", "Zorro", "<",
          "Åsa",    "<", "Ängel", "<", "Ævar", "<", "Øberg",   "<", "Örjan", "<", "Östen"}},
        {"ru", {"Анна", "<",     "Егор", "<",      "Елена", "<",     "Ёлкин", "<",   "Жанна", "<",   "Иван",
                "<",    "Йозеф", "<",    "Шишкин", "<",     "Щукин", "<",     "Яна", "<",     "Ivan"}},
        {"ja", {"Tanaka", "<", "あおき", "=", "アオキ", "=", "ｱｵｷ",  "<", "さとう", "=", "サトウ", "<",
                "すずき", "<", "たなか", "=", "タナカ", "<", "佐藤", "<", "田中"}},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.locale);
        icu::collator collator{string_ref(t.locale)};
        ASSERT_TRUE(collator.is_open());
        // At secondary strength accents count and case does not, which is why "Anna" equals "anna"
        // while "zoe" comes before "Zoë".
        collator.set_strength(icu::collation_strength::secondary);
        std::vector<std::u16string> names;
        for (std::size_t i = 0; i < t.ordered.size(); i += 2)
            names.push_back(u16(t.ordered[i]));
        // Reversed input, so a stable sort has to reorder everything that is not equal.
        std::vector<std::u16string> sorted(names.rbegin(), names.rend());
        std::stable_sort(sorted.begin(), sorted.end(), [&](const std::u16string& a, const std::u16string& b) {
            return collator.compare(view(a), view(b)) < 0;
        });
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Names that compare equal may come out in either order.
            SCOPED_TRACE(utf8(sorted[i]) + " in the place of " + utf8(names[i]));
            // Compares through the collator, not as strings: "anna" in the place of "Anna" is a
            // correct result.
            EXPECT_EQ(collator.compare(view(sorted[i]), view(names[i])), 0);
        }
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            // The relation between names i and i + 1 is element 2i + 1: for i = 3 the names are
            // elements 6 and 8, with the relation at 7.
            const std::string relation = t.ordered[2 * i + 1];
            SCOPED_TRACE(utf8(names[i]) + " " + relation + " " + utf8(names[i + 1]));
            // Checked in both directions, and for exactly -1, 0 or 1, so a result with merely the
            // right sign would not pass.
            EXPECT_EQ(collator.compare(view(names[i]), view(names[i + 1])), relation == "<" ? -1 : 0);
            EXPECT_EQ(collator.compare(view(names[i + 1]), view(names[i])), relation == "<" ? 1 : 0);
        }
    }
}

// One collator goes through three strengths, so each change must take effect on a collator already
// in use. Primary ignores the umlaut, secondary sees it but not case, and tertiary puts lower case
// before upper.
TEST(IcuCollator, StrengthDecidesWhetherAccentsAndCaseCount) {
    icu::collator collator{string_ref("de")};
    const std::u16string plain = u"anna", capital = u"Anna", accented = u"Änna";
    collator.set_strength(icu::collation_strength::primary);
    EXPECT_EQ(collator.compare(view(capital), view(accented)), 0);
    collator.set_strength(icu::collation_strength::secondary);
    EXPECT_EQ(collator.compare(view(plain), view(capital)), 0);
    EXPECT_EQ(collator.compare(view(capital), view(accented)), -1);
    collator.set_strength(icu::collation_strength::tertiary);
    EXPECT_EQ(collator.compare(view(plain), view(capital)), -1);
}

TEST(IcuCollator, WithoutIcuComparesCodeUnits) {
    auto table = icu::hidden::linked_functions();
    table.ucol_strcoll = nullptr;
    icu::hidden::scoped_function_table replaced(table);
    log_recorder log;
    icu::collator collator{string_ref("en")};
    EXPECT_FALSE(collator.is_open());
    EXPECT_TRUE(log.entries.empty());
    // There is no ICU collator for this to act on. The call must be accepted and leave the order
    // below by code units: Z is 5A and a is 61, so Z comes first.
    collator.set_strength(icu::collation_strength::secondary);
    static const struct {
        std::u16string a, b;
        int expect;
    } cases[] = {
        {u"Z", u"a", -1}, // by code units, not alphabetically
        {u"a", u"ab", -1},
        {u"ab", u"a", 1},
        {u"", u"", 0},
        {u"\uFFFF", u"\U0001F600", 1}, // units as unsigned numbers: FFFF after the surrogate D83D
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.a) + " vs " + utf8(c.b));
        EXPECT_EQ(collator.compare(view(c.a), view(c.b)), c.expect);
    }
}

TEST(IcuCollator, BadLocaleIdsNeverCrash) {
    const std::string too_long(300, 'a');
    for (const std::string& id : {std::string("!!!"), std::string("en_US@collation=bogus"), too_long}) {
        SCOPED_TRACE(id);
        icu::collator collator{string_ref(id)};
        // ICU falls back to the root collator for ids it does not know and refuses overlong ones.
        EXPECT_EQ(collator.is_open(), id != too_long);
        // b sorts after a both in the root collation and by code units, so one expectation serves
        // the ids that open and the one that does not.
        EXPECT_EQ(collator.compare(view(u"b"), view(u"a")), 1);
    }
}

// ---- plural rules --------------------------------------------------------------------------------

// CLDR 42's cardinal rules (ICU 72): English one/other; Russian one/few/many by the last digits of
// integers, other for fractions; Arabic zero/one/two/few (n % 100 in 3..10)/many (11..99)/other;
// Polish one only for 1 itself; Japanese other for everything.
TEST(IcuPluralRules, CategoriesOfTheCldrRules) {
    // Some cases look alike but differ. In Russian 21 is "one" but 111 is "many", because it ends
    // in 11. In Arabic 102 leaves 2 on division by 100, which is below the range 3..10, and only 2
    // itself is "two", so it is "other".
    static const struct {
        const char* locale;
        std::vector<std::pair<double, const char*>> cases;
    } tables[] = {
        {"en", {{0, "other"}, {1, "one"}, {2, "other"}, {1.5, "other"}, {21, "other"}}},
        {"ru",
         {{0, "many"},
          {1, "one"},
          {2, "few"},
          {4, "few"},
          {5, "many"},
          {11, "many"},
          {12, "many"},
          {21, "one"},
          {22, "few"},
          {25, "many"},
          {101, "one"},
          {111, "many"},
          {1.5, "other"}}},
        {"ar",
         {{0, "zero"},
          {1, "one"},
          {2, "two"},
          {3, "few"},
          {10, "few"},
          {11, "many"},
          {99, "many"},
          {100, "other"},
          {102, "other"},
          {103, "few"},
          {111, "many"},
          {1000, "other"},
          {1.5, "other"}}},
        {"pl",
         {{0, "many"},
          {1, "one"},
          {2, "few"},
          {4, "few"},
          {5, "many"},
          {12, "many"},
          {14, "many"},
          {21, "many"},
          {22, "few"},
          {112, "many"},
          {1.5, "other"}}},
        {"ja", {{0, "other"}, {1, "other"}, {2, "other"}, {1.5, "other"}}},
    };
    for (const auto& t : tables) {
        icu::plural_rules rules{string_ref(t.locale)};
        // An ASSERT returns from the test function, so a locale that fails to open also leaves the
        // locales after it unchecked.
        ASSERT_TRUE(rules.is_open());
        for (const auto& [number, expect] : t.cases) {
            SCOPED_TRACE(std::string(t.locale) + " " + std::to_string(number));
            EXPECT_EQ(std_string(rules.select(number)), expect);
        }
    }
}

UPluralRules* refusing_open(const char*, UErrorCode* status) {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
}

// ICU promises no handle with a failure status; one that came anyway must still be closed (the
// leak checker sees it otherwise) and never used.
UPluralRules* open_then_fail(const char* locale, UErrorCode* status) {
    UPluralRules* rules = ::uplrules_open(locale, status);
    *status = U_INTERNAL_PROGRAM_ERROR;
    return rules;
}

TEST(IcuPluralRules, FailedOpenGivesAnEmptyKeyword) {
    // The first function fails without a handle, the second fails but still hands back a real one.
    // The wrapper must treat the two alike and go by the status.
    for (auto open : {&refusing_open, &open_then_fail}) {
        auto table = icu::hidden::linked_functions();
        table.uplrules_open = open;
        icu::hidden::scoped_function_table replaced(table);
        log_recorder log;
        icu::plural_rules rules{string_ref("ru")};
        EXPECT_FALSE(rules.is_open());
        // Russian rules give "one" for 1, so an empty keyword shows that the handle from
        // open_then_fail was not used.
        EXPECT_EQ(std_string(rules.select(1)), "");
        // A failed open is still logged, with its status as the last field. The ASSERT also guards
        // the access to the first entry below.
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].fields.back().status,
                  open == &refusing_open ? U_MISSING_RESOURCE_ERROR : U_INTERNAL_PROGRAM_ERROR);
    }
}

// ---- locale data and sets ------------------------------------------------------------------------

std::vector<std::string> items_of(const icu::unicode_set& set) {
    std::vector<std::string> out;
    // Reused for each index, so text carried over from an earlier string would show up in a later
    // one.
    icu::unicode_set_item item;
    for (std::int32_t i = 0; i < set.size(); ++i) {
        if (!set.item(i, item)) {
            // Keeps a place for an item that could not be read, so the mismatch shows at its
            // position instead of shifting the rest.
            out.push_back("<failed>");
        } else if (item.kind == icu::unicode_set_item::kind_type::range) {
            // Wide enough for two full 32-bit values: 8 + 8 hex digits, two brackets and a dash
            // make 19 characters plus the terminator.
            char text[32];
            std::snprintf(text, sizeof text, "[%04X-%04X]", unsigned(item.start), unsigned(item.end));
            out.push_back(text);
        } else {
            out.push_back("{" + utf8(u16(item.text)) + "}");
        }
    }
    return out;
}

TEST(IcuLocaleData, ExemplarSetsOfIcusData) {
    // A single code point appears as a range with equal ends, such as [0401-0401], and a
    // multi-character string in braces, such as the Czech {CH}.
    static const struct {
        const char* locale;
        icu::exemplar_set_type type;
        bool present;
        std::vector<std::string> items;
    } cases[] = {
        {"en", icu::exemplar_set_type::index, true, {"[0041-005A]"}},
        {"en", icu::exemplar_set_type::standard, true, {"[0061-007A]"}},
        {"ru",
         icu::exemplar_set_type::index,
         true,
         {"[0401-0401]", "[0410-0429]", "[042B-042B]", "[042D-042F]"}},
        {"cs",
         icu::exemplar_set_type::index,
         true,
         {"[0041-005A]", "[010C-010C]", "[0158-0158]", "[0160-0160]", "[017D-017D]", "{CH}"}},
        {"root", icu::exemplar_set_type::index, false, {}},
        {"root", icu::exemplar_set_type::standard, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(static_cast<int>(c.type)));
        icu::locale_data data{string_ref(c.locale)};
        ASSERT_TRUE(data.is_open());
        const icu::unicode_set set = data.exemplar_set(c.type, 0);
        // Separates a set that does not exist from one that exists but is empty. Root has no index
        // set, while its standard set is present without items; items_of gives an empty list for
        // both.
        EXPECT_EQ(set.is_open(), c.present);
        EXPECT_EQ(items_of(set), c.items);
    }
}

TEST(IcuUnicodeSet, RangesThenStringsEmptyAndLongOnesIncluded) {
    const std::u16string long_string(40, u'x');
    const std::u16string pattern = u"[a-c\u00E4{ch}{}{" + long_string + u"}]";
    UErrorCode status = U_ZERO_ERROR;
    // The USet is handed over to the wrapper; the test does not close it itself.
    icu::unicode_set set(
        uset_openPattern(pattern.data(), static_cast<std::int32_t>(pattern.size()), &status));
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(items_of(set), (std::vector<std::string>{"[0061-0063]", "[00E4-00E4]", "{}", "{ch}",
                                                       "{" + utf8(long_string) + "}"}));
    icu::unicode_set_item item;
    // Valid indexes run from 0 to size() - 1; the ones just outside on either side must be
    // refused.
    EXPECT_FALSE(set.item(-1, item));
    EXPECT_FALSE(set.item(set.size(), item));

    icu::unicode_set moved(std::move(set));
    // The moved-from set is used on purpose: it must behave as a closed one, with size 0 and no
    // readable item, while the five items, two ranges and three strings, now belong to the new
    // set.
    EXPECT_FALSE(set.is_open());
    EXPECT_EQ(set.size(), 0);
    EXPECT_FALSE(set.item(0, item));
    EXPECT_EQ(moved.size(), 5);
}

TEST(IcuLocaleData, BadOrMissingLocaleDataNeverCrashes) {
    icu::locale_data overlong{string_ref(std::string(300, 'a'))};
    EXPECT_FALSE(overlong.is_open());
    // Asking a locale_data that did not open for a set must yield a set that is not open either.
    EXPECT_FALSE(overlong.exemplar_set(icu::exemplar_set_type::index, 0).is_open());

    auto table = icu::hidden::linked_functions();
    // ulocdata_open is still available, but without the function that reads the sets the object
    // must not open at all.
    table.ulocdata_getExemplarSet = nullptr;
    icu::hidden::scoped_function_table replaced(table);
    icu::locale_data without{string_ref("en")};
    EXPECT_FALSE(without.is_open());
    EXPECT_EQ(without.exemplar_set(icu::exemplar_set_type::standard, 0).size(), 0);
}

// ---- the open entries ----------------------------------------------------------------------------

TEST(IcuLogging, EachOpenLogsItsIdHandleAndStatus) {
    // Has to exist before the wrappers are constructed, since it sees entries only while
    // installed. The inner block destroys the wrappers before the checks, so an entry written on
    // closing would raise the count above five.
    log_recorder log;
    {
        icu::collator collator{optional<string_ref>()};
        icu::locale_data data{string_ref("de")};
        icu::plural_rules rules{string_ref("ru")};
        icu::transliterator folding("Any-Latin; Latin-ASCII", true);
        icu::transliterator unknown("Foo-Bar", false);
        icu::case_mapper mapper{string_ref("tr")}; // opens nothing, logs nothing
    }
    // Stops the test on a wrong count, because the loop below indexes expect, which has five rows,
    // by the number of logged entries.
    ASSERT_EQ(log.entries.size(), 5u);
    const struct {
        const char* function;
        std::vector<std::string> fields;
    } expect[] = {
        // ICU's default locale comes from the environment, and with it a fallback warning or not.
        {"krel::icu::collator::collator", {"Locale Id=nullptr", "Collator=<handle>", "Status=*"}},
        {"krel::icu::locale_data::locale_data", {"Locale Id=de", "Locale Data=<handle>", "Status=0"}},
        {"krel::icu::plural_rules::plural_rules", {"Locale Id=ru", "Plural Rules=<handle>", "Status=0"}},
        {"krel::icu::transliterator::transliterator",
         {"Transform Id=Any-Latin; Latin-ASCII", "Direction=Forward", "Transliterator=<handle>", "Status=0"}},
        {"krel::icu::transliterator::transliterator",
         {"Transform Id=Foo-Bar", "Direction=Reverse", "Transliterator=<null>",
          "Status=" + std::to_string(U_INVALID_ID)}},
    };
    for (std::size_t i = 0; i < log.entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.entries[i].function, expect[i].function);
        // The bare file name, without a directory, of the wrappers' source: the logged origin is
        // where ICU was opened, not the test that constructed the object.
        EXPECT_EQ(log.entries[i].file, "krel_icu.cpp");
        std::vector<std::string> fields = keys_and_values(log.entries[i]);
        // ICU's warnings are negative and its errors positive, so a status of at most 0 means
        // success with or without a fallback warning. Writing the marker into the copied fields
        // then lets the whole list be compared as usual.
        if (expect[i].fields.back() == "Status=*") {
            EXPECT_LE(log.entries[i].fields.back().status, 0);
            fields.back() = "Status=*";
        }
        EXPECT_EQ(fields, expect[i].fields);
    }
}

} // namespace
