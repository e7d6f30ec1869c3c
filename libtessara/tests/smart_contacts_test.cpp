// Contact invitations: the cases that must send nothing, the JSON POST as a python3 fake of the
// invitation web service on 127.0.0.1 reads it (body, path, bearer token), the outcomes of success,
// error answers and no answer, the error texts taken from answers, ending a request by releasing it,
// and the service as the SDK registers it, over the context's invitation address.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "command_test_support.h"
#include "context_start_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_interface.h"
#include "no_interfaces_test_support.h"
#include "shared/Invite/Request.h"
#include "shared/Net/NetworkService.h"
#include "shared/SSO/SSOService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SmartContacts/Impl/SmartContactsServiceImpl.h"

namespace {

using Rurezizer::Invite::Outcome;
using Rurezizer::Invite::Request;
using Rurezizer::SmartContacts::SmartContactsService;
using Rurezizer::SmartContacts::SmartContactsServiceImpl;

constexpr char python[] = "/usr/bin/python3";

std::string s(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string s(const krel::string& t) { return s(t.view()); }
krel::string k(const std::string& t) { return krel::string(krel::string_ref(t.data(), static_cast<std::int32_t>(t.size()))); }

krel::array<krel::string> list(const std::vector<std::string>& texts) {
    krel::array<krel::string> out;
    for (const std::string& t : texts)
        out.push_back(k(t));
    return out;
}

// Keeps every request as request-N.json: method, path, Content-Type, Authorization and the body as
// Python's json module reads it (or the raw text when it is not JSON), written back with sorted keys
// and ASCII escapes. Answers as answer.json says at that moment (status, body, delay in seconds).
// The port it bound goes to the file "port".
constexpr char fakeService[] = R"PY(
import http.server, json, os, sys, threading, time
folder = sys.argv[1]
lock = threading.Lock()
count = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def handle_any(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        record = {"method": self.command, "path": self.path,
                  "contentType": self.headers.get("Content-Type"),
                  "authorization": self.headers.get("Authorization")}
        try:
            record["body"] = json.loads(raw.decode("utf-8"))
        except ValueError:
            record["raw"] = raw.decode("latin-1")
        with lock:
            count[0] += 1
            name = os.path.join(folder, "request-%d" % count[0])
        with open(name + ".tmp", "w") as f:
            f.write(json.dumps(record, sort_keys=True))
        os.rename(name + ".tmp", name + ".json")
        with open(os.path.join(folder, "answer.json")) as f:
            answer = json.load(f)
        time.sleep(answer.get("delay", 0))
        reply = answer["body"].encode("utf-8")
        self.send_response(answer["status"])
        self.send_header("Content-Type", answer.get("contentType", "application/json"))
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    do_POST = do_GET = do_PUT = handle_any
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
)PY";

// A signed-in user whose token the test sets.
class TokenSSO final : public Rurezizer::SSO::SSOService {
public:
    krel::optional<krel::string> token;

    krel::optional<krel::string> currentToken() override { return token; }
    bool hasAgent() override { return true; }
    krel::handle2 requestToken(TokenCallback) override {
        ADD_FAILURE() << "the invitation asks for the current token only";
        return {};
    }
};

class Network final : public Rurezizer::Net::NetworkService {
public:
    explicit Network(bool withCommunicator) {
        if (!withCommunicator)
            return;
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        mCommunicator = std::make_unique<krel::network::communicator2>(std::move(env));
    }
    krel::network::communicator2* communicator() override { return mCommunicator.get(); }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}

private:
    std::unique_ptr<krel::network::communicator2> mCommunicator;
};

// Hands out the services it holds; the service keeps only weak references to them.
class Resolver final : public krel::service_resolver {
public:
    std::vector<std::pair<krel::type_id_t, krel::shared_ptr<krel::service_base>>> services;

