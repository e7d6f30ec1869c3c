#pragma once

// krel::filesystem2::path: how the system names files. A path is a root and a list of segments; it is
// parsed from UTF-8 text and printed back to it, and its text is what every file-system call receives.
//
// On this platform there is one root, "/", and one separator, "/". A path whose text starts with "/"
// is rooted; any other path is relative (empty root). Names compare byte for byte (case-sensitively).
// "." and ".." are ordinary segments: nothing collapses them, but is_valid refuses a rooted path that
// climbs above its root. An empty segment comes from two separators in a row; one separator at the
// end adds nothing.
//
// With the path live the rules of a valid file name (is_valid_name, make_valid_file_name). They keep
// the characters and device names that other systems reserve, so that a name made here is also a
// valid name for the servers that files are uploaded to; a name holds at most 255 UTF-8 bytes (the
// longest name the file systems here accept).
//
// Paths are plain values (copies are deep; destruction wipes the texts like every array); one thread
// at a time. Nothing here touches the file system.

#include "krel_array.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::filesystem2 {

// The longest valid name, in UTF-8 bytes.
constexpr std::int32_t max_file_name_length() noexcept {
    return 255;
}

class path {
public:
    path() noexcept = default;
    // The parse of the text (see assign).
    explicit path(string_ref text) { assign(text); }

    // Replaces the root and the segments with the parse of the text: root "/" when the text starts
    // with "/", then the pieces between separators. Parsing never fails; the result is always true.
    bool assign(string_ref text);

    const string& root() const noexcept { return _root; }
    const array<string>& segments() const noexcept { return _segments; }
    std::int32_t segment_count() const noexcept { return _segments.size(); }
    // No root and no segments.
    bool empty() const noexcept { return _root.empty() && _segments.empty(); }

    // Appends the text of the root and the first n segments (clamped to the count), "/" between two
    // segments; returns out. With n one less than the count this is the text of the parent folder.
    string& append_to(string& out, std::int32_t n) const;
    string& append_to(string& out) const { return append_to(out, _segments.size()); }
    // The text of the whole path.
    string to_string() const;

    // The path with one more segment: the text copied as it is (neither split nor validated).
    friend path operator/(path&& p, string_ref segment) {
        p._segments.emplace_back(segment);
        return std::move(p);
    }
    friend path operator/(const path& p, string_ref segment) { return path(p) / segment; }

    // In-place forms of the above, for walks that descend and come back.
    void push_segment(string_ref segment) { _segments.emplace_back(segment); }
    void pop_segment() noexcept { _segments.pop_back(); }

    // A usable path: a relative path has at least one segment; every segment but "." and ".." passes
    // is_valid_name; a rooted path never climbs above its root through "..". A relative path may
    // start with any number of "..".
    bool is_valid() const;

    // Both relative, or both rooted.
    bool same_root(const path& other) const noexcept;

    // This path has at least as many segments as `other`, and its first ones equal all of `other`'s
    // (byte for byte). The roots are not compared: combine with same_root to test whether one path
    // lies inside another.
    bool starts_with_segments(const path& other) const noexcept;

    friend bool operator==(const path& a, const path& b) noexcept {
        return a._root == b._root.view() && a._segments.size() == b._segments.size() &&
               a.starts_with_segments(b);
    }

private:
    string _root;            // "" or "/"
    array<string> _segments; // none holds a separator after parsing
};

// The "%{}" hook: the path's text.
void format_value(string& out, const path& value, array_const_ref<char> modifier);

// "/".
constexpr bool is_separator(char c) noexcept {
    return c == '/';
}

// A valid segment: valid UTF-8 of 1 to 255 bytes; neither its first nor its last character white
// space; no character below U+0020, no U+007F and none of " * / : < > ? \ |.
bool is_valid_name(string_ref name);

// The index of the last "." of a name when it is past the first byte; otherwise (no dot, a leading
// dot only as in ".profile", or the name "..") the length of the name.
std::int32_t extension_position(string_ref name);

// Replaces the name's extension (from extension_position) with `extension`, which may be given with
// or without its dot: a.txt and "pdf" or ".pdf" give a.pdf; a gives a.pdf; .profile and "x" give
// .profile.x; an empty extension leaves a name ending in a dot. Returns the name.
string& replace_extension(string& name, string_ref extension);

// Options of make_valid_file_name.
struct file_name_options {
    std::int32_t max_length = max_file_name_length(); // the whole name, in UTF-8 bytes
    std::int32_t reserved_length = 0;                 // bytes kept free for the caller's suffix
    // Put in place of each forbidden character; a value that is not a Unicode scalar value (0, a
    // surrogate, above U+10FFFF) deletes them instead.
    std::uint32_t replacement = 0;
};

// Turns any text into a name that is_valid_name accepts (when the options leave room for one):
// white space trimmed and runs of it made one space; trailing dots dropped; forbidden characters and
// invalid UTF-8 replaced or deleted; a reserved device name (CON, COM1...) put in apostrophes; an
// empty result named "FileName"; and a name too long for max_length - reserved_length bytes cut in
// its stem, whole characters only, keeping its extension. The result is the empty text when the
// options are unusable (max_length < 1, reserved_length < 0 or >= max_length) or when the extension
// alone leaves no room for a stem. Returns the name.
string& make_valid_file_name(string& name, const file_name_options& options);

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, letters in either case; nothing else (CON.txt
// and COM0 are not reserved).
bool is_reserved_device_name(array_const_ref<char32_t> name) noexcept;

} // namespace krel::filesystem2
