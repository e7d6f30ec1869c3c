#pragma once

// Byte streams from the relay cut into reads, with the messages the tunnel's frame reader must take
// from them and how it must end: the cases of the reader's table test and the seeds of its fuzz target.

#include <string>
#include <vector>

namespace Sip::pelso_cases {

struct frame_case {
    const char* name;
    std::vector<std::string> reads;
    // Each taken message as "first line|name=value,name=value|body".
    std::vector<std::string> messages;
    // How the last call ended: "header" (incomplete header), "body" (incomplete body), "invalid-header",
    // "invalid-length".
    const char* end;
};

inline const std::vector<frame_case> frames = {
    {"two messages in one read",
     {"SIP-MESSAGE\r\nSelector: s\r\nContent-Length: 4\r\n\r\n<a/>"
      "NO-INCOMING-CALL\r\nContent-Length: 0\r\n\r\n"},
     {"SIP-MESSAGE|Content-Length=4,Selector=s|<a/>", "NO-INCOMING-CALL|Content-Length=0|"},
     "header"},
    {"one message over three reads",
     {"SIP-MESS", "AGE\r\nContent-Length: 5\r\n\r", "\nhello"},
     {"SIP-MESSAGE|Content-Length=5|hello"},
     "header"},
    {"the header's end split between reads",
     {"TUNNEL-LOST\r\nContent-Length: 0\r\n\r", "\n"},
     {"TUNNEL-LOST|Content-Length=0|"},
     "header"},
    {"an empty body followed at once by the next message",
     {"NO-INCOMING-CALL\r\nContent-Length: 0\r\n\r\nTUNNEL-LOST\r\nContent-Length: 2\r\n\r\nok"},
     {"NO-INCOMING-CALL|Content-Length=0|", "TUNNEL-LOST|Content-Length=2|ok"},
     "header"},
    {"without a length the body is what came with the header",
     {"SIP-MESSAGE\r\nSelector: s\r\n\r\nabc", "def\r\n\r\n"},
     {"SIP-MESSAGE|Selector=s|abc", "def||"},
     "header"},
    {"names and values are trimmed, a repeated name replaces, names sort byte-wise",
     {"WANT-INCOMING-CALL-UNAUTHORIZED\r\n  b : 1 \r\nB:2\r\nb: 3\r\nab:x:y\r\nContent-Length:0\r\n\r\n"},
     {"WANT-INCOMING-CALL-UNAUTHORIZED|B=2,Content-Length=0,ab=x:y,b=3|"},
     "header"},
    {"a header line without a colon", {"SIP-MESSAGE\r\nSelector\r\n\r\n"}, {}, "invalid-header"},
    {"an empty name", {"SIP-MESSAGE\r\n: v\r\n\r\n"}, {}, "invalid-header"},
    {"an empty value", {"SIP-MESSAGE\r\nSelector:  \r\n\r\n"}, {}, "invalid-header"},
    {"an empty first line", {"\r\nContent-Length: 0\r\n\r\n"}, {}, "invalid-header"},
    {"a negative length", {"SIP-MESSAGE\r\nContent-Length: -1\r\n\r\n"}, {}, "invalid-length"},
    {"a length followed by letters", {"SIP-MESSAGE\r\nContent-Length: 12abc\r\n\r\n"}, {}, "invalid-length"},
    {"a length beyond 32 bits", {"SIP-MESSAGE\r\nContent-Length: 2147483648\r\n\r\n"}, {}, "invalid-length"},
    {"a length larger than what came", {"SIP-MESSAGE\r\nContent-Length: 2147483647\r\n\r\nabc"}, {}, "body"},
    {"fewer than four bytes", {"\r\n\r"}, {}, "header"},
};

} // namespace Sip::pelso_cases