    template <class T> void add(const krel::shared_ptr<T>& service) {
        services.emplace_back(krel::type_id_of<T>(), krel::shared_ptr<krel::service_base>(service));
    }
    krel::shared_ptr<krel::service_base> resolve(krel::type_id_t key, krel::array_const_ref<char>, bool) const override {
        for (const auto& [id, service] : services)
            if (id == key)
                return service;
        return {};
    }
};

// Every incident of every scope, as "message fields" lines.
class AllLogs final : public krel::incident::consumer {
public:
    AllLogs()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        krel::string line(e->message.view());
        for (const auto* f : e->data) {
            line.append(" ");
            line.append(f->key.view());
            line.append("=");
            line.append(f->value.view());
        }
        lines.push_back(s(line));
    }
    std::vector<std::string> lines;
};

class SmartContactsTest : public ::testing::Test {
protected:
    SmartContactsTest() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        sso = krel::make_shared<TokenSSO>();
        sso->token = krel::string("tok-3f9a.b");
        network = krel::make_shared<Network>(true);
    }
    ~SmartContactsTest() override {
        service.reset();
        sso.reset();
        network.reset();
        server.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // The fake on a port of its own, answering `status` with `body`; its address ("" when it did not
    // start).
    std::string startServer(int status, const std::string& body, double delay = 0) {
        answer(status, body, delay);
        krel_test::write_file(folder.path("service.py"), fakeService);
        server = std::make_unique<Sip::test::peer_process>(
            std::vector<std::string>{python, folder.path("service.py"), folder.path("")}, folder.path("service.log"));
        if (!pump->run_until([&] { return krel_test::file_exists(folder.path("port")); }, 10000))
            return {};
        return "http://127.0.0.1:" + krel_test::read_file(folder.path("port"));
    }
    void answer(int status, const std::string& body, double delay = 0) {
        std::string quoted;
        for (const char c : body) {
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                quoted += escaped;
                continue;
            }
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        krel_test::write_file(folder.path("answer.json.tmp"), "{\"status\": " + std::to_string(status) +
                                                                  ", \"body\": \"" + quoted +
                                                                  "\", \"delay\": " + std::to_string(delay) + "}");
        std::filesystem::rename(folder.path("answer.json.tmp"), folder.path("answer.json"));
    }
    int requestsSeen() const {
        int n = 0;
        while (krel_test::file_exists(folder.path("request-" + std::to_string(n + 1) + ".json")))
            ++n;
        return n;
    }
    std::string request(int n) const { return krel_test::read_file(folder.path("request-" + std::to_string(n) + ".json")); }

    // The service over the test's SSO and network services, with the given invitation address.
    void makeService(const std::string& address) {
        service = krel::make_shared<SmartContactsServiceImpl>(
            SmartContactsServiceImpl::BaseAddress([address] { return k(address); }));
        Resolver resolver;
        resolver.add<Rurezizer::SSO::SSOService>(sso);
        resolver.add<Rurezizer::Net::NetworkService>(network);
        service->acquire_dependencies(&resolver);
    }

    // Invites and pumps until the completion ran (or the time is up); the outcome, none without one.
    std::optional<Outcome> inviteAndWait(const std::vector<std::string>& invitees, const std::string& message,
                                         krel::shared_ptr<Request>* kept = nullptr) {
        std::optional<Outcome> outcome;
        krel::shared_ptr<Request> request =
            service->invite(list(invitees), k(message), Request::Completion([&outcome](const Outcome& o) { outcome = o; }));
        EXPECT_TRUE(request);
        if (!request)
            return std::nullopt;
        pump->run_until([&] { return outcome.has_value(); }, 15000);
        if (kept != nullptr)
            *kept = request;
        return outcome;
    }

    krel_test::temp_folder folder;
    std::unique_ptr<krel::message_pump> pump;
    krel::shared_ptr<TokenSSO> sso;
    krel::shared_ptr<Network> network;
    krel::shared_ptr<SmartContactsServiceImpl> service;
    std::unique_ptr<Sip::test::peer_process> server;
};

