/*
 * Decides when two session descriptions are equal, and keeps key material from staying behind in
 * memory when a record changes or dies. Equality runs down the tree: the description's operator
 * compares its own texts, then hands times, attributes and media sections to theirs, which go on
 * to candidates, crypto entries and SSRC tables through the shared list and table helpers. The
 * comparisons are written out by hand, so a field added to a record takes no part in equality
 * until it is added to that record's operator here. Nothing is normalized before comparing, so
 * port "09" differs from "9".
 */
#include "krel_sdp.h"

#include <type_traits>
#include <utility>

namespace krel::sdp {

namespace {

// Works on ASCII letters only and ignores the locale: 'Q' becomes 'q', while digits, punctuation
// and bytes above 127 come back unchanged.
char fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Element by element from the last, with the element's own equality (texts compare their bytes).
template <class T, class Equal> bool lists_equal(const array<T>& a, const array<T>& b, Equal equal) noexcept {
    // The sizes must match before the loop, because it indexes b with positions taken from a.
    if (a.size() != b.size())
        return false;
    // The test reads i before lowering it, so a size of 3 visits 2, 1, 0 and an empty list visits
    // nothing.
    for (std::int32_t i = a.size(); i-- > 0;)
        if (!equal(a[i], b[i]))
            return false;
    // Two empty lists arrive here directly and are equal. Order counts: the same elements in
    // another sequence are unequal.
    return true;
}

bool texts_equal(const string& a, const string& b) noexcept {
    return a == b.view();
}

// The form for callers without a comparison of their own. Texts go through texts_equal; for other
// element types the record's operator== is used, which is how one comparison descends into nested
// records.
template <class T> bool lists_equal(const array<T>& a, const array<T>& b) noexcept {
    if constexpr (std::is_same_v<T, string>)
        return lists_equal(a, b, texts_equal);
    else
        return lists_equal(a, b, [](const T& x, const T& y) { return x == y; });
}

// Pairing entries by position is enough because the tables are sorted by key: an rtpmap filled
// with "96" then "0" and one filled with "0" then "96" both hold "0", "96". The value comparison
// comes from the caller, and must not throw inside this noexcept function.
template <class V, class Equal>
bool tables_equal(const array_map<string, V>& a, const array_map<string, V>& b, Equal equal) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = a.size(); i-- > 0;) {
        const auto& x = a.entry_at(i);
        const auto& y = b.entry_at(i);
        // Keys match byte for byte, and the values are looked at only when the keys agree.
        if (!(x.first == y.first.view()) || !equal(x.second, y.second))
            return false;
    }
    return true;
}

// Positions line up because group tables are sorted with case folded. "BUNDLE" and "bundle"
// therefore match as semantics, but the identification texts under them must agree exactly and in
// the same order.
bool groups_equal(const group_table& a, const group_table& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = a.size(); i-- > 0;) {
        const auto& x = a.entry_at(i);
        const auto& y = b.entry_at(i);
        if (!equals_nocase(x.first, y.first) || !lists_equal(x.second, y.second))
            return false;
    }
    return true;
}

// Names ignoring case, values exactly, position by position.
bool parameters_equal(const mime::parameters& a, const mime::parameters& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = a.size(); i-- > 0;) {
        if (!equals_nocase(a[i].name, b[i].name) ||
            !(array_const_ref<char>(a[i].value) == array_const_ref<char>(b[i].value)))
            return false;
    }
    return true;
}

// When either side is absent, comparing the pointers gives true only if both are null. An absent
// connection thus differs from a present one whose three texts are empty.
bool same_connection(const optional<connection>& a, const optional<connection>& b) noexcept {
    const connection* x = a.get_if();
    const connection* y = b.get_if();
    return x == nullptr || y == nullptr ? x == y : *x == *y;
}

// Overwrites the bytes with blanks so that no copy of the key outlives its holder's use of it.
void blank_out(string& text) noexcept {
    for (char& c : text)
        c = ' ';
}

} // namespace

