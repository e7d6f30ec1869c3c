// The relay's messages: the parser over tables of well-formed and hostile datagrams (their call reports
// included), the requests as written and read back, the push-credential headers, and signatures
// checked by openssl with the public half of a key openssl made.
#include "shared/Pelso/PelsoPacket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_base64.h"

namespace {

using namespace std::string_literals;
using Rurezizer::Pelso::CallInfo;
using Rurezizer::Pelso::Packet;
using Rurezizer::Pelso::PushSigner;
using Rurezizer::Pelso::PushTokenData;
using Rurezizer::Pelso::RequestContext;

std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
krel::string_ref textOf(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string callText(const CallInfo& c) {
    return str(c.serial.view()) + "/" + str(c.timestamp.view()) + "/" + std::to_string(c.kind) + "/" +
           str(c.domain.view()) + "/" + str(c.userName.view()) + "/" + str(c.userDisplayName.view()) + "/" +
           str(c.callId.view()) + "/" + str(c.media.view());
}

// One line per part: the name, "id=", each header "name=value", then the call lists and the count.
std::string dump(const Packet* p) {
    if (p == nullptr)
        return "null";
    std::string out = str(p->name.view()) + "\nid=" + str(p->requestId().view());
    for (const auto& h : p->headers)
        out += "\n" + str(h.name.view()) + "=" + str(h.value.view());
    for (const CallInfo& c : p->incomingCalls)
        out += "\nin " + callText(c);
    for (const CallInfo& c : p->pendingCalls)
        out += "\npending " + callText(c);
    if (p->pendingTextMessages != 0)
        out += "\nmessages " + std::to_string(p->pendingTextMessages);
    return out;
}

std::string response(const std::string& body) {
    return "ABOUT-TO-REGISTER-OK\r\nRequestId: q1\r\n\r\n" + body;
}

TEST(PelsoPacketParse, DatagramTable) {
    const std::string nested = std::string(2000, '<'); // not XML at all
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<a>";
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"spaces around the colon and after the value go", "R\r\nTimestamp : 1700000000 \r\nRequestId:abc\r\n\r\n",
         "R\nid=abc\nTimestamp=1700000000\nRequestId=abc"},
        {"a line without a colon is a header with an empty value", "R\r\nModified\r\n\r\n", "R\nid=\nModified="},
        {"a line starting with a colon rejects the datagram", "R\r\nRequestId: a\r\n:x\r\n\r\n", "null"},
        {"a name of white space only rejects it too", "R\r\n \t: y\r\n\r\n", "null"},
        {"the later RequestId wins, both stay", "R\r\nRequestId: one\r\nRequestId: two\r\n\r\n",
         "R\nid=two\nRequestId=one\nRequestId=two"},
        {"no final empty line: no body", "R\r\nRequestId: q", "R\nid=q\nRequestId=q"},
        {"empty", "", "null"},
        {"first line only", "ABOUT-TO-REGISTER-OK", "null"},
        {"first line and its line end only", "ABOUT-TO-REGISTER-OK\r\n", "null"},
        {"bare line feeds do not end lines", "R\nRequestId: a\n\n", "null"},
        {"NUL bytes are kept as they are", "R\0S\r\nRequestId: a\0b\r\n\r\n"s, "R\0S\nid=a\0b\nRequestId=a\0b"s},
        {"unknown names and a missing RequestId are accepted", "WHATEVER\r\nX-Y: z\r\n\r\n", "WHATEVER\nid=\nX-Y=z"},
        {"calls by serial: a non-number first, then by value",
         response("<r><IncomingCalls>"
                  "<Call Serial=\"10\" Timestamp=\"5\" Domain=\"d\" DomainPort=\"5060\" UserName=\"u\" "
                  "UserDisplayName=\"U U\" CallId=\"c1\" Media=\"audio\"/>"
                  "<Call Serial=\"9\" Timestamp=\"6\" Domain=\"d\" DomainPort=\"\" MissedReason=\"AnsweredElsewhere\"/>"
                  "<Call Serial=\"x\" Timestamp=\"7\" MissedReason=\"answeredelsewhere\"/>"
                  "<Other Serial=\"1\"/>"
                  "</IncomingCalls></r>"),
         "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1\nin x/7/1/////\nin 9/6/3/d////\nin 10/5/1/d:5060/u/U U/c1/audio"},
        {"without serials by timestamp; pending calls are Pending whatever the reason",
         response("<r><PendingCalls><Call Timestamp=\"20\" MissedReason=\"RejectedByDnd\"/><Call Timestamp=\"3\"/>"
                  "</PendingCalls><IncomingCalls><Call Timestamp=\"1\" MissedReason=\"RejectedByDnd\"/>"
                  "</IncomingCalls><PendingTextMessages Count=\"3\"/></r>"),
         "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1\nin /1/4/////\npending /3/2/////\npending /20/2/////\nmessages 3"},
        {"a count that is not a 32-bit number reads 0",
         response("<r><PendingTextMessages Count=\"2147483648\"/></r>"), "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1"},
        {"a count with trailing text reads 0", response("<r><PendingTextMessages Count=\"3 \"/></r>"),
         "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1"},
        {"a negative count is a number", response("<r><PendingTextMessages Count=\"-2\"/></r>"),
         "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1\nmessages -2"},
        {"a body that is not XML leaves the lists empty", response(nested),
         "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1"},
        {"an unclosed body too", response("<r><IncomingCalls><Call Serial=\"1\"/>"),
         "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1"},
        {"nesting too deep for the XML reader", response(deep), "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1"},
        {"entities are decoded", response("<r><IncomingCalls><Call UserDisplayName=\"A &amp; B\" Serial=\"1\"/>"
                                          "</IncomingCalls></r>"),
         "ABOUT-TO-REGISTER-OK\nid=q1\nRequestId=q1\nin 1//1///A & B//"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_fuzz_seed("pelso_packet_fuzz", c.in);
        const krel::auto_ptr<Packet> p = Packet::parse(textOf(c.in));
        EXPECT_EQ(dump(p.get()), c.out);
    }
}

TEST(PelsoPacketParse, HostileSizesStayBounded) {
    // As many calls as a datagram holds: all read, in key order.
    std::string body = "<r><IncomingCalls>";
    int n = 0;
    while (body.size() < 1900) {
        body += "<Call Serial=\"" + std::to_string(1000 - n) + "\"/>";
        ++n;
    }
    body += "</IncomingCalls></r>";
    const krel::auto_ptr<Packet> p = Packet::parse(textOf(response(body)));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->incomingCalls.size(), n);
    for (std::int32_t i = 1; i < p->incomingCalls.size(); ++i)
        EXPECT_LT(Rurezizer::Pelso::compareCallKeys(p->incomingCalls[i - 1], p->incomingCalls[i]), 0);

