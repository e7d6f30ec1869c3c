#pragma once

// Messages whose values the parser and the writer have to carry unchanged through parse, write, parse
// and write: quoted parameter values with quoted pairs, headers with a dedicated writer, tel numbers
// with "#", lines a lone CR or LF would split on another stack, and ill-formed parts (a stray quote in
// a parameter value, a Diversion line with one unreadable address) that must not change from pass to
// pass. The writer tests check the trees and the texts; the message fuzz target starts from them.

#include <string>
#include <vector>

namespace Sip::round_trip_cases {

struct message_case {
    std::string label;
    std::string text;
    // Lines the written text carries, each whole, in this order (not necessarily adjacent).
    std::vector<std::string> written;
    // Text the written head never carries.
    std::string absent;
};

inline std::string request_with(const std::string& extra) {
    return "INVITE sip:bob@h SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
           "From: <sip:a@h>;tag=1\r\n"
           "To: <sip:bob@h>\r\n"
           "Call-ID: c1\r\n"
           "CSeq: 1 INVITE\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
}

inline std::string response_with(const std::string& status, const std::string& extra) {
    return "SIP/2.0 " + status + "\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
           "From: <sip:a@h>;tag=1\r\n"
           "To: <sip:bob@h>;tag=2\r\n"
           "Call-ID: c1\r\n"
           "CSeq: 1 INVITE\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
}

inline const std::vector<message_case>& messages() {
    static const std::vector<message_case> cases = {
        {"Reason text with quoted pairs",
         request_with("Reason: SIP;cause=200;text=\"Call \\\"completed\\\" elsewhere \\\\ now\"\r\n"
                      "Reason: Q.850;cause=16, SIP;text=\"a,b\\\\\"\r\n"),
         {"Reason: SIP;cause=200;text=\"Call \\\"completed\\\" elsewhere \\\\ now\"", "Reason: Q.850;cause=16",
          "Reason: SIP;text=\"a,b\\\\\""},
         ""},
        {"Content-Type boundary with a quoted pair",
         request_with("Content-Type: multipart/mixed;boundary=\"b \\\"1\\\"\"\r\n"),
         {"Content-Type: multipart/mixed;boundary=\"b \\\"1\\\"\""},
         ""},
        {"Event and Subscription-State parameters",
         request_with("Event: dialog;id=\"a\\\\\\\"b\"\r\nSubscription-State: terminated;reason=\"x\\\"y\";retry-after=5\r\n"),
         {"Event: dialog;id=\"a\\\\\\\"b\"", "Subscription-State: terminated;reason=\"x\\\"y\";retry-after=5"},
         ""},
        {"Call-Info and Retry-After parameters",
         request_with("Call-Info: <http://h/p>;purpose=icon;note=\"a \\\\ b\"\r\nRetry-After: 120;note=\"back \\\"soon\\\"\"\r\n"),
         {"Call-Info: <http://h/p>;purpose=icon;note=\"a \\\\ b\"", "Retry-After: 120;note=\"back \\\"soon\\\"\""},
         ""},
        {"credentials with a quoted pair in the realm",
         response_with("401 Unauthorized", "WWW-Authenticate: Digest realm=\"a\\\\b\", nonce=\"n\\\"1\"\r\n"),
         {"WWW-Authenticate: Digest realm=\"a\\\\b\",nonce=\"n\\\"1\""},
         ""},
        {"a quoted value that holds only plain text",
         request_with("Reason: SIP;text=\"Busy\"\r\nEvent: dialog;id=\"x y\"\r\n"),
         {"Reason: SIP;text=Busy", "Event: dialog;id=\"x y\""},
         ""},
        {"Replaces",
         request_with("Replaces: 98asjd8@h;to-tag=abc;from-tag=def;early-only\r\n"),
         {"Replaces: 98asjd8@h;to-tag=abc;from-tag=def;early-only"},
         ""},
        {"tel numbers with a hash",
         request_with("P-Asserted-Identity: <tel:12#;phone-context=example.com>\r\nRefer-To: <tel:*21#>\r\n"),
         {"P-Asserted-Identity: <tel:12#;phone-context=example.com>", "Refer-To: <tel:*21#>"},
         ""},
        {"Diversion once per line",
         request_with("Diversion: <sip:c@h>;reason=busy\r\nDiversion: <sip:d@h>;reason=no-answer;counter=2\r\n"),
         {"Diversion: <sip:c@h>;reason=busy", "Diversion: <sip:d@h>;reason=no-answer;counter=2"},
         ""},
        {"Contact feature value with a quoted backslash and DEL",
         request_with("Contact: <sip:a@192.0.2.1>;+u.note=\"<a\\\\\\\x7f>\";video\r\n"),
         {"Contact: <sip:a@192.0.2.1>;+u.note=\"<a\\\\\\\x7f>\";video"},
         ""},
        {"a bare LF inside a header value",
         request_with("Subject: hi\nX-Injected: 1\r\nX-Kept: yes\r\n"),
         {"X-Kept: yes"},
         "X-Injected"},
        {"a bare LF after a tag and a Call-ID",
         "INVITE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
         "From: <sip:a@h>;tag=1\nX-Injected: 1\r\nTo: <sip:bob@h>\r\nCall-ID: c1\rX-Injected: 2\r\n"
         "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         {"To: <sip:bob@h>", "CSeq: 1 INVITE"},
         "X-Injected"},
        {"a Reason whose protocol is no token",
         request_with("Reason: Q\"c.850;cause=16, SIP;text=\"a,b\"\r\nReason: SIP;cause=487\r\n"),
         {"Reason: SIP;cause=487"},
         "Q\"c"},
        {"a number header that is no number",
         request_with("Max-Forwards: 0 70\r\nExpires: 0060\r\n"),
         {"Max-Forwards: 0 70", "Expires: 60"},
         ""},
        {"an escaped CR LF in a reason phrase",
         response_with("486 Busy%0D%0AX-Injected: 1", ""),
         {"SIP/2.0 486 Busy%0D%0AX-Injected: 1"},
         "\r\nX-Injected"},
        {"a parameter value of a quoted string and more",
         request_with("Event: dialog;p=\"\"x\"\";id=1\r\nReason: SIP;cause=1;text=\"a\"b\r\n"
                      "Subscription-State: active;reason=\"open;expires=60\r\n"),
         {"Event: dialog;id=1", "Reason: SIP;cause=1", "Subscription-State: active"},
         "\""},
        {"a Diversion line with a bad address after a good one",
         request_with("Diversion: <sip:d@h>\r\nDiversion: <sip:c@h>;reason=busy, <mailto:x@h>\r\n"),
         {"Diversion: <sip:d@h>", "Diversion: <sip:c@h>;reason=busy, <mailto:x@h>"},
         "busy\r\n"},
        {"a Call-Info and a Contact with no entry read",
         request_with("Call-Info: http://h/p;purpose=icon\r\nContact: <mailto:x@h>\r\n"),
         {"CSeq: 1 INVITE"},
         "Contact"},
        {"a parameter value ending in a lone backslash",
         request_with("Reason: Q.850;cause=16;text=a\\b;note=x\x7f\\\r\n"),
         {"Reason: Q.850;cause=16;text=\"a\\b\""},
         "note"},
        {"a token list that starts with a comma",
         request_with("Supported: , timer\r\nRequire: ,\r\n"),
         {"Supported: timer", "Require: "},
         ""},
        {"a header named like a list node",
         request_with("Via-List: <tel:*21#>\r\nContact-List: x\r\nX-List-Name: kept\r\n"),
         {"Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1", "X-List-Name: kept"},
         "-List:"},
        {"credential parameters without a value",
         response_with("200 OK", "Authentication-Info: x\r\nWWW-Authenticate: Digest realm=h, stale, nonce=\"\", =\r\n"),
         {"Authentication-Info: x", "WWW-Authenticate: Digest realm=h,stale,nonce,=\"\""},
         "x=\"\""},
        {"a reason phrase with percent signs",
         response_with("480 100% gone %2541 %41", ""),
         {"SIP/2.0 480 100% gone %2541 A"},
         ""},
    };
    return cases;
}

} // namespace Sip::round_trip_cases
