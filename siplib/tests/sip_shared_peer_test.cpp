// The engine on its own UDP transport against real servers on 127.0.0.1: sipp as a UAS answering
// OPTIONS and MESSAGE, challenging REGISTER with MD5 and SHA-256 digests (401, 407 after 401, a stale
// nonce) and checking our credentials, a request cancelled by destroying its handle, pre-emptive
// credentials withheld from another server; and kamailio as a registrar with digest authentication
// over a plain in-memory user table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sip_SharedObserver.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;

// One answer of a sipp UAS: the checks the request must pass (regular expressions over the whole
// message; with `verify` sipp also checks the digest against alice's password), then the reply.
struct uas_step {
    // Each becomes an ereg with check_it, so one that does not match fails the sipp call. The text
    // goes unescaped into a quoted XML attribute and must hold no double quote; the tables write a
    // dot for it, as in username=.alice.
    std::vector<std::string> mustMatch;
    // A wrong digest does not stop the scenario with an error; the test sees it as a final
    // response of 403.
    bool verify = false;
    std::string reply; // status line, e.g. "401 Unauthorized"
    std::string header; // one extra header line, or empty
};

// All steps belong to one call: a recv and its reply for each, in order. The step index makes the
// names unique, so step 1 has variables m1_0, m1_1 and ok1 and the label good1.
std::string uas_steps_scenario(const std::string& method, const std::vector<uas_step>& steps) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uas\">\n";
    std::vector<std::string> variables;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const uas_step& s = steps[i];
        const std::string n = std::to_string(i);
        xml += "<recv request=\"" + method + "\">\n<action>\n";
        for (std::size_t j = 0; j < s.mustMatch.size(); ++j) {
            const std::string v = "m" + n + "_" + std::to_string(j);
            variables.push_back(v);
            xml += "<ereg regexp=\"" + s.mustMatch[j] + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" + v +
                   "\"/>\n";
        }
        if (s.verify)
            xml += "<verifyauth assign_to=\"ok" + n + "\" username=\"alice\" password=\"secret\"/>\n";
        xml += "</action>\n</recv>\n";
        const std::string reply = "<send><![CDATA[\n\nSIP/2.0 ";
        // The bracketed headers are copied from the request being answered. The tag is appended to
        // its To, so the requests must arrive without one.
        const std::string rest = "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas\n[last_Call-ID:]\n"
                                 "[last_CSeq:]\n";
        if (s.verify) {
            // A wrong digest gets a 403 in place of the step's reply.
            xml += "<nop hide=\"true\" test=\"ok" + n + "\" next=\"good" + n + "\"/>\n";
            // Reached only when the test above fails: with ok1 set, sipp jumps over this to good1;
            // otherwise it sends the 403 and goes to the end, leaving out the later steps.
            xml += reply + "403 Bad Digest" + rest + "Content-Length: 0\n\n]]></send>\n";
            xml += "<nop hide=\"true\" next=\"end\"/>\n<label id=\"good" + n + "\"/>\n";
        }
        // An absent header must add nothing at all, since an empty line here would end the header
        // part before Content-Length.
        xml += reply + s.reply + rest + (s.header.empty() ? "" : s.header + "\n") + "Content-Length: 0\n\n]]></send>\n";
    }
    xml += "<label id=\"end\"/>\n";
    // sipp refuses a variable that is assigned but never used again, and the match variables are
    // not read anywhere else. The ok variables are read by their nop and need no mention.
    if (!variables.empty()) {
        std::string list;
        for (const std::string& v : variables)
            list += (list.empty() ? "" : ",") + v;
        xml += "<Reference variables=\"" + list + "\"/>\n";
    }
    return xml + "</scenario>\n";
}

std::string www(const std::string& nonce, const std::string& algorithm, bool stale = false) {
    return "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" + nonce + "\", algorithm=" + algorithm +
           ", qop=\"auth\"" + (stale ? ", stale=true" : "");
}