// Returns -1, 0 or 1. This order decides both where a group table puts an entry and which keys
// count as the same, so changing it changes lookups as well as sorting.
int nocase_compare::operator()(array_const_ref<char> a, array_const_ref<char> b) const noexcept {
    const std::int32_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::int32_t i = 0; i < n; ++i) {
        // The cast makes bytes above 127 sort after ASCII on every platform, whether plain char is
        // signed or not.
        const auto x = static_cast<unsigned char>(fold(a[i]));
        const auto y = static_cast<unsigned char>(fold(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // Reached when the common part is equal: "FID" against "fid" gives 0, and "FID" against
    // "fid-x" gives -1 because the shorter comes first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool operator==(const connection& a, const connection& b) noexcept {
    return a.network_type == b.network_type.view() && a.address_type == b.address_type.view() &&
           a.address == b.address.view();
}

bool operator==(const timing& a, const timing& b) noexcept {
    return a.start == b.start.view() && a.stop == b.stop.view();
}

bool operator==(const candidate& a, const candidate& b) noexcept {
    return a.foundation == b.foundation.view() && a.component_id == b.component_id.view() &&
           a.transport == b.transport.view() && a.priority == b.priority.view() &&
           a.connection_address == b.connection_address.view() && a.port == b.port.view() &&
           a.type == b.type.view() && a.related_address == b.related_address.view() &&
           a.related_port == b.related_port.view() &&
           lists_equal(a.extensions, b.extensions,
                       [](const pair<string, string>& x, const pair<string, string>& y) {
                           // Extension names and values are both case-sensitive, and since the
                           // list keeps insertion order, the same pairs added in another order
                           // make the candidates unequal.
                           return x.first == y.first.view() && x.second == y.second.view();
                       });
}

bool operator==(const remote_candidate& a, const remote_candidate& b) noexcept {
    return a.component_id == b.component_id.view() && a.connection_address == b.connection_address.view() &&
           a.port == b.port.view();
}

bool operator==(const ssrc_info& a, const ssrc_info& b) noexcept {
    return a.cname == b.cname.view() && tables_equal(a.msid, b.msid, texts_equal) &&
           lists_equal(a.other_attributes, b.other_attributes);
}

bool operator==(const key_parameter& a, const key_parameter& b) noexcept {
    return a.key_and_salt == b.key_and_salt.view() && a.lifetime == b.lifetime.view() &&
           a.mki_value == b.mki_value.view() && a.mki_length == b.mki_length.view();
}

bool operator==(const session_parameters& a, const session_parameters& b) noexcept {
    return a.kdr == b.kdr.view() && a.wsh == b.wsh.view() && a.fec_order == b.fec_order.view() &&
           lists_equal(a.fec_key, b.fec_key) && lists_equal(a.other, b.other);
}

bool operator==(const crypto& a, const crypto& b) noexcept {
    return a.tag == b.tag.view() && a.suite == b.suite.view() &&
           lists_equal(a.key_parameters, b.key_parameters) && a.parameters == b.parameters;
}

bool operator==(const media_description& a, const media_description& b) noexcept {
    return a.media == b.media.view() && a.port == b.port.view() && a.port_count == b.port_count.view() &&
           a.protocol == b.protocol.view() && lists_equal(a.formats, b.formats) &&
           a.title == b.title.view() && lists_equal(a.connections, b.connections) &&
           a.attributes == b.attributes;
}

bool operator==(const fingerprint& a, const fingerprint& b) noexcept {
    return equals_nocase(a.hash_name, b.hash_name) && equals_nocase(a.digest, b.digest);
}

// The field count is fixed at ten, so no size check is needed; the loop runs from index 9 down to
// 0.
bool operator==(const legacy_candidate& a, const legacy_candidate& b) noexcept {
    for (int i = 10; i-- > 0;)
        if (!(a.fields[i] == b.fields[i].view()))
            return false;
    return true;
}

// Case is ignored for the media type, subtype, disposition, parameter names and hash; the file
// name, size, parameter values, transfer id, icon, range and dates must match exactly.
bool operator==(const file_attributes& a, const file_attributes& b) noexcept {
    const file_selector& x = a.selector;
    const file_selector& y = b.selector;
    // The hash is hexadecimal and written in upper case, so its case carries nothing (as a fingerprint's).
    return x.name == y.name.view() && x.size == y.size.view() && equals_nocase(x.type.type, y.type.type) &&
           equals_nocase(x.type.subtype, y.type.subtype) &&
           parameters_equal(x.type.parameters, y.type.parameters) && equals_nocase(x.hash, y.hash) &&
           equals_nocase(a.disposition.value, b.disposition.value) &&
           parameters_equal(a.disposition.parameters, b.disposition.parameters) &&
           a.transfer_id == b.transfer_id.view() && a.icon == b.icon.view() &&
           a.range.start == b.range.start.view() && a.range.stop == b.range.stop.view() &&
           a.date.creation == b.date.creation.view() && a.date.modification == b.date.modification.view() &&
           a.date.read == b.date.read.view();
}

key_parameter& key_parameter::operator=(const key_parameter& other) {
    if (this != &other) {
        // The new key is copied before the old one is blanked, so if the copy fails for lack of
        // memory the record still holds its old key.
        string copy(other.key_and_salt);
        blank_out(key_and_salt);
        key_and_salt = std::move(copy);
        lifetime = other.lifetime;
        mki_value = other.mki_value;
        mki_length = other.mki_length;
    }
    return *this;
}

key_parameter& key_parameter::operator=(key_parameter&& other) noexcept {
    // Without this test, moving a record onto itself would blank its own key.
    if (this != &other) {
        // The blanking has to come before the assignment, since afterwards the old key's bytes can
        // no longer be reached through this record.
        blank_out(key_and_salt);
        key_and_salt = std::move(other.key_and_salt);
        lifetime = std::move(other.lifetime);
        mki_value = std::move(other.mki_value);
        mki_length = std::move(other.mki_length);
    }
    return *this;
}

// Runs for temporaries, list elements and moved-from records too, blanking whatever text each
// still holds.
key_parameter::~key_parameter() {
    blank_out(key_and_salt);
}

bool operator==(const session_attributes& a, const session_attributes& b) noexcept {
    return a.fingerprint == b.fingerprint && groups_equal(a.groups, b.groups) && a.ice_lite == b.ice_lite &&
           a.ice_ufrag == b.ice_ufrag.view() && a.ice_pwd == b.ice_pwd.view() &&
           lists_equal(a.ice_options, b.ice_options) && a.direction == b.direction &&
           groups_equal(a.msid_semantics, b.msid_semantics) && a.setup == b.setup &&
           lists_equal(a.other, b.other);
}

// Lists such as candidates, crypto entries and ICE options compare in order, while the tables
// keyed by payload type or SSRC id do not depend on the order in which they were filled.
bool operator==(const media_attributes& a, const media_attributes& b) noexcept {
    return a.fingerprint == b.fingerprint && tables_equal(a.fmtp, b.fmtp, texts_equal) &&
           lists_equal(a.candidates, b.candidates) && lists_equal(a.remote_candidates, b.remote_candidates) &&
           a.ice_ufrag == b.ice_ufrag.view() && a.ice_pwd == b.ice_pwd.view() &&
           lists_equal(a.ice_options, b.ice_options) && a.ice_mismatch == b.ice_mismatch &&
           lists_equal(a.legacy_candidates, b.legacy_candidates) && a.direction == b.direction &&
           a.maxptime == b.maxptime.view() && a.mid == b.mid.view() &&
           tables_equal(a.msid, b.msid, texts_equal) && lists_equal(a.path, b.path) &&
           lists_equal(a.accept_types, b.accept_types) &&
           lists_equal(a.accept_wrapped_types, b.accept_wrapped_types) && a.file == b.file &&
           a.ptime == b.ptime.view() && a.rtcp_port == b.rtcp_port.view() &&
           same_connection(a.rtcp_connection, b.rtcp_connection) && a.rtcp_mux == b.rtcp_mux &&
           tables_equal(a.rtpmap, b.rtpmap, texts_equal) && lists_equal(a.crypto, b.crypto) &&
           a.setup == b.setup &&
           tables_equal(a.ssrcs, b.ssrcs, [](const ssrc_info& x, const ssrc_info& y) { return x == y; }) &&
           groups_equal(a.ssrc_groups, b.ssrc_groups) && lists_equal(a.other, b.other);
}

bool operator==(const session_description& a, const session_description& b) noexcept {
    return a.version == b.version.view() && a.origin_user_name == b.origin_user_name.view() &&
           a.session_id == b.session_id.view() && a.session_version == b.session_version.view() &&
           a.origin_network_type == b.origin_network_type.view() &&
           a.origin_address_type == b.origin_address_type.view() &&
           a.origin_address == b.origin_address.view() && a.session_name == b.session_name.view() &&
           same_connection(a.connection, b.connection) && lists_equal(a.times, b.times) &&
           a.attributes == b.attributes && lists_equal(a.media, b.media);
}

// Exchanges the two trees by three moves through a temporary. Being noexcept, it relies on every
// member moving without an exception; one that escaped would end the program.
void session_description::swap(session_description& other) noexcept {
    session_description held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
}

// The match is exact, so "trickle" is not found in a list holding "Trickle", and an empty list
// gives false.
bool contains(const array<string>& list, array_const_ref<char> text) noexcept {
    for (std::int32_t i = list.size(); i-- > 0;)
        if (list[i] == text)
            return true;
    return false;
}

} // namespace krel::sdp