    // Inputs no datagram can carry are refused unread.
    EXPECT_FALSE(Packet::parse(textOf(response(std::string(Packet::maxParsedBytes, ' ')))));
    EXPECT_TRUE(Packet::parse(textOf(std::string("R\r\nA: ") + std::string(Packet::maxParsedBytes - 6, 'x'))));
}

TEST(PelsoPacketParse, NumberTextsCompareAsNumbersAfterNonNumbers) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"9", "10", -1},     {"10", "9", 1},      {"-5", "3", -1},  {"007", "7", 0},
        {"x", "1", -1},      {"1", "", 1},        {"", "x", 0},     {"12a", "1", -1},
        {" 1", "0", -1},     {"+4", "4", 0},      {"9223372036854775807", "-9223372036854775808", 1},
        {"9223372036854775808", "0", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int got = Rurezizer::Pelso::compareNumberTexts(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }
}

RequestContext context(bool dialogId = false) {
    RequestContext c;
    c.selector = "sel-1";
    c.checksum = "0123456789ABCDEF0123456789ABCDEF01234567";
    c.platform = "Linux";
    c.useDialogId = dialogId;
    c.credentials.deviceTokens[0] = "tok";
    c.credentials.appIds[0] = "app";
    c.credentials.deviceTokens[1] = "tok";
    c.credentials.appIds[1] = "app";
    return c;
}