TEST_F(SmartContactsTest, WhatCannotBeSentReturnsNullSendsNothingAndNeverCalls) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const std::string address = startServer(200, "{}");
    ASSERT_FALSE(address.empty());
    struct Case {
        const char* name;
        std::optional<std::string> token; // none: not signed in
        std::vector<std::string> invitees;
        bool completion;
        bool ssoGone;
        bool networkGone;
        bool withCommunicator;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"not signed in", std::nullopt, {"bob@example.com"}, true, false, false, true, address},
        {"an empty token", "", {"bob@example.com"}, true, false, false, true, address},
        {"a token that would break the header", "tok\r\nX-Evil: 1", {"bob@example.com"}, true, false, false, true, address},
        {"no invitee", "tok", {}, true, false, false, true, address},
        {"no completion", "tok", {"bob@example.com"}, false, false, false, true, address},
        {"the SSO service gone", "tok", {"bob@example.com"}, true, true, false, true, address},
        {"no invitation address", "tok", {"bob@example.com"}, true, false, false, true, ""},
        {"the network service gone", "tok", {"bob@example.com"}, true, false, true, true, address},
        {"a network service without a communicator", "tok", {"bob@example.com"}, true, false, false, false, address},
        {"an address that is not http or https", "tok", {"bob@example.com"}, true, false, false, true, "ftp://127.0.0.1/x"},
        {"no address at all", "tok", {"bob@example.com"}, true, false, false, true, "words"},
        {"a web address without a server", "tok", {"bob@example.com"}, true, false, false, true, "https:///invite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sso = krel::make_shared<TokenSSO>();
        if (c.token)
            sso->token = k(*c.token);
        network = krel::make_shared<Network>(c.withCommunicator);
        makeService(c.address);
        if (c.ssoGone)
            sso.reset();
        if (c.networkGone)
            network.reset();
        int calls = 0;
        Request::Completion completion;
        if (c.completion)
            completion = Request::Completion([&calls](const Outcome&) { ++calls; });
        EXPECT_FALSE(service->invite(list(c.invitees), k("hi"), std::move(completion)));
        pump->run_until([] { return false; }, 200);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(requestsSeen(), 0);
    }
}

TEST_F(SmartContactsTest, OnePostCarriesTheInviteesTheMessageAndTheBearerToken) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const std::string address = startServer(201, "{\"id\":\"inv-1\"}");
    ASSERT_FALSE(address.empty());
    AllLogs logs;
    // A trailing slash of the address does not double the one before the path.
    makeService(address + "/");
    const std::string message = "Join me \"now\" \\ \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\n\ttab </script>";
    const std::optional<Outcome> outcome =
        inviteAndWait({"bob@example.com", "+43 1 234", "Zo\xC3\xAB \"Q\" O'Neil"}, message);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(s(outcome->error), "");
    ASSERT_EQ(requestsSeen(), 1);
    EXPECT_EQ(request(1),
              "{\"authorization\": \"Bearer tok-3f9a.b\", \"body\": {\"invitees\": [\"bob@example.com\", \"+43 1 234\", "
              "\"Zo\\u00eb \\\"Q\\\" O'Neil\"], \"message\": \"Join me \\\"now\\\" \\\\ \\u00e9t\\u00e9 \\ud83d\\ude00\\n\\ttab "
              "</script>\"}, \"contentType\": \"application/json\", \"method\": \"POST\", \"path\": \"/invitations\"}");
    logs.flush(krel::make_message([] {}));
    pump->run_until_idle();
    for (const std::string& line : logs.lines)
        EXPECT_EQ(line.find("tok-3f9a"), std::string::npos) << line;
}

