// Session descriptions in message bodies: finding the SDP text (plain, upper-case type, the last SDP
// part of a multipart body), reading it with the SDES and NAT64 rules applied, and writing it plain or
// as multipart with the caller's location (PIDF-LO part, Content-ID, Geolocation headers).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_hash_sha1.h"
#include "krel_multipart.h"
#include "sip_call_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

const std::string boundary = "b0undary";

// A message with the Content-Type "type" (and a boundary for multipart types) and the body.
tree message_with(const std::string& type, const std::string& body) {
    tree m(shared_name("Request"));
    set_attribute(m, "method", "INVITE");
    tree& contentType = child_add(child_add(m, "Headers"), "Content-Type");
    if (!type.empty())
        set_attribute(contentType, "type", bytes_of(type));
    if (type.rfind("multipart", 0) == 0 || type.rfind("MULTIPART", 0) == 0)
        set_attribute(child_add(contentType, "Params"), "boundary", bytes_of(boundary));
    child_add(m, "Body").data = krel::stable_array<char>(bytes_of(body));
    return m;
}

// A multipart body of (Content-Type, body) parts.
std::string multipart_of(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string out;
    for (const auto& [type, body] : parts)
        out += "--" + boundary + "\r\nContent-Type: " + type + "\r\n\r\n" + body + "\r\n";
    return out + "--" + boundary + "--\r\n";
}

TEST(SipCallBody, the_sdp_text_is_found_in_plain_and_multipart_bodies) {
    const std::string other = sdp_answer;
    const struct {
        const char* name;
        std::string type;
        std::string body;
        std::string expected;
    } rows[] = {
        {"plain", "application/sdp", sdp_offer, sdp_offer},
        {"upper case", "APPLICATION/SDP", sdp_offer, sdp_offer},
        {"mixed case", "Application/Sdp", sdp_offer, sdp_offer},
        {"not SDP", "text/plain", sdp_offer, ""},
        {"no type", "", sdp_offer, ""},
        {"sdp elsewhere", "application/sdpx", sdp_offer, ""},
        {"two SDP parts: the last", "multipart/mixed",
         multipart_of({{"application/sdp", sdp_offer}, {"application/sdp", other}}), other},
        {"SDP then location", "multipart/mixed",
         multipart_of({{"application/sdp", sdp_offer}, {"application/pidf+xml", "<presence/>"}}), sdp_offer},
        {"part type in upper case, multipart type too", "MULTIPART/MIXED",
         multipart_of({{"text/plain", "hello"}, {"APPLICATION/SDP", sdp_offer}}), sdp_offer},
        {"part type with a parameter", "multipart/related",
         multipart_of({{"application/sdp; charset=utf-8", sdp_offer}}), sdp_offer},
        {"no SDP part", "multipart/mixed", multipart_of({{"text/plain", "hello"}}), ""},
        {"wrong boundary", "multipart/mixed", "--other\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n--other--\r\n", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(str(Call::findSessionDescriptionBody(message_with(r.type, r.body)).view()), r.expected);
    }
}

class SipCallBodyRead : public call_fixture {
protected:
    void SetUp() override { start(); }
};

TEST_F(SipCallBodyRead, a_readable_body_fills_the_target_and_a_bad_one_leaves_it) {
    krel::auto_ptr<Call::MessageSessionDescription> target;
    EXPECT_FALSE(Call::readSessionDescription(target, message_with("application/sdp", sdp_broken), engine()));
    EXPECT_FALSE(target);
    tree m = message_with("application/sdp", sdp_offer);
    child_add(m, "Headers").add_node(shared_name("X-Marker"), krel::stable_array<char>("one"));
    ASSERT_TRUE(Call::readSessionDescription(target, m, engine()));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->description, sdp_of(sdp_offer));
    EXPECT_EQ(str(target->headers.name.view()), "Headers");
    EXPECT_EQ(str(child(target->headers, "X-Marker").data.view()), "one");
    const Call::MessageSessionDescription* same = target.get();
    for (const std::string& bad : {sdp_broken, std::string(), std::string("garbage")}) {
        EXPECT_FALSE(Call::readSessionDescription(target, message_with("application/sdp", bad), engine()));
        EXPECT_EQ(target.get(), same);
        EXPECT_EQ(target->description, sdp_of(sdp_offer)) << "unchanged";
    }
    EXPECT_FALSE(Call::readSessionDescription(target, message_with("text/plain", sdp_answer), engine()));
    ASSERT_TRUE(Call::readSessionDescription(target, message_with("application/sdp", sdp_answer), engine()));
    EXPECT_EQ(target.get(), same) << "an existing target is filled in place";
    EXPECT_EQ(target->description, sdp_of(sdp_answer));
    EXPECT_EQ(child(target->headers, "X-Marker").data.view().size(), 0);
}

TEST_F(SipCallBodyRead, keys_read_over_an_unencrypted_channel_are_dropped) {
    krel::auto_ptr<Call::MessageSessionDescription> target;
    ASSERT_TRUE(Call::readSessionDescription(target, message_with("application/sdp", sdp_sdes_offer), engine()));
    ASSERT_EQ(target->description.media.size(), 1);
    EXPECT_EQ(str(target->description.media[0].port.view()), "0");
    EXPECT_TRUE(target->description.media[0].attributes.crypto.empty());
}