std::vector<std::string> headerNames(const Packet& p) {
    std::vector<std::string> names;
    for (const auto& h : p.headers)
        names.push_back(str(h.name.view()));
    return names;
}

TEST(PelsoPacketRequests, BuildersWriteTheirHeadersInOrderAndReadBackTheSame) {
    const RequestContext c = context();
    using Names = std::vector<std::string>;
    const Names common = {"Version", "Supported", "RequestId", "Selector"};
    const auto with = [&](Names more) {
        Names all = common;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const struct {
        krel::auto_ptr<Packet> packet;
        const char* name;
        Names names;
    } cases[] = {
        {Rurezizer::Pelso::aboutToRegisterRequest(c, 60, "tunnel"), "ABOUT-TO-REGISTER",
         with({"Checksum", "Expires", "Method", "Platform", "Device-Token", "App-Id"})},
        {Rurezizer::Pelso::registeredRequest(c, -1, "off", "1700000000", "42"), "REGISTERED",
         with({"Checksum", "Expires", "Method", "Platform", "Device-Token", "App-Id", "Got-Calls-Up-To",
               "Got-Calls-Up-To-Serial"})},
        {Rurezizer::Pelso::registeredRequest(c, 0, "off", "", ""), "REGISTERED",
         with({"Checksum", "Expires", "Method", "Platform", "Device-Token", "App-Id"})},
        {Rurezizer::Pelso::pushTestRequest(c, 30), "PUSH-TEST",
         with({"Checksum", "Expires", "Platform", "Device-Token", "App-Id"})},
        {Rurezizer::Pelso::pushTestOkRequest(c, "push-7"), "PUSH-TEST-OK",
         with({"PushId", "Platform", "Device-Token", "App-Id"})},
        {Rurezizer::Pelso::aboutToWantIncomingCallRequest(c, "call@host"), "ABOUT-TO-WANT-INCOMING-CALL",
         with({"Call-Id", "Platform", "Device-Token", "App-Id"})},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Packet& p = *k.packet;
        EXPECT_EQ(str(p.name.view()), k.name);
        EXPECT_EQ(headerNames(p), k.names);
        EXPECT_EQ(str(p.findHeader("RequestId")->value.view()), str(p.requestId().view()));
        const krel::string wire = p.serialize();
        const std::string text = str(wire.view());
        EXPECT_EQ(text.rfind(std::string(k.name) + "\r\nVersion: 2.0\r\nSupported: noDialogId\r\nRequestId: ", 0), 0u);
        EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
        const krel::auto_ptr<Packet> back = Packet::parse(wire.view());
        ASSERT_TRUE(back);
        EXPECT_EQ(dump(back.get()), dump(&p)) << "what is written reads back the same";
    }
    EXPECT_EQ(str(cases[0].packet->findHeader("Checksum")->value.view()), str(c.checksum.view()));
    EXPECT_EQ(str(cases[1].packet->findHeader("Expires")->value.view()), "-1");
    EXPECT_EQ(str(cases[0].packet->findHeader("Platform")->value.view()), "Linux");

    const krel::auto_ptr<Packet> dialog = Rurezizer::Pelso::pushTestRequest(context(true), 30);
    EXPECT_EQ(str(dialog->headers[0].value.view()), "2.1");
    EXPECT_EQ(str(dialog->headers[1].value.view()), "dialogId");

    EXPECT_EQ(str(Rurezizer::Pelso::methodForIncomingCallMode("push")), "tunnel");
    EXPECT_EQ(str(Rurezizer::Pelso::methodForIncomingCallMode("localPush")), "tunnel");
    EXPECT_EQ(str(Rurezizer::Pelso::methodForIncomingCallMode("Push")), "off");
    EXPECT_EQ(str(Rurezizer::Pelso::methodForIncomingCallMode("")), "off");
}

TEST(PelsoPacketRequests, RequestIdsAreFreshLettersAndDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = str(Rurezizer::Pelso::newRequestId().view());
        ASSERT_EQ(id.size(), 8u);
        for (char ch : id)
            ASSERT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);

    // A copy for a re-send: a new id in the member and the first RequestId header, the rest the same.
    krel::auto_ptr<Packet> p = Rurezizer::Pelso::pushTestRequest(context(), 30);
    p->addHeader("Authorization", "Digest x");
    const krel::auto_ptr<Packet> copy = Packet::copyForResend(*p);
    EXPECT_NE(str(copy->requestId().view()), str(p->requestId().view()));
    EXPECT_EQ(str(copy->findHeader("RequestId")->value.view()), str(copy->requestId().view()));
    EXPECT_EQ(headerNames(*copy), headerNames(*p));
    EXPECT_EQ(str(copy->findHeader("Authorization")->value.view()), "Digest x");

    const krel::auto_ptr<Packet> bare = Packet::parse("R\r\nX: 1\r\n\r\n");
    const krel::auto_ptr<Packet> bareCopy = Packet::copyForResend(*bare);
    EXPECT_EQ(str(bareCopy->requestId().view()), "") << "without a RequestId header the old id stays";

    // findHeader from a start index: repeated names, and indexes outside the list.
    p->addHeader("Authorization", "second");
    const Rurezizer::Pelso::Header* first = p->findHeader("Authorization");
    ASSERT_NE(first, nullptr);
    const std::int32_t at = static_cast<std::int32_t>(first - p->headers.data());
    EXPECT_EQ(str(p->findHeader("Authorization", at + 1)->value.view()), "second");
    EXPECT_EQ(p->findHeader("Authorization", -1), nullptr);
    EXPECT_EQ(p->findHeader("Version", p->headers.size()), nullptr);
    EXPECT_EQ(p->findHeader("authorization"), nullptr) << "names are case-sensitive";
}