TEST_F(SmartContactsTest, FailedAnswersGiveTheirErrorTextOrRequestFailed) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const std::string address = startServer(200, "");
    ASSERT_FALSE(address.empty());
    makeService(address);
    struct Case {
        int status;
        std::string body;
        bool success;
        std::string error;
    };
    const std::vector<Case> cases = {
        {200, "", true, ""},
        {204, "", true, ""},
        {299, "{\"error\":\"ignored on success\"}", true, ""},
        {400, "", false, "Request failed"},
        {404, "  \r\n ", false, "Request failed"},
        {403, "{\"error\":\"Token \\\"expired\\\"\",\"code\":17}", false, "Token \"expired\""},
        {500, "{\"code\":17,\"detail\":\"internal\"}", false, "Request failed"},
        {503, "{\"error\":42}", false, "Request failed"},
        {422, "Quota exceeded\n", false, "Quota exceeded"},
        {302, "", false, "Request failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        answer(c.status, c.body);
        const std::optional<Outcome> outcome = inviteAndWait({"bob@example.com"}, "hi");
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->success, c.success);
        EXPECT_EQ(s(outcome->error), c.error);
    }
    EXPECT_EQ(requestsSeen(), static_cast<int>(cases.size()));
}

TEST_F(SmartContactsTest, AServiceThatDoesNotAnswerFailsWithRequestFailed) {
    // A port that was free a moment ago: nothing listens there.
    makeService("http://127.0.0.1:" + std::to_string(Sip::test::free_udp_port()));
    const std::optional<Outcome> outcome = inviteAndWait({"bob@example.com"}, "hi");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->success);
    EXPECT_EQ(s(outcome->error), "Request failed");
}

TEST_F(SmartContactsTest, ReleasingTheRequestEndsItWithoutTheCompletion) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const std::string address = startServer(200, "{}", 0.5);
    ASSERT_FALSE(address.empty());
    makeService(address);
    int calls = 0;
    krel::shared_ptr<Request> request =
        service->invite(list({"bob@example.com"}), k("hi"), Request::Completion([&calls](const Outcome&) { ++calls; }));
    ASSERT_TRUE(request);
    pump->run_until([&] { return requestsSeen() == 1; }, 10000);
    request.reset();
    pump->run_until([] { return false; }, 1500);
    EXPECT_EQ(calls, 0);

    // The completion may drop the last reference itself; the client is not inside its own callback then.
    answer(200, "{}");
    std::optional<Outcome> outcome;
    request = service->invite(list({"bob@example.com"}), k("hi"), Request::Completion([&](const Outcome& o) {
                                  outcome = o;
                                  request.reset();
                              }));
    ASSERT_TRUE(request);
    pump->run_until([&] { return outcome.has_value(); }, 15000);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->success);
    EXPECT_FALSE(request);
    pump->run_until_idle();
}

TEST_F(SmartContactsTest, ARequestStartsOnce) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    const std::string address = startServer(200, "{}");
    ASSERT_FALSE(address.empty());
    auto request = krel::make_shared<Request>(krel::weak_ptr<Rurezizer::Net::NetworkService>(network), k(address));
    EXPECT_EQ(s(request->url()), address + "/invitations");
    int calls = 0;
    ASSERT_TRUE(request->start(k("tok"), list({"a"}), k(""), Request::Completion([&calls](const Outcome&) { ++calls; })));
    EXPECT_FALSE(request->start(k("tok"), list({"b"}), k(""), Request::Completion([&calls](const Outcome&) { calls += 10; })));
    pump->run_until([&] { return calls != 0; }, 15000);
    pump->run_until([] { return false; }, 200);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(requestsSeen(), 1);
}