TEST_F(SipCallBodyRead, nat64_addresses_of_a_translated_message_are_undone_at_every_level) {
    const std::string rewritten = "v=0\r\no=- 1 1 IN IP6 64:ff9b::c000:201\r\ns=-\r\nc=IN IP6 64:ff9b::c000:201\r\n"
                                  "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP6 64:ff9b::c000:202\r\n"
                                  "m=video 4002 RTP/AVP 96\r\nc=IN IP6 2001:db8::1\r\nc=IN IP6 [64:ff9b::c000:203]\r\n";
    const struct {
        const char* local;
        const char* sender;
        bool undone;
    } rows[] = {
        {"192.0.0.2", "192.0.2.10", true}, {"[192.0.0.2]", "192.0.2.10", true}, {"192.0.0.7", "192.0.2.10", true},
        {"192.0.0.8", "192.0.2.10", false}, {"10.0.0.2", "192.0.2.10", false}, {"192.0.0.2", "0.0.0.0", false},
        {"192.0.0.2", "::1", false},        {"192.0.0.2", "[2001:db8::1]", false}, {"192.0.0.2", "", false},
        {"::1", "192.0.2.10", false},       {"", "192.0.2.10", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.local) + " from " + r.sender);
        tree m = message_with("application/sdp", rewritten);
        set_attribute(m, "localhost", r.local);
        set_attribute(m, "host", r.sender);
        krel::auto_ptr<Call::MessageSessionDescription> target;
        ASSERT_TRUE(Call::readSessionDescription(target, m, engine()));
        const krel::sdp::session_description& d = target->description;
        if (!r.undone) {
            EXPECT_EQ(d, sdp_of(rewritten));
            continue;
        }
        ASSERT_TRUE(d.connection);
        EXPECT_EQ(str(d.connection->address_type.view()), "IP4");
        EXPECT_EQ(str(d.connection->address.view()), "192.0.2.1");
        EXPECT_EQ(str(d.media[0].connections[0].address.view()), "192.0.2.2");
        EXPECT_EQ(str(d.media[1].connections[0].address.view()), "2001:db8::1") << "not a translation";
        EXPECT_EQ(str(d.media[1].connections[1].address_type.view()), "IP4");
        EXPECT_EQ(str(d.media[1].connections[1].address.view()), "192.0.2.3");
        EXPECT_EQ(str(d.origin_address.view()), "64:ff9b::c000:201") << "only connection lines are rewritten";
    }
}

// ---- writing

class SipCallBodyWrite : public call_fixture {};

TEST_F(SipCallBodyWrite, an_offer_without_location_is_plain_sdp) {
    start();
    make_call();
    const tree& invite = last_invite();
    const tree& headers = child(invite, "Headers");
    EXPECT_EQ(str(attribute(child(headers, "Content-Type"), "type")), "application/sdp");
    EXPECT_TRUE(child(child(headers, "Content-Type"), "Params").attributes.empty());
    EXPECT_EQ(body_of(invite), sdp_offer);
    EXPECT_LT(headers.find_node_index("Geolocation"), 0);
}

TEST_F(SipCallBodyWrite, an_offer_with_location_is_multipart_with_the_pidf_part_second) {
    start();
    auto p = call_parameters();
    krel::pidf::civic_location where;
    where.country = "DE";
    where.a1 = "Bavaria";
    where.rd = "Leopoldstrasse";
    where.hno = "7";
    where.method = krel::pidf::location_method::manual;
    p->location = where;
    Call& call = make_call(std::move(p));

    // What went on the wire reads back.
    const std::string wire = last_text("INVITE");
    auto parsed = parse_datagram(wire);
    ASSERT_EQ(parsed.size(), 1u) << wire;
    const tree& invite = *parsed[0].message;
    const tree& headers = child(invite, "Headers");
    const tree& contentType = child(headers, "Content-Type");
    EXPECT_EQ(str(attribute(contentType, "type")), "multipart/mixed");
    const std::string bound = str(attribute(child(contentType, "Params"), "boundary"));
    EXPECT_EQ(bound.size(), static_cast<std::size_t>(krel::mime::multipart::boundary_length));

    krel::mime::multipart body;
    ASSERT_TRUE(body.parse(child(invite, "Body").data.view(), bytes_of(bound)));
    ASSERT_EQ(body.parts.size(), 2);
    EXPECT_EQ(str(body.parts[0]->headers.value_of("Content-Type").view()), "application/sdp");
    EXPECT_EQ(str(body.parts[0]->body.view()), sdp_offer);
    EXPECT_EQ(str(body.parts[1]->headers.value_of("Content-Type").view()), "application/pidf+xml");
    const std::string pidf = str(body.parts[1]->body.view());
    EXPECT_NE(pidf.find("entity=\"sip:alice@example.com\""), std::string::npos) << pidf;
    EXPECT_NE(pidf.find("<ca:country>DE</ca:country>"), std::string::npos) << pidf;
    EXPECT_NE(pidf.find("<ca:RD>Leopoldstrasse</ca:RD>"), std::string::npos) << pidf;
    EXPECT_NE(pidf.find("\n  "), std::string::npos) << "indented";

    // The content id is the first 10 hexadecimal digits of the document's SHA-1 at the account's domain.
    unsigned char digest[20];
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(reinterpret_cast<const unsigned char*>(pidf.data()), pidf.size());
    sha1.finish(digest);
    std::string hex;
    for (int i = 0; i < 5; ++i) {
        hex.push_back("0123456789abcdef"[digest[i] >> 4]);
        hex.push_back("0123456789abcdef"[digest[i] & 0xF]);
    }
    EXPECT_EQ(str(body.parts[1]->headers.value_of("Content-ID").view()), "<" + hex + "@example.com>");
    EXPECT_EQ(str(child(headers, "Geolocation").data.view()), "<cid:" + hex + "@example.com>");
    EXPECT_EQ(str(child(headers, "Geolocation-Routing").data.view()), "yes");

    EXPECT_EQ(str(Call::findSessionDescriptionBody(invite).view()), sdp_offer);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(call.state(), Call::State::Established);
}

} // namespace
} // namespace Sip
