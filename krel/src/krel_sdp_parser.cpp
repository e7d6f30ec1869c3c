/*
 * Turns SDP text into a session_description in a single pass. parse cuts the text at line ends and
 * hands each non-empty line to a reader, whose stage number decides whether that line may come now
 * and whether it belongs to the session or to the media section added last. Lines with fields are
 * split at blanks, while a= lines go to handle_session_attribute or handle_media_attribute, which
 * match the attribute name and store the value in a typed field or keep the whole text. The reader
 * answers false for a line it refuses, and that ends the parse; the attribute handlers return
 * nothing, so an odd value cannot fail the text. Everything is built in a local description that
 * is swapped into the caller's only after the last line was accepted.
 */
#include "krel_sdp_parser.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "detail/krel_sdp_text.h"
#include "krel_mime.h"
#include "krel_sdp_attributes.h"

namespace krel::sdp {

namespace {

using text::find_char;
using text::lit;
using text::split_trimmed;
using text::text_ref;

// The size test comes first so that the start offset cannot be negative. For "TCP/MSRP" and
// "/MSRP" the sizes are 8 and 5, so the comparison starts at offset 3.
bool ends_with(text_ref text, text_ref suffix) noexcept {
    return text.size() >= suffix.size() && text.sub(text.size() - suffix.size()) == suffix;
}

// Tests against literal prefixes and words: the first byte rules most of them out, so the chain of
// attribute names costs about one comparison per name.
template <std::size_t N> bool has_prefix(text_ref text, const char (&prefix)[N]) noexcept {
    // N counts the literal's closing zero byte, so the text to compare has N - 1 bytes. The size
    // test before text[0] keeps the read inside the text, provided the literal is not empty.
    constexpr auto n = static_cast<std::int32_t>(N - 1);
    return text.size() >= n && text[0] == prefix[0] && std::memcmp(text.data(), prefix, N - 1) == 0;
}

// Equal size plus a matching prefix means equality, so "ice-lite2" is not taken for "ice-lite".
template <std::size_t N> bool is_word(text_ref text, const char (&word)[N]) noexcept {
    return text.size() == static_cast<std::int32_t>(N - 1) && has_prefix(text, word);
}

// The value after `prefix` when the attribute begins with it (an empty value matches).
template <std::size_t N>
bool take_prefix(text_ref attribute, const char (&prefix)[N], text_ref& value) noexcept {
    if (!has_prefix(attribute, prefix))
        return false;
    // With "mid:" the value starts at offset 4. On a mismatch the value is left untouched, which
    // lets a chain of else-if tests share one variable.
    value = attribute.sub(static_cast<std::int32_t>(N - 1));
    return true;
}

// Replaces the list instead of adding to it, so when an attribute is repeated its last line wins.
// The pieces are views into the value and become strings of their own when pushed.
void fill_list(array<string>& list, text_ref value) {
    array<text_ref> pieces;
    split_trimmed(pieces, trim_left(value), ' ');
    list.clear();
    list.reserve(pieces.size());
    for (const text_ref piece : pieces)
        list.push_back(string(piece));
}

// "semantics id id ..." into a group table; false when there is no blank.
bool fill_group(group_table& groups, text_ref value, bool allow_alone) {
    // For "BUNDLE a b" the key is "BUNDLE" and the ids are "a" and "b". Trimming first keeps a
    // leading blank from being taken as the end of an empty key.
    value = trim_left(value);
    const std::int32_t blank = find_char(value, ' ');
    if (blank < 0) {
        if (!allow_alone)
            return false;
        // Semantics without ids are kept as a key with an empty list; clear also drops ids left
        // there by an earlier line.
        groups[value].clear();
        return true;
    }
    array<string>& ids = groups[value.sub(0, blank)];
    fill_list(ids, value.sub(blank + 1));
    return true;
}

// rtpmap and fmtp: the payload type up to the first blank, the rest as it stands.
bool fill_table(string_table& table, text_ref value) {
    // "111 opus/48000/2" is stored as key "111" with value "opus/48000/2". The value is cut at the
    // first blank only, so the blanks inside fmtp parameters survive.
    value = trim_left(value);
    const std::int32_t blank = find_char(value, ' ');
    if (blank < 0)
        return false;
    table.set(value.sub(0, blank), value.sub(blank + 1));
    return true;
}

// Shared by the media-level msid and the msid of an ssrc. Unlike fill_table it accepts an id
// standing alone and stores it with an empty value.
void fill_msid(string_table& table, text_ref value) {
    value = trim_left(value);
    const std::int32_t blank = find_char(value, ' ');
    if (blank < 0)
        table.set(value, text_ref());
    else
        table.set(value.sub(0, blank), value.sub(blank + 1));
}

// Tests by a round trip: the disposition is written, parsed again and compared. The value and
// parameter names compare ignoring case, parameter values exactly. Parameters are matched by
// position, and the size test before the loop keeps the index valid in both lists.
bool writes_back(const mime::content_disposition& disposition) {
    string written;
    disposition.append_to(written);
    mime::content_disposition again;
    if (!again.parse(written) || !equals_nocase(again.value, disposition.value) ||
        again.parameters.size() != disposition.parameters.size())
        return false;
    for (std::int32_t i = 0; i < again.parameters.size(); ++i) {
        if (!equals_nocase(again.parameters[i].name, disposition.parameters[i].name) ||
            !(again.parameters[i].value.view() == disposition.parameters[i].value.view()))
            return false;
    }
    return true;
}

// Names are tested first, then the whole text is offered to parse_direction and parse_setup, whose
// none result means "not mine" and lets the chain go on. The results of the value parsers are
// dropped on purpose: a known name with a value they refuse does not move to the other list, which
// holds only texts that no branch claimed.
void handle_session_attribute(session_attributes& a, text_ref text) {
    text_ref value;
    if (take_prefix(text, "fingerprint:", value)) {
        (void)parse_fingerprint(a.fingerprint, trim_left(value));
    } else if (take_prefix(text, "group:", value)) {
        (void)fill_group(a.groups, value, false);
    } else if (is_word(text, "ice-lite")) {
        a.ice_lite = true;
    } else if (take_prefix(text, "ice-options:", value)) {
        fill_list(a.ice_options, value);
    } else if (take_prefix(text, "ice-pwd:", value)) {
        a.ice_pwd = value;
    } else if (take_prefix(text, "ice-ufrag:", value)) {
        a.ice_ufrag = value;
    } else if (take_prefix(text, "msid-semantic:", value)) {
        (void)fill_group(a.msid_semantics, value, true);
    } else if (const direction d = parse_direction(text); d != direction::none) {
        a.direction = d;
    } else if (const setup_role s = parse_setup(text); s != setup_role::none) {
        a.setup = s;
    } else {
        a.other.push_back(string(text));
    }
}

// Relies on m.protocol being set already, because the last branches depend on it; the reader fills
// it from the m= line before any a= line of the section can arrive.
void handle_media_attribute(media_description& m, text_ref text) {
    media_attributes& a = m.attributes;
    text_ref value;
    if (has_prefix(text, "candidate:")) {
        // parse_candidate gets the whole text, name included, unlike the parsers below that get
        // only the value. The candidate is built in a local so that a refused one leaves no
        // half-filled entry in the list; crypto works the same way.
        candidate c;
        if (parse_candidate(c, text))
            a.candidates.push_back(std::move(c));
    } else if (has_prefix(text, "crypto:")) {
        crypto c;
        if (parse_crypto(c, text))
            a.crypto.push_back(std::move(c));
    } else if (take_prefix(text, "file-date:", value)) {
        (void)parse_file_date(a.file.date, trim_left(value));
    } else if (take_prefix(text, "file-disposition:", value)) {
        // Read as a disposition with its parameters, since the writer prints the value and its
        // parameters apart. A value that is no disposition, or whose parameters would not be written
        // back as read (a name that is no token writes nothing), stays among the other attributes
        // whole rather than losing part of itself on the way out.
        mime::content_disposition disposition;
        if (disposition.parse(trim_left(value)) && writes_back(disposition))
            a.file.disposition = std::move(disposition);
        else
            a.other.push_back(string(text));
    } else if (take_prefix(text, "file-icon:", value)) {
        a.file.icon = trim_left(value);
    } else if (take_prefix(text, "file-range:", value)) {
        (void)parse_file_range(a.file.range, trim_left(value));
    } else if (take_prefix(text, "file-selector:", value)) {
        (void)parse_file_selector(a.file.selector, trim_left(value));
    } else if (take_prefix(text, "file-transfer-id:", value)) {
        a.file.transfer_id = trim_left(value);
    } else if (take_prefix(text, "fingerprint:", value)) {
        (void)parse_fingerprint(a.fingerprint, trim_left(value));
    } else if (take_prefix(text, "fmtp:", value)) {
        (void)fill_table(a.fmtp, value);
    } else if (is_word(text, "ice-mismatch")) {
        a.ice_mismatch = true;
    } else if (take_prefix(text, "ice-options:", value)) {
        fill_list(a.ice_options, value);
    } else if (take_prefix(text, "ice-pwd:", value)) {
        a.ice_pwd = value;
    } else if (take_prefix(text, "ice-ufrag:", value)) {
        a.ice_ufrag = value;
    } else if (take_prefix(text, "legacy-candidate:", value)) {
        array<text_ref> pieces;
        split_trimmed(pieces, trim_left(value), ' ');
        // Exactly ten pieces are stored by position; with any other count the line is dropped and
        // leaves no entry.
        if (pieces.size() == 10) {
            legacy_candidate& l = a.legacy_candidates.emplace_back();
            for (int i = 0; i < 10; ++i)
                l.fields[i] = pieces[i];
        }
    } else if (take_prefix(text, "ptime:", value)) {
        a.ptime = trim_left(value);
    } else if (take_prefix(text, "maxptime:", value)) {
        a.maxptime = trim_left(value);
    } else if (take_prefix(text, "mid:", value)) {
        a.mid = trim_left(value);
    } else if (take_prefix(text, "msid:", value)) {
        fill_msid(a.msid, value);
    } else if (take_prefix(text, "remote-candidates:", value)) {
        array<text_ref> pieces;
        split_trimmed(pieces, trim_left(value), ' ');
        // Pieces are taken in threes: six give two entries, while four give none, since the line
        // is dropped as a whole. Entries are appended, so several lines add up.
        if (pieces.size() % 3 == 0) {
            for (std::int32_t i = 0; i < pieces.size(); i += 3)
                a.remote_candidates.push_back(
                    {string(pieces[i]), string(pieces[i + 1]), string(pieces[i + 2])});
        }
    } else if (take_prefix(text, "rtcp:", value)) {
        array<text_ref> pieces;
        split_trimmed(pieces, trim_left(value), ' ');
        if (pieces.size() == 1 && !pieces[0].empty()) {
            a.rtcp_port = pieces[0];
        } else if (pieces.size() == 4 && !pieces[0].empty() && !pieces[1].empty() && !pieces[2].empty() &&
                   !pieces[3].empty()) {
            a.rtcp_port = pieces[0];
            a.rtcp_connection = connection{string(pieces[1]), string(pieces[2]), string(pieces[3])};
        }
    } else if (is_word(text, "rtcp-mux")) {
        a.rtcp_mux = true;
    } else if (take_prefix(text, "rtpmap:", value)) {
        (void)fill_table(a.rtpmap, value);
    } else if (take_prefix(text, "ssrc:", value)) {
        value = trim_left(value);
        const std::int32_t blank = find_char(value, ' ');
        // The id runs up to the first blank, and lines with the same id gather in one entry: "1234
        // cname:abc" sets the cname of entry "1234", and a later "1234 msid:x y" adds to its msid
        // table. Without a blank there is nothing to attach to the id and the line is dropped.
        if (blank >= 0) {
            ssrc_info& info = a.ssrcs[value.sub(0, blank)];
            const text_ref rest = value.sub(blank + 1);
            text_ref inner;
            if (take_prefix(rest, "cname:", inner))
                info.cname = trim_left(inner);
            else if (take_prefix(rest, "msid:", inner))
                fill_msid(info.msid, inner);
            else
                info.other_attributes.push_back(string(rest));
        }
    } else if (take_prefix(text, "ssrc-group:", value)) {
        (void)fill_group(a.ssrc_groups, value, false);
    } else if (const direction d = parse_direction(text); d != direction::none) {
        a.direction = d;
    } else if (const setup_role s = parse_setup(text); s != setup_role::none) {
        a.setup = s;
    } else if (ends_with(m.protocol, lit("/MSRP")) && take_prefix(text, "accept-types:", value)) {
        // Reached only when the section's protocol ends in "/MSRP". In a section with another
        // protocol the same name falls through to the last branch and is kept as a whole text.
        fill_list(a.accept_types, value);
    } else if (ends_with(m.protocol, lit("/MSRP")) && take_prefix(text, "accept-wrapped-types:", value)) {
        fill_list(a.accept_wrapped_types, value);
    } else if (ends_with(m.protocol, lit("/MSRP")) && take_prefix(text, "path:", value)) {
        fill_list(a.path, value);
    } else {
        a.other.push_back(string(text));
    }
}

// Where a line may come. Session lines rank in RFC 8866 order; a media section restarts at m.
enum stage : int {
    // Values must keep rising in line order because the reader compares them with < and >. Zero is
    // left free to mean that no line has been read.
    after_v = 1,
    after_o,
    after_s,
    after_i,
    after_u,
    after_e,
    after_p,
    after_c,
    after_b,
    after_t, // also after r
    after_z,
    after_k,
    after_a,
    // Starts well above the last session stage, so that comparing with media_m alone tells the two
    // levels apart. There is no stage for media a= lines, as they do not move the position.
    media_m = 20,
    media_i,
    media_c,
    media_b,
    media_k,
};

// Exactly `count` fields separated by single blanks.
bool split_exact(text_ref value, std::int32_t count, text_ref* fields) noexcept {
    std::int32_t start = 0;
    std::int32_t n = 0;
    // The loop runs one step past the last byte so that the end of the value closes the last
    // field. An empty value therefore counts as one empty field, and "a  b" as three.
    for (std::int32_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ' ') {
            // Checked before storing, so a surplus field is refused and never written past the end
            // of the caller's array, which must hold count entries.
            if (n == count)
                return false;
            fields[n++] = value.sub(start, i - start);
            start = i + 1;
        }
    }
    return n == count;
}

// A state machine over lines: _stage is the position reached, and each accepted line keeps it or
// raises it, except that an m= line sets it back to media_m. After a false the target may be
// partly filled, so the caller has to discard it.
class reader {
public:
    explicit reader(session_description& target) : _d(target) {}

