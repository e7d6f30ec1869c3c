/*
 * Runs the path type and the file name functions over tables of inputs and expected results, from
 * parsing and printing to comparison, validity and the repair of bad names. Small helpers turn
 * library strings into std::string, so that the expectations can compare them. Each test builds
 * its own values and shares no state with the others. Repaired names are also fed back to the
 * validity check, which ties the two sets of rules together.
 */
#include "krel_filesystem_path.h"

#include "krel_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using krel::string;
using krel::filesystem2::file_name_options;
using krel::filesystem2::path;

namespace {

// Copies by size and not up to a terminator, so a zero byte inside a segment would still show in a
// comparison.
std::vector<std::string> segments_of(const path& p) {
    std::vector<std::string> out;
    for (const string& s : p.segments())
        out.emplace_back(s.c_str(), static_cast<std::size_t>(s.size()));
    return out;
}

// The count limits how many leading segments are printed after the root. The default is the
// largest 32-bit value, which prints the whole path.
std::string text_of(const path& p, std::int32_t n = 0x7FFFFFFF) {
    string out;
    p.append_to(out, n);
    return std::string(out.c_str(), static_cast<std::size_t>(out.size()));
}

// The library edits the name in place, so the work is done on a copy and the edited text is
// returned.
std::string made_valid(std::string text, file_name_options options = {}) {
    string name(text);
    krel::filesystem2::make_valid_file_name(name, options);
    return std::string(name.c_str(), static_cast<std::size_t>(name.size()));
}

bool valid_name(const std::string& name) {
    return krel::filesystem2::is_valid_name(std::string_view(name));
}

} // namespace

