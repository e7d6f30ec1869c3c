/*
 * Checks the platform layer against results known in advance: random bytes, GUID text, processor
 * identification, comparison, splitting and conversion of text, environment expansion and the
 * lookup of per-user folders. Small adapters turn library strings into standard ones, so that
 * failures print readable values. The text tests run tables of cases under a trace that names the
 * case. Expansion and folder rules are tested through an in-memory environment, and two further
 * tests set variables of the real process to cover the public entry points. Tests that create
 * files or folders work below a folder that is removed when they end.
 */
#include "krel_cpu_features.h"
#include "krel_guid.h"
#include "krel_system_random.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "krel_convert.h"
#include "Posix/krel_platform_error_Posix.h"
#include "Posix/krel_shell_Posix.h"
#include "Posix/krel_str_utils_platform.h"
#include "krel_str_utils.h"
#include "krel_uuid.h"

namespace {

using krel::array_const_ref;
using krel::posix::shell::known_folder;

// Copies by pointer and length, so a NUL inside the text is part of the result and no terminator
// is needed behind it.
std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
// The length comes from the string, cast to the library's 32-bit size. Every caller here keeps the
// string alive until the call that receives the view has returned.
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}
// Compares later as plain UTF-16 code units, with no conversion on the way, so a lone surrogate in
// a result stays visible to a test.
std::u16string wide_of(array_const_ref<char16_t> s) {
    return std::u16string(s.data(), static_cast<std::size_t>(s.size()));
}
// A temporary string may be passed as well, because it lives until the end of the full expression
// that contains the call.
array_const_ref<char16_t> view(const std::u16string& s) {
    return array_const_ref<char16_t>(s.data(), static_cast<std::int32_t>(s.size()));
}

// ---- random source, GUIDs, processor identification --------------------------------------------------

TEST(PlatformRandom, FillsEveryByte) {
    krel::random::system_source source;
    // Two 64-byte draws that are all zero or equal would mean the buffer was left unfilled.
    unsigned char first[64] = {};
    // Both buffers start as zeros, so a byte that was not written would still be zero afterwards.
    // For 64 random bytes an accidental match has a chance of 1 in 2 to the power of 512, which
    // makes both comparisons dependable.
    unsigned char second[64] = {};
    source.fill(first, sizeof first);
    source.fill(second, sizeof second);
    EXPECT_NE(std::vector<unsigned char>(first, first + 64), std::vector<unsigned char>(64, 0));
    EXPECT_NE(std::vector<unsigned char>(first, first + 64), std::vector<unsigned char>(second, second + 64));
    // A zero length with a null pointer has to be accepted; the test requires no more than that
    // the call returns.
    source.fill(nullptr, 0);

    // An odd length reaches its last byte: over many draws the last byte is not always zero.
    bool last_byte_set = false;
    // Seven is no multiple of 2, 4 or 8, so a filler that writes whole words only would leave byte
    // 6 at zero. A random byte is zero about once in 256 draws, so the loop allows 32 draws and
    // stops at the first non-zero one.
    for (int i = 0; i < 32 && !last_byte_set; ++i) {
        unsigned char odd[7] = {};
        source.fill(odd, sizeof odd);
        last_byte_set = odd[6] != 0;
    }
    EXPECT_TRUE(last_byte_set);
}

TEST(PlatformGuid, Text) {
    krel::guid value;
    // The first three fields are numbers and print with the most significant digit first, padded
    // to 8, 4 and 4 digits, so 0x01234567 keeps its leading zero. The bytes of data4 print in
    // memory order, two in the fourth group and six in the last.
    value.data1 = 0x01234567;
    value.data2 = 0x89AB;
    value.data3 = 0xCDEF;
    const std::uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::copy(std::begin(bytes), std::end(bytes), value.data4);
    // Starting from a non-empty string shows that append_text adds to its target and keeps what is
    // already there.
    krel::string out("id=");
    krel::guid::append_text(out, value);
    EXPECT_EQ(text_of(out), "id=01234567-89AB-CDEF-0123-456789ABCDEF");

    krel::string zero;
    krel::guid::append_text(zero, krel::guid());
    EXPECT_EQ(text_of(zero), "00000000-0000-0000-0000-000000000000");
}

