// The in-memory form of an SDP session description (RFC 8866, formerly RFC 4566): a tree of plain
// value records that the SIP calls, the RTP session and the Jingle mapping share.
//
// Every field keeps the text it was read from: nothing is converted to a number and nothing is
// validated; an empty text means that the item is absent, and a new record is entirely empty (the
// model supplies no defaults). Tables keyed by a payload type or an SSRC id (rtpmap, fmtp, msid,
// the SSRC table) are ordered by the bytes of the key text, the shorter key first on an equal common
// part ("0" < "101" < "8" < "96"); group tables (group, msid-semantic, ssrc-group) are ordered and
// looked up by their semantics ignoring ASCII case. Lists keep the order in which they were filled.
//
// Records are values: copies are deep and never alias, equality compares field by field (the case
// rules are on operator== below). Plain value code: one thread at a time per object, no shared
// state, no locale. Growing past the core library's limits raises its capacity error and leaves the
// record as it was before the failing insertion; nothing else fails.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel::sdp {

// The direction attribute (RFC 3264 section 5.1); its texts are in krel_sdp_attributes.h.
enum class direction : std::int32_t { none = 0, inactive = 1, sendonly = 2, recvonly = 3, sendrecv = 4 };

// The setup attribute (RFC 4145 section 4, RFC 8122 section 5).
enum class setup_role : std::int32_t { none = 0, active = 1, passive = 2, actpass = 3, holdconn = 4 };

// Orders texts byte by byte after folding A-Z to lower case, the shorter first on an equal common part.
struct nocase_compare {
    int operator()(array_const_ref<char> a, array_const_ref<char> b) const noexcept;
};

// Key text to value text, ordered by the key's bytes. set() replaces the value of an equal key or
// inserts the pair at its sorted place; find() returns the value or null.
using string_table = array_map<string, string>;

// Semantics to identification texts. operator[] finds the semantics ignoring case (inserting an empty
// list at its sorted place when there is none); the semantics keeps the case it was first stored with.
using group_table = array_map<string, array<string>, nocase_compare>;

// The three fields of a "c=" line.
struct connection {
    string network_type;
    string address_type;
    string address;
    friend bool operator==(const connection& a, const connection& b) noexcept;
};

// One "t=" line.
struct timing {
    string start;
    string stop;
    friend bool operator==(const timing& a, const timing& b) noexcept;
};

// A DTLS certificate fingerprint (RFC 8122 section 5): the hash-function name as written and the
// digest as hexadecimal digits without separators. Hash names compare ignoring case, and so do the
// digests: they are hexadecimal numbers, and the writer prints them in upper case whatever case they
// were read in, so a description read back from our own text must still equal the one written.
struct fingerprint {
    string hash_name;
    string digest;
    bool empty() const noexcept { return hash_name.empty() && digest.empty(); }
    friend bool operator==(const fingerprint& a, const fingerprint& b) noexcept;
};

// An ICE candidate (RFC 8445 section 5.1, SDP form RFC 8839 section 5.1).
struct candidate {
    string foundation;
    string component_id;
    string transport;
    string priority;
    string connection_address;
    string port;
    string type;
    string related_address; // "raddr"
    string related_port;    // "rport"
    // Extension attributes, names unique, in first-insertion order.
    array<pair<string, string>> extensions;
    friend bool operator==(const candidate& a, const candidate& b) noexcept;
};

// One entry of "a=remote-candidates:" (RFC 8839 section 5.2).
struct remote_candidate {
    string component_id;
    string connection_address;
    string port;
    friend bool operator==(const remote_candidate& a, const remote_candidate& b) noexcept;
};

// The ten blank-separated fields of one "a=legacy-candidate:" line.
struct legacy_candidate {
    string fields[10];
    friend bool operator==(const legacy_candidate& a, const legacy_candidate& b) noexcept;
};

// The value of one SSRC of the SSRC table (RFC 5576).
struct ssrc_info {
    string cname;
    string_table msid;
    array<string> other_attributes; // the texts that followed the SSRC id
    friend bool operator==(const ssrc_info& a, const ssrc_info& b) noexcept;
};

using ssrc_table = array_map<string, ssrc_info>;

// RFC 5547 section 6.
struct file_selector {
    string name;
    string size;
    mime::content_type type; // type, subtype and parameters
    string hash;             // 40 hexadecimal digits of a SHA-1 digest, or empty
};

struct file_range {
    string start;
    string stop;
};

struct file_date {
    string creation;
    string modification;
    string read;
};

struct file_attributes {
    file_selector selector;
    mime::content_disposition disposition;
    string transfer_id;
    string icon;
    file_range range;
    file_date date;
    friend bool operator==(const file_attributes& a, const file_attributes& b) noexcept;
};

// One key parameter of a crypto attribute (RFC 4568 section 9.1). The key and salt are the decoded
// bytes; they are overwritten with blanks before the record lets them go (and the text's storage is
// then wiped as every krel::string's is).
struct key_parameter {
    string key_and_salt;
    string lifetime;
    string mki_value;
    string mki_length;

    key_parameter() = default;
    key_parameter(const key_parameter&) = default;
    key_parameter(key_parameter&&) noexcept = default;
    key_parameter& operator=(const key_parameter& other);
    key_parameter& operator=(key_parameter&& other) noexcept;
    ~key_parameter();
    friend bool operator==(const key_parameter& a, const key_parameter& b) noexcept;
};