    // One line without its end; false fails the text.
    bool line(text_ref text) {
        // The line must not be empty; parse ensures this by skipping runs of line ends.
        const char type = text[0];
        // Whether a missing "=" matters is decided per line type: lines that are kept require it,
        // lines that are only skipped do not. The value is used only after this flag has been
        // tested.
        const bool has_equals = text.size() >= 2 && text[1] == '=';
        const text_ref value = text.sub(2);
        // The first line must be v=. Neither later handler has a case for 'v', so a second one
        // fails.
        if (_stage == 0)
            return type == 'v' && has_equals && version(value);
        if (_stage < media_m)
            return session_line(type, has_equals, value);
        return media_line(type, has_equals, value);
    }

    bool started() const noexcept { return _stage != 0; }

private:
    bool version(text_ref value) {
        if (find_char(value, ' ') >= 0)
            return false;
        _d.version = value;
        _stage = after_v;
        return true;
    }

    bool session_line(char type, bool has_equals, text_ref value) {
        // For optional lines that are checked for position only. The stage must be at least
        // after_s and below the line's own rank, and then becomes that rank, so a repeat or a step
        // back fails: after e= (6) a u= line (5) is refused, while p= (7) passes.
        auto skip_once = [&](int rank) {
            if (_stage < after_s || _stage >= rank)
                return false;
            _stage = rank;
            return true;
        };
        switch (type) {
        case 'o': {
            if (_stage != after_v || !has_equals)
                return false;
            text_ref f[6];
            if (!split_exact(value, 6, f))
                return false;
            _d.origin_user_name = f[0];
            _d.session_id = f[1];
            _d.session_version = f[2];
            _d.origin_network_type = f[3];
            _d.origin_address_type = f[4];
            _d.origin_address = f[5];
            _stage = after_o;
            return true;
        }
        case 's':
            if (_stage != after_o || !has_equals)
                return false;
            _d.session_name = value;
            _stage = after_s;
            return true;
        case 'i':
            return skip_once(after_i);
        case 'u':
            return skip_once(after_u);
        case 'e':
            return skip_once(after_e);
        case 'p':
            return skip_once(after_p);
        case 'c': {
            // The >= allows one session c= line at most, whereas b= and t= below test with > and
            // so may repeat.
            if (_stage < after_s || _stage >= after_c || !has_equals)
                return false;
            connection c;
            if (!read_connection(value, c))
                return false;
            _d.connection = std::move(c);
            _stage = after_c;
            return true;
        }
        case 'b':
            if (_stage < after_s || _stage > after_b)
                return false;
            _stage = after_b;
            return true;
        case 't': {
            // The first t= may follow any stage from after_s on, which lets the optional lines be
            // left out. Repeats stay at after_t.
            if (_stage < after_s || _stage > after_t || !has_equals)
                return false;
            text_ref f[2];
            if (!split_exact(value, 2, f))
                return false;
            _d.times.push_back({string(f[0]), string(f[1])});
            _stage = after_t;
            return true;
        }
        case 'r':
            // Leaves the stage unchanged, so after an r= line another r= or a new t= is still in
            // place.
            return _stage == after_t;
        case 'z':
        case 'k': {
            // z= ranks below k=, so k= may follow z= but not the other way round, and neither may
            // come twice.
            const int rank = type == 'z' ? after_z : after_k;
            if (_stage < after_t || _stage >= rank)
                return false;
            _stage = rank;
            return true;
        }
        case 'a':
            if (_stage < after_t || !has_equals || ++_attributes > max_attributes)
                return false;
            handle_session_attribute(_d.attributes, value);
            _stage = after_a;
            return true;
        case 'm':
            if (_stage < after_t)
                return false;
            return media(has_equals, value);
        default:
            return false;
        }
    }

