/*
 * Turns a session description into SDP text and can first tidy its connection data. append_to
 * writes the session lines and then hands each media description to write_media; both build the
 * text by appending to one caller-owned string through small helpers that each finish their own
 * lines. Most helpers for optional lines test for emptiness themselves, so callers pass values on
 * unchecked. consolidate_connections edits the model and writes nothing, so it affects only text
 * produced after it has run.
 */
#include "krel_sdp_writer.h"

#include <cstddef>

#include "detail/krel_sdp_text.h"
#include "krel_sdp_attributes.h"

namespace krel::sdp {

namespace {

using text::lit;
using text::text_ref;

// Line writers finish through here, which keeps the CR LF pair in one place.
void end_line(string& out) {
    out.push_back('\r');
    out.push_back('\n');
}

// "a=<name>:" and the list joined by blanks, when the list is not empty.
void write_list(string& out, text_ref name, const array<string>& list) {
    if (list.empty())
        return;
    out.append(lit("a="));
    out.append(name);
    out.push_back(':');
    // The blank goes before each item but the first, so none trails: "trickle" and "renomination"
    // give "a=ice-options:trickle renomination".
    for (std::int32_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out.push_back(' ');
        out.append(list[i]);
    }
    end_line(out);
}

// Writes one line per table entry, such as "a=group:BUNDLE 0 1". An entry without ids still gets
// its line, "a=group:BUNDLE", and an empty table writes nothing.
void write_groups(string& out, text_ref name, const group_table& groups) {
    for (const auto& [semantics, ids] : groups) {
        out.append(lit("a="));
        out.append(name);
        out.push_back(':');
        out.append(semantics);
        for (const string& id : ids) {
            out.push_back(' ');
            out.append(id);
        }
        end_line(out);
    }
}

void write_text_attribute(string& out, text_ref name, const string& value) {
    if (value.empty())
        return;
    out.append(lit("a="));
    out.append(name);
    out.push_back(':');
    out.append(value);
    end_line(out);
}

// The text goes after "a=" as it stands, so a caller that needs a "name:" part must include it.
// Empty text writes no line, which lets callers pass the result of a name look-up without testing
// it.
void write_attribute(string& out, text_ref text) {
    if (text.empty())
        return;
    out.append(lit("a="));
    out.append(text);
    end_line(out);
}

void write_connection(string& out, const connection& c) {
    out.append(lit("c="));
    out.append(c.network_type);
    out.push_back(' ');
    out.append(c.address_type);
    out.push_back(' ');
    out.append(c.address);
    end_line(out);
}

void write_fingerprint_line(string& out, const fingerprint& f) {
    if (f.empty())
        return;
    out.append(lit("a=fingerprint:"));
    write_fingerprint(out, f);
    end_line(out);
}

// Shared by the session and media levels. Each of the three lines is left out on its own when its
// value is empty.
void write_ice(string& out, const array<string>& options, const string& ufrag, const string& pwd) {
    write_list(out, lit("ice-options"), options);
    write_text_attribute(out, lit("ice-ufrag"), ufrag);
    write_text_attribute(out, lit("ice-pwd"), pwd);
}

void write_ssrc_entry(string& out, const string& id, const ssrc_info& info) {
    auto prefix = [&] {
        out.append(lit("a=ssrc:"));
        out.append(id);
        out.push_back(' ');
    };
    // The cname line is skipped only when there is other data to carry the id: an entry with just
    // an msid gets its msid line and no empty cname.
    if (!info.cname.empty() || (info.msid.empty() && info.other_attributes.empty())) {
        prefix();
        out.append(lit("cname:"));
        out.append(info.cname);
        end_line(out);
    }
    for (const auto& [identifier, data] : info.msid) {
        prefix();
        out.append(lit("msid:"));
        out.append(identifier);
        if (!data.empty()) {
            out.push_back(' ');
            out.append(data);
        }
        end_line(out);
    }
    for (const string& other : info.other_attributes) {
        prefix();
        out.append(other);
        end_line(out);
    }
}

// Ids named by the SSRC groups first (group order, then id order), then the table's own; each once.
// Ids are marked by their table index, so a group line naming one id many times costs one look-up
// per name.
void write_ssrcs(string& out, const media_attributes& a) {
    if (a.ssrcs.empty())
        return;
    array<unsigned char> written;
    // The once-only rule relies on the new elements starting at zero, since write_once reads a
    // mark before anything has set it.
    written.resize(a.ssrcs.size());
    auto write_once = [&](std::int32_t index) {
        // A negative index stands for a group id that has no entry in the table. It gets no ssrc
        // line here, though its ssrc-group line still names it.
        if (index < 0 || written[index])
            return;
        written[index] = 1;
        const auto& entry = a.ssrcs.entry_at(index);
        write_ssrc_entry(out, entry.first, entry.second);
    };
    // With the table holding 10, 20, 30 and one group naming 20 then 10, this loop writes 20 and
    // 10, and the loop over the table adds only 30.
    for (const auto& group : a.ssrc_groups)
        for (const string& id : group.second)
            write_once(a.ssrcs.index_of(id.view()));
    for (std::int32_t i = 0; i < a.ssrcs.size(); ++i)
        write_once(i);
}

void write_media(string& out, const media_description& m) {
    const media_attributes& a = m.attributes;
    out.append(lit("m="));
    out.append(m.media);
    out.push_back(' ');
    out.append(m.port);
    // The count follows the port directly, as in "m=audio 5000/2 RTP/AVP 0"; without one the slash
    // must go too.
    if (!m.port_count.empty()) {
        out.push_back('/');
        out.append(m.port_count);
    }
    out.push_back(' ');
    out.append(m.protocol);
    for (const string& f : m.formats) {
        out.push_back(' ');
        out.append(f);
    }
    end_line(out);
    if (!m.title.empty()) {
        out.append(lit("i="));
        out.append(m.title);
        end_line(out);
    }
    for (const connection& c : m.connections)
        write_connection(out, c);
    // The port decides whether the line exists. A stored RTCP connection is only a suffix to it
    // and is not written on its own.
    if (!a.rtcp_port.empty()) {
        out.append(lit("a=rtcp:"));
        out.append(a.rtcp_port);
        if (const connection* c = a.rtcp_connection.get_if()) {
            out.push_back(' ');
            out.append(c->network_type);
            out.push_back(' ');
            out.append(c->address_type);
            out.push_back(' ');
            out.append(c->address);
        }
        end_line(out);
    }
    if (a.rtcp_mux)
        write_attribute(out, lit("rtcp-mux"));
    for (const auto& [pt, value] : a.rtpmap) {
        out.append(lit("a=rtpmap:"));
        out.append(pt);
        out.push_back(' ');
        out.append(value);
        end_line(out);
    }
    for (const auto& [pt, value] : a.fmtp) {
        out.append(lit("a=fmtp:"));
        out.append(pt);
        out.push_back(' ');
        out.append(value);
        end_line(out);
    }
    write_list(out, lit("path"), a.path);
    write_list(out, lit("accept-types"), a.accept_types);
    write_list(out, lit("accept-wrapped-types"), a.accept_wrapped_types);
    const file_attributes& file = a.file;
    const file_selector& s = file.selector;
    // One filled part is enough to write the selector; testing them all avoids a bare
    // "a=file-selector:" line.
    if (!s.name.empty() || !s.size.empty() || !s.type.type.empty() || !s.type.subtype.empty() ||
        !s.hash.empty()) {
        out.append(lit("a=file-selector:"));
        write_file_selector(out, s);
        end_line(out);
    }
    if (!file.disposition.value.empty()) {
        out.append(lit("a=file-disposition:"));
        file.disposition.append_to(out);
        end_line(out);
    }
    write_text_attribute(out, lit("file-transfer-id"), file.transfer_id);
    if (!file.date.creation.empty() || !file.date.modification.empty() || !file.date.read.empty()) {
        out.append(lit("a=file-date:"));
        write_file_date(out, file.date);
        end_line(out);
    }
    write_text_attribute(out, lit("file-icon"), file.icon);
    if (!file.range.start.empty() || !file.range.stop.empty()) {
        out.append(lit("a=file-range:"));
        write_file_range(out, file.range);
        end_line(out);
    }
    // No blank is pushed between the key and the session parameters, so any separator there has to
    // come from write_session_parameters.
    for (const crypto& c : a.crypto) {
        out.append(lit("a=crypto:"));
        out.append(c.tag);
        out.push_back(' ');
        out.append(c.suite);
        out.push_back(' ');
        write_key_parameters(out, c.key_parameters);
        write_session_parameters(out, c);
        end_line(out);
    }
    if (a.ice_mismatch)
        write_attribute(out, lit("ice-mismatch"));
    write_ice(out, a.ice_options, a.ice_ufrag, a.ice_pwd);
    // Only "a=" is added here; the attribute name has to be part of what write_candidate appends.
    for (const candidate& c : a.candidates) {
        out.append(lit("a="));
        write_candidate(out, c);
        end_line(out);
    }
    // All remote candidates share one line, three fields each, so two of them read as "1 <address>
    // 5000 2 <address> 5001".
    if (!a.remote_candidates.empty()) {
        out.append(lit("a=remote-candidates:"));
        for (std::int32_t i = 0; i < a.remote_candidates.size(); ++i) {
            const remote_candidate& r = a.remote_candidates[i];
            if (i > 0)
                out.push_back(' ');
            out.append(r.component_id);
            out.push_back(' ');
            out.append(r.connection_address);
            out.push_back(' ');
            out.append(r.port);
        }
        end_line(out);
    }
    for (const legacy_candidate& l : a.legacy_candidates) {
        out.append(lit("a=legacy-candidate:"));
        // Exactly ten fields are written by position. An empty one still leaves its blank, so
        // later fields do not lose their place.
        for (int i = 0; i < 10; ++i) {
            if (i > 0)
                out.push_back(' ');
            out.append(l.fields[i]);
        }
        end_line(out);
    }
    write_text_attribute(out, lit("ptime"), a.ptime);
    write_text_attribute(out, lit("maxptime"), a.maxptime);
    write_text_attribute(out, lit("mid"), a.mid);
    for (const auto& [identifier, data] : a.msid) {
        out.append(lit("a=msid:"));
        out.append(identifier);
        if (!data.empty()) {
            out.push_back(' ');
            out.append(data);
        }
        end_line(out);
    }
    // Each entry is written whole, name included. No emptiness test applies, so an empty entry
    // gives a line of just "a=".
    for (const string& other : a.other) {
        out.append(lit("a="));
        out.append(other);
        end_line(out);
    }
    write_attribute(out, direction_name(a.direction));
    write_attribute(out, setup_name(a.setup));
    write_fingerprint_line(out, a.fingerprint);
    write_groups(out, lit("ssrc-group"), a.ssrc_groups);
    write_ssrcs(out, a);
}

} // namespace

void append_to(string& out, const session_description& d) {
    out.append(lit("v="));
    out.append(d.version);
    end_line(out);
    out.append(lit("o="));
    // Pointers in the order the o= line needs, which avoids copying the strings. Six fields always
    // give five blanks, even when some are empty.
    const string* origin[] = {&d.origin_user_name,    &d.session_id,          &d.session_version,
                              &d.origin_network_type, &d.origin_address_type, &d.origin_address};
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            out.push_back(' ');
        out.append(*origin[i]);
    }
    end_line(out);
    out.append(lit("s="));
    out.append(d.session_name);
    end_line(out);
    if (const connection* c = d.connection.get_if())
        write_connection(out, *c);
    for (const timing& t : d.times) {
        out.append(lit("t="));
        out.append(t.start);
        out.push_back(' ');
        out.append(t.stop);
        end_line(out);
    }
    // Session attributes must all be out before the first m= line, because a reader assigns every
    // later a= line to the media section above it.
    const session_attributes& a = d.attributes;
    write_groups(out, lit("group"), a.groups);
    write_groups(out, lit("msid-semantic"), a.msid_semantics);
    if (a.ice_lite)
        write_attribute(out, lit("ice-lite"));
    write_ice(out, a.ice_options, a.ice_ufrag, a.ice_pwd);
    for (const string& other : a.other) {
        out.append(lit("a="));
        out.append(other);
        end_line(out);
    }
    write_attribute(out, direction_name(a.direction));
    write_attribute(out, setup_name(a.setup));
    write_fingerprint_line(out, a.fingerprint);
    for (const media_description& m : d.media)
        write_media(out, m);
}

