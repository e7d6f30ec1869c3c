// The "webRequest" function beside curl, against one python3 server on 127.0.0.1 in the same run.
//
// WebRequestFunction: a POST function whose address and body carry placeholders, answered and saved
// (header, body and status into the scope's variables), from the invocation to its report, over the
// functions service's own HTTP session. CurlPost: `curl -s -X POST` of the same address and body, one
// process per request as a script would run it, its output checked equal to what the function saved.
// The server answers as HTTP/1.0 and closes after each answer, so both open one connection per
// request. Goal: ours at most 2x curl.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Functions/StoreService.h"
#include "gui.softphone/shared/Scopes/Impl/ScopesServiceImpl.h"
#include "krel_json2.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_interface.h"
#include "krel_service_locator.h"
#include "shared/H2/H2Session.h"
#include "shared/Placeholders/PlaceholdersService.h"

// Declared by hand, as POSIX expects, and handed to curl so that it runs with the same
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace Defs = Rurezizer::Functions::Definitions;

// Port 0 lets the system choose a free port, which the script reports through a file. It writes a
// ".part" file first and renames it, so once the final name exists the number in it is complete.
// Each POST is answered with "answered " and the request body, and request logging is silenced.
const char* const serverProgram = R"PY(
import http.server, os, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        payload = b"answered " + body
        self.send_response(200)
        self.send_header("X-Request-Token", "tok")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
)PY";

// The python3 server, started once for the run and stopped by its PID at exit.
struct Server {
    // Writes the script, starts it and then waits for its port file. Since the server is a
    // function-local static, this happens at the first call of server().
    Server() : folder(fs::temp_directory_path() / ("web_request_bench." + std::to_string(::getpid()))) {
        fs::create_directories(folder);
        std::ofstream(folder / "server.py") << serverProgram;
        const std::string script = (folder / "server.py").string(), portFile = (folder / "port").string();
        pid = ::fork();
        // The child either becomes python3 or leaves at once through _exit, which skips the exit
        // handlers and static destructors copied from the parent.
        if (pid == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), portFile.c_str(), nullptr);
            ::_exit(127);
        }
        // Polls up to 500 times with 10 ms between, about five seconds in all. If the file never
        // appears, the port is 0 and the requests that follow fail.
        for (int i = 0; i < 500 && !fs::exists(folder / "port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream(folder / "port") >> port;
    }
    ~Server() {
        // The check matters when fork failed: the id is then -1, and kill with -1 would signal
        // every process this user may signal. Waiting afterwards reaps the server before its
        // folder is removed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/hook"; }
    fs::path folder;
    pid_t pid = -1;
    int port = 0;
};

Server& server() {
    static Server s;
    return s;
}

// This is what the function's template "call=%call%&user=%user%" becomes once Placeholders has
// filled it in. Changing one of the replaced values, or the template, means changing this text
// too, or the comparison with curl fails.
constexpr const char* body = "call=42&user=alice";

// Holds the definitions in memory. The benchmark assigns the data directly and then publishes the
// function list through the producer, so load has nothing to do and reports false.
class Store final : public Rurezizer::Functions::StoreService {
public:
    const Defs::FunctionsFrameworkInputData& current() const override { return data; }
    bool load(const krel::array<krel::json2::object>&) override { return false; }
    krel::belts::belt<krel::array<Defs::Function>> getAllFunctionDefinitions() const override { return functions.as_belt(); }
    krel::belts::belt<krel::array<Defs::Button>> getAllButtonDefinitions() const override { return buttons.as_belt(); }
    Defs::FunctionsFrameworkInputData data;
    krel::belts::stateful_producer<krel::array<Defs::Function>> functions;
    krel::belts::stateful_producer<krel::array<Defs::Button>> buttons;
};

// Both forms of evaluation yield true whatever the condition or the scope, so no condition can
// hold back an invocation.
class Conditions final : public Rurezizer::Conditions::ConditionEngine {
public:
    krel::belts::belt<bool> evaluateConditionOnBelt(const Rurezizer::Conditions::Condition&,
                                                    const Rurezizer::Scopes::ResolvedScope&) override {
        return krel::belts::just_hanging(true);
    }
    bool evaluateCondition(const Rurezizer::Conditions::Condition&, const Rurezizer::Scopes::ResolvedScope&) override {
        return true;
    }
};

// %user% and %call% as a placeholder service would put them in.
class Placeholders final : public Rurezizer::Placeholders::PlaceholdersService {
public:
    krel::string resolveSync(const Rurezizer::Placeholders::Request& request) override {
        std::string text(request.templateText().view().data(), static_cast<std::size_t>(request.templateText().size()));
        // Each search starts again from the front until the key is gone, which ends because
        // neither replacement contains a key. The template "call=%call%&user=%user%" becomes
        // "call=42&user=alice"; text without keys passes through unchanged.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"%user%", "alice"}, {"%call%", "42"}})
            for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        return krel::string(text.c_str());
    }
};

// Keeps the communicator off the machine's interface list, which nothing here depends on.
class NoInterfaces final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(krel::network::interface_snapshot& out) override { out = {}; }
    krel::network::address get_local_address_for(const krel::network::address&) override { return {}; }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}
};

