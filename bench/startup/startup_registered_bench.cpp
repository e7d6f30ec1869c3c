// Start-up until every account is registered: a settings file with 20 UDP accounts at kamailio on
// 127.0.0.1, started by the headless SDK in a process of its own, beside baresip started on an
// accounts file of the same 20 accounts at the same kamailio, in the same run, in turns (the order
// swaps each round so that neither side always follows the other's registrations).
//
// Each side is timed from just before its process is made until it says all 20 registrations were
// answered 200: ours prints a line once every agent of the context is Registered, baresip prints a
// "200 OK" line per account on its standard output (read through a pipe, where it writes at once).
// Its CPU at that moment is the scheduler's account of every thread of the process; ours also gives
// its own getrusage, the time from the context's creation (which leaves out loading the program and
// the SDK's module set-up) and where that time went. A round only counts when kamailio, asked with
// kamcmd ul.dump while the process still runs, holds a binding for each of the 20 users. The process
// is then ended as a user ends it (ours by the application's orderly termination, baresip by SIGTERM;
// both unregister), and whatever binding is left is removed, so that every turn meets the same empty
// registrar and every start is a start after a normal exit.
//
// The settings file is written once, before the first turn, by a start whose agents never reach the
// network; every timed start of ours is a restart over it, as a user's every start but the first is.
//
// Run by hand:
//   libtessara_startup_bench --benchmark_filter=StartupToAllRegistered
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "headless_sdk_support.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Modules/Module.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int accountCount = 20;
constexpr int rounds = 7;
constexpr int turnTimeoutMs = 30000;

std::string userName(int i) {
    char name[8];
    std::snprintf(name, sizeof name, "u%02d", i + 1);
    return name;
}
std::string password(int i) { return "pw" + std::to_string(1000 + i); }

double medianOf(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
double minOf(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// ---- our process

using headless_sdk::NoAgentsContext;
using headless_sdk::parsed;
using headless_sdk::startSdk;

// Writes the 20 accounts into the settings file under `home`.
int prepareOurs(const std::string& home, int port) {
    krel::message_pump pump;
    startSdk(home);
    Rurezizer::Context& context = Rurezizer::Context::create<NoAgentsContext>(parsed("<config/>"));
    for (int i = 0; i < accountCount; ++i) {
        const std::string id = "acc" + std::to_string(i + 1);
        context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(parsed(
            "<account id=\"" + id + "\"><username>" + userName(i) + "</username><password>" + password(i) +
            "</password><host>127.0.0.1:" + std::to_string(port) +
            "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires><icm>keepAwake</icm></account>")));
    }
    pump.run_until_idle();
    const std::size_t made = Rurezizer::Context::currentRegistratorAgents()->agents().size();
    Rurezizer::Context::destroyCurrent();
    return made == 0 ? 0 : 1;
}

// How many agents are Registered now (0 until the collection holds all 20).
int registeredCount() {
    const Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    if (!agents || agents->agents().size() != static_cast<std::size_t>(accountCount))
        return 0;
    int registered = 0;
    for (const auto& [id, agent] : agents->agents())
        if (agent->getCurrentState() == Registrator::State::Type::Registered)
            ++registered;
    return registered;
}

// Starts the SDK as the application does, over the settings file under `home`, and says on its
// standard output when every agent is Registered; then waits to be killed.
int runOurs(const std::string& home) {
    const auto entered = Clock::now();
    krel::message_pump pump;
    startSdk(home);
    const auto created = Clock::now();
    const double sdkMs = std::chrono::duration<double, std::milli>(created - entered).count();
    Rurezizer::Context::create<Rurezizer::Context>(parsed("<config/>"));
    const auto since = [&created] { return std::chrono::duration<double, std::milli>(Clock::now() - created).count(); };
    // Where the time goes: the context's creation, then the first and the last registration.
    const double createdMs = since();
    double firstMs = 0;
    const auto end = created + std::chrono::milliseconds(turnTimeoutMs);
    for (int registered = 0; (registered = registeredCount()) < accountCount;) {
        if (registered > 0 && firstMs == 0)
            firstMs = since();
        if (Clock::now() > end) {
            // What each agent got to, for the benchmark's failure report.
            const Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
            std::printf("not all registered:");
            if (agents)
                for (const auto& [id, agent] : agents->agents())
                    std::printf(" %s", Registrator::State::name(agent->getCurrentState()));
            std::printf("\n");
            std::fflush(stdout);
            return 1;
        }
        pump.run_once(50);
    }
    const double fromContext = since();
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    std::printf("all registered context_ms=%.3f cpu_ms=%.3f sdk_ms=%.3f created_ms=%.3f first_ms=%.3f\n", fromContext,
                ms(own.ru_utime) + ms(own.ru_stime), sdkMs, createdMs, firstMs);
    std::fflush(stdout);
    // Ended as the application ends: the orderly termination unregisters every account and stores
    // the registration records, so that the next start is a start after a normal exit.
    char ignored[64];
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
    const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock();
    if (lifecycle && lifecycle->enqueueTerminate(5000))
        (void)pump.run_until([&] { return lifecycle->applicationDidTerminate(); }, 6000);
    Rurezizer::Context::destroyCurrent();
    pump.run_until_idle();
    std::fflush(nullptr);
    // The SDK's process-wide singletons are not torn down here: the benchmark only needs the files.
    std::_Exit(0);
}

// ---- the parent's side

struct Turn {
    bool ok = false;
    double wallMs = 0;
    double cpuMs = 0;
    double contextMs = 0;    // ours only: from the context's creation
    double ownCpuMs = 0;     // ours only: its own getrusage, beside the figure read from outside
    int bound = 0;           // users kamailio held a binding for, asked while the process still ran
    std::string detail;      // ours only: where the time went
    std::string failure;
};

// The CPU time of every thread the process has now, in ms: the scheduler's own nanosecond account,
// where /proc's tick counts would be too coarse for baresip's few tens of milliseconds. Neither side
// ends a thread before it is registered, so no time is lost with a thread gone.
double processCpuMs(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "schedstat");
        double runNs = 0;
        if (stat >> runNs)
            total += runNs / 1e6;
    }
    return total;
}

