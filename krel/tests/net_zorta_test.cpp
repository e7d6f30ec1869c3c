// The push channel: the shared protocol pieces (response phrases, answers that echo the request's Id,
// request identifiers from the keyed PRF stream), and the client against a push server of the test's
// own, OpenSSL serving TLS on 127.0.0.1 from a thread and speaking the channel's XML by hand.

#include "krel_net_zorta.h"

#include "fuzz_seed_support.h"
#include "krel_net_communicator2.h"
#include "net_loopback_test_support.h"
#include "tls_loopback_server.h"
#include "tls_openssl_peer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace zorta = krel::network::zorta;

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::protocol::xml_stream::message request(const char* method, const char* id) {
    krel::protocol::xml_stream::message m;
    m.xml.name = "Request";
    m.xml.attributes.set("Method", method);
    if (id)
        m.xml.attributes.set("Id", id);
    return m;
}

TEST(Zorta, PhrasesAndAnswers) {
    const struct {
        std::int32_t code;
        const char* phrase;
    } rows[] = {{200, "OK"},        {202, "Accepted"},           {400, "Bad Request"},
                {403, "Forbidden"}, {404, "Not Found"},          {405, "Method Not Allowed"},
                {500, "Internal Server Error"}, {501, "Not Implemented"}};
    for (const auto& r : rows)
        EXPECT_EQ(s(zorta::response_phrase(r.code)), r.phrase) << r.code;

    const auto answer = zorta::make_response(501, zorta::response_phrase(501), request("notify", "abcdefgh"));
    EXPECT_EQ(s(answer.xml.name.view()), "Response");
    ASSERT_EQ(answer.xml.attributes.size(), 3);
    EXPECT_EQ(s(answer.xml.attributes[0].name.view()), "Code");
    EXPECT_EQ(s(answer.xml.attributes[0].value.view()), "501");
    EXPECT_EQ(s(answer.xml.attributes[1].value.view()), "Not Implemented");
    EXPECT_EQ(s(answer.xml.attributes[2].value.view()), "abcdefgh");
    EXPECT_TRUE(answer.content.empty());
    // A request without an Id, or with an empty one, is answered without one.
    EXPECT_EQ(zorta::make_response(200, "OK", request("Ping", nullptr)).xml.attributes.find("Id"), nullptr);
    EXPECT_EQ(zorta::make_response(200, "OK", request("Ping", "")).xml.attributes.find("Id"), nullptr);
    EXPECT_THROW(zorta::make_response(1000, "x", request("Ping", "a")), krel::exception);
}

TEST(Zorta, RequestIdsAreLowerCaseBase32AndDoNotRepeat) {
    unsigned char secret[64] = {};
    for (int i = 0; i < 64; ++i)
        secret[i] = static_cast<unsigned char>(i * 7);
    zorta::request_id_generator a("ZortaTest[1]", krel::array_const_ref<unsigned char>(secret, 64));
    zorta::request_id_generator b("ZortaTest[1]", krel::array_const_ref<unsigned char>(secret, 64));
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = s(a.next().view());
        ASSERT_EQ(id.size(), 8u) << id;
        for (char c : id)
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
    // The seed is drawn inside: the same secret and label give another stream.
    EXPECT_EQ(seen.count(s(b.next().view())), 0u);
}

// ---- the client

using krel::make_shared;
using krel::network::address;
using krel::network::communicator2;

class push_names final : public krel::network::dns_override_resolver {
public:
    krel::optional<krel::network::ipv4_answer> resolve_a(krel::array_const_ref<char> name) override {
        krel::array<std::uint32_t> list;
        if (std::string(name.data(), name.size()) == "push.test")
            list.push_back(0x7F000001);
        return krel::optional<krel::network::ipv4_answer>(krel::network::ipv4_answer(std::move(list)));
    }
    krel::optional<krel::network::ipv6_answer> resolve_aaaa(krel::array_const_ref<char>) override {
        return krel::optional<krel::network::ipv6_answer>(krel::network::ipv6_answer());
    }
};

