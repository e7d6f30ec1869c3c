/*
 * Holds one list of sample texts per form, which the comparison test runs as they stand and also
 * uses as starting points for random edits. Each list must keep at least two accepted texts and
 * one refused, because the test checks the accepted count against both bounds.
 */
#pragma once

// Values of the address, URI and Via forms, accepted and refused ones, that the matcher tests compare
// against the byte scanners and that seed the matchers' fuzz target.

#include <string>
#include <vector>

namespace Sip::span_cases {

// Serves both the single-address and the list parser, hence the commas between entries, inside a
// trailing position and the lone stars.
inline const std::vector<std::string> address = {
    "<sip:bob@biloxi.example.com>",
    "\"Bob \\\"B\\\"\" <sip:bob@biloxi.example.com>;tag=a6c85cf",
    "Alice Smith <sips:alice:secret@[2001:db8::1]:5061;transport=tls?subject=hi&x=>",
    "sip:carol@chicago.example.com ;tag=1;expires=60",
    "sip:a%20b@h, <tel:+1-201-555-0123;ext=42>;q=0.7, \"x\"<sip:h;lr>",
    "<sip:alice@pc33.example.com;transport=udp>;+sip.instance=\"<urn:uuid:0000>\"",
    "<sip:h;p=\">\";maddr=[::1]>;received=[::1]:5060;a=b:c:d;flag",
    "*",
    " * ",
    "* <sip:x@y>",
    "Bob <sip:bob@h",
    "<sip:>",
    "sip:a@h;tag=",
    "junk \"Bob\" <sip:bob@h>",
    "<sip:a@h>;tag=1,",
};

// Several texts put a separator where it could mislead a scan, such as the semicolon before the @
// in sip:user;phone=x@h:5060 or the @ after the question mark in sip:h?x=a@b.
inline const std::vector<std::string> sip_uri = {
    "sip:bob@biloxi.example.com",
    "SIPS:alice:pw@[2001:db8::1]:5061:7;transport=tls;lr?subject=hi&p=",
    "sip:h;p%41=%42v?h%41=%20", "sip:user;phone=x@h:5060", "sip:a:@h", "sip:a;b=c@h;x", "sip:h?x=a@b",
    "sip:@h", "sip:h:", "sip:h;=x", "sip:h?x", "sips:[::1]", "sip:[]", "sip:h:1:",
};

inline const std::vector<std::string> tel_uri = {
    "tel:+1-201-555-0123;ext=42;isub=x",
    "tel:7042;phone-context=example.com",
    "tel:(0)*#1;x",
    "TEL:ab12", "tel:+", "tel:+-", "tel:-.1;", "tel:1;a=", "tel:bob", "tel:alice",
};

// Covers blanks around the slashes and colons, and a semicolon inside a quoted value, which must
// not end the parameter.
inline const std::vector<std::string> via = {
    "SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776;rport",
    "SIP / 2.0 / TCP  [2001:db8::9] : 5060 : 1 ;received=[::1]:7;maddr=\"a;b\" , SIP/2.0/TLS h;x",
    "SIP/2.0/UDP h;received=1.2.3.4;ttl=16, SIP/2.0/UDP g:1", "SIP/2.0/UDPh", "SIP/2.0/UDP h:",
    "SIP/2.0/UDP h;x=", "SIP/2.0/UDP h,", "SIP/2.0 UDP h",
};

} // namespace Sip::span_cases