double numberAfter(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size());
}

// Runs `argv` with its standard output on a pipe, its standard input on another (closing it asks our
// process to end) and its standard error in `log`, until `done` says from the output so far that all
// are registered. Then `atDone` runs while the process still runs, and the process is asked to end as
// a user would end it (ours closes its context, baresip takes SIGTERM: both unregister), so that the
// next start finds what a start after a normal exit finds; it is killed if it does not end.
Turn timedProcess(const std::vector<std::string>& argv, const std::string& log, bool endBySignal,
                  const std::function<bool(const std::string&)>& done, const std::function<int()>& atDone) {
    Turn turn;
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        turn.failure = "no pipe";
        return turn;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0)
            ::dup2(err, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    std::string text;
    bool finished = false;
    const auto end = start + std::chrono::milliseconds(turnTimeoutMs);
    while (!finished) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            turn.failure = "not all registered in time";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            turn.failure = "the process ended";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        finished = done(text);
    }
    const auto stop = Clock::now();
    turn.cpuMs = processCpuMs(pid);
    if (finished)
        turn.bound = atDone();

    if (endBySignal)
        ::kill(pid, SIGTERM);
    ::close(in[1]);
    int status = 0;
    const auto ended = Clock::now() + std::chrono::seconds(10);
    bool reaped = false;
    while (!reaped && Clock::now() < ended) {
        // Read what it still writes, so that it never waits on a full pipe while it ends.
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buffer[4096];
            (void)::read(out[0], buffer, sizeof buffer);
        }
        reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    turn.ok = finished;
    turn.wallMs = std::chrono::duration<double, std::milli>(stop - start).count();
    turn.contextMs = numberAfter(text, "context_ms=");
    turn.ownCpuMs = numberAfter(text, "cpu_ms=");
    if (const auto at = text.find("sdk_ms="); at != std::string::npos)
        turn.detail = text.substr(at, text.find('\n', at) - at);
    if (!finished)
        turn.failure += ": " + text.substr(0, 2000);
    return turn;
}

