// Helpers that build sipp scenarios for the SIP call object's peer tests (sipp's own keywords in brackets):
// messages sent and checks on what is received, sipp as the caller or the called party, and text
// helpers for the call events the tests read.
#pragma once

#include <string>

#include "krel_string.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"

namespace sip_call_scenario {

using Rurezizer::EventHistory::CallEvent;
namespace State = Call::State;

inline std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
inline std::string str(const krel::string& t) { return str(t.view()); }
inline std::string attr(const CallEvent& e, const char* key) { return str(e.attribute(krel::string_ref(key)).value); }

inline std::string stateName(State::Type s) { return str(State::toString(s)); }

inline const char* const peerSdp = "v=0\no=bob 2 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                   "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";

inline std::string scenario(const std::string& name, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + body +
           "</scenario>\n";
}

// `next`: the label the scenario goes on at afterwards.
inline std::string send(const std::string& message, bool retransmit = false, const std::string& next = "") {
    return std::string("<send") + (retransmit ? " retrans=\"500\"" : "") +
           (next.empty() ? std::string() : " next=\"" + next + "\"") + "><![CDATA[\n\n" + message + "\n]]></send>\n";
}

inline std::string recvRequest(const std::string& method, const std::string& checks = "") {
    if (checks.empty())
        return "<recv request=\"" + method + "\"/>\n";
    return "<recv request=\"" + method + "\"><action>" + checks + "</action></recv>\n";
}

inline std::string recvResponse(const std::string& code, const std::string& checks = "", bool optional = false) {
    const std::string open = "<recv response=\"" + code + "\"" + (optional ? " optional=\"true\"" : "");
    if (checks.empty())
        return open + "/>\n";
    return open + "><action>" + checks + "</action></recv>\n";
}

// A check that fails the scenario unless the regular expression matches (`where`: msg, body, hdr).
inline std::string expect(const std::string& regexp, const std::string& var, const std::string& where = "msg") {
    return "<ereg regexp=\"" + regexp + "\" search_in=\"" + where + "\" check_it=\"true\" assign_to=\"" + var +
           "\"/>";
}

// `tag`: the response starts sipp's side of a dialog (a request without our tag in To).
inline std::string reply(const std::string& status, const std::string& body = "", bool tag = false) {
    std::string m = "SIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
                    (tag ? ";tag=[pid]u[call_number]" : "") +
                    "\n[last_Call-ID:]\n[last_CSeq:]\n"
                    "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n";
    if (body.empty())
        return m + "Content-Length: 0\n";
    return m + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body;
}

inline const char* const partiesUsed = "<Reference variables=\"caller,callee,contact\"/>\n";

// The end of a call we hang up.
inline std::string takeOurBye() { return recvRequest("BYE") + send(reply("200 OK")); }

// sipp as the caller: our OPTIONS shows it the way to us, then it sends its INVITE offering `sdp`.
// `ringing`: our 180 must come.
inline std::string callUs(bool ringing = false, const std::string& extraHeaders = "",
                          const std::string& sdp = peerSdp) {
    return recvRequest("OPTIONS") + send(reply("200 OK", "", true)) +
           send("INVITE sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
                "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
                "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>\n"
                "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"
                "Max-Forwards: 70\n" +
                    extraHeaders + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp,
                true) +
           recvResponse("100", "", true) +
           (ringing ? recvResponse("180", expect("^SIP/2.0 180 Ringing", "ringing")) : recvResponse("180", "", true));
}

// The ACK of a final refusal of sipp's INVITE (the INVITE's branch).
inline std::string ackRefusal() {
    return send("ACK sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
                "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
                "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
                "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n");
}

// The end of sipp's call after our answer: ACK, then sipp hangs up.
inline std::string ackOurAnswerThenHangUp(const std::string& between = "") {
    const std::string inTheirDialog =
        "sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
        "Call-ID: [call_id]\n";
    return recvResponse("200", expect("m=audio [0-9]+ RTP/AVP", "answer", "body")) +
           send("ACK " + inTheirDialog + "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n") + between +
           send("BYE " + inTheirDialog + "CSeq: 9 BYE\nMax-Forwards: 70\nContent-Length: 0\n", true) +
           recvResponse("200") + "<Reference variables=\"answer\"/>\n";
}

} // namespace sip_call_scenario