struct TempKey {
    krel_test::temp_folder folder;
    std::string pkcs8;
    std::string pkcs1;
    std::string publicPem;
    bool ok = false;

    TempKey() {
        const std::string dir = folder.path("");
        
        ok = std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir +
                          "/key.pem 2>/dev/null && openssl pkey -in " + dir + "/key.pem -pubout -out " + dir +
                          "/pub.pem 2>/dev/null && openssl rsa -in " + dir + "/key.pem -traditional -out " + dir +
                          "/key1.pem 2>/dev/null")
                             .c_str()) == 0;
        pkcs8 = krel_test::read_file(dir + "/key.pem");
        pkcs1 = krel_test::read_file(dir + "/key1.pem");
        publicPem = dir + "/pub.pem";
    }

    // Whether openssl accepts the Base64 signature over the bytes with the public half.
    bool verifies(const std::string& signatureBase64, const std::string& data) {
        krel::array<unsigned char> signature;
        if (krel::base64::append_decoded_bytes(signature, textOf(signatureBase64)) != static_cast<std::int32_t>(signatureBase64.size()))
            return false;
        const std::string dir = folder.path("");
        
        krel_test::write_file(dir + "/sig", std::string(reinterpret_cast<const char*>(signature.data()),
                                                         static_cast<std::size_t>(signature.size())));
        krel_test::write_file(dir + "/data", data);
        return std::system(("openssl dgst -sha1 -verify " + publicPem + " -signature " + dir + "/sig " + dir +
                            "/data >/dev/null 2>&1")
                               .c_str()) == 0;
    }
};

