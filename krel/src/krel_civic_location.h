#pragma once

// krel::pidf::civic_location: the caller's civic address as a presence-based location object (PIDF-LO:
// RFC 4119 "geopriv" inside a PIDF document, with the civic address elements of RFC 5139), which the SIP
// call layer attaches to outgoing calls. The document is only written, never read.
//
// Shape of the result (prefixes as written):
//   presence (xmlns = PIDF, xmlns:gp, xmlns:ca, entity)
//     tuple (id)
//       status
//         gp:geopriv
//           gp:location-info
//             ca:civicAddress   one child per non-empty field, in the order of RFC 5139's schema
//           gp:usage-rules      empty: the default rules of RFC 4119 (no retransmission, kept 24 hours)
//           gp:method           only when a method is set
// Texts are written as stored.
//
// Any thread; the location is only read.

#include <cstdint>

#include "krel_stable_array.h"
#include "krel_xml_tree.h"

namespace krel::pidf {

// How the location was obtained; the comment is the content of "gp:method".
enum class location_method : std::int32_t {
    none = 0,          // no "gp:method" is written
    gps = 1,           // "GPS"
    a_gps = 2,         // "A-GPS"
    manual = 3,        // "Manual"
    dhcp = 4,          // "DHCP"
    triangulation = 5, // "Triangulation"
    cell = 6,          // "Cell"
    ieee802_11 = 7,    // "802.11"
};

// One text per civic-address element (named after the element without its prefix, in lower case); an
// empty text leaves the element out.
struct civic_location {
    location_method method = location_method::none;
    stable_array<char> country; // "ca:country"
    stable_array<char> a1;
    stable_array<char> a2;
    stable_array<char> a3;
    stable_array<char> a4;
    stable_array<char> a5;
    stable_array<char> a6;
    stable_array<char> prd;
    stable_array<char> sts;
    stable_array<char> hno;
    stable_array<char> hns;
    stable_array<char> lmk;
    stable_array<char> loc;
    stable_array<char> flr;
    stable_array<char> nam;
    stable_array<char> pod;
    stable_array<char> pc;
    stable_array<char> bld;
    stable_array<char> unit;
    stable_array<char> room;
    stable_array<char> plc;
    stable_array<char> pcn;
    stable_array<char> pobox;
    stable_array<char> addcode;
    stable_array<char> seat;
    stable_array<char> rd;
    stable_array<char> rdsec;
    stable_array<char> rdbr;
    stable_array<char> rdsubbr;
    stable_array<char> prm;
    stable_array<char> pom;
};

// The text of "gp:method" for a method; empty for none and for values outside 1 to 7.
array_const_ref<char> location_method_name(location_method method) noexcept;

// Builds the document into `out` (its previous content is replaced) and returns it. `entity` is written
// as given, even empty. When `tuple_id` is empty an identifier is made up: 5 bytes of the secure random
// generator in base32 (RFC 4648 alphabet, 8 characters), drawn again until it starts with a letter so
// that it is a valid XML ID. Fails only when the system random generator fails
// (krel::general_exception).
xml::tree& civic_location_to_xml(const civic_location& location, xml::tree& out, stable_array<char> entity,
                                 stable_array<char> tuple_id);

} // namespace krel::pidf