    bool media_line(char type, bool has_equals, text_ref value) {
        // A section exists here, since only media() moves the stage to media_m, after adding one.
        // In the m= case this reference must not be used once media() has been called, as adding a
        // section may move the others.
        media_description& m = _d.media.back();
        switch (type) {
        case 'm':
            return media(has_equals, value);
        case 'i':
            // The title must come before any c=, b= or k= line; a= lines in between do no harm
            // because they leave the stage alone.
            if (_stage != media_m || !has_equals)
                return false;
            m.title = value;
            _stage = media_i;
            return true;
        case 'c': {
            // Repeats are allowed and kept in order, but a c= after b= or k= is out of place.
            if (_stage > media_c || !has_equals)
                return false;
            connection c;
            if (!read_connection(value, c))
                return false;
            m.connections.push_back(std::move(c));
            _stage = media_c;
            return true;
        }
        case 'b':
            if (_stage > media_b)
                return false;
            _stage = media_b;
            return true;
        case 'k':
            // Reaching media_k also blocks a second k=, as it lies above media_b.
            if (_stage > media_b)
                return false;
            _stage = media_k;
            return true;
        case 'a':
            // The stage is not touched, so a c= or b= line may still follow an a= line. The count
            // covers this section only.
            if (!has_equals || ++_attributes > max_attributes)
                return false;
            handle_media_attribute(m, value);
            return true;
        default:
            return false;
        }
    }