TEST(PelsoPacketCredentials, HeaderSetsByTokensAndKinds) {
    using Which = Packet::Which;
    const struct {
        const char* what;
        const char *t1, *a1, *t2, *a2;
        Which which;
        std::vector<std::string> names;
    } cases[] = {
        {"identical pairs: one unsuffixed set", "T", "A", "T", "A", Which::All, {"Device-Token", "App-Id"}},
        {"identical but empty: nothing", "", "", "", "", Which::All, {}},
        {"tokens equal, app ids differ: both suffixed sets", "T", "A", "T", "B", Which::All,
         {"Device-Token-Incoming-Call", "App-Id-Incoming-Call", "Device-Token-Other", "App-Id-Other"}},
        {"only the incoming-call kind asked", "T", "A", "U", "B", Which::IncomingCall,
         {"Device-Token-Incoming-Call", "App-Id-Incoming-Call"}},
        {"only the other kind asked", "T", "A", "U", "B", Which::Other, {"Device-Token-Other", "App-Id-Other"}},
        {"a kind without a token is left out", "", "", "U", "B", Which::All, {"Device-Token-Other", "App-Id-Other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PushTokenData d;
        d.deviceTokens[0] = c.t1;
        d.appIds[0] = c.a1;
        d.deviceTokens[1] = c.t2;
        d.appIds[1] = c.a2;
        krel::auto_ptr<Packet> p = Packet::parse("R\r\nX: 1\r\n\r\n");
        p->headers.clear();
        p->addPushCredentials(d, "signing text", nullptr, c.which);
        EXPECT_EQ(headerNames(*p), c.names) << "no key configured: no signature headers";
    }
}

TEST(PelsoPacketCredentials, ConfiguredKeySignsEachTokenWithTheSigningText) {
    TempKey key;
    if (!key.ok)
        GTEST_SKIP() << "openssl could not make a key";
    EXPECT_FALSE(PushSigner::fromPem("no key here"));
    EXPECT_FALSE(PushSigner::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));

    for (const std::string* pem : {&key.pkcs8, &key.pkcs1}) {
        const std::unique_ptr<PushSigner> signer = PushSigner::fromPem(textOf(*pem));
        ASSERT_TRUE(signer);
        PushTokenData d;
        d.deviceTokens[0] = "call-token";
        d.appIds[0] = "app.calls";
        d.deviceTokens[1] = "other-token";
        d.appIds[1] = "app.other";
        krel::auto_ptr<Packet> p = Packet::parse("R\r\nX: 1\r\n\r\n");
        p->headers.clear();
        p->addPushCredentials(d, "S-1", signer.get());
        EXPECT_EQ(headerNames(*p),
                  (std::vector<std::string>{"Signature-Incoming-Call", "Device-Token-Incoming-Call", "App-Id-Incoming-Call",
                                            "Signature-Other", "Device-Token-Other", "App-Id-Other"}));
        EXPECT_TRUE(key.verifies(str(p->findHeader("Signature-Incoming-Call")->value.view()), "call-token:S-1"));
        EXPECT_TRUE(key.verifies(str(p->findHeader("Signature-Other")->value.view()), "other-token:S-1"));
        EXPECT_FALSE(key.verifies(str(p->findHeader("Signature-Other")->value.view()), "call-token:S-1"));

        // An empty signing text: tokens and app ids, no signature.
        p->headers.clear();
        d.deviceTokens[1] = d.deviceTokens[0];
        d.appIds[1] = d.appIds[0];
        p->addPushCredentials(d, "", signer.get());
        EXPECT_EQ(headerNames(*p), (std::vector<std::string>{"Device-Token", "App-Id"}));
        p->headers.clear();
        p->addPushCredentials(d, "S-2", signer.get());
        EXPECT_EQ(headerNames(*p), (std::vector<std::string>{"Signature", "Device-Token", "App-Id"}));
        EXPECT_TRUE(key.verifies(str(p->findHeader("Signature")->value.view()), "call-token:S-2"));
    }
}

} // namespace
