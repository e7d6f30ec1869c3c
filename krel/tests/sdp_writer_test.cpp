#include "krel_sdp_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdp_test_support.h"

namespace {

using namespace krel::sdp;
using krel::string;
using sdp_test::str;

TEST(SdpWriter, WritesWhatTheModelHolds) {
    struct {
        const char* what;
        void (*fill)(session_description&);
        std::string expected;
    } cases[] = {
        {"empty description", [](session_description&) {}, "v=\r\no=     \r\ns=\r\n"},
        {"media line without formats and with an empty protocol",
         [](session_description& d) {
             media_description& a = d.media.emplace_back();
             a.media = "audio";
             a.port = "0";
             a.protocol = "RTP/AVP";
             media_description& b = d.media.emplace_back();
             b.media = "video";
             b.port = "5";
             b.port_count = "2";
         },
         "v=\r\no=     \r\ns=\r\nm=audio 0 RTP/AVP\r\nm=video 5/2 \r\n"},
        {"session order: c=, t=, groups, ice, others, direction, setup, fingerprint",
         [](session_description& d) {
             d.version = "0";
             d.origin_user_name = "-";
             d.session_id = "1";
             d.session_version = "2";
             d.origin_network_type = "IN";
             d.origin_address_type = "IP4";
             d.origin_address = "192.0.2.1";
             d.session_name = "-";
             d.connection = connection{"IN", "IP4", "192.0.2.1"};
             d.times.push_back({string("0"), string("0")});
             auto& a = d.attributes;
             a.setup = setup_role::actpass;
             a.direction = direction::recvonly;
             a.fingerprint = {"sha-1", "abcd"};
             a.other.push_back(string("tool:x"));
             a.ice_pwd = "pw";
             a.ice_ufrag = "uf";
             a.ice_options = krel::array<string>{"trickle", "ice2"};
             a.ice_lite = true;
             a.msid_semantics["WMS"];
             a.groups["LS"] = krel::array<string>{"1"};
             a.groups["BUNDLE"] = krel::array<string>{"0", "1"};
         },
         "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "a=group:LS 1\r\na=msid-semantic:WMS\r\na=ice-lite\r\na=ice-options:trickle "
         "ice2\r\na=ice-ufrag:uf\r\n"
         "a=ice-pwd:pw\r\na=tool:x\r\na=recvonly\r\na=setup:actpass\r\na=fingerprint:sha-1 AB:CD\r\n"},
        {"fingerprint without digest",
         [](session_description& d) { d.attributes.fingerprint.hash_name = "sha-1"; },
         "v=\r\no=     \r\ns=\r\na=fingerprint:sha-1 \r\n"},
        {"media order of lines",
         [](session_description& d) {
             media_description& m = d.media.emplace_back();
             m.media = "audio";
             m.port = "4000";
             m.protocol = "RTP/SAVP";
             m.formats = krel::array<string>{"96", "0"};
             m.title = "voice";
             m.connections.push_back({"IN", "IP4", "10.0.0.1"});
             auto& a = m.attributes;
             a.setup = setup_role::passive;
             a.direction = direction::sendonly;
             a.fingerprint = {"sha-256", "0a"};
             a.other.push_back(string("label:1"));
             a.msid.set(string("s"), string("t"));
             a.msid.set(string("only"), string());
             a.mid = "0";
             a.maxptime = "40";
             a.ptime = "20";
             a.candidates.push_back({"1",
                                     "1",
                                     "udp",
                                     "9",
                                     "10.0.0.1",
                                     "4000",
                                     "host",
                                     "",
                                     "",
                                     {{"generation", "0"}, {"network-id", "1"}}});
             a.remote_candidates.push_back({"1", "10.0.0.2", "5000"});
             a.remote_candidates.push_back({"2", "10.0.0.2", "5001"});
             a.ice_ufrag = "u";
             a.ice_mismatch = true;
             crypto& c = a.crypto.emplace_back();
             c.tag = "1";
             c.suite = "S";
             c.key_parameters.emplace_back().key_and_salt = "ABC";
             a.fmtp.set(string("96"), string("useinbandfec=1"));
             a.rtpmap.set(string("96"), string("opus/48000/2"));
             a.rtpmap.set(string("0"), string("PCMU/8000"));
             a.rtcp_mux = true;
             a.rtcp_port = "4001";
             a.rtcp_connection = connection{"IN", "IP4", "10.0.0.1"};
         },
         "v=\r\no=     \r\ns=\r\nm=audio 4000 RTP/SAVP 96 0\r\ni=voice\r\nc=IN IP4 10.0.0.1\r\n"
         "a=rtcp:4001 IN IP4 10.0.0.1\r\na=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:96 opus/48000/2\r\n"
         "a=fmtp:96 useinbandfec=1\r\na=crypto:1 S inline:QUJD\r\na=ice-mismatch\r\na=ice-ufrag:u\r\n"
         "a=candidate:1 1 udp 9 10.0.0.1 4000 typ host generation 0 network-id 1\r\n"
         "a=remote-candidates:1 10.0.0.2 5000 2 10.0.0.2 5001\r\na=ptime:20\r\na=maxptime:40\r\na=mid:0\r\n"
         "a=msid:only\r\na=msid:s t\r\na=label:1\r\na=sendonly\r\na=setup:passive\r\na=fingerprint:sha-256 "
         "0A\r\n"},
        {"MSRP and file attributes",
         [](session_description& d) {
             media_description& m = d.media.emplace_back();
             m.media = "message";
             m.port = "7654";
             m.protocol = "TCP/MSRP";
             m.formats.push_back(string("*"));
             auto& a = m.attributes;
             a.path.push_back(string("msrp://a/1;tcp"));
             a.accept_types = krel::array<string>{"message/cpim", "text/plain"};
             a.accept_wrapped_types.push_back(string("*"));
             a.file.selector.name = "a b";
             a.file.selector.size = "10";
             a.file.disposition.value = "render";
             a.file.transfer_id = "id";
             a.file.date.read = "now";
             a.file.icon = "cid:x";
             a.file.range = {"1", "*"};
         },
         "v=\r\no=     \r\ns=\r\nm=message 7654 TCP/MSRP *\r\na=path:msrp://a/1;tcp\r\n"
         "a=accept-types:message/cpim text/plain\r\na=accept-wrapped-types:*\r\na=file-selector:name:\"a b\" "
         "size:10\r\n"
         "a=file-disposition:render\r\na=file-transfer-id:id\r\na=file-date:read:\"now\"\r\na=file-icon:cid:"
         "x\r\n"
         "a=file-range:1-*\r\n"},
        {"SSRC lines: grouped ids first, missing ids skipped, bare entries kept",
         [](session_description& d) {
             media_description& m = d.media.emplace_back();
             m.media = "video";
             m.port = "9";
             m.protocol = "RTP/AVPF";
             m.formats.push_back(string("96"));
             auto& a = m.attributes;
             a.ssrc_groups["FID"] = krel::array<string>{"9", "404", "22", "9"};
             a.ssrcs[string("1")].cname = "c1";
             a.ssrcs[string("22")].other_attributes.push_back(string("label:v"));
             a.ssrcs[string("9")].msid.set(string("s"), string("t"));
             a.ssrcs[string("9")].cname = "c9";
             a.ssrcs[string("5")];
         },
         "v=\r\no=     \r\ns=\r\nm=video 9 RTP/AVPF 96\r\na=ssrc-group:FID 9 404 22 9\r\na=ssrc:9 "
         "cname:c9\r\n"
         "a=ssrc:9 msid:s t\r\na=ssrc:22 label:v\r\na=ssrc:1 cname:c1\r\na=ssrc:5 cname:\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_description d;
        c.fill(d);
        EXPECT_EQ(str(to_string(d)), c.expected);
    }
}

// The media sections' connections as "session | media 0 | media 1 ...", "-" for none.
std::string connections_of(const session_description& d) {
    auto one = [](const connection& c) { return str(c.address); };
    std::string out = d.connection.has_value() ? one(*d.connection.get_if()) : "-";
    for (const auto& m : d.media) {
        out += " |";
        if (m.connections.empty())
            out += " -";
        for (const auto& c : m.connections)
            out += " " + one(c);
    }
    return out;
}

TEST(SdpWriter, ConsolidateConnections) {
    struct {
        const char* what;
        std::string session;                         // "" for none
        std::vector<std::vector<std::string>> media; // connections per section; "0:" before one marks port 0
        std::string expected;
    } cases[] = {
        {"no media", "10.0.0.9", {}, "10.0.0.9"},
        {"one section moves up", "10.0.0.9", {{"0.0.0.0"}}, "0.0.0.0 | -"},
        {"one section with two stays", "", {{"10.0.0.1", "10.0.0.2"}}, "- | 10.0.0.1 10.0.0.2"},
        {"shared address", "", {{"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.1 | - | -"},
        {"tie: the last section's wins", "10.0.0.9", {{"10.0.0.1"}, {"10.0.0.2"}}, "10.0.0.2 | 10.0.0.1 | -"},
        {"majority wins", "", {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.1"}}, "10.0.0.1 | - | 10.0.0.2 | -"},
        {"disabled sections lose a different address",
         "",
         {{"10.0.0.1"}, {"0:10.0.0.3"}},
         "10.0.0.1 | - | -"},
        {"all unspecified", "10.0.0.9", {{"0.0.0.0"}, {"0.0.0.0"}}, "0.0.0.0 | - | -"},
        {"a section without connection changes nothing",
         "10.0.0.9",
         {{"10.0.0.1"}, {}},
         "10.0.0.9 | 10.0.0.1 | -"},
        {"a section with two connections is left alone",
         "",
         {{"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1"}},
         "10.0.0.1 | - | 10.0.0.1 10.0.0.2 | -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_description d;
        if (!c.session.empty())
            d.connection = connection{"IN", "IP4", string(sdp_test::view(c.session))};
        for (const auto& list : c.media) {
            media_description& m = d.media.emplace_back();
            m.port = "9";
            for (std::string address : list) {
                if (address.rfind("0:", 0) == 0) {
                    m.port = "0";
                    address = address.substr(2);
                }
                m.connections.push_back({"IN", "IP4", string(sdp_test::view(address))});
            }
        }
        EXPECT_EQ(connections_of(d.consolidate_connections()), c.expected);
    }
}

} // namespace