    static bool read_connection(text_ref value, connection& c) {
        text_ref f[3];
        if (!split_exact(value, 3, f))
            return false;
        c.network_type = f[0];
        c.address_type = f[1];
        c.address = f[2];
        return true;
    }

    bool media(bool has_equals, text_ref value) {
        // Tested before anything is added, so the section that would exceed max_media is refused
        // without being built.
        if (!has_equals || _d.media.size() >= max_media)
            return false;
        array<text_ref> fields;
        fields.reserve(16);
        std::int32_t start = 0;
        for (std::int32_t i = 0; i <= value.size(); ++i) {
            if (i == value.size() || value[i] == ' ') {
                fields.push_back(value.sub(start, i - start));
                start = i + 1;
            }
        }
        // Media, port, protocol and at least one format. Empty fields made by double blanks count
        // as well.
        if (fields.size() < 4)
            return false;
        media_description& m = _d.media.emplace_back();
        m.media = fields[0];
        // "49170/2" gives port "49170" and port count "2"; without a slash the port count keeps
        // its default.
        const std::int32_t slash = find_char(fields[1], '/');
        if (slash < 0) {
            m.port = fields[1];
        } else {
            m.port = fields[1].sub(0, slash);
            m.port_count = fields[1].sub(slash + 1);
        }
        m.protocol = fields[2];
        m.formats.reserve(fields.size() - 3);
        for (std::int32_t i = 3; i < fields.size(); ++i)
            m.formats.push_back(string(fields[i]));
        // Going back to media_m lets the new section have its own i=, c=, b= and k= lines, and
        // resetting the counter gives it a full allowance of a= lines.
        _stage = media_m;
        _attributes = 0;
        return true;
    }

    // Held by reference, so the description must outlive the reader.
    session_description& _d;
    int _stage = 0;
    std::int32_t _attributes = 0; // a= lines of the current level
};

} // namespace

bool parse(session_description& out, array_const_ref<char> text) {
    if (text.empty() || text.size() > max_text_size)
        return false;
    // Filled in place of the caller's object, so that any early return below leaves out unchanged.
    session_description built;
    reader r(built);
    std::int32_t i = 0;
    const std::int32_t n = text.size();
    while (i < n) {
        // Skipping line end bytes one at a time handles CR LF, lone CR, lone LF and empty lines
        // alike, and guarantees that the line found next has at least one byte.
        if (text[i] == '\r' || text[i] == '\n') {
            ++i;
            continue;
        }
        std::int32_t end = i;
        while (end < n && text[end] != '\r' && text[end] != '\n')
            ++end;
        if (!r.line(text.sub(i, end - i)))
            return false;
        // Stops on the line end itself, which the next round skips, or at n, which ends the loop
        // when the last line has no end.
        i = end;
    }
    // A text of line ends alone has no "v=" line and describes nothing.
    if (!r.started())
        return false;
    out.swap(built);
    return true;
}

} // namespace krel::sdp