// One TLS connection: what the client sends is collected as text, what the test queues is sent.
class push_server {
public:
    explicit push_server(const krel_test::test_identity& id)
        : _server(serving(id), [this](const krel_test::bytes& in) {
              std::lock_guard g(_m);
              _inbox.append(in.begin(), in.end());
              krel_test::bytes out(_outbox.begin(), _outbox.end());
              _outbox.clear();
              return out;
          }) {}
    std::uint16_t port() const { return _server.port(); }
    std::string received() {
        std::lock_guard g(_m);
        return _inbox;
    }
    void send(const std::string& text) {
        std::lock_guard g(_m);
        _outbox += text;
    }
    bool closed_by_client() const { return _server.closed_by_client(); }

private:
    static krel_test::openssl_peer_options serving(const krel_test::test_identity& id) {
        krel_test::openssl_peer_options o;
        o.certificate_pem = id.cert_pem;
        o.key_pem = id.key_pem;
        return o;
    }

    // The exchange runs on the server's thread from its first turn: the texts come before the server.
    std::mutex _m;
    std::string _inbox;
    std::string _outbox;
    krel_test::tls_loopback_server _server;
};

// The attributes of every element of `text` named `name`, in order (the compact form the stream
// writes: name="value" pairs, no entities in these tests).
std::vector<std::map<std::string, std::string>> elements(const std::string& text, const std::string& name) {
    std::vector<std::map<std::string, std::string>> out;
    std::size_t at = 0;
    const std::string open = "<" + name;
    while ((at = text.find(open, at)) != std::string::npos) {
        at += open.size();
        if (at < text.size() && text[at] != ' ' && text[at] != '/' && text[at] != '>')
            continue;
        std::map<std::string, std::string> attributes;
        for (;;) {
            while (at < text.size() && text[at] == ' ')
                ++at;
            if (at >= text.size() || text[at] == '/' || text[at] == '>')
                break;
            const std::size_t eq = text.find("=\"", at);
            const std::size_t end = eq == std::string::npos ? eq : text.find('"', eq + 2);
            if (end == std::string::npos)
                break;
            attributes[text.substr(at, eq - at)] = text.substr(eq + 2, end - eq - 2);
            at = end + 1;
        }
        out.push_back(std::move(attributes));
    }
    return out;
}

struct client_fixture {
    client_fixture() : identity(krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "push.test")) {
        communicator2::environment env;
        env.interface_detector = make_shared<loopback_test::no_detector>();
        env.dns_override = make_shared<push_names>();
        factory = std::make_unique<communicator2>(std::move(env), loop.dispatcher());
        factory->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
            krel::array_const_ref<char>(identity.ca_pem.data(), static_cast<std::int32_t>(identity.ca_pem.size()))));
        server = std::make_unique<push_server>(identity);
        zorta::client::configuration c;
        c.server.host = krel::string("push.test");
        c.server.port = server->port();
        (void)krel::uuid::parse("f81d4fae-7dec-11d0-a765-00a0c91e6bf6", c.device_uuid);
        c.clock = krel::callback<std::int64_t()>([this] { return clock_ms; });
        client = std::make_unique<zorta::client>(*factory, std::move(c), "Test ");
        watch_state();
    }
    ~client_fixture() {
        client.reset();
        server.reset();
        factory.reset();
        loop.run_for(10);
    }
    void watch_state() {
        client->set_state_message(krel::make_message([this] {
            ++state_messages;
            watch_state();
        }));
    }
    // Runs the loop until the server has received `count` elements named `name` (or the time is up:
    // checks that something is not sent wait briefly).
    std::vector<std::map<std::string, std::string>> wait_for(const std::string& name, std::size_t count,
                                                             int ms = 5000) {
        std::vector<std::map<std::string, std::string>> got;
        loop.run_until(
            [&] {
                got = elements(server->received(), name);
                return got.size() >= count;
            },
            ms);
        return got;
    }
    // Registers with the given token and answers the Register with a device token.
    void registered(const char* token = "") {
        client->start(token);
        const auto requests = wait_for("Request", 1);
        ASSERT_EQ(requests.size(), 1u);
        server->send("<Response Code=\"200\" Phrase=\"OK\" Id=\"" + requests[0].at("Id") +
                     "\" DeviceToken=\"device-1\"/>");
        ASSERT_TRUE(loop.run_until([&] { return client->state() == zorta::client::registered; }));
    }

    loopback_test::test_loop loop;
    krel_test::test_identity identity;
    std::unique_ptr<communicator2> factory;
    std::unique_ptr<push_server> server;
    std::unique_ptr<zorta::client> client;
    std::int64_t clock_ms = 1000;
    int state_messages = 0;
};

