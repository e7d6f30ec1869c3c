// 1,000 accounts registered with kamailio on 127.0.0.1 (digest authentication, bindings in memory):
// the memory each registered account takes (engine, transport, registration), and the CPU time of
// this process per registration refresh, beside sipp's UAC refreshing registrations against the same
// kamailio in the same run. Both sides keep what a real client keeps between refreshes: our engines
// send the credentials of their last accepted REGISTER pre-emptively (SendAuthenticationPreemptively),
// sipp keeps each call's last challenge and answers every refresh with [authentication]. Before timing, every one of our
// accounts must have reached Registered and sipp's scenario must end without a failed call.
//
// kamailio's own CPU is not counted on either side. sipp's CPU is read from its exit, so it also holds
// its start, its scenario's set-up and each call's first challenged round: every run of sipp is paired
// with one of the same calls without refreshes, and only the difference counts, as only the refreshes
// count on our side.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Sip_RegistrationDefault.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "sip_bench_process.h"

extern char** environ;

namespace {

using sip_bench::cpuMicroseconds;
using sip_bench::residentBytes;
using sip_bench::selfCpu;

using namespace Sip;
namespace ll = krel::network::low_latency;

constexpr int accounts = 1000;
constexpr int sippCalls = 100;
constexpr int sippRefreshesPerCall = 20;

// sipp's CPU time is read from its exit, so the benchmark waits for it itself.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Any user with the password "secret".
struct kamailio {
    kamailio() : port(Sip::test::free_udp_port()), process("bench") {
        process.start("#!KAMAILIO\ndebug=1\nlog_stderror=yes\nchildren=4\nauto_aliases=no\nlisten=udp:127.0.0.1:" +
                          std::to_string(port) +
                          "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                          "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"textops.so\"\n"
                          "loadmodule \"siputils.so\"\nloadmodule \"pv.so\"\nloadmodule \"auth.so\"\n"
                          "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                          "modparam(\"auth\", \"nonce_expire\", 3600)\n"
                          "request_route {\n    if (is_method(\"REGISTER\")) {\n"
                          "        if (!pv_www_authenticate(\"$td\", \"secret\", \"0\")) {\n"
                          "            www_challenge(\"$td\", \"0\");\n            exit;\n        }\n"
                          "        if (!save(\"location\")) { sl_reply_error(); }\n        exit;\n    }\n"
                          "    sl_send_reply(\"404\", \"Not Here\");\n}\n",
                      256);
        Sip::test::wait_for_port(SOCK_DGRAM, port);
        if (!process.running())
            throw std::runtime_error("kamailio did not start");
    }
    std::uint16_t port;
    Sip::test::kamailio_process process;
};

kamailio& registrar() {
    static kamailio k;
    return k;
}

struct our_accounts {
    our_accounts() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        sockets = ll::make_communicator();
        dns = krel::make_shared<krel::network::dns::client>();
        const std::int64_t before = residentBytes();
        for (int i = 0; i < accounts; ++i) {
            Settings s;
            s.AccountId = SettingsText(krel::array_const_ref<char>(std::string_view("account")));
            std::string user(1, 'u');
            user += std::to_string(i);
            s.UserName = SettingsText(krel::array_const_ref<char>(std::string_view(user)));
            s.ProxyUserName = s.UserName;
            s.ProxyPassword = krel::string(krel::array_const_ref<char>(std::string_view("secret")));
            s.Domain = SettingsText(krel::array_const_ref<char>(std::string_view("example.com")));
            // As sipp answers each refresh with the challenge it kept, without a new round trip.
            s.Optional_.SendAuthenticationPreemptively = true;
            tree& route = s.RouteSet.add_node(shared_name("Route"));
            tree& uri = route.add_node(shared_name("Uri"));
            set_attribute(uri, "scheme", "sip");
            set_attribute(uri, "host", "127.0.0.1");
            const std::string port = std::to_string(registrar().port);
            set_attribute(uri, "port", krel::array_const_ref<char>(std::string_view(port)));
            set_attribute(uri, "transport", "udp");
            child_add(uri, "Params").attributes.set(shared_name("lr"), krel::stable_array<char>());
            transport_settings ts;
            ts.local_address.ipv4 = 0x7F000001;
            transport_network network;
            network.sockets = sockets;
            network.dns = dns;
            auto t = krel::make_shared<transport2>(std::move(network), global, std::move(ts));
            auto* engine = new Shared(nullptr, global, t, krel::auto_ptr<Settings>(new Settings(std::move(s))), "Bench");
            auto& a = list.emplace_back(std::make_unique<IRegistration::Owner>());
            a->registration = std::make_unique<RegistrationDefault>(*engine, *a);
        }
        refreshAll(); // the first registration answers the challenge; its time is not counted
        bytesPerAccount = (residentBytes() - before) / accounts;
    }