struct session_parameters {
    string kdr;
    string wsh;
    string fec_order;
    array<key_parameter> fec_key;
    array<string> other; // whole tokens such as "UNENCRYPTED_SRTP"
    friend bool operator==(const session_parameters& a, const session_parameters& b) noexcept;
};

// An SDES crypto attribute (RFC 4568 section 9.1).
struct crypto {
    string tag;
    string suite;
    array<key_parameter> key_parameters;
    session_parameters parameters;

    // The session parameters hold exactly this token (whole token, exact case).
    bool unauthenticated_srtp() const noexcept;
    bool unencrypted_srtcp() const noexcept;
    bool unencrypted_srtp() const noexcept;
    friend bool operator==(const crypto& a, const crypto& b) noexcept;
};

struct session_attributes {
    sdp::fingerprint fingerprint;
    group_table groups;
    bool ice_lite = false;
    string ice_ufrag;
    string ice_pwd;
    array<string> ice_options;
    sdp::direction direction = sdp::direction::none;
    group_table msid_semantics;
    setup_role setup = setup_role::none;
    array<string> other; // each the whole text after "a="
    friend bool operator==(const session_attributes& a, const session_attributes& b) noexcept;
};

struct media_attributes {
    sdp::fingerprint fingerprint;
    string_table fmtp; // payload type to format parameters
    array<sdp::candidate> candidates;
    array<remote_candidate> remote_candidates;
    string ice_ufrag;
    string ice_pwd;
    array<string> ice_options;
    bool ice_mismatch = false;
    array<legacy_candidate> legacy_candidates;
    sdp::direction direction = sdp::direction::none;
    string maxptime;
    string mid;
    string_table msid;
    array<string> path;                 // MSRP
    array<string> accept_types;         // MSRP
    array<string> accept_wrapped_types; // MSRP
    file_attributes file;
    string ptime;
    string rtcp_port;
    optional<connection> rtcp_connection;
    bool rtcp_mux = false;
    string_table rtpmap; // payload type to "name/rate[/channels]"
    array<sdp::crypto> crypto;
    setup_role setup = setup_role::none;
    ssrc_table ssrcs;
    group_table ssrc_groups;
    array<string> other;
    friend bool operator==(const media_attributes& a, const media_attributes& b) noexcept;
};

// One "m=" section.
struct media_description {
    string media;
    string port;
    string port_count; // after "/" in the port field
    string protocol;
    array<string> formats;
    string title;
    array<connection> connections;
    media_attributes attributes;

    // Empties the MSRP lists (path, accept-types, accept-wrapped-types) and every file attribute, for a
    // section that is being disabled.
    void clear_msrp_attributes();

    // Media format descriptors (krel_sdp_formats.h).
    // The rtpmap text of a format: its rtpmap entry, else the static payload type of a format that is
    // a decimal number; empty unless the protocol holds "RTP/AVP" or "RTP/SAVP" (ignoring case).
    string rtpmap_of(array_const_ref<char> format) const;
    // "media/encoding; rate=..; channels=.. (audio); ptime=..; maxptime=.." and the format parameters
    // (events="..." for telephone-event, pt="..." for red, else the fmtp text); empty when the format
    // has no rtpmap text or the media text is empty. The redundant formats of red are described one
    // level deep (their own descriptors do not describe their redundant formats again), so that a
    // peer's fmtp that names red itself cannot recurse without end; and only the first few are
    // described (max_described_redundant_formats).
    string format_descriptor(array_const_ref<char> format) const;
    // Adds the format of a content type under the payload type: the format, its rtpmap
    // ("subtype[/rate[/channels]]"), the first ptime and maxptime, and its fmtp (telephone-event's
    // events, else the other parameters as "name=value" joined by "; "). False, with nothing changed,
    // for an invalid content type, audio/red, or a type other than the section's media.
    [[nodiscard]] bool add_format(array_const_ref<char> payload_type, const mime::content_type& type);

    friend bool operator==(const media_description& a, const media_description& b) noexcept;
};

struct session_description {
    string version;
    string origin_user_name;
    string session_id;
    string session_version;
    string origin_network_type;
    string origin_address_type;
    string origin_address;
    string session_name;
    optional<sdp::connection> connection;
    array<timing> times;
    session_attributes attributes;
    array<media_description> media;

    void swap(session_description& other) noexcept;

    // Media-security queries on the section at `media_index` (which must exist). DTLS-SRTP: a
    // fingerprint (the section's, else the session's) and a setup role of active, passive or actpass
    // (the section's, else the session's). SDES: at least one crypto attribute. ZRTP: an other
    // attribute beginning "zrtp-hash:".
    bool uses_dtls_srtp(std::int32_t media_index) const noexcept;
    bool has_sdes(std::int32_t media_index) const noexcept;
    bool has_zrtp_hash(std::int32_t media_index) const noexcept;

    // Rewrites the connection lines so that media sections sharing one address carry a single
    // session-level "c=" line: one section hands its only connection to the session; with several,
    // the connection most sections use (ties: the one met first from the last section) moves up, its
    // copies and the connections of disabled sections (port "0") go, and the others stay. When no
    // section has a usable connection (all on 0.0.0.0 or disabled), the single connections go and the
    // session gets IN IP4 0.0.0.0. A section without any connection leaves everything unchanged.
    // Returns the description.
    session_description& consolidate_connections();

    friend bool operator==(const session_description& a, const session_description& b) noexcept;
};

// The list holds the text exactly, searched from the last element.
bool contains(const array<string>& list, array_const_ref<char> text) noexcept;

} // namespace krel::sdp