TEST(ZortaClient, RegistersAndReRegistersWithANewToken) {
    client_fixture f;
    EXPECT_EQ(f.client->state(), zorta::client::stopped);
    f.client->start("sso-1");
    auto requests = f.wait_for("Request", 1);
    ASSERT_EQ(requests.size(), 1u) << f.server->received();
    EXPECT_EQ(requests[0]["Method"], "Register");
    EXPECT_EQ(requests[0]["DeviceUuid"], "f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
    EXPECT_EQ(requests[0]["SsoToken"], "sso-1");
    EXPECT_EQ(requests[0]["Id"].size(), 8u);
    EXPECT_EQ(f.client->state(), zorta::client::registering);
    // A new token while the first Register waits goes out right after its answer.
    f.client->start("sso-2");
    f.loop.run_for(50);
    EXPECT_EQ(f.wait_for("Request", 1).size(), 1u);
    const std::string first_answer =
        "<Response Code=\"204\" Phrase=\"OK\" Id=\"" + requests[0]["Id"] + "\" DeviceToken=\"device-1\"/>";
    record_fuzz_seed("zorta_fuzz", "\x20" + first_answer);
    f.server->send(first_answer);
    requests = f.wait_for("Request", 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["SsoToken"], "sso-2");
    EXPECT_NE(requests[1]["Id"], requests[0]["Id"]);
    EXPECT_EQ(f.client->state(), zorta::client::registered);
    EXPECT_EQ(std::string(f.client->device_token().view()), "device-1");
    EXPECT_GE(f.state_messages, 1);
    // An empty token in Registered sends nothing.
    f.server->send("<Response Code=\"200\" Phrase=\"OK\" Id=\"" + requests[1]["Id"] + "\" DeviceToken=\"device-2\"/>");
    ASSERT_TRUE(f.loop.run_until([&] { return std::string(f.client->device_token().view()) == "device-2"; }));
    f.client->start("");
    f.loop.run_for(100);
    EXPECT_EQ(f.wait_for("Request", 2).size(), 2u);
}

TEST(ZortaClient, NotificationsAreHandedOverAndAnsweredWhenRead) {
    client_fixture f;
    f.registered();
    int notices = 0;
    f.client->set_notifications_message(krel::make_message([&] { ++notices; }));
    const char* notifies = "<Request Method=\"Notify\" Id=\"n1\" ContentType=\"application/json\" ContentLength=\"2\"/>{}"
                           "<Request Method=\"Notify\" Id=\"n2\"/>";
    record_fuzz_seed("zorta_fuzz", std::string(1, '\x07') + notifies);
    f.server->send(notifies);
    ASSERT_TRUE(f.loop.run_until([&] { return notices > 0; }));
    f.loop.run_for(100);
    EXPECT_EQ(notices, 1) << "one message for both";
    EXPECT_TRUE(f.wait_for("Response", 1, 300).empty()) << "nothing is answered before the owner reads";
    krel::array<zorta::client::notification> got;
    f.client->read_notifications(got);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(std::string(got[0].content_type.type.view()), "application");
    EXPECT_EQ(std::string(got[0].body.view()), "{}");
    EXPECT_TRUE(got[1].body.empty());
    const auto answers = f.wait_for("Response", 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].at("Id"), "n1");
    EXPECT_EQ(answers[0].at("Code"), "200");
    EXPECT_EQ(answers[1].at("Id"), "n2");
    // Nothing waits: nothing changes, nothing is sent.
    f.client->read_notifications(got);
    EXPECT_EQ(got.size(), 2);

    // The server's own requests: Ping answered 200, any other method (case matters) 501, no Id no Id.
    const char* requests = "<Request Method=\"Ping\" Id=\"p1\"/><Request Method=\"notify\" Id=\"x1\"/><Request Method=\"Ping\"/>";
    record_fuzz_seed("zorta_fuzz", std::string(1, '\x03') + requests);
    f.server->send(requests);
    const auto more = f.wait_for("Response", 5);
    ASSERT_EQ(more.size(), 5u);
    EXPECT_EQ(more[2].at("Id"), "p1");
    EXPECT_EQ(more[2].at("Code"), "200");
    EXPECT_EQ(more[3].at("Code"), "501");
    EXPECT_EQ(more[3].at("Phrase"), "Not Implemented");
    EXPECT_EQ(more[4].count("Id"), 0u);
}