class engine_peer_fixture : public ::testing::Test {
protected:
    engine_peer_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~engine_peer_fixture() override {
        // The observer goes before the engine it watches, the engines before the pump, and the
        // loop is released last. The idle run lets work that the engines left posted finish while
        // the pump still exists.
        observer.reset();
        engines.clear();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Engines stay alive until the fixture ends, so a test that calls this in a loop has the
    // earlier ones beside the new. The observer is replaced each time, and registers then records
    // the newest engine only.
    Shared& make(std::uint16_t port, Settings s = account_settings()) {
        add_route(s.RouteSet, "127.0.0.1", std::to_string(port), "udp");
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        s.Optional_.TransportLayer_.UserAgent = "engine-test";
        transport_network network;
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        engines.push_back(std::make_unique<engine_ref>(
            new Shared(nullptr, global, std::move(network), krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test")));
        Shared& e = **engines.back();
        observer = std::make_unique<SharedObserver>(e);
        observer->registerPreSend = [this](tree& m) { registers.push_back(write(m)); };
        return e;
    }

    // A REGISTER is addressed to the domain, with alice in the To; other methods go to bob. A null
    // routes means the engine's current route set. The returned handle must be kept until the
    // response is in.
    krel::auto_ptr<Shared::ClientRequestId> send(Shared& e, const char* method, const std::string& callId,
                                                 const tree* routes = nullptr) {
        const tree& r = routes ? *routes : e.currentRouteSet();
        krel::auto_ptr<tree> request = e.newRequest(r, text_ref(method, static_cast<std::int32_t>(strlen(method))));
        const bool reg = std::string(method) == "REGISTER";
        set_attribute(*request, "uri", reg ? text_ref("sip:example.com") : text_ref("sip:bob@example.com"));
        tree& headers = child_add(*request, "Headers");
        child_add(headers, "Call-ID").data = krel::stable_array<char>(bytes_of(callId));
        tree& to = child_add(child_add(headers, "To"), "Uri");
        set_attribute(to, "scheme", "sip");
        set_attribute(to, "user", reg ? text_ref("alice") : text_ref("bob"));
        set_attribute(to, "host", "example.com");
        // The CSeq callback runs for each sending, the retries after a challenge included, so a
        // challenged first request goes out with 1 and then 2. The counter is shared by all
        // engines of a test.
        return e.writeClientRequest(
            r, std::move(request), [this] { return ++cseq; },
            [this](krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
                // A call without a request records nothing, so finals grows only by those that
                // carry it.
                if (request)
                    finals.push_back(str(attribute(*response, "code")));
            },
            [this](krel::shared_ptr<const krel::error_stack> error) {
                krel::string t;
                error->to_string(t);
                errors.push_back(str(t.view()));
            });
    }

    // An error ends the wait too, so true alone does not mean that a response came. What earlier
    // sends left in finals or errors would end it at once, so clear them before sending again.
    bool wait_final(int ms = 10000) {
        return pump->run_until([&] { return !finals.empty() || !errors.empty(); }, ms);
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::vector<std::unique_ptr<engine_ref>> engines;
    std::unique_ptr<SharedObserver> observer;
    std::uint32_t cseq = 0;
    std::vector<std::string> finals;
    std::vector<std::string> errors;
    std::vector<std::string> registers;
};

// sipp ends by itself after this many calls. A retry after a challenge belongs to the same call,
// so one is enough for a whole challenge sequence. Running into the time limit counts as a
// failure, so status 0 means that the scenario was played to its end.
sipp_process start_sipp(const std::string& scenario, int calls = 1) {
    return sipp_process({"-sf", scenario, "-i", "127.0.0.1", "-m", std::to_string(calls), "-t", "u1", "-nostdin",
                         "-timeout", "15s", "-timeout_error"});
}

TEST_F(engine_peer_fixture, out_of_dialog_requests_get_their_final_response) {
    struct {
        const char* method;
        const char* code;
    } cases[] = {{"OPTIONS", "200"}, {"MESSAGE", "200"}, {"MESSAGE", "403"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.code);
        finals.clear();
        const std::string scenario = write_scenario("engine_uas", uas_scenario(c.method, c.code));
        sipp_process sipp = start_sipp(scenario);
        // The server is started first because the engine's route needs its port.
        Shared& e = make(sipp.port());
        auto id = send(e, c.method, str(e.newCallId().view()));
        ASSERT_TRUE(wait_final());
        EXPECT_EQ(finals, std::vector<std::string>{c.code});
        EXPECT_TRUE(errors.empty());
        ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
        EXPECT_EQ(sipp.status(), 0);
        std::filesystem::remove(scenario);
    }
}

TEST_F(engine_peer_fixture, register_answers_digest_challenges) {
    // The first row must stay first: the CSeq counter starts with the fixture and runs on through
    // the table, so CSeq: 2 holds only there. The newline before Authorization keeps that pattern
    // from matching inside Proxy-Authorization, as the request must carry both headers. In the
    // last row the digest for n1 is verified and still refused as stale, so the engine must answer
    // with n2 and count from nc=00000001.
    struct {
        const char* name;
        std::vector<uas_step> steps;
        int sends;
    } cases[] = {
        {"MD5 challenge",
         {{{}, false, "401 Unauthorized", www("n-md5", "MD5")},
          {{"Authorization: Digest username=.alice.", "algorithm=MD5", "CSeq: 2 REGISTER"}, true, "200 OK", ""}},
         2},
        {"SHA-256 challenge",
         {{{}, false, "401 Unauthorized", www("n-sha", "SHA-256")},
          {{"algorithm=SHA-256", "nonce=.n-sha.", "response=.[0-9a-f]{64}."}, false, "200 OK", ""}},
         2},
        {"407 after 401",
         {{{}, false, "401 Unauthorized", www("n1", "MD5")},
          {{"Authorization: Digest"}, false, "407 Proxy Authentication Required",
           "Proxy-Authenticate: Digest realm=\"proxy.example.com\", nonce=\"p1\", algorithm=MD5"},
          {{"\nAuthorization: Digest", "Proxy-Authorization: Digest username=.alice.,realm=.proxy.example.com."},
           false, "200 OK", ""}},
         3},
        {"stale nonce",
         {{{}, false, "401 Unauthorized", www("n1", "MD5")},
          {{"nonce=.n1."}, true, "401 Unauthorized", www("n2", "MD5", true)},
          {{"nonce=.n2.", "nc=00000001"}, true, "200 OK", ""}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finals.clear();
        registers.clear();
        const std::string scenario = write_scenario("engine_register", uas_steps_scenario("REGISTER", c.steps));
        sipp_process sipp = start_sipp(scenario);
        Shared& e = make(sipp.port());
        auto id = send(e, "REGISTER", str(e.newCallId().view()));
        ASSERT_TRUE(wait_final());
        EXPECT_EQ(finals, std::vector<std::string>{"200"});
        ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
        EXPECT_EQ(sipp.status(), 0);
        // The observers saw every REGISTER as it left, credentials included.
        ASSERT_EQ(registers.size(), static_cast<std::size_t>(c.sends));
        // The first REGISTER goes out bare. This also excludes Proxy-Authorization, which contains
        // the same text.
        EXPECT_EQ(registers[0].find("Authorization:"), std::string::npos);
        EXPECT_NE(registers.back().find("Authorization: Digest"), std::string::npos);
        std::filesystem::remove(scenario);
    }
}

TEST_F(engine_peer_fixture, destroying_the_handle_cancels_without_a_cancel_request) {
    // sipp takes the request and never answers; a CANCEL arriving during its pause would fail it.
    const std::string scenario = write_scenario(
        "engine_silent",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"silent\">\n"
        "<recv request=\"OPTIONS\" />\n<pause milliseconds=\"1500\"/>\n</scenario>\n");
    sipp_process sipp = start_sipp(scenario);
    Shared& e = make(sipp.port());
    auto id = send(e, "OPTIONS", str(e.newCallId().view()));
    // Meant to let the request arrive while staying well inside the 1500 ms pause, so that a
    // CANCEL would find sipp still waiting.
    pump->run_for(200);
    id.reset();
    // Both counts are zero as soon as the handle is gone, before the pump runs again.
    EXPECT_EQ(e.clientRequestCount(), 0);
    EXPECT_EQ(e.transactionLayer().client_count(), 0);
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0);
    EXPECT_TRUE(finals.empty());
    EXPECT_TRUE(errors.empty());
    std::filesystem::remove(scenario);
}

TEST_F(engine_peer_fixture, preemptive_credentials_are_not_sent_to_another_server) {
    const std::string challenging = write_scenario(
        "engine_first", uas_steps_scenario("REGISTER", {{{}, false, "401 Unauthorized", www("n1", "MD5")},
                                                        {{"Authorization: Digest"}, true, "200 OK", ""}}));
    sipp_process sipp = start_sipp(challenging);
    const std::uint16_t first = sipp.port();
    const std::string plain = write_scenario("engine_second", uas_scenario("REGISTER", "200"));
    // The first sipp holds its port by now, so the second cannot be given the same one.
    sipp_process other = start_sipp(plain);
    const std::uint16_t second = other.port();

    Settings s = account_settings();
    s.Optional_.SendAuthenticationPreemptively = true;
    Shared& e = make(first, std::move(s));
    // This exchange gives the engine a challenge and an accepted answer; without it there would be
    // no credentials to send early and the check below would prove nothing.
    auto id = send(e, "REGISTER", str(e.newCallId().view()));
    ASSERT_TRUE(wait_final());
    ASSERT_EQ(finals, std::vector<std::string>{"200"});

    // finals still holds the first 200, which would end the next wait at once, and registers holds
    // the messages sent to the first server.
    finals.clear();
    registers.clear();
    tree elsewhere(shared_name("RouteSet"));
    add_route(elsewhere, "127.0.0.1", std::to_string(second), "udp");
    auto other_id = send(e, "REGISTER", str(e.newCallId().view()), &elsewhere);
    ASSERT_TRUE(wait_final());
    EXPECT_EQ(finals, std::vector<std::string>{"200"});
    ASSERT_EQ(registers.size(), 1u);
    // The second server does not challenge, so this one message is the whole exchange and would
    // show credentials sent unasked.
    EXPECT_EQ(registers[0].find("Authorization"), std::string::npos) << registers[0];
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited() && other.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0);
    EXPECT_EQ(other.status(), 0);
    std::filesystem::remove(challenging);
    std::filesystem::remove(plain);
}

// kamailio as the registrar: digest authentication against a user table held in memory (htable),
// location kept in memory; no database server.
class kamailio_registrar {
public:
    // Returns only after the wait for the UDP port, so a REGISTER sent afterwards finds a listener
    // if running() is true.
    kamailio_registrar(std::uint16_t port, const std::string& algorithm) : _kamailio(std::to_string(port)) {
        _kamailio.start(kamailio_registrar_config("listen=udp:127.0.0.1:" + std::to_string(port) + "\n", "",
                                                  "modparam(\"auth\", \"algorithm\", \"" + algorithm + "\")\n"));
        _listening = _kamailio.wait_for({{SOCK_DGRAM, port}});
    }
    // A process that listened once but has ended since does not count.
    bool running() { return _listening && _kamailio.running(); }

private:
    kamailio_process _kamailio;
    bool _listening = false;
};

TEST_F(engine_peer_fixture, kamailio_registrar_accepts_the_digest) {
    for (const char* algorithm : {"MD5", "SHA-256"}) {
        SCOPED_TRACE(algorithm);
        finals.clear();
        registers.clear();
        // Another program may take the chosen port before kamailio binds it; kamailio then ends and
        // is started again on another.
        std::uint16_t port = 0;
        std::unique_ptr<kamailio_registrar> kamailio;
        // At most three tries, each asking for a free port anew. The body runs at least once, so
        // the pointer is set for the check after the loop.
        for (int attempt = 0; attempt < 3 && !(kamailio && kamailio->running()); ++attempt) {
            port = free_udp_port();
            kamailio = std::make_unique<kamailio_registrar>(port, algorithm);
        }
        ASSERT_TRUE(kamailio->running());
        Shared& e = make(port);
        auto id = send(e, "REGISTER", str(e.newCallId().view()));
        ASSERT_TRUE(wait_final());
        EXPECT_EQ(finals, std::vector<std::string>{"200"});
        EXPECT_TRUE(errors.empty());
        ASSERT_EQ(registers.size(), 2u);
        EXPECT_NE(registers[1].find(std::string("algorithm=") + algorithm), std::string::npos) << registers[1];

        // A wrong password is refused, and after the retries the challenge reaches the caller.
        finals.clear();
        Settings wrong = account_settings();
        wrong.ProxyPassword = "not-the-secret";
        // This makes a second engine on the same server and moves the observer to it; the first
        // engine lives on beside it.
        Shared& bad = make(port, std::move(wrong));
        auto refused = send(bad, "REGISTER", str(bad.newCallId().view()));
        ASSERT_TRUE(wait_final());
        EXPECT_EQ(finals, std::vector<std::string>{"401"});
    }
}

} // namespace
} // namespace Sip