// kamailio with the 20 users, its bindings in memory, and its control socket for kamcmd.
class Registrar {
public:
    Registrar() {
        for (int attempt = 0; attempt < 3 && !_kamailio; ++attempt) {
            port = Sip::test::free_udp_port();
            _kamailio = std::make_unique<Sip::test::kamailio_process>("startup" + std::to_string(port));
            _control = "unix:" + (_kamailio->folder() / "ctl.sock").string();
            _kamailio->start(config());
            if (!_kamailio->wait_for({{SOCK_DGRAM, port}}))
                _kamailio.reset();
        }
    }
    bool running() { return _kamailio && _kamailio->running(); }

    // How many of the 20 users have a binding now.
    int boundUsers() {
        const std::string dump = kamcmd("ul.dump brief");
        int bound = 0;
        for (int i = 0; i < accountCount; ++i)
            if (dump.find("AoR: " + userName(i) + "\n") != std::string::npos)
                ++bound;
        return bound;
    }
    void removeBindings() {
        for (int i = 0; i < accountCount; ++i)
            (void)kamcmd("ul.rm location " + userName(i));
    }
    std::uint16_t port = 0;

private:
    std::string config() const {
        std::string users;
        for (int i = 0; i < accountCount; ++i)
            users += "    $sht(users=>" + userName(i) + ") = \"" + password(i) + "\";\n";
        std::string text = Sip::test::kamailio_registrar_config(
            "listen=udp:127.0.0.1:" + std::to_string(port) + "\n",
            "loadmodule \"ctl.so\"\nmodparam(\"ctl\", \"binrpc\", \"" + _control + "\")\n");
        const std::string alice = "    $sht(users=>alice) = \"secret\";\n";
        text.replace(text.find(alice), alice.size(), users);
        return text;
    }
    std::string kamcmd(const std::string& command) {
        const std::string line = "kamcmd -s " + _control + " " + command + " 2>&1";
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
                out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }

    std::unique_ptr<Sip::test::kamailio_process> _kamailio;
    std::string _control;
};