TEST(ZortaClient, ASilentConnectionIsProbedAndGivenUp) {
    client_fixture f;
    f.registered();
    const std::int64_t start = f.clock_ms;
    f.client->stream_application_outgoing_ping(start + 29999);
    f.loop.run_for(50);
    EXPECT_EQ(f.wait_for("Request", 2, 300).size(), 1u) << "not yet silent long enough";
    f.client->stream_application_outgoing_ping(start + 30000);
    auto requests = f.wait_for("Request", 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["Method"], "Ping");
    // An answer of any code clears the probe; the next silence sends another.
    f.server->send("<Response Code=\"500\" Phrase=\"x\" Id=\"" + requests[1]["Id"] + "\"/>");
    f.loop.run_for(100);
    f.clock_ms = start + 60000; // what the client takes as the time data arrived
    f.client->stream_application_outgoing_ping(start + 95000);
    requests = f.wait_for("Request", 3);
    ASSERT_EQ(requests.size(), 3u);
    // Unanswered: given up at the first check more than 10 s later.
    f.client->stream_application_outgoing_ping(start + 105000);
    EXPECT_EQ(f.client->state(), zorta::client::registered);
    f.client->stream_application_outgoing_ping(start + 105001);
    EXPECT_EQ(f.client->state(), zorta::client::error);
    krel::string text;
    f.client->errors().to_string(text);
    EXPECT_NE(std::string(text.view()).find("Didn't receive Ping response."), std::string::npos) << std::string(text.view());
    EXPECT_TRUE(f.loop.run_until([&] { return f.server->closed_by_client(); }));
    // Error is final.
    f.client->start("again");
    EXPECT_EQ(f.client->state(), zorta::client::error);
}

TEST(ZortaClient, FailuresEndInError) {
    {
        SCOPED_TRACE("a Register answer without a device token");
        client_fixture f;
        f.client->start("");
        const auto requests = f.wait_for("Request", 1);
        ASSERT_EQ(requests.size(), 1u);
        f.server->send("<Response Code=\"200\" Phrase=\"OK\" Id=\"" + requests[0].at("Id") + "\"/>");
        ASSERT_TRUE(f.loop.run_until([&] { return f.client->state() == zorta::client::error; }));
    }
    {
        SCOPED_TRACE("an element that is neither request nor response");
        client_fixture f;
        f.registered();
        const char* unexpected = "<Hello/><Request Method=\"Ping\" Id=\"late\"/>";
        record_fuzz_seed("zorta_fuzz", std::string("\x01") + unexpected);
        f.server->send(unexpected);
        ASSERT_TRUE(f.loop.run_until([&] { return f.client->state() == zorta::client::error; }));
        EXPECT_TRUE(f.loop.run_until([&] { return f.server->closed_by_client(); }));
        EXPECT_TRUE(f.wait_for("Response", 1, 300).empty()) << "nothing after the protocol error is processed";
    }
    {
        SCOPED_TRACE("a server nobody trusts");
        client_fixture f;
        f.factory->set_certificate_store(krel::public_key_cryptography::make_trusted_certificate_store(
            krel::array_const_ref<char>(
                krel_test::make_test_identity(krel_test::test_key::ecdsa_p256, "elsewhere.test").ca_pem.c_str())));
        f.client->start("");
        ASSERT_TRUE(f.loop.run_until([&] { return f.client->state() == zorta::client::error; }));
        EXPECT_TRUE(f.wait_for("Request", 1, 300).empty());
    }
}

} // namespace