TEST(PlatformGuid, CreateGivesRandomVersionFour) {
    const krel::guid a = krel::guid::create();
    const krel::guid b = krel::guid::create();
    EXPECT_NE(a, b);
    // The top four bits of data3 hold the version, and the top two bits of data4[0] must be 10. A
    // byte of 0x9C passes, since 0x9C & 0xC0 is 0x80; the values from 0x80 to 0xBF are the ones
    // allowed.
    EXPECT_EQ(a.data3 >> 12, 4u);
    EXPECT_EQ(a.data4[0] & 0xC0, 0x80);

    // The same 16 bytes as the identifier's own text, in upper case.
    krel::uuid as_uuid;
    // The fields are copied as numbers, with no byte swapping, because both types split the 16
    // bytes in the same way. Only the letter case of the two texts differs, so the lower-case one
    // is raised before the comparison.
    as_uuid.time_low = a.data1;
    as_uuid.time_mid = a.data2;
    as_uuid.time_hi_and_version = a.data3;
    std::copy(std::begin(a.data4), std::end(a.data4), as_uuid.clock_seq_and_node);
    krel::string lower;
    krel::uuid::to_string(lower, as_uuid);
    std::string expected = text_of(lower);
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    krel::string text;
    krel::guid::append_text(text, a);
    EXPECT_EQ(text_of(text), expected);
}

#if defined(__x86_64__) || defined(__i386__)
// Leaf 0 names the vendor in EBX, EDX, ECX; the kernel reports the same name in /proc/cpuinfo.
TEST(PlatformCpu, VendorMatchesKernel) {
    // If the file cannot be opened, getline fails at once, the vendor stays empty and the test is
    // skipped instead of failing.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string vendor;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("vendor_id", 0) == 0) {
            // The name follows the colon and one space, hence the offset of 2.
            vendor = line.substr(line.find(':') + 2);
            break;
        }
    }
    if (vendor.empty())
        GTEST_SKIP() << "no vendor_id in /proc/cpuinfo";
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    krel::cpu::identify(0, 0, eax, ebx, ecx, edx);
    EXPECT_GE(eax, 1u) << "highest standard leaf";
    std::string name;
    // Each register holds four characters with the first in its lowest byte: 0x64636261 gives
    // "abcd". The order EBX, EDX, ECX matters, since taking ECX second would swap the last two
    // thirds of the name.
    for (const std::uint32_t reg : {ebx, edx, ecx})
        for (int i = 0; i < 4; ++i)
            name.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
    EXPECT_EQ(name, vendor);
}
#endif

// ---- text -------------------------------------------------------------------------------------------

TEST(PlatformText, CompareNocase) {
    // The result has to be exactly -1, 0 or 1, not just of the right sign, because the loop
    // compares with equality.
    struct {
        std::string a;
        std::string b;
        int expect;
    } cases[] = {
        {"abc", "ABC", 0},
        {"a", "b", -1},
        {"b", "a", 1},
        {"B", "a", 1},
        {"", "", 0},
        {"", "a", -1},
        {"abc", "abcd", -1},
        // Secondary strength: case is ignored, accents are not.
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0}, // été / ÉTÉ
        {"e", "\xC3\xA9", -1},                         // e < é
        {"\xC3\xA9", "f", -1},                         // é sorts with e, before f
        {"Zebra", "apple", 1},                         // letters, not code units
    };
    // Plain byte order would fail several cases: Z is 0x5A and a is 0x61, so "Zebra" would come
    // before "apple", and the lead byte 0xC3 would put é after f.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " <> " + c.b);
        EXPECT_EQ(krel::str::compare_nocase(view(c.a), view(c.b)), c.expect);
    }
}

TEST(PlatformText, CollationLocaleFromEnvironment) {
    // The first variable that is set and not empty decides, in the order LC_ALL, LC_COLLATE, LANG.
    // Its value is cut at the dot or the at sign, so "fr_FR@euro" gives "fr_FR". C and POSIX give
    // an empty id and also end the search: LC_ALL=C wins over de_DE in the other two.
    struct {
        const char* lc_all;
        const char* lc_collate;
        const char* lang;
        const char* expect;
    } cases[] = {
        {nullptr, nullptr, nullptr, ""},
        {nullptr, nullptr, "C.UTF-8", ""},
        {nullptr, nullptr, "POSIX", ""},
        {nullptr, nullptr, "C", ""},
        {nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
        {nullptr, "sv_SE.UTF-8", "de_DE.UTF-8", "sv_SE"},
        {"fr_FR@euro", "sv_SE", "de_DE", "fr_FR"},
        {"", "", "tr_TR", "tr_TR"},
        {"C", "de_DE", "de_DE", ""},
    };
    for (const auto& c : cases) {
        // A null pointer stands for an unset variable and is shown as a dash, because a
        // std::string must not be built from null.
        SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " + (c.lc_collate ? c.lc_collate : "-") +
                     " " + (c.lang ? c.lang : "-"));
        EXPECT_EQ(text_of(krel::str::hidden::collation_locale_id(c.lc_all, c.lc_collate, c.lang)), c.expect);
    }
}

