#pragma once

// Media feature tags (RFC 3840): the capabilities a user agent announces in the parameters of its
// Contact and learns from a peer's. A feature_set maps tag names ("sip.video", "sip.instance") to
// their typed values; it is read from and written to the "Params" child of a Contact node.
//
// Values that the feature-value grammar refuses, and ranges whose lower bound exceeds the upper, are
// dropped without a report: a peer's odd parameter must not cost the rest of its capabilities.
//
// Plain values: one thread changes a set at a time.

#include <cstdint>
#include <optional>

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

struct feature_value {
    enum kind_type : std::int32_t { token = 1, boolean = 2, string = 3, numeric = 4 };
    enum relation_type : std::int32_t { less_equal = 1, greater_equal = 2, equal = 3, range = 4 };

    // False for a value written with "!" before it.
    bool positive = true;
    std::int32_t kind = 0;
    // A token as written, or a string without its angle brackets and with its backslash pairs resolved.
    krel::string text;
    bool truth = false;
    std::int32_t relation = 0;
    // The number compared with, or a range's lower bound.
    double number = 0;
    // A range's upper bound; 0 otherwise.
    double upper = 0;

    friend bool operator==(const feature_value& a, const feature_value& b) noexcept {
        return a.positive == b.positive && a.kind == b.kind && a.text.view() == b.text.view() &&
               a.truth == b.truth && a.relation == b.relation && a.number == b.number && a.upper == b.upper;
    }
};

using feature_value_list = krel::array<feature_value>;

// Tag names compare byte by byte with ASCII letters lower-cased, the shorter first on a common prefix:
// "sip.Video" and "sip.video" are one key, which keeps the spelling it was first added with.
class feature_set {
public:
    struct entry {
        krel::stable_array<char> name;
        feature_value_list values;
    };

    std::int32_t size() const noexcept { return _entries.size(); }
    bool empty() const noexcept { return _entries.empty(); }
    const entry* begin() const noexcept { return _entries.begin(); }
    const entry* end() const noexcept { return _entries.end(); }
    void clear() noexcept { _entries.clear(); }
    void swap(feature_set& other) noexcept { _entries.swap(other._entries); }

    // The tag's values, or null.
    const feature_value_list* find(krel::array_const_ref<char> tag) const noexcept;
    // Replaces the tag's whole value list (added in sorted place when new).
    void store(krel::array_const_ref<char> tag, feature_value_list values);

    friend bool operator==(const feature_set& a, const feature_set& b) noexcept;

private:
    // The first entry whose name does not sort before `tag`.
    std::int32_t lower_bound(krel::array_const_ref<char> tag) const noexcept;

    krel::array<entry> _entries;
};

// The Contact parameter name of a tag: a base tag ("sip.video") without its "sip.", any other with a
// "+" in front ("+sip.instance").
krel::string feature_tag_to_param_name(krel::array_const_ref<char> tag);
// The tag of a Contact parameter name, or nothing when the parameter is no feature parameter ("tag",
// "expires", a lone "+").
std::optional<krel::string> param_name_to_feature_tag(krel::array_const_ref<char> name);

// Scans the value text and stores its values under the tag; a text that does not scan changes nothing.
void add_feature(feature_set& set, krel::array_const_ref<char> tag, krel::array_const_ref<char> value_text);
const feature_value_list* find_feature(const feature_set& set, krel::array_const_ref<char> tag) noexcept;
// Whether a token or string value of the tag says the text (case-sensitive): the last value that speaks
// decides, and a negated value speaks for every other text ("!INVITE" holds for "BYE").
bool has_string_value(const feature_set& set, krel::array_const_ref<char> tag, krel::array_const_ref<char> text) noexcept;
// The same for booleans: "TRUE" and "!FALSE" hold for true.
bool has_boolean_value(const feature_set& set, krel::array_const_ref<char> tag, bool truth) noexcept;

// Appends the value's text form ("!" first when negated; numbers with six decimals); false when the
// value has no kind (then only the "!" may have been appended).
bool format_feature_value(const feature_value& value, krel::string& out);

// Replaces the set with the features of a name-addr node's "Params" child (empty without one).
void read_contact_features(feature_set& set, const krel::xml::tree& contact);
// Writes the set as attributes of `target`, one per tag, each set or overwritten; a single true boolean
// is written without a value. With `quoted`, non-empty texts stand in double quotes.
void write_features(const feature_set& set, krel::xml::tree& target, bool quoted);
// write_features into the node's "Params" child (created even for an empty set), quoted.
void write_contact_features(const feature_set& set, krel::xml::tree& contact);

} // namespace Sip