// A private folder for baresip: its config (no audio device, only what registering needs, as the
// call benchmarks run it) and an accounts file of the same 20 accounts.
std::filesystem::path baresipFolder(std::uint16_t registrarPort) {
    const auto dir = std::filesystem::temp_directory_path() / ("startup_bench_baresip_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream accounts(dir / "accounts");
    for (int i = 0; i < accountCount; ++i)
        accounts << "<sip:" << userName(i) << "@127.0.0.1:" << registrarPort << ";transport=udp>;auth_pass="
                 << password(i) << ";regint=300\n";
    std::ofstream(dir / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << Sip::test::free_udp_port()
                                  << "\nsip_trans_def udp\nnet_interface 127.0.0.1\n"
                                     "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                                     "module_app account.so\nmodule_app menu.so\n"
                                     "audio_source aufile,/dev/null\naudio_player aufile,/dev/null\n"
                                     "audio_alert aufile,/dev/null\n";
    return dir;
}

// Every user has a line "uNN@127.0.0.1: {0/UDP/v4} 200 OK ...".
bool baresipAllRegistered(const std::string& text) {
    std::set<std::string> users;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find('@');
        if (at != std::string::npos && line.find("} 200 OK") != std::string::npos)
            users.insert(line.substr(0, at));
    }
    for (int i = 0; i < accountCount; ++i)
        if (!users.count(userName(i)))
            return false;
    return true;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void BM_StartupToAllRegistered(benchmark::State& state) {
    if (!Sip::test::have_program("kamailio") || !Sip::test::have_program("kamcmd") ||
        !Sip::test::have_program("baresip")) {
        state.SkipWithError("kamailio, kamcmd and baresip are needed");
        return;
    }
    Registrar registrar;
    if (!registrar.running()) {
        state.SkipWithError("kamailio did not start");
        return;
    }
    const auto home = std::filesystem::temp_directory_path() / ("startup_bench_home_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    const auto baresip = baresipFolder(registrar.port);
    const std::string self = selfPath();
    const std::string ourLog = (home / "ours.log").string(), theirLog = (baresip / "baresip.log").string();
    const auto cleanUp = [&] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
        std::filesystem::remove_all(baresip, ec);
    };
    {
        Sip::test::peer_process prepare({self, "--prepare-settings", home.string(), std::to_string(registrar.port)},
                                        (home / "prepare.log").string());
        krel_test::wait_until([&] { return prepare.exited(); }, std::chrono::seconds(60));
        if (!prepare.exited() || prepare.status() != 0) {
            state.SkipWithError("the settings file was not written");
            cleanUp();
            return;
        }
    }

    std::vector<double> oursWall, oursCpu, oursOwnCpu, oursContext, theirsWall, theirsCpu;
    const auto counted = [&](const Turn& turn, const char* who) {
        const int bound = turn.bound;
        registrar.removeBindings();
        if (!turn.ok) {
            state.SkipWithError((std::string(who) + ": " + turn.failure).c_str());
            return false;
        }
        if (bound != accountCount) {
            state.SkipWithError((std::string(who) + ": kamailio holds " + std::to_string(bound) + " of " +
                                 std::to_string(accountCount) + " bindings")
                                    .c_str());
            return false;
        }
        return true;
    };
    const auto bound = [&registrar] { return registrar.boundUsers(); };
    const auto ours = [&] {
        return timedProcess(
            {self, "--registering-child", home.string()}, ourLog, false,
            [](const std::string& text) { return text.find("all registered") != std::string::npos; }, bound);
    };
    const auto theirs = [&] {
        return timedProcess({"baresip", "-f", baresip.string()}, theirLog, true, baresipAllRegistered, bound);
    };

    registrar.removeBindings();
    for (auto _ : state) {
        // One turn each first, not counted: the page cache and kamailio's first allocations.
        (void)ours();
        (void)theirs();
        registrar.removeBindings();
        bool failed = false;
        for (int round = 0; round < rounds && !failed; ++round) {
            for (int side = 0; side < 2 && !failed; ++side) {
                const bool oursNow = (side == 0) == (round % 2 == 0);
                const Turn turn = oursNow ? ours() : theirs();
                if (!counted(turn, oursNow ? "ours" : "baresip")) {
                    failed = true;
                    break;
                }
                (oursNow ? oursWall : theirsWall).push_back(turn.wallMs);
                (oursNow ? oursCpu : theirsCpu).push_back(turn.cpuMs);
                if (oursNow) {
                    oursContext.push_back(turn.contextMs);
                    oursOwnCpu.push_back(turn.ownCpuMs);
                }
                std::fprintf(stderr, "round %d %-7s wall %8.1f ms  cpu %8.1f ms%s%s\n", round, oursNow ? "ours" : "baresip",
                             turn.wallMs, turn.cpuMs, oursNow ? "  " : "", oursNow ? turn.detail.c_str() : "");
            }
        }
        if (failed)
            break;
        state.SetIterationTime(medianOf(oursWall) / 1e3);
    }
    state.counters["ours_wall_min_ms"] = minOf(oursWall);
    state.counters["ours_wall_median_ms"] = medianOf(oursWall);
    state.counters["ours_from_context_median_ms"] = medianOf(oursContext);
    state.counters["ours_cpu_median_ms"] = medianOf(oursCpu);
    state.counters["ours_getrusage_cpu_median_ms"] = medianOf(oursOwnCpu);
    state.counters["baresip_wall_min_ms"] = minOf(theirsWall);
    state.counters["baresip_wall_median_ms"] = medianOf(theirsWall);
    state.counters["baresip_cpu_median_ms"] = medianOf(theirsCpu);
    const double b = medianOf(theirsWall);
    state.counters["wall_ratio_median"] = b > 0 ? medianOf(oursWall) / b : 0;
    const double c = medianOf(theirsCpu);
    state.counters["cpu_ratio_median"] = c > 0 ? medianOf(oursCpu) / c : 0;
    cleanUp();
}
BENCHMARK(BM_StartupToAllRegistered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    // The benchmark runs this same program as our side's process.
    if (argc == 4 && std::string(argv[1]) == "--prepare-settings")
        return prepareOurs(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "--registering-child")
        return runOurs(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