TEST(SmartContactsErrorText, AnswersAreTrimmedCleanedAndCutOnACharacterBoundary) {
    const std::string longWords(600, 'x');
    // 511 bytes, then a two-byte character across the limit.
    const std::string acrossTheLimit = std::string(511, 'a') + "\xC3\xA9" + "tail";
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "Request failed"},
        {" \t\r\n", "Request failed"},
        {"{\"error\":\"  padded  \"}", "padded"},
        {"{\"error\":\"\"}", "Request failed"},
        {"{\"error\":\"a\\u0000b\\nc\"}", "a b c"},
        {"{\"error\":\"x\"} trailing", "{\"error\":\"x\"} trailing"},
        {"[\"error\"]", "[\"error\"]"},
        {"{\"error\":", "{\"error\":"},
        {"line one\r\nline two", "line one  line two"},
        // A control character at an end leaves no blank behind.
        {"\x0b padded \x01", "padded"},
        {"{\"error\":\"tail\\u0001\"}", "tail"},
        {longWords, std::string(512, 'x')},
        {acrossTheLimit, std::string(511, 'a')},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        record_fuzz_seed("invitation_error_fuzz", c.body);
        EXPECT_EQ(s(Request::errorText(krel::string_ref(c.body.data(), static_cast<std::int32_t>(c.body.size())))), c.error);
    }
}

// The service as the SDK module registers it: the context's "invitationCreated" address, the SSO
// service's current token (a signed-in user's stands in for the stand-by one) and the network service.
TEST(SmartContactsSdk, TheRegisteredServiceInvitesAtTheContextsAddress) {
    if (!krel_test::have_program(python))
        GTEST_SKIP() << "python3 is not installed";
    krel_test::temp_folder folder;
    krel_test::write_file(folder.path("service.py"), fakeService);
    krel_test::write_file(folder.path("answer.json"), "{\"status\": 201, \"body\": \"\"}");
    Sip::test::peer_process server({python, folder.path("service.py"), folder.path("")}, folder.path("service.log"));
    for (int i = 0; i < 1000 && !krel_test::file_exists(folder.path("port")); ++i)
        ::usleep(10000);
    ASSERT_TRUE(krel_test::file_exists(folder.path("port")));
    const std::string address = "http://127.0.0.1:" + krel_test::read_file(folder.path("port"));
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        auto sso = krel::make_shared<TokenSSO>();
        sso->token = krel::string("sdk-token");
        context_test::Sdk sdk(home.text(), context_test::KeyStore::fixed, {}, [sso](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<TokenSSO, Rurezizer::SSO::SSOService>(
                [sso] { return krel::shared_ptr<krel::service_base>(sso); }));
        });
        const auto smart = Rurezizer::SdkServiceHolder::get<SmartContactsService>().lock();
        ASSERT_TRUE(smart);
        // Before a context there is no address: nothing is sent.
        EXPECT_EQ(s(SmartContactsServiceImpl::contextBaseAddress()), "");
        EXPECT_FALSE(smart->invite(list({"bob"}), k("hi"), Request::Completion([](const Outcome&) {})));

        sdk.start(context_test::xml("<config><invitationCreatedUrl>" + address + "</invitationCreatedUrl></config>"));
        EXPECT_EQ(s(SmartContactsServiceImpl::contextBaseAddress()), address);
        std::optional<Outcome> outcome;
        krel::shared_ptr<Request> request = smart->invite(list({"bob"}), k("hi"),
                                                          Request::Completion([&outcome](const Outcome& o) { outcome = o; }));
        ASSERT_TRUE(request);
        sdk.pump.run_until([&] { return outcome.has_value(); }, 15000);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->success) << s(outcome->error);
        sso->token.reset();
        EXPECT_FALSE(smart->invite(list({"bob"}), k("hi"), Request::Completion([](const Outcome&) {})));
    });
    const std::string kept = krel_test::read_file(folder.path("request-1.json"));
    EXPECT_NE(kept.find("\"authorization\": \"Bearer sdk-token\""), std::string::npos) << kept;
    EXPECT_NE(kept.find("\"path\": \"/invitations\""), std::string::npos) << kept;
    EXPECT_FALSE(krel_test::file_exists(folder.path("request-2.json")));
}

} // namespace