TEST(FilesystemPath, ParsesRootAndSegments) {
    struct {
        const char* text;
        const char* root;
        std::vector<std::string> segments;
        const char* printed;
    } cases[] = {
        {"", "", {}, ""},
        {"/", "/", {}, "/"},
        {"/home/user/file.txt", "/", {"home", "user", "file.txt"}, "/home/user/file.txt"},
        {"a/", "", {"a"}, "a"},
        {"/a//b", "/", {"a", "", "b"}, "/a//b"},
        {"../x/.", "", {"..", "x", "."}, "../x/."},
        // A backslash is an ordinary character here, not a separator.
        {"a\\b", "", {"a\\b"}, "a\\b"},
        {"//server/share", "/", {"", "server", "share"}, "//server/share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        path p(c.text);
        EXPECT_EQ(std::string(p.root().c_str()), c.root);
        EXPECT_EQ(segments_of(p), c.segments);
        EXPECT_EQ(text_of(p), c.printed);
        // Parsing the printed text must give an equal path. For "a/" this also shows that one
        // trailing separator leaves no trace: it equals "a".
        EXPECT_EQ(p, path(c.printed));
    }
}

TEST(FilesystemPath, ParentTextAndAppendedSegment) {
    const path p("/var/lib/app/state.json");
    // The path has four segments, so printing three gives the parent. Printing none leaves the
    // root alone.
    EXPECT_EQ(text_of(p, p.segment_count() - 1), "/var/lib/app");
    EXPECT_EQ(text_of(p, 0), "/");
    // The new segment is taken as it is: not split, not checked.
    const path q = p / "x/y";
    // "x/y" counts as one segment, 4 + 1 = 5, although parsing the printed text again would give
    // six.
    EXPECT_EQ(q.segment_count(), 5);
    EXPECT_EQ(text_of(q), "/var/lib/app/state.json/x/y");
    EXPECT_FALSE(q.is_valid());
    EXPECT_EQ(std::string(string::format("%{}", p).c_str()), "/var/lib/app/state.json");
}

// Under a root, ".." may only undo segments before it: "/a/../x" goes down one and back up, while
// "/a/../../x" climbs one step too many.
TEST(FilesystemPath, Validity) {
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", false},
        {"/", true},
        {"a", true},
        {"/a//b", false}, // empty segment
        {"/../x", false}, // climbs above the root
        {"/a/../x", true},
        {"/a/../../x", false},
        {"../../x", true}, // a relative path may climb
        {"/a/./b", true},
        {"/a/b:c", false}, // reserved character
        {"/a/b\\c", false},
        {"/a/ b", false},           // leading white space
        {"/a/b ", false},           // trailing white space
        {"/a/b\xC2\xA0", false},    // trailing no-break space
        {"/a/\xFF", false},         // not UTF-8
        {"/a/\xED\xA0\x80", false}, // a surrogate
        {"/a/caf\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(path(c.text).is_valid(), c.valid);
    }
    EXPECT_TRUE(valid_name(std::string(255, 'a')));
    EXPECT_FALSE(valid_name(std::string(256, 'a')));
    // 127 two-byte characters are 254 bytes, one more is 256.
    std::string accented;
    for (int i = 0; i < 127; ++i)
        accented += "\xC3\xA9";
    // This pair pins the limit to bytes: a limit of 255 characters would accept both names.
    EXPECT_TRUE(valid_name(accented));
    EXPECT_FALSE(valid_name(accented + "\xC3\xA9"));
}

TEST(FilesystemPath, RootsAndLeadingSegmentsCompareExactly) {
    EXPECT_TRUE(path("/a").same_root(path("/b")));
    EXPECT_TRUE(path("a").same_root(path("b")));
    EXPECT_FALSE(path("/a").same_root(path("a")));

    EXPECT_TRUE(path("/a/b/c").starts_with_segments(path("/a/b")));
    // Both paths have two segments, so the text decides and not the length. If ".." were resolved
    // first, "x/.." would shrink to nothing and match as a prefix.
    EXPECT_TRUE(path("/a/b").starts_with_segments(path("x/..")) == false);
    EXPECT_FALSE(path("/a/b").starts_with_segments(path("/A/b"))); // case matters
    EXPECT_FALSE(path("/a").starts_with_segments(path("/a/b")));
    // Roots are not compared.
    EXPECT_TRUE(path("/a/b").starts_with_segments(path("a")));
}

// The position is that of the last dot, or the length of the name when it has no extension. The
// dot of ".profile" and those of ".." start no extension, hence 8 and 2.
TEST(FilesystemPath, Extensions) {
    struct {
        const char* name;
        std::int32_t position;
        const char* extension;
        const char* replaced;
    } cases[] = {
        {"a.txt", 1, "pdf", "a.pdf"}, {"a.txt", 1, ".pdf", "a.pdf"},      {"a", 1, "pdf", "a.pdf"},
        {"a", 1, ".pdf", "a.pdf"},    {".profile", 8, "x", ".profile.x"}, {"a.txt", 1, "", "a."},
        {"..", 2, "x", "...x"},       {"a.b.c", 3, "d", "a.b.d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(krel::filesystem2::extension_position(c.name), c.position);
        string name(c.name);
        // Everything from the position on is replaced, and a dot is added unless the new extension
        // brings one. An empty extension still leaves the dot, as in "a.".
        krel::filesystem2::replace_extension(name, c.extension);
        EXPECT_EQ(std::string(name.c_str()), c.replaced);
    }
}

// With replacement 0, forbidden characters are dropped, while runs of white space become one space
// and outer spaces and trailing dots go: "  a:b  c. " ends as "ab c". A name with nothing left
// becomes "FileName", and a bare device name is quoted.
TEST(FilesystemPath, MakeValidFileName) {
    struct {
        std::string in;
        std::uint32_t replacement;
        std::string out;
    } cases[] = {
        {"  a:b  c. ", 0, "ab c"},
        {"CON", 0, "'CON'"},
        {"lpt9", 0, "'lpt9'"},
        {"COM0", 0, "COM0"},
        {"con.txt", 0, "con.txt"},
        {"**??..", 0, "FileName"},
        {"a?b", '_', "a_b"},
        // A replacement that is itself forbidden is put back on every pass; the pass then changes
        // nothing and the loop ends.
        {"a?b", '*', "a*b"},
        {"a\tb\n\nc", 0, "a b c"},
        {"bad\xFF"
         "byte",
         0, "badbyte"},
        {"bad\xFF"
         "byte",
         0xFFFD,
         "bad\xEF\xBF\xBD"
         "byte"},
        {"x\xE2\x80\x83y", 0, "x y"}, // em space
        {"name...", 0, "name"},
        {"a/b\\c", '-', "a-b-c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        file_name_options options;
        options.replacement = c.replacement;
        const std::string out = made_valid(c.in, options);
        EXPECT_EQ(out, c.out);
        // The result for '*' still holds a forbidden character, so it is exempt from the validity
        // check.
        if (c.replacement != '*') {
            EXPECT_TRUE(valid_name(out));
        }
    }
}

TEST(FilesystemPath, MakeValidFileNameCutsTheStem) {
    // A long stem is cut, whole characters only, and the extension stays.
    std::string out = made_valid(std::string(300, 'a') + ".pdf");
    // The default limit is 255 bytes: four go to ".pdf" and 251 remain for the stem.
    EXPECT_EQ(out, std::string(251, 'a') + ".pdf");
    EXPECT_TRUE(valid_name(out));

    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xC3\xA9";
    file_name_options room;
    room.reserved_length = 10; // 245 bytes left
    out = made_valid(accented + ".txt", room);
    // Of the 245 bytes, ".txt" takes four and leaves 241. A 121st character would need 242, so one
    // byte stays unused.
    EXPECT_EQ(out.size(), 4u + 240u); // 120 characters of two bytes, none split
    EXPECT_TRUE(valid_name(out));

    // No room for a stem beside the extension, or unusable options: the empty text.
    file_name_options tiny;
    tiny.max_length = 5;
    // ".longext" alone takes eight bytes, more than the five allowed. The next name has no
    // extension, so its stem may use all five.
    EXPECT_EQ(made_valid("abc.longext", tiny), "");
    EXPECT_EQ(made_valid("abcdefgh", tiny), "abcde");
    for (auto bad :
         {file_name_options{0, 0, 0}, file_name_options{10, -1, 0}, file_name_options{10, 10, 0}}) {
        // Such options give empty text and not the fallback "FileName", so a caller can tell this
        // case from a repaired name.
        EXPECT_EQ(made_valid("name", bad), "");
    }
}