    void refreshAll() {
        for (auto& a : list)
            a->registration->registerWithServer();
        // Accounts are checked from the first one not yet seen registered, so the waiting costs one
        // look at each account rather than a pass over all of them after every batch of the loop.
        std::size_t registered = 0;
        const bool done = pump->run_until(
            [&] {
                while (registered < list.size() &&
                       list[registered]->registration->realState() == IRegistration::State::Registered)
                    ++registered;
                return registered == list.size();
            },
            60000);
        if (!done) {
            std::string why = "not every account registered:";
            for (auto& a : list)
                if (a->registration->realState() != IRegistration::State::Registered) {
                    krel::string e;
                    a->registration->error().to_string(e);
                    why += std::string(" ") + IRegistration::stateName(a->registration->realState()) + " " +
                           std::string(e.data(), static_cast<std::size_t>(e.size()));
                    break;
                }
            throw std::runtime_error(why);
        }
    }

    global_info global;
    std::unique_ptr<krel::message_pump> pump;
    krel::shared_ptr<ll::communicator> sockets;
    krel::shared_ptr<krel::network::dns::client> dns;
    std::vector<std::unique_ptr<IRegistration::Owner>> list;
    std::int64_t bytesPerAccount = 0;
};

our_accounts& ours() {
    static our_accounts a;
    return a;
}

void BM_RegistrationRefresh_Ours(benchmark::State& state) {
    registrar();
    our_accounts& a = ours();
    std::int64_t cpu = 0;
    for (auto _ : state) {
        const std::int64_t start = selfCpu();
        a.refreshAll();
        cpu += selfCpu() - start;
    }
    state.counters["cpu_us_per_refresh"] =
        static_cast<double>(cpu) / static_cast<double>(state.iterations() * accounts);
    state.counters["bytes_per_account"] = static_cast<double>(a.bytesPerAccount);
}

// Calls of one user from one contact (sipp's keywords cannot vary the digest user per call, and one
// contact keeps one small binding): REGISTER, 401, REGISTER with the digest, 200, then refreshes that
// answer with the challenge kept in the call.
std::string sippScenario(int refreshes) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"register\">\n";
    const auto request = [](int cseq, bool auth) {
        return "<send retrans=\"500\"><![CDATA[\n\nREGISTER sip:example.com SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: <sip:s@example.com>;tag=[pid]t[call_number]\n"
               "To: <sip:s@example.com>\nCall-ID: [call_id]\nCSeq: " +
               std::to_string(cseq) +
               " REGISTER\nContact: <sip:s@[local_ip]:[local_port]>\nMax-Forwards: 70\nExpires: 300\n" +
               (auth ? "[authentication username=s password=secret]\n" : "") +
               "Content-Length: 0\n\n]]></send>\n";
    };
    xml += request(1, false) + "<recv response=\"401\" auth=\"true\"/>\n" + request(2, true) +
           "<recv response=\"200\"/>\n";
    for (int i = 0; i < refreshes; ++i)
        xml += request(3 + i, true) + "<recv response=\"200\"/>\n";
    return xml + "</scenario>\n";
}

void BM_RegistrationRefresh_Sipp(benchmark::State& state) {
    registrar();
    const std::string path = (registrar().process.folder() / "register.xml").string();
    const std::string basePath = (registrar().process.folder() / "register-base.xml").string();
    std::ofstream(path) << sippScenario(sippRefreshesPerCall);
    std::ofstream(basePath) << sippScenario(0);
    // The CPU time of one sipp run of the scenario, or -1 when it failed.
    const auto run = [](const std::string& scenario) -> std::int64_t {
        const pid_t pid = spawn({"sipp", "127.0.0.1:" + std::to_string(registrar().port), "-sf", scenario, "-i",
                                 "127.0.0.1", "-p", std::to_string(Sip::test::free_udp_port()), "-m",
                                 std::to_string(sippCalls), "-l", "100", "-r", "1000", "-t", "u1", "-nostdin",
                                 "-timeout", "60s", "-timeout_error"});
        if (pid <= 0)
            throw std::runtime_error("sipp did not start");
        int status = 0;
        rusage u{};
        ::wait4(pid, &status, 0, &u);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpuMicroseconds(u) : -1;
    };
    std::int64_t cpu = 0;
    std::int64_t base = 0;
    for (auto _ : state) {
        const std::int64_t with = run(path);
        const std::int64_t without = run(basePath);
        if (with < 0 || without < 0) {
            state.SkipWithError("sipp's scenario failed");
            return;
        }
        cpu += with;
        base += without;
    }
    const double refreshes = static_cast<double>(state.iterations() * sippCalls * sippRefreshesPerCall);
    state.counters["cpu_us_per_refresh"] = static_cast<double>(cpu - base) / refreshes;
    // What the runs with refreshes cost in all, over their refreshes: the measure before the pairing.
    state.counters["gross_us_per_refresh"] = static_cast<double>(cpu) / refreshes;
}

BENCHMARK(BM_RegistrationRefresh_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RegistrationRefresh_Sipp)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