TEST(PlatformText, Split) {
    // A text with n separators gives n + 1 pieces, so separators at either end give empty pieces
    // and an empty text gives one empty piece. Matches are taken from the left without overlap:
    // "a:::b" at "::" is cut after the a, which leaves ":b".
    struct {
        std::string text;
        std::string separator;
        std::vector<std::string> expect;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a", ""}},
        {",a", ",", {"", "a"}},
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {",", ",", {"", ""}},
        {"a::b::", "::", {"a", "b", ""}},
        {"a:::b", "::", {"a", ":b"}},
        {"ab", "abc", {"ab"}},
        {"x--y", "--", {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" at \"" + c.separator + "\"");
        const krel::array<krel::string> pieces = krel::str::split(view(c.text), view(c.separator));
        std::vector<std::string> got;
        for (const krel::string& piece : pieces)
            got.push_back(text_of(piece));
        EXPECT_EQ(got, c.expect);
    }
    // An empty separator would match everywhere without moving on, so it is refused with an
    // exception and has no result to compare.
    EXPECT_THROW((void)krel::str::split("abc", ""), krel::general_exception);
}

// Expected bytes from Python's codecs ("č".encode("cp852") and so on).
TEST(PlatformText, ToMultibyte) {
    using namespace krel::posix;
    // A character that the code page lacks becomes a question mark, while in UTF-8 a lone
    // surrogate becomes U+FFFD, the bytes EF BF BD. In the literals a hex escape takes in every
    // hex digit after it, so a following letter has to be a non-hex one such as z.
    struct {
        const char* name;
        std::u16string wide;
        std::uint32_t code_page;
        std::string expect;
    } cases[] = {
        {"empty", u"", code_page::windows_1252, ""},
        {"ascii", u"plain", code_page::windows_1252, "plain"},
        {"e acute in 1252", u"\u00E9", code_page::windows_1252, "\xE9"},
        {"euro in 1252", u"\u20AC", code_page::windows_1252, "\x80"},
        {"euro not in latin-1", u"\u20AC", code_page::iso_8859_1, "?"},
        {"c caron in 852", u"\u010D", code_page::ibm852, "\x9F"},
        {"O double acute in latin-2", u"\u0150", code_page::iso_8859_2, "\xD5"},
        {"o double acute in 1250", u"\u0151", code_page::windows_1250, "\xF5"},
        {"u umlaut in 850", u"\u00FC", code_page::ibm850, "\x81"},
        {"utf-8", u"\u00E9\u20AC\U0001F600", code_page::utf8, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"system default is utf-8", u"\u00E9", code_page::system_default, "\xC3\xA9"},
        // Unpaired surrogates never make invalid UTF-8.
        {"lone low surrogate", u"a\xDC00z", code_page::utf8, "a\xEF\xBF\xBDz"},
        {"lone high surrogate at the end", u"a\xD800", code_page::utf8, "a\xEF\xBF\xBD"},
        {"lone surrogate in a code page", u"\xD800", code_page::windows_1252, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(to_multibyte(view(c.wide), c.code_page)), c.expect);
    }
    // Code page 37 is one the converter does not know. Empty text returns before the code page is
    // looked up, so the same number gives an empty result here and an exception below.
    EXPECT_TRUE(to_multibyte(u"", 37).empty()) << "nothing to convert, nothing checked";
    try {
        (void)to_multibyte(u"x", 37);
        // FAIL records the failure and returns from the test, so reaching this line means that no
        // exception was thrown.
        FAIL() << "an unknown code page converts nothing";
    } catch (const krel::posix::platform_exception& e) {
        EXPECT_EQ(e.error().code(), EINVAL);
    }
}

// ---- environment and known folders -------------------------------------------------------------------

class fake_environment final : public krel::posix::hidden::environment {
public:
    // The lookup is exact, so names are case-sensitive. A name that is not in the map counts as
    // unset, which differs from a name mapped to an empty string.
    std::map<std::string, std::string> variables;
    std::string home_of_account; // empty: unknown
    // The default points to a folder that should not exist, so the runtime fallback succeeds only
    // in a test that sets a candidate of its own.
    std::string runtime_candidate = "/nonexistent/run/user/0";

    // An unset variable gives an empty optional, and one set to nothing gives an optional holding
    // an empty string. Expansion depends on the difference: "[%EMPTY%]" becomes "[]", whereas
    // "%UNDEFINED%" stays as written.
    krel::optional<krel::string> variable(const char* name) const override {
        const auto found = variables.find(name);
        if (found == variables.end())
            return krel::optional<krel::string>();
        return krel::optional<krel::string>(krel::string(view(found->second)));
    }
    krel::optional<krel::string> account_home() const override {
        if (home_of_account.empty())
            return krel::optional<krel::string>();
        return krel::optional<krel::string>(krel::string(view(home_of_account)));
    }
    krel::string runtime_fallback() const override { return krel::string(view(runtime_candidate)); }
};

// A folder of its own under the temporary folder, removed with everything in it.
class temporary_folder {
public:
    // TMPDIR is used only when it is an absolute path; otherwise the folder goes under /tmp.
    temporary_folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/krel-platform-XXXXXX";
        // mkdtemp writes the generated name over the six X characters in place, so it needs a
        // writable buffer that ends in NUL, which the vector provides.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = buffer.data();
    }
    ~temporary_folder() { (void)std::system(("rm -rf '" + path + "'").c_str()); }

    // Set only after the folder exists. If the constructor throws, the destructor does not run, so
    // there is nothing to remove.
    std::string path;
};