// The factory captures the finished object and returns that same instance each time. That is how
// the store filled in by the benchmark is the one the functions service sees.
template <class Impl, class Interface> void add(krel::service_collection& c, krel::shared_ptr<Impl> made) {
    c.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

std::string curlPost() {
    const std::string out = (server().folder / "curl.out").string();
    const std::string data = body;
    const std::string url = server().url();
    // The content type and body equal those of the function, and --data-binary sends the bytes as
    // they are. The strings behind these pointers are locals that live until the spawn has
    // returned. The answer goes to a file, which is read back after curl has ended.
    const char* argv[] = {"curl", "-s", "-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded",
                          "--data-binary", data.c_str(), "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid = -1;
    // Searches PATH for curl. The const_cast only satisfies the C signature, which takes pointers
    // to non-const characters. A failed start gives an empty string, which differs from any answer
    // of the server.
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Assembles the real scopes and functions services around the small classes above, invokes one
// function per iteration and compares the saved body with curl's. Set-up and teardown stay outside
// the timed loop.
void WebRequestFunction(benchmark::State& state) {
    krel::message_pump pump;
    auto store = krel::make_shared<Store>();
    krel::service_collection c;
    add<Store, Rurezizer::Functions::StoreService>(c, store);
    add<Conditions, Rurezizer::Conditions::ConditionEngine>(c, krel::make_shared<Conditions>());
    add<Placeholders, Rurezizer::Placeholders::PlaceholdersService>(c, krel::make_shared<Placeholders>());
    Rurezizer::Scopes::ScopesServiceImpl::registerService(c);
    Rurezizer::Functions::FunctionsServiceImpl::registerService(c);
    krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(c), {});
    locator->acquire_dependencies();
    krel::network::communicator2::environment environment;
    environment.interface_detector = krel::make_shared<NoInterfaces>();
    krel::network::communicator2 network{std::move(environment)};
    auto functions = locator->resolve<Rurezizer::Functions::FunctionsService>().lock();
    auto scopes = locator->resolve<Rurezizer::Scopes::ScopesService>().lock();
    // The session is set through the implementation class, so the interface is cast down. The
    // reference form throws if another implementation was registered.
    dynamic_cast<Rurezizer::Functions::FunctionsServiceImpl&>(*functions)
        .setSession(Rurezizer::H2::Session::create(Rurezizer::H2::Options{}, network, "bench"));
    krel::json2::object document;
    // The address contains the port the server has just reported, so building this text also
    // starts the server if it is not running yet. The header to save is spelled in lower case
    // while the server sends X-Request-Token; header names in HTTP ignore case.
    const std::string text = R"({"version":1,"functions":[{"id":"web","definition":{"@":"webRequest","method":"POST","url":")" +
                             server().url() + R"(","body":{"data":"call=%call%&user=%user%","contentType":"application/x-www-form-urlencoded"},)" +
                             R"("save":{"headers":{"x-request-token":"token"},"body":"answer","statusCode":"status"}}}]})";
    if (!krel::json2::object::parse(document, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())))) {
        state.SkipWithError("document");
        return;
    }
    // The records are stored before they are published, so the list sent to subscribers is the
    // same one that current() returns.
    store->data = Defs::FunctionsFrameworkInputData::fromJson(document.get<krel::json2::dictionary>());
    store->functions.next(store->data.functions);
    // The invocations run in this scope, and the variables named under "save" are read back from
    // it after the loop.
    const Rurezizer::Scopes::ResolvedScope scope =
        *scopes->resolveScope(Rurezizer::Scopes::Scope{Rurezizer::Scopes::Scope::Data(Rurezizer::Scopes::Types::KeypadScope{}), {}});
    // Fetched once before the loop, so curl's run is not part of the function's time.
    const std::string expected = curlPost();
    for (auto _ : state) {
        bool done = false, success = false;
        krel::handle2 h = functions->invokeFunction(scope, Defs::FunctionRequest{"web"}, Defs::InvocationContext::Internal(),
                                                    Rurezizer::Functions::FunctionsService::Completion([&](bool ok) {
                                                        done = true;
                                                        success = ok;
                                                    }));
        // A false result from the pump means the completion never came. The flag done then tells a
        // missing answer from a request that was answered but reported failure.
        if (!pump.run_until([&] { return done; }, 10000) || !success) {
            state.SkipWithError(done ? "the request failed" : "no answer");
            break;
        }
    }
    // "answer" is the variable named for the body in the document. The check follows the loop, so
    // it sees the value left by the last invocation, expected to be "answered call=42&user=alice".
    const krel::optional<Rurezizer::Scopes::Text> answer = scope.get("answer");
    if (!answer || std::string(answer->view().data(), static_cast<std::size_t>(answer->size())) != expected)
        state.SkipWithError("the function saved something else than curl received");
    // The order counts. The network is declared after the locator and would be destroyed before it
    // at the end of the scope, so the session, the two service references and the locator are
    // released by hand while the network still exists. The last pump run then handles messages
    // still queued.
    dynamic_cast<Rurezizer::Functions::FunctionsServiceImpl&>(*functions).setSession({});
    functions.reset();
    scopes.reset();
    locator.reset();
    pump.run_until_idle();
}
BENCHMARK(WebRequestFunction)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each iteration pays for a new curl process and for reading its output file. Only the last answer
// is compared, after the timing, with the text the server builds from the body.
void CurlPost(benchmark::State& state) {
    std::string last;
    for (auto _ : state)
        last = curlPost();
    if (last != std::string("answered ") + body)
        state.SkipWithError("unexpected answer");
}
BENCHMARK(CurlPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