string to_string(const session_description& description) {
    string out;
    // A starting size that saves early regrowth; longer text still grows the string.
    out.reserve(1024);
    append_to(out, description);
    return out;
}

namespace {

// Compares the exact text: port "0" marks a media section that is turned off.
bool disabled(const media_description& m) noexcept {
    return m.port == lit("0");
}

// Matches only the IPv4 form; any other address text counts as a real address.
bool unspecified(const connection& c) noexcept {
    return c.address == lit("0.0.0.0");
}

} // namespace

// Moves the connection shared by most media up to the session, so those sections can inherit it.
// Sections with several connections are never changed, and the object itself is returned for
// chaining.
session_description& session_description::consolidate_connections() {
    if (media.empty())
        return *this;
    if (media.size() == 1) {
        media_description& m = media[0];
        // With a single medium there is nothing to count: its only connection replaces the
        // session's. With none or several, both levels stay as they are.
        if (m.connections.size() == 1) {
            connection = std::move(m.connections[0]);
            m.connections.clear();
        }
        return *this;
    }
    struct counted {
        // Points into the media sections, so they must not change while the counts are in use. The
        // type is qualified because the member named connection hides it.
        const sdp::connection* value;
        std::int32_t count;
    };
    array<counted> seen;
    for (std::int32_t i = media.size(); i-- > 0;) {
        const media_description& m = media[i];
        // One section without a connection ends the work. It depends on the session's value, which
        // must therefore stay; nothing has been modified yet at this point.
        if (m.connections.empty())
            return *this;
        if (m.connections.size() > 1)
            continue;
        const sdp::connection& c = m.connections[0];
        bool found = false;
        for (counted& s : seen) {
            if (*s.value == c) {
                ++s.count;
                found = true;
                break;
            }
        }
        // A disabled section or an unspecified address cannot start a candidate, but a disabled
        // section does add to the count of one already found nearer the end.
        if (!found && !disabled(m) && !unspecified(c))
            seen.push_back({&c, 1});
    }
    if (!seen.empty()) {
        const counted* best = &seen[0];
        // The strict comparison keeps the earliest candidate on a tie, and counting ran backwards:
        // for sections A, B, A, B both reach 2 and B, the last section's, wins.
        for (const counted& s : seen)
            if (s.count > best->count)
                best = &s;
        // A copy is needed because best points at a connection that the loop below moves from and
        // clears.
        const sdp::connection chosen = *best->value;
        connection.reset();
        for (std::int32_t i = media.size(); i-- > 0;) {
            media_description& m = media[i];
            if (m.connections.size() != 1)
                continue;
            if (m.connections[0] == chosen) {
                if (!connection.has_value())
                    connection = std::move(m.connections[0]);
                m.connections.clear();
            } else if (disabled(m)) {
                // A disabled section gives up its differing address and inherits the session's. An
                // enabled one keeps its own, which overrides the session's.
                m.connections.clear();
            }
        }
        return *this;
    }
    // Reached when no section offered a candidate: those with one connection are all disabled or
    // unspecified. They lose it, and the session gets 0.0.0.0.
    for (std::int32_t i = media.size(); i-- > 0;) {
        media_description& m = media[i];
        if (m.connections.size() != 1)
            continue;
        if (!connection.has_value())
            connection = std::move(m.connections[0]);
        m.connections.clear();
    }
    connection = sdp::connection{"IN", "IP4", "0.0.0.0"};
    return *this;
}

} // namespace krel::sdp
