// The "webRequest" function against a python3 server on 127.0.0.1: a 2xx succeeds, a redirect and a
// 404 fail; a response header (named in any case), the body and the status are kept as variables of
// the scope; a request cancelled while the server waits reports nothing; the logged address hides
// the password. The server logs every request it answers, and is stopped by its PID.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "functions_test_support.h"
#include "krel_net_communicator2.h"
#include "no_interfaces_test_support.h"
#include "shared/H2/H2Session.h"
#include "wait_test_support.h"

namespace {

using namespace functions_test;
using Defs::FunctionRequest;
using Defs::InvocationContext;

const char* const serverProgram = R"PY(
import http.server, os, sys, time
port_file, log_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_file, "a") as log:
            log.write("%s %s %s %s\n" % (self.command, self.path, self.headers.get("Authorization", "-"), body.decode()))
        if self.path.startswith("/slow"):
            time.sleep(1.5)
        status = {"/204": 204, "/302": 302, "/404": 404}.get(self.path, 200)
        self.send_response(status)
        if status == 302:
            self.send_header("Location", "/204")
        self.send_header("X-Request-Token", "tok-" + self.command)
        payload = b"" if status == 204 else b"answered " + body
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
    do_GET = answer
    do_POST = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
)PY";

class PythonServer {
public:
    PythonServer() {
        krel_test::write_file(folder.path("server.py"), serverProgram);
        const std::string script = folder.path("server.py"), port = folder.path("port"), log = folder.path("requests");
        _pid = ::fork();
        if (_pid == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~PythonServer() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    int port() {
        struct stat st {};
        if (!krel_test::wait_until([&] { return ::stat(folder.path("port").c_str(), &st) == 0; }))
            return 0;
        return std::stoi(krel_test::read_file(folder.path("port")));
    }
    std::string requests() { return krel_test::read_file(folder.path("requests")); }

    krel_test::temp_folder folder;

private:
    pid_t _pid = -1;
};

class WebRequestFunction : public ::testing::Test {
protected:
    WebRequestFunction() {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        network = std::make_unique<krel::network::communicator2>(std::move(env));
        services.impl().setSession(Rurezizer::H2::Session::create(Rurezizer::H2::Options{}, *network, "functions"));
        base = "http://127.0.0.1:" + std::to_string(server.port());
    }
    ~WebRequestFunction() override {
        services.impl().setSession({});
        services.pump.run_until_idle();
    }

    void publish(const std::string& path, const std::string& extra = "") {
        services.store->publish(R"({"version":1,"functions":[{"id":"web","definition":{"@":"webRequest","url":")" + base +
                                path + R"(")" + extra + R"(,"save":{"headers":{"x-request-TOKEN":"token"},"body":"body","statusCode":"status"}}}]})");
    }

    std::vector<bool> run(const Rurezizer::Scopes::ResolvedScope& scope) {
        Outcomes outcomes;
        krel::handle2 h = services.functions->invokeFunction(scope, FunctionRequest{"web"}, InvocationContext::Internal(),
                                                             outcomes.completion());
        EXPECT_TRUE(services.pump.run_until([&] { return !outcomes.values.empty(); }, 10000));
        return outcomes.values;
    }

    static std::string variable(const Rurezizer::Scopes::ResolvedScope& scope, const char* name) {
        const krel::optional<Rurezizer::Scopes::Text> value = scope.get(name);
        return value ? str(value->view()) : std::string("(none)");
    }

    PythonServer server;
    Services services;
    std::unique_ptr<krel::network::communicator2> network;
    std::string base;
};

TEST_F(WebRequestFunction, A2xxSucceedsAndKeepsTheAnswerOtherStatusesFail) {
    struct Case {
        const char* path;
        bool result;
        const char* status;
        const char* token;
        const char* body;
    };
    const Case cases[] = {{"/204", true, "204", "tok-GET", ""},
                          {"/200", true, "200", "tok-GET", "answered "},
                          {"/302", false, "(none)", "(none)", "(none)"},
                          {"/404", false, "(none)", "(none)", "(none)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        publish(c.path);
        const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
        EXPECT_EQ(run(scope), std::vector<bool>{c.result});
        EXPECT_EQ(variable(scope, "scope[status]"), c.status);
        EXPECT_EQ(variable(scope, "token"), c.token);
        EXPECT_EQ(variable(scope, "body"), c.body);
    }
}

TEST_F(WebRequestFunction, PostsItsBodyWithCredentialsAndLogsTheAddressWithoutThePassword) {
    base = "http://alice:%password%@127.0.0.1:" + std::to_string(server.port());
    publish("/echo", R"(,"method":"POST","body":{"data":"note %password%","contentType":"text/plain"})");
    LogEntries log;
    const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
    EXPECT_EQ(run(scope), std::vector<bool>{true});
    EXPECT_EQ(variable(scope, "body"), std::string("answered note ") + FakePlaceholders::secret);
    EXPECT_NE(server.requests().find(std::string("POST /echo")), std::string::npos) << server.requests();
    bool sawUrl = false;
    for (auto& e : log.take()) {
        if (e.level < infoLevel)
            continue;
        for (const auto& [key, value] : e.fields)
            EXPECT_EQ(value.find(FakePlaceholders::secret), std::string::npos) << e.message << " " << key;
        if (e.message == "Function triggered" && e.fields["name"] == "Web Request") {
            sawUrl = true;
            EXPECT_NE(e.fields["url"].find("alice:********@127.0.0.1"), std::string::npos) << e.fields["url"];
        }
    }
    EXPECT_TRUE(sawUrl);
}

TEST_F(WebRequestFunction, ACancelledRequestReportsNothing) {
    publish("/slow");
    const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
    Outcomes outcomes;
    krel::handle2 h = services.functions->invokeFunction(scope, FunctionRequest{"web"}, InvocationContext::Internal(),
                                                         outcomes.completion());
    // Until the server has the request, then let go while it waits.
    EXPECT_TRUE(services.pump.run_until([&] { return server.requests().find("/slow") != std::string::npos; }, 10000));
    h.reset();
    services.pump.run_for(2000);
    EXPECT_TRUE(outcomes.values.empty());
}

} // namespace