TEST(PlatformEnvironment, Expand) {
    fake_environment env;
    env.variables = {{"HOME", "/home/u"}, {"NAME", "v\xC3\xA9"}, {"EMPTY", ""}, {"A", "1"}};
    // Only a known name between two percent signs is replaced. After an unknown name the scan
    // resumes at its closing sign, which may open the next reference: in "%UNKNOWN%HOME%" the text
    // "%UNKNOWN" is copied and "%HOME%" then becomes "/home/u".
    struct {
        std::string text;
        std::string expect;
    } cases[] = {
        {"", ""},
        {"no references here", "no references here"},
        {"%HOME%/x", "/home/u/x"},
        {"%HOME%%A%", "/home/u1"},
        {"[%EMPTY%]", "[]"},
        {"%UNDEFINED%/x", "%UNDEFINED%/x"},
        {"%home%", "%home%"}, // names are case-sensitive here
        {"%%", "%%"},
        {"100%", "100%"},
        {"50% of %HOME%", "50% of /home/u"},
        {"%UNKNOWN%HOME%", "%UNKNOWN/home/u"},
        {"%A=B%", "%A=B%"},
        {"%NAME%", "v\xC3\xA9"},
        {"$HOME", "$HOME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The leading ">" shows that expansion appends to its target and does not replace it.
        krel::string out(">");
        krel::posix::hidden::expand_environment(out, view(c.text), env);
        EXPECT_EQ(text_of(out), ">" + c.expect);
    }

    // Wide text: values are converted from UTF-8, everything else is copied unit for unit (a lone
    // surrogate included).
    krel::array<char16_t> wide;
    krel::posix::hidden::expand_environment(wide, view(std::u16string(u"\xDC00%NAME%\u00E9%X%")), env);
    EXPECT_EQ(wide_of(wide), u"\xDC00v\u00E9\u00E9%X%");
}

TEST(PlatformEnvironment, ExpandReadsTheProcessEnvironment) {
    // The variable belongs to the whole process, so it gets a name that no other test uses and is
    // removed at the end.
    ASSERT_EQ(::setenv("KREL_PLATFORM_TEST_VALUE", "/opt/x", 1), 0);
    krel::string out;
    krel::posix::expand_environment(out, "%KREL_PLATFORM_TEST_VALUE%/bin");
    EXPECT_EQ(text_of(out), "/opt/x/bin");
    krel::array<char16_t> wide;
    krel::posix::expand_environment(wide, array_const_ref<char16_t>(u"%KREL_PLATFORM_TEST_VALUE%"));
    EXPECT_EQ(wide_of(wide), u"/opt/x");
    ::unsetenv("KREL_PLATFORM_TEST_VALUE");
}

TEST(PlatformKnownFolders, XdgRules) {
    temporary_folder tmp;
    const std::string private_run = tmp.path + "/run-private";
    const std::string open_run = tmp.path + "/run-open";
    // mkdir applies the process's umask, so the open folder gets its 0755 from a separate chmod,
    // which the umask does not affect. The cases below need exactly these two modes.
    ASSERT_EQ(::mkdir(private_run.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open_run.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_run.c_str(), 0755), 0);
    const std::string link_run = tmp.path + "/run-link";
    ASSERT_EQ(::symlink(private_run.c_str(), link_run.c_str()), 0);

    using vars = std::map<std::string, std::string>;
    // A variable counts only if it holds an absolute path; an empty or relative one is treated as
    // unset. The default is then built from HOME, or from the account's home if HOME fails the
    // same test. Trailing slashes go, except for the root itself: "/home/u/" gives
    // "/home/u/.cache" and "/" gives "/.cache". The runtime folder has no default under home and
    // accepts its fallback only if that is a real folder closed to others.
    struct {
        const char* name;
        vars variables;
        std::string account_home;
        std::string runtime_candidate;
        known_folder folder;
        std::string expect; // empty: fails
        const char* note;   // of the failure
    } cases[] = {
        {"config from its variable",
         {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/h"}},
         "",
         "",
         known_folder::config,
         "/x/conf",
         ""},
        {"config default", {{"HOME", "/home/u"}}, "", "", known_folder::config, "/home/u/.config", ""},
        {"config empty variable",
         {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
         "",
         "",
         known_folder::config,
         "/home/u/.config",
         ""},
        {"config relative variable ignored",
         {{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/home/u"}},
         "",
         "",
         known_folder::config,
         "/home/u/.config",
         ""},
        {"trailing slashes dropped",
         {{"XDG_CONFIG_HOME", "/x/conf//"}},
         "",
         "",
         known_folder::config,
         "/x/conf",
         ""},
        {"data from its variable",
         {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}},
         "",
         "",
         known_folder::data,
         "/d",
         ""},
        {"data default", {{"HOME", "/home/u/"}}, "", "", known_folder::data, "/home/u/.local/share", ""},
        {"cache from its variable", {{"XDG_CACHE_HOME", "/c"}}, "", "", known_folder::cache, "/c", ""},
        {"cache default", {{"HOME", "/home/u"}}, "", "", known_folder::cache, "/home/u/.cache", ""},
        {"root as home", {{"HOME", "/"}}, "", "", known_folder::cache, "/.cache", ""},
        {"variable root kept", {{"XDG_CACHE_HOME", "/"}}, "", "", known_folder::cache, "/", ""},
        {"home from the account", {}, "/var/lib/u", "", known_folder::config, "/var/lib/u/.config", ""},
        {"relative home: the account's",
         {{"HOME", "u"}},
         "/var/lib/u",
         "",
         known_folder::data,
         "/var/lib/u/.local/share",
         ""},
        {"no home at all", {{"HOME", ""}}, "", "", known_folder::config, "", "HOME"},
        {"relative account home", {}, "home/u", "", known_folder::cache, "", "HOME"},
        {"runtime from its variable",
         {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "",
         "",
         known_folder::runtime,
         "/run/user/1000",
         ""},
        {"runtime fallback when private",
         {{"HOME", "/h"}},
         "",
         private_run,
         known_folder::runtime,
         private_run,
         ""},
        {"runtime relative variable: fallback",
         {{"XDG_RUNTIME_DIR", "run"}},
         "",
         private_run,
         known_folder::runtime,
         private_run,
         ""},
        {"runtime fallback others may enter",
         {{"HOME", "/h"}},
         "",
         open_run,
         known_folder::runtime,
         "",
         "XDG_RUNTIME_DIR"},
        {"runtime fallback through a link", {}, "", link_run, known_folder::runtime, "", "XDG_RUNTIME_DIR"},
        {"runtime fallback missing",
         {{"HOME", "/h"}},
         "",
         tmp.path + "/none",
         known_folder::runtime,
         "",
         "XDG_RUNTIME_DIR"},
        {"runtime never under home",
         {{"HOME", "/h"}},
         "/h",
         tmp.path + "/none",
         known_folder::runtime,
         "",
         "XDG_RUNTIME_DIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_environment env;
        env.variables = c.variables;
        env.home_of_account = c.account_home;
        // An empty candidate in the table keeps the environment's default, which names no existing
        // folder.
        if (!c.runtime_candidate.empty())
            env.runtime_candidate = c.runtime_candidate;
        krel::string out("@");
        krel::error_stack errors;
        // Flags of 0 ask for the path alone, so paths such as "/x/conf" need not exist on the
        // machine.
        const bool ok = krel::posix::hidden::known_folder_path(out, c.folder, 0, &errors, env);
        if (c.expect.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(text_of(out), "@") << "nothing appended on failure";
            // ASSERT stops here when the count is wrong, because the lines below index the first
            // entry.
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors[0].error, krel::system_error::make(ENOENT));
            EXPECT_EQ(text_of(errors[0].note), c.note);
            EXPECT_EQ(errors[0].where.file_name(), "krel_shell_Posix.cpp");
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(text_of(out), "@" + c.expect);
            EXPECT_TRUE(errors.empty());
        }
        // Without an error stack a failure is still only a result.
        krel::string ignored;
        EXPECT_EQ(krel::posix::hidden::known_folder_path(ignored, c.folder, 0, nullptr, env),
                  !c.expect.empty());
    }
}

TEST(PlatformKnownFolders, CreateMakesPrivateFolders) {
    temporary_folder tmp;
    fake_environment env;
    // None of the three levels below the temporary folder exists yet, so the call has to create a,
    // then b, then c.
    env.variables["XDG_DATA_HOME"] = tmp.path + "/a/b/c";
    krel::string out;
    krel::error_stack errors;
    ASSERT_TRUE(krel::posix::hidden::known_folder_path(
        out, known_folder::data, krel::posix::shell::known_folder_flags::create, &errors, env));
    EXPECT_EQ(text_of(out), tmp.path + "/a/b/c");
    for (const char* part : {"/a", "/a/b", "/a/b/c"}) {
        SCOPED_TRACE(part);
        struct stat status {};
        ASSERT_EQ(::stat((tmp.path + part).c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The mask drops the file type bits and leaves the permissions, which must be for the
        // owner alone on each created level.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    // An existing folder is fine and left as it was.
    ASSERT_EQ(::chmod((tmp.path + "/a/b/c").c_str(), 0750), 0);
    // The lookup appends, so the string has to be emptied before it is used again.
    out.clear();
    ASSERT_TRUE(krel::posix::hidden::known_folder_path(
        out, known_folder::data, krel::posix::shell::known_folder_flags::create, &errors, env));
    struct stat status {};
    ASSERT_EQ(::stat((tmp.path + "/a/b/c").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0750u);

    // A file in the way.
    std::ofstream(tmp.path + "/file") << "x";
    // Here the path itself is a file, so the final component exists but is no folder. The earlier
    // calls succeeded and added no errors, which is why a single entry is expected.
    env.variables["XDG_DATA_HOME"] = tmp.path + "/file";
    out.clear();
    EXPECT_FALSE(krel::posix::hidden::known_folder_path(
        out, known_folder::data, krel::posix::shell::known_folder_flags::create, &errors, env));
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].error, krel::system_error::make(ENOTDIR));

    env.variables["XDG_DATA_HOME"] = tmp.path + "/file/below";
    // A fresh stack makes the count below cover this call alone. The obstacle is now a parent, so
    // it is mkdir that fails, and the note names it.
    errors = krel::error_stack();
    EXPECT_FALSE(krel::posix::hidden::known_folder_path(
        out, known_folder::data, krel::posix::shell::known_folder_flags::create, &errors, env));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].error, krel::system_error::make(ENOTDIR));
    EXPECT_EQ(text_of(errors[0].note), "mkdir()");
}

// The public form reads the process's environment, and its wide form gives the same path.
TEST(PlatformKnownFolders, ProcessEnvironment) {
    temporary_folder tmp;
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // The value is copied before setenv is called, because changing the environment may invalidate
    // the pointer that getenv returned.
    const std::string previous = saved != nullptr ? saved : "";
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", tmp.path.c_str(), 1), 0);
    krel::string narrow;
    krel::array<char16_t> wide;
    EXPECT_TRUE(krel::posix::shell::known_folder_path(narrow, known_folder::cache, 0, nullptr));
    EXPECT_TRUE(krel::posix::shell::known_folder_path(wide, known_folder::cache, 0, nullptr));
    EXPECT_EQ(text_of(narrow), tmp.path);
    EXPECT_EQ(wide_of(wide), wide_of(krel::convert::to_wide(view(tmp.path))));
    // An unset variable is removed again and not set to an empty string, so later tests see the
    // state that was there before.
    if (saved != nullptr)
        ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

} // namespace
