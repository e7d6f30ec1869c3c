// kamailio as a busy-lamp notifier on 127.0.0.1 (presence, presence_dialoginfo, pua, pua_dialoginfo;
// state in db_text files of the server's folder), which routes bob's calls to a sipp peer, and the
// two sipp scenarios of a call to bob: bob rings, answers and takes the BYE; carol calls him through
// kamailio, talks for a while and hangs up. kamailio's dialog module publishes each state of the
// call, and its presence server NOTIFYs bob's watchers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// By its path from here, so that the scan that labels the peer tests follows it to kamailio.
#include "../../siplib/tests/sip_peer_support.h"
#include "../../siplib/tests/sip_presence_peer_support.h"

namespace blf_test {

inline constexpr const char* modules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

// Whether kamailio's presence modules and sipp are there.
inline bool haveBlfPeers() {
    return Sip::test::have_program("kamailio") && Sip::test::have_program("sipp") &&
           std::filesystem::exists(std::string(modules) + "pua_dialoginfo.so");
}

inline std::string presenceConfig(std::uint16_t port, std::uint16_t bob, const std::string& db) {
    const std::string p = std::to_string(port);
    return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
           "listen=udp:127.0.0.1:" +
           p + "\nalias=\"127.0.0.1:" + p +
           "\"\n"
           "mpath=\"" +
           modules +
           "\"\n"
           "loadmodule \"db_text.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\n"
           "loadmodule \"textops.so\"\nloadmodule \"siputils.so\"\nloadmodule \"pv.so\"\nloadmodule "
           "\"usrloc.so\"\n"
           "loadmodule \"registrar.so\"\nloadmodule \"dialog.so\"\nloadmodule \"presence.so\"\n"
           "loadmodule \"presence_dialoginfo.so\"\nloadmodule \"pua.so\"\nloadmodule \"pua_dialoginfo.so\"\n"
           "modparam(\"presence\", \"db_url\", \"text://" +
           db +
           "\")\n"
           "modparam(\"presence\", \"subs_db_mode\", 0)\n"
           "modparam(\"presence\", \"server_address\", \"sip:presence@127.0.0.1:" +
           p +
           "\")\n"
           "modparam(\"presence_dialoginfo\", \"force_dummy_dialog\", 1)\n"
           "modparam(\"pua\", \"db_url\", \"text://" +
           db +
           "\")\n"
           "modparam(\"pua\", \"db_mode\", 0)\n"
           // The publications go back to this server, whatever the entity's address.
           "modparam(\"pua\", \"outbound_proxy\", \"sip:127.0.0.1:" +
           p +
           "\")\n"
           "modparam(\"pua_dialoginfo\", \"include_localremote\", 1)\n"
           "request_route {\n"
           "    if (is_method(\"REGISTER\")) { save(\"location\"); exit; }\n"
           "    if (is_method(\"PUBLISH\")) { handle_publish(); exit; }\n"
           "    if (is_method(\"SUBSCRIBE\")) { handle_subscribe(); exit; }\n"
           "    if (has_totag()) {\n"
           "        if (loose_route()) { t_relay(); exit; }\n"
           "        if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
           "        sl_send_reply(\"404\", \"Not Here\"); exit;\n"
           "    }\n"
           "    if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
           "    if (is_method(\"INVITE\")) { record_route(); dlg_manage(); }\n"
           "    if ($rU == \"bob\") { $du = \"sip:127.0.0.1:" +
           std::to_string(bob) +
           "\"; t_relay(); exit; }\n"
           "    sl_send_reply(\"404\", \"Not Here\");\n}\n";
}

// bob: rings for a while, answers, and takes the BYE.
inline const char* const bobScenario =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"bob\">\n"
    "<recv request=\"INVITE\" rrs=\"true\"/>\n"
    "<send><![CDATA[\n\nSIP/2.0 180 "
    "Ringing\n[last_Via:]\n[last_Record-Route:]\n[last_From:]\n[last_To:];tag=[pid]bob\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port]>\nContent-Length: "
    "0\n\n]]></send>\n"
    "<pause milliseconds=\"2500\"/>\n"
    "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_Record-Route:]\n[last_From:]\n"
    "[last_To:];tag=[pid]bob\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port]>\n"
    "Content-Length: 0\n\n]]></send>\n"
    "<recv request=\"ACK\"/>\n"
    "<recv request=\"BYE\"/>\n"
    "<send><![CDATA[\n\nSIP/2.0 200 "
    "OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
    "Content-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

// carol: calls bob through kamailio, talks for a while, hangs up.
inline const char* const carolScenario =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"carol\">\n"
    "<send retrans=\"500\"><![CDATA[\n\nINVITE sip:bob@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:carol@[remote_ip]:[remote_port]>;tag=[pid]carol\nTo: <sip:bob@[remote_ip]:[remote_port]>\n"
    "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
    "Content-Length: 0\n\n]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"180\"/>\n"
    "<recv response=\"200\" rrs=\"true\"/>\n"
    "<send><![CDATA[\n\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] "
    "[local_ip]:[local_port];branch=[branch]\n"
    "[routes]\nFrom: <sip:carol@[remote_ip]:[remote_port]>;tag=[pid]carol\n[last_To:]\nCall-ID: [call_id]\n"
    "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<pause milliseconds=\"2500\"/>\n"
    "<send retrans=\"500\"><![CDATA[\n\nBYE [next_url] SIP/2.0\nVia: SIP/2.0/[transport] "
    "[local_ip]:[local_port];branch=[branch]\n"
    "[routes]\nFrom: <sip:carol@[remote_ip]:[remote_port]>;tag=[pid]carol\n[last_To:]\nCall-ID: [call_id]\n"
    "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n"
    "</scenario>\n";


// kamailio on a port of its own (`port`), routing bob's calls to `bob`; null when it did not start.
inline std::unique_ptr<Sip::test::kamailio_process> startNotifier(const std::string& tag, std::uint16_t& port,
                                                                  std::uint16_t bob) {
    return Sip::test::start_kamailio_over_tables(
        tag, port, {"version", "presentity", "active_watchers", "watchers", "xcap", "pua"},
        [bob](std::uint16_t p, const std::string& db) { return presenceConfig(p, bob, db); });
}

} // namespace blf_test
