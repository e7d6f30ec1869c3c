// The standard registration on the engine's real transport against servers on 127.0.0.1: kamailio as
// the registrar (digest authentication over an in-memory user table, bindings in memory, 423 below
// its minimum lifetime) over UDP, TCP and TLS with a CA made for the test; and sipp for what kamailio
// does not say: a redirection, a refusal, a stale nonce on a refresh, 503 with Retry-After, an answer
// too large to frame over TCP, and qop auth-int and SHA-512-256 challenges.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Sip_RegistrationDefault.h"
#include "krel_certificate_store.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "sip_digest_reference.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;
using State = IRegistration::State;

// A CA and a certificate for the registrar (example.com and 127.0.0.1), made with openssl.
struct registrar_certificates {
    std::string folder;
    bool ok = false;

    registrar_certificates() {
        folder = (std::filesystem::temp_directory_path() / ("sip_registrar_pki_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder);
        const std::string script =
            "cd " + folder +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
            " -days 2 -subj '/CN=SIP Registrar Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign && openssl x509 -in ca.pem -outform der -out ca.der"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
            " -subj /CN=example.com && printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n"
            "extendedKeyUsage=serverAuth\\nsubjectAltName=DNS:example.com,IP:127.0.0.1\\n' > server.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -out server.pem -extfile server.ext";
        ok = std::system(("(" + script + ") > /dev/null 2>&1").c_str()) == 0;
    }
    ~registrar_certificates() { std::filesystem::remove_all(folder); }
};

// kamailio as the registrar on one port for UDP and TCP and another for TLS: digest authentication
// against alice's password held in htable, bindings in memory, 423 below 60 seconds.
class kamailio_registrar {
public:
    kamailio_registrar(std::uint16_t port, std::uint16_t tlsPort, const registrar_certificates& pki)
        : _kamailio(std::to_string(port)) {
        const std::filesystem::path tls = _kamailio.folder() / "tls.cfg";
        std::ofstream(tls) << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                              "require_certificate = no\nprivate_key = "
                           << pki.folder << "/server.key\ncertificate = " << pki.folder << "/server.pem\n";
        _kamailio.start(kamailio_registrar_config(
            "tcp_children=1\nenable_tls=yes\nlisten=udp:127.0.0.1:" + std::to_string(port) +
                "\nlisten=tcp:127.0.0.1:" + std::to_string(port) + "\nlisten=tls:127.0.0.1:" + std::to_string(tlsPort) +
                "\n",
            "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" + tls.string() + "\")\n",
            "modparam(\"registrar\", \"min_expires\", 60)\nmodparam(\"registrar\", \"min_expires_mode\", 1)\n"
            "modparam(\"registrar\", \"max_expires\", 7200)\n"));
        _listening = _kamailio.wait_for({{SOCK_DGRAM, port}, {SOCK_STREAM, port}, {SOCK_STREAM, tlsPort}});
    }
    bool running() { return _listening && _kamailio.running(); }

private:
    kamailio_process _kamailio;
    bool _listening = false;
};

// The refresh scheduler an application supplies: it only records the delays asked for.
struct recording_scheduler final : IRegistration::RefreshScheduler {
    std::vector<std::int32_t> delays;
    krel::handle2 schedule(std::int32_t delayMs) override {
        delays.push_back(delayMs);
        return {};
    }
};

// One account: its engine on a real transport, the registration, the REGISTERs it sent and the
// Contact lists of the answers it received.
struct account {
    account(global_info& global, const std::string& transport, std::uint16_t port, Settings s,
            const registrar_certificates* pki, bool withScheduler = true) {
        add_route(s.RouteSet, "127.0.0.1", std::to_string(port), transport);
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        transport_settings ts;
        ts.user_agent = krel::string("registration-test");
        ts.local_address.ipv4 = 0x7F000001;
        if (pki) {
            ts.tls_certificate_store = trusting(pki->folder + "/ca.der");
            ts.tls_domain = krel::string("example.com");
        }
        transport_network network;
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        auto t = krel::make_shared<transport2>(std::move(network), global, std::move(ts));
        engine = std::make_unique<engine_ref>(
            new Shared(nullptr, global, t, krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test"));
        observer = std::make_unique<SharedObserver>(**engine);
        observer->registerPreSend = [this](tree& m) {
            krel::string text;
            write_message(text, m, false);
            registers.push_back(str(text.view()));
        };
        contacts = (*engine)->registerHeaderCallback("Contact-List", [this](krel::auto_ptr<tree> list) {
            lastContacts = static_cast<std::int32_t>(list->nodes.size());
        });
        if (withScheduler)
            owner.scheduler = std::make_unique<recording_scheduler>();
        owner.registration = std::make_unique<RegistrationDefault>(**engine, owner);
        reg = owner.registration.get();
    }
    ~account() {
        owner.registration.reset();
        contacts = krel::handle2();
        observer.reset();
        engine.reset();
    }
    recording_scheduler& scheduler() { return static_cast<recording_scheduler&>(*owner.scheduler); }
    std::string errorText() const {
        krel::string t;
        reg->error().to_string(t);
        return str(t.view());
    }

    std::unique_ptr<engine_ref> engine;
    std::unique_ptr<SharedObserver> observer;
    krel::handle2 contacts;
    IRegistration::Owner owner;
    IRegistration* reg = nullptr;
    std::vector<std::string> registers;
    std::int32_t lastContacts = -1;
};

class registration_peer_fixture : public ::testing::Test {
protected:
    registration_peer_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~registration_peer_fixture() override {
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Waits until the registration leaves the states of work in progress.
    bool settle(account& a, int ms = 15000) {
        return pump->run_until(
            [&] {
                const State s = a.reg->realState();
                return s != State::Registering && s != State::Unregistering;
            },
            ms);
    }

    static Settings settings(const char* expires = "300") {
        Settings s = account_settings();
        s.Optional_.PreferredRegistrationExpires = SettingsText(text_ref(expires, static_cast<std::int32_t>(strlen(expires))));
        return s;
    }

    // kamailio on a UDP and TCP port and a TLS port of its own, with the test's CA.
    bool start_registrar() {
        const registrar_certificates& pki = certificates();
        if (!pki.ok)
            return false;
        // Ports are chosen free, but another program may take one before kamailio binds it: kamailio
        // then ends, and is started again on others.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = free_udp_port();
            do
                tlsPort = free_udp_port();
            while (tlsPort == port);
            kamailio = std::make_unique<kamailio_registrar>(port, tlsPort, pki);
            if (kamailio->running())
                return true;
            kamailio.reset();
        }
        return false;
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    // Made once, on first use, for every test of the binary.
    static const registrar_certificates& certificates() {
        static const registrar_certificates made;
        return made;
    }
    std::uint16_t port = 0;
    std::uint16_t tlsPort = 0;
    std::unique_ptr<kamailio_registrar> kamailio;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(registration_peer_fixture, kamailio_registers_refreshes_cleans_up_and_unregisters) {
    ASSERT_TRUE(start_registrar());

    for (const char* transport : {"udp", "tcp", "tls"}) {
        SCOPED_TRACE(transport);
        const bool tls = std::string(transport) == "tls";
        const std::uint16_t to = tls ? tlsPort : port;
        const registrar_certificates* trust = tls ? &certificates() : nullptr;

        // REGISTER, 401, REGISTER with the digest, 200.
        auto first = std::make_unique<account>(global, transport, to, settings(), trust);
        first->reg->registerWithServer();
        ASSERT_TRUE(settle(*first));
        ASSERT_EQ(first->reg->state(), State::Registered) << first->errorText();
        EXPECT_TRUE((*first->engine)->isRegistered());
        ASSERT_EQ(first->registers.size(), 2u);
        EXPECT_EQ(count(first->registers[1], "Authorization: Digest"), 1u);
        std::string via = "Via: SIP/2.0/";
        for (const char* c = transport; *c; ++c)
            via.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
        EXPECT_NE(first->registers[0].find(via), std::string::npos) << first->registers[0];
        EXPECT_GT(first->reg->actualExpires(), 290000);
        EXPECT_LE(first->reg->actualExpires(), 300000);
        ASSERT_EQ(first->scheduler().delays.size(), 1u);
        // With a scheduler there is no random margin: the granted lifetime scaled by the refresh factor.
        EXPECT_GT(first->scheduler().delays[0], 290000);
        EXPECT_LE(first->scheduler().delays[0], 300000);
        EXPECT_EQ(first->lastContacts, 1);

        // The refresh the scheduler would start: the same Call-ID, the next CSeq numbers.
        first->reg->registerWithServer();
        EXPECT_EQ(first->reg->state(), State::Registered);
        ASSERT_TRUE(settle(*first));
        EXPECT_EQ(first->reg->state(), State::Registered) << first->errorText();
        // Without pre-emptive credentials the refresh is challenged again like any new request.
        ASSERT_EQ(first->registers.size(), 4u);
        EXPECT_EQ(count(first->registers[2], "Authorization: Digest"), 0u);
        EXPECT_EQ(count(first->registers[3], "Authorization: Digest"), 1u);
        const auto callId = [](const std::string& m) {
            const std::size_t at = m.find("Call-ID: ");
            return m.substr(at, m.find("\r\n", at) - at);
        };
        EXPECT_EQ(callId(first->registers.back()), callId(first->registers[0]));
        EXPECT_EQ(first->lastContacts, 1);

        // A second installation of the same user beside it: its own binding is the one it reads.
        auto other = std::make_unique<account>(global, transport, to, settings("3600"), trust);
        other->reg->registerWithServer();
        ASSERT_TRUE(settle(*other));
        ASSERT_EQ(other->reg->state(), State::Registered) << other->errorText();
        EXPECT_EQ(other->lastContacts, 2);
        EXPECT_GT(other->reg->actualExpires(), 3500000);
        first->reg->registerWithServer();
        ASSERT_TRUE(settle(*first));
        EXPECT_EQ(first->lastContacts, 2);
        EXPECT_LE(first->reg->actualExpires(), 300000);

        // The first installation ends without unregistering; its next run, on another local port,
        // removes the binding it left behind before registering its new contact.
        Settings again = settings();
        again.Optional_.RegistrationState_ = first->reg->registrationState();
        ASSERT_EQ(again.Optional_.RegistrationState_.RegisteredContacts.nodes.size(), 1u);
        first.reset();
        auto next = std::make_unique<account>(global, transport, to, std::move(again), trust);
        next->reg->registerWithServer();
        ASSERT_TRUE(settle(*next));
        ASSERT_EQ(next->reg->state(), State::Registered) << next->errorText();
        ASSERT_GE(next->registers.size(), 3u);
        EXPECT_NE(next->registers[0].find("\r\nExpires: 0\r\n"), std::string::npos) << next->registers[0];
        EXPECT_NE(next->registers.back().find("\r\nExpires: 300\r\n"), std::string::npos);
        // Ours and the other installation's: the stale one is gone.
        EXPECT_EQ(next->lastContacts, 2);
        EXPECT_EQ(next->reg->registrationState().RegisteredContacts.nodes.size(), 1u);

        // Un-REGISTER: only the other installation's binding stays.
        next->reg->unregisterFromServer();
        ASSERT_TRUE(settle(*next));
        EXPECT_EQ(next->reg->state(), State::NotRegistered) << next->errorText();
        EXPECT_FALSE((*next->engine)->isRegistered());
        EXPECT_NE(next->registers.back().find("\r\nExpires: 0\r\n"), std::string::npos);
        EXPECT_EQ(next->lastContacts, 1);
        EXPECT_TRUE(next->reg->registrationState().RegisteredContacts.nodes.empty());
        other->reg->unregisterFromServer();
        ASSERT_TRUE(settle(*other));
        EXPECT_EQ(other->reg->state(), State::NotRegistered);
    }
}

TEST_F(registration_peer_fixture, kamailio_minimum_lifetime_is_adopted) {
    ASSERT_TRUE(start_registrar());
    account a(global, "udp", port, settings("30"), nullptr);
    a.reg->registerWithServer();
    ASSERT_TRUE(settle(a));
    ASSERT_EQ(a.reg->state(), State::Registered) << a.errorText();
    ASSERT_GE(a.registers.size(), 3u);
    EXPECT_NE(a.registers.back().find("\r\nExpires: 60\r\n"), std::string::npos) << a.registers.back();
    EXPECT_GT(a.reg->actualExpires(), 50000);
    EXPECT_LE(a.reg->actualExpires(), 60000);
    a.reg->unregisterFromServer();
    ASSERT_TRUE(settle(a));
    EXPECT_EQ(a.reg->state(), State::NotRegistered) << a.errorText();
}

// A sipp UAS answering successive REGISTERs of one Call-ID: each step's reply (status line and extra
// header lines), after checking the request against the step's regular expression when it has one.
struct sipp_step {
    std::string reply;
    std::string headers; // lines ending in "\n"
    std::string mustMatch;
    // sipp checks the request's MD5 digest against alice's password; a wrong one gets 403 instead.
    bool verify = false;
    // The request's Authorization value goes to sipp's log as a line "AUTH <value>".
    bool logAuthorization = false;
};

std::string registrar_scenario(const std::vector<sipp_step>& steps) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n";
    std::string variables;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const sipp_step& s = steps[i];
        const std::string n = std::to_string(i);
        const auto use = [&](const std::string& v) {
            if (!variables.empty())
                variables.push_back(',');
            variables += v;
        };
        xml += "<recv request=\"REGISTER\">\n<action>\n";
        if (!s.mustMatch.empty()) {
            use("m" + n);
            xml += "<ereg regexp=\"" + s.mustMatch + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"m" + n +
                   "\"/>\n";
        }
        if (s.logAuthorization) {
            use("a" + n);
            xml += "<ereg regexp=\".*\" search_in=\"hdr\" header=\"Authorization:\" check_it=\"true\" assign_to=\"a" +
                   n + "\"/>\n<log message=\"AUTH [$a" + n + "]\"/>\n";
        }
        if (s.verify)
            xml += "<verifyauth assign_to=\"ok" + n + "\" username=\"alice\" password=\"secret\"/>\n";
        xml += "</action>\n</recv>\n";
        const std::string head = "<send><![CDATA[\n\nSIP/2.0 ";
        const std::string rest = "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas\n[last_Call-ID:]\n[last_CSeq:]\n";
        if (s.verify) {
            xml += "<nop hide=\"true\" test=\"ok" + n + "\" next=\"good" + n + "\"/>\n";
            xml += head + "403 Bad Digest" + rest + "Content-Length: 0\n\n]]></send>\n";
            xml += "<nop hide=\"true\" next=\"end\"/>\n<label id=\"good" + n + "\"/>\n";
        }
        xml += head + s.reply + rest + s.headers + "Content-Length: 0\n\n]]></send>\n";
    }
    xml += "<label id=\"end\"/>\n";
    if (!variables.empty())
        xml += "<Reference variables=\"" + variables + "\"/>\n";
    return xml + "</scenario>\n";
}

// With a `log`, sipp's log actions are written there.
sipp_process start_sipp(const std::string& scenario, const std::string& log = "") {
    std::vector<std::string> args = {"-sf", scenario, "-i", "127.0.0.1", "-m", "1",
                                     "-t", "u1", "-nostdin", "-timeout", "15s", "-timeout_error"};
    if (!log.empty())
        args.insert(args.end(), {"-trace_logs", "-log_file", log});
    return sipp_process(args);
}

std::string challenge(const std::string& nonce, bool stale = false) {
    return "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"" +
           (stale ? ", stale=true" : "") + "\n";
}

TEST_F(registration_peer_fixture, sipp_refusals_end_in_their_states) {
    const struct {
        const char* name;
        std::vector<sipp_step> steps;
        State state;
        const char* error;
    } cases[] = {
        {"redirection", {{"301 Moved Permanently", "Contact: <sip:alice@elsewhere.example:5070>\n", ""}}, State::Error,
         "Moved Permanently"},
        {"forbidden server", {{"403 Forbidden SIP Server", "", ""}}, State::Error, "Forbidden SIP Server"},
        {"forbidden", {{"403 Forbidden", "", ""}}, State::Unauthorized, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sipp_process sipp = start_sipp(write_scenario("registrar.xml", registrar_scenario(c.steps)));
        const std::uint16_t port = sipp.port();
        // Without a refresh scheduler, so that transport errors are retried.
        account a(global, "udp", port, settings(), nullptr, false);
        a.reg->registerWithServer();
        ASSERT_TRUE(pump->run_until([&] { return a.reg->realState() == c.state; }, 15000)) << a.errorText();
        if (*c.error) {
            EXPECT_NE(a.errorText().find(c.error), std::string::npos) << a.errorText();
        } else {
            EXPECT_TRUE(a.reg->error().empty()) << a.errorText();
        }
        EXPECT_EQ(a.registers.size(), c.steps.size());
        EXPECT_FALSE((*a.engine)->isRegistered());
        tree node(shared_name("Registration"));
        a.reg->toLoggingXml(node);
        EXPECT_EQ(str(attribute(node, "RetryCount")), "0");
        if (std::string(c.name) == "redirection") {
            const tree& uri = child(a.reg->redirectionContact(), "Uri");
            EXPECT_EQ(str(attribute(uri, "host")), "elsewhere.example");
            EXPECT_EQ(str(attribute(uri, "port")), "5070");
        }
        ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
        EXPECT_EQ(sipp.status(), 0);
    }
}

// A registrar with one address that answers 503 is heard as a registrar's answer, not as a lost
// connection: the registration waits out the Retry-After (no REGISTER goes out meanwhile, no error is
// set), and the user's own request registers at once.
TEST_F(registration_peer_fixture, sipp_unavailable_registrar_is_waited_for) {
    sipp_process sipp = start_sipp(write_scenario(
        "registrar_503.xml",
        registrar_scenario({{"503 Service Unavailable", "Retry-After: 120\n", ""}, {"200 OK", "", ""}})));
    const std::uint16_t port = sipp.port();
    account a(global, "udp", port, settings(), nullptr, false);
    a.reg->registerWithServer();
    ASSERT_TRUE(pump->run_until(
        [&] { return str(a.reg->lastResponseCodeAndPhrase()) == "503 Service Unavailable"; }, 10000))
        << a.errorText();
    pump->run_for(300);
    EXPECT_EQ(a.reg->realState(), State::Registering) << a.errorText();
    EXPECT_TRUE(a.reg->error().empty()) << a.errorText();
    EXPECT_EQ(a.registers.size(), 1u);
    a.reg->registerWithServer();
    ASSERT_TRUE(pump->run_until([&] { return a.reg->realState() == State::Registered; }, 10000)) << a.errorText();
    EXPECT_EQ(a.registers.size(), 2u);
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0);
}

// A registrar over TCP whose answer is larger than the channel frames: the channel closes, and the
// registration is waiting to try again rather than ending in Error.
TEST_F(registration_peer_fixture, sipp_oversized_answer_over_tcp_is_tried_again) {
    const std::string padding = "X-Padding: " + std::string(20000, 'a') + "\n";
    const std::string scenario =
        write_scenario("registrar_oversized.xml", registrar_scenario({{"200 OK", padding, ""}}));
    sipp_process sipp({"-sf", scenario, "-i", "127.0.0.1", "-m", "1", "-t", "t1", "-nostdin", "-timeout", "15s",
                       "-timeout_error"});
    const std::uint16_t port = sipp.port();
    account a(global, "tcp", port, settings(), nullptr, false);
    a.reg->registerWithServer();
    tree node(shared_name("Registration"));
    ASSERT_TRUE(pump->run_until(
        [&] {
            node = tree(shared_name("Registration"));
            a.reg->toLoggingXml(node);
            return str(attribute(node, "RetryCount")) == "1" || a.reg->realState() == State::Error;
        },
        10000));
    EXPECT_EQ(a.reg->realState(), State::Registering) << a.errorText();
    EXPECT_TRUE(a.reg->error().empty()) << a.errorText();
    EXPECT_FALSE((*a.engine)->isRegistered());
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
}

TEST_F(registration_peer_fixture, sipp_stale_nonce_on_a_refresh_is_answered_with_the_new_one) {
    const std::vector<sipp_step> steps = {
        {"401 Unauthorized", challenge("first"), ""},
        {"200 OK", "[last_Contact:]\nExpires: 300\n", "nonce=\"first\""},
        {"401 Unauthorized", challenge("second", true), ""},
        {"200 OK", "Expires: 300\n", "nonce=\"second\""},
    };
    sipp_process sipp = start_sipp(write_scenario("registrar_stale.xml", registrar_scenario(steps)));
    const std::uint16_t port = sipp.port();
    account a(global, "udp", port, settings(), nullptr, false);
    a.reg->registerWithServer();
    ASSERT_TRUE(settle(a));
    ASSERT_EQ(a.reg->state(), State::Registered) << a.errorText();
    a.reg->registerWithServer();
    ASSERT_TRUE(settle(a));
    EXPECT_EQ(a.reg->state(), State::Registered) << a.errorText();
    EXPECT_NE(a.registers.back().find("nonce=\"second\""), std::string::npos) << a.registers.back();
    ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
    EXPECT_EQ(sipp.status(), 0);
}

// The parameters of a digest credential text ("Digest a=1,b=\"x,y\""), unquoted.
std::map<std::string, std::string> digest_params(const std::string& value) {
    std::map<std::string, std::string> out;
    std::size_t at = value.find(' ');
    while (at != std::string::npos && at < value.size()) {
        while (at < value.size() && (value[at] == ' ' || value[at] == ','))
            ++at;
        const std::size_t eq = value.find('=', at);
        if (eq == std::string::npos)
            break;
        const std::string name = value.substr(at, eq - at);
        std::string v;
        at = eq + 1;
        if (at < value.size() && value[at] == '"') {
            const std::size_t close = value.find('"', at + 1);
            v = value.substr(at + 1, close - at - 1);
            at = close == std::string::npos ? close : close + 1;
        } else {
            const std::size_t comma = value.find(',', at);
            v = value.substr(at, comma - at);
            at = comma;
        }
        out[name] = v;
    }
    return out;
}

// Challenges sipp cannot judge itself (sipp 3.6 checks MD5 digests only): the registrar logs the
// Authorization value it received and the digest is computed again here from the RFC's formulas.
// MD5 with auth-int is also checked by sipp, so that the two computations meet on one case.
TEST_F(registration_peer_fixture, sipp_auth_int_and_sha512_256_challenges_get_correct_digests) {
    const struct {
        const char* name;
        const char* challenge;
        const char* algorithm; // as the answer must write it
        const char* qop;
        bool sippVerifies;
    } cases[] = {
        {"MD5 auth-int", "algorithm=MD5, qop=\"auth-int\"", "MD5", "auth-int", true},
        {"SHA-512-256 auth", "algorithm=SHA-512-256, qop=\"auth\"", "SHA-512-256", "auth", false},
        {"SHA-512-256 auth-int", "algorithm=SHA-512-256, qop=\"auth-int\"", "SHA-512-256", "auth-int", false},
        {"SHA-512-256 without qop", "algorithm=SHA-512-256", "SHA-512-256", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = write_scenario("registrar_digest.log", "");
        const std::vector<sipp_step> steps = {
            {"401 Unauthorized",
             std::string("WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n-") + c.algorithm + "\", " +
                 c.challenge + "\n",
             ""},
            {"200 OK", "[last_Contact:]\nExpires: 300\n", "", c.sippVerifies, true},
        };
        sipp_process sipp = start_sipp(write_scenario("registrar_digest.xml", registrar_scenario(steps)), log);
        const std::uint16_t port = sipp.port();
        account a(global, "udp", port, settings(), nullptr, false);
        a.reg->registerWithServer();
        ASSERT_TRUE(settle(a));
        EXPECT_EQ(a.reg->state(), State::Registered) << a.errorText();
        ASSERT_TRUE(pump->run_until([&] { return sipp.exited(); }, 10000));
        EXPECT_EQ(sipp.status(), 0);

        std::string received;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("AUTH ", 0) == 0)
                received = line.substr(line.find_first_not_of(' ', 5));
        std::filesystem::remove(log);
        ASSERT_EQ(received.rfind("Digest ", 0), 0u) << "logged: " << received;
        auto params = digest_params(received);
        EXPECT_EQ(params["username"], "alice");
        EXPECT_EQ(params["realm"], "example.com");
        EXPECT_EQ(params["nonce"], std::string("n-") + c.algorithm);
        EXPECT_EQ(params["algorithm"], c.algorithm);
        EXPECT_EQ(params["qop"], c.qop);
        EXPECT_EQ(params["uri"], "sip:example.com");
        EXPECT_EQ(params["response"].size(), std::string(c.algorithm) == "MD5" ? 32u : 64u);
        // A REGISTER carries no body: auth-int hashes the empty body into HA2.
        EXPECT_EQ(params["response"], digest_response(c.algorithm, "alice", "example.com", "secret", "REGISTER",
                                                      params["uri"], params["nonce"], params["nc"], params["cnonce"],
                                                      params["qop"]))
            << received;
    }
}

} // namespace
} // namespace Sip
