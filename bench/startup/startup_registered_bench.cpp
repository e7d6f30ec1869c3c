// Start-up until every account is registered: a settings file with 20 UDP accounts at kamailio on
// 127.0.0.1, started by the headless SDK in a process of its own, beside baresip started on an
// accounts file of the same 20 accounts at the same kamailio, in the same run, in turns (the order
// swaps each round so that neither side always follows the other's registrations).
//
// Each side is timed from just before its process is made until it says all 20 registrations were
// answered 200: ours prints a line once every agent of the context is Registered, baresip prints a
// "200 OK" line per account on its standard output (read through a pipe, where it writes at once).
// Its CPU at that moment is the scheduler's account of every thread of the process, its memory the
// resident set /proc/PID/smaps_rollup gives (and of it the anonymous part); ours also gives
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
// (SOFTPHONE_STARTUP_ACCOUNTS=1 for the launch of one account to its registration.)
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

// 20 unless SOFTPHONE_STARTUP_ACCOUNTS asks for fewer (1 to 20): one account gives the launch to
// registered of a single account beside baresip with the same one. Read by the children too.
int accountCount() {
    static const int count = [] {
        const char* n = std::getenv("SOFTPHONE_STARTUP_ACCOUNTS");
        const int asked = n ? std::atoi(n) : 0;
        return asked >= 1 && asked <= 20 ? asked : 20;
    }();
    return count;
}
constexpr int rounds = 7;
constexpr int turnTimeoutMs = 30000;

std::string userName(int i) {
    char name[16];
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
    for (int i = 0; i < accountCount(); ++i) {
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
    if (!agents || agents->agents().size() != static_cast<std::size_t>(accountCount()))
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
    for (int registered = 0; (registered = registeredCount()) < accountCount();) {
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
    // Idles as the application does, its loop waiting for the next timer or message, until the
    // benchmark closes our standard input; a thread of the benchmark's own waits for that, blocked
    // in read, so that the SDK's threads are all that wake while it idles.
    std::thread stdinClosed([&pump] {
        char ignored[64];
        while (::read(0, ignored, sizeof ignored) > 0) {
        }
        pump.quit();
    });
    pump.run();
    stdinClosed.join();
    // Ended as the application ends: the orderly termination unregisters every account and stores
    // the registration records, so that the next start is a start after a normal exit.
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
    double rssMb = 0;        // resident set at that moment (smaps_rollup's Rss)
    double anonMb = 0;       // of it anonymous memory: heap, stacks, the allocator's arenas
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

// The process's resident set and its anonymous part, in MB, from /proc/PID/smaps_rollup.
std::pair<double, double> residentMb(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    double rssKb = 0, anonKb = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Rss:", 0) == 0)
            rssKb = std::atof(line.c_str() + 4);
        else if (line.rfind("Anonymous:", 0) == 0)
            anonKb = std::atof(line.c_str() + 10);
    }
    return {rssKb / 1024.0, anonKb / 1024.0};
}

// With SOFTPHONE_STARTUP_SMAPS=DIR, the whole /proc/PID/smaps at that moment is copied to DIR (one file
// a start, named after the program and the process), for a breakdown of the resident set by mapping.
void keepMappings(pid_t pid, const std::string& program) {
    const char* dir = std::getenv("SOFTPHONE_STARTUP_SMAPS");
    if (!dir || !*dir)
        return;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream copy(std::filesystem::path(dir) /
                       (std::filesystem::path(program).filename().string() + "-" + std::to_string(pid) + ".smaps"));
    copy << smaps.rdbuf();
}

double numberAfter(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size());
}

// A child with its standard output on a pipe, its standard input on another (closing it asks our
// process to end) and its standard error in `log`.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& log) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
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
        _out = out[0];
        _in = in[1];
    }
    ~ChildProcess() { end(false); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    const std::string& output() const { return _text; }

    // Reads its output until `done` says from the output so far that it is there, the output ends or
    // `deadline` passes; `failure` says which of the last two.
    bool readUntil(const std::function<bool(const std::string&)>& done, Clock::time_point deadline,
                   std::string& failure) {
        while (!done(_text)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                failure = "not all registered in time";
                return false;
            }
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            if (!readSome()) {
                failure = "the process ended";
                return false;
            }
        }
        return true;
    }

    // Reads what the children write until `deadline`, so that none waits on a full pipe.
    static void drainUntil(const std::vector<ChildProcess*>& children, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return;
            std::vector<pollfd> fds;
            for (ChildProcess* c : children)
                fds.push_back({c->_out, static_cast<short>(c->_out >= 0 ? POLLIN : 0), 0});
            if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0 && !children[i]->readSome()) {
                    ::close(children[i]->_out);
                    children[i]->_out = -1;
                }
        }
    }

    // Asks it to end as a user would end it (ours by closing its standard input: it closes its
    // context; baresip by SIGTERM: both unregister), so that the next start finds what a start after
    // a normal exit finds; it is killed if it does not end within 10 s.
    void end(bool bySignal) {
        if (_pid <= 0)
            return;
        if (bySignal)
            ::kill(_pid, SIGTERM);
        if (_in >= 0)
            ::close(_in);
        _in = -1;
        int status = 0;
        const auto ended = Clock::now() + std::chrono::seconds(10);
        bool reaped = false;
        while (!reaped && Clock::now() < ended) {
            // Read what it still writes, so that it never waits on a full pipe while it ends.
            pollfd p{_out, POLLIN, 0};
            if (_out >= 0 && ::poll(&p, 1, 20) > 0 && !readSome()) {
                ::close(_out);
                _out = -1;
            } else if (_out < 0) {
                ::usleep(20000);
            }
            reaped = ::waitpid(_pid, &status, WNOHANG) == _pid;
        }
        if (!reaped) {
            ::kill(-_pid, SIGKILL);
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
        _pid = -1;
        if (_out >= 0)
            ::close(_out);
        _out = -1;
    }

private:
    bool readSome() {
        char buffer[4096];
        const ssize_t n = ::read(_out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        _text.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t _pid = -1;
    int _out = -1;
    int _in = -1;
    std::string _text;
};

// Runs `argv` until `done` says from its output that all are registered; then `atDone` runs while
// the process still runs, and the process is ended as a user ends it.
Turn timedProcess(const std::vector<std::string>& argv, const std::string& log, bool endBySignal,
                  const std::function<bool(const std::string&)>& done, const std::function<int()>& atDone) {
    Turn turn;
    const auto start = Clock::now();
    ChildProcess child(argv, log);
    if (!child.started()) {
        turn.failure = "no process";
        return turn;
    }
    const bool finished = child.readUntil(done, start + std::chrono::milliseconds(turnTimeoutMs), turn.failure);
    const auto stop = Clock::now();
    turn.cpuMs = processCpuMs(child.pid());
    std::tie(turn.rssMb, turn.anonMb) = residentMb(child.pid());
    keepMappings(child.pid(), argv.front());
    if (finished)
        turn.bound = atDone();
    child.end(endBySignal);
    const std::string& text = child.output();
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

// One contact of a user at kamailio.
struct Binding {
    std::string aor;
    std::string address;
    int expires = 0; // seconds left
    std::string callId;
    int cseq = 0;
};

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
        for (int i = 0; i < accountCount(); ++i)
            if (dump.find("AoR: " + userName(i) + "\n") != std::string::npos)
                ++bound;
        return bound;
    }
    // Every contact kamailio holds now, from ul.dump: "AoR: u01", then per contact "Address: sip:...",
    // "Expires: 297", "Call-ID: ...", "CSeq: 2" among others.
    std::vector<Binding> bindings() {
        std::vector<Binding> all;
        std::istringstream lines(kamcmd("ul.dump"));
        std::string aor;
        const auto value = [](const std::string& line, const char* key) -> std::optional<std::string> {
            const auto at = line.find_first_not_of(" \t");
            if (at == std::string::npos || line.compare(at, std::strlen(key), key) != 0)
                return std::nullopt;
            return line.substr(at + std::strlen(key));
        };
        for (std::string line; std::getline(lines, line);) {
            if (auto v = value(line, "AoR: "))
                aor = *v;
            else if (auto v = value(line, "Address: "))
                all.push_back(Binding{aor, *v, 0, {}, 0});
            else if (all.empty())
                continue;
            else if (auto v = value(line, "Expires: "))
                all.back().expires = std::atoi(v->c_str());
            else if (auto v = value(line, "Call-ID: "))
                all.back().callId = *v;
            else if (auto v = value(line, "CSeq: "))
                all.back().cseq = std::atoi(v->c_str());
        }
        return all;
    }
    void removeBindings() {
        for (int i = 0; i < accountCount(); ++i)
            (void)kamcmd("ul.rm location " + userName(i));
    }
    std::uint16_t port = 0;

private:
    std::string config() const {
        std::string users;
        for (int i = 0; i < accountCount(); ++i)
            users += "    $sht(users=>" + userName(i) + ") = \"" + password(i) + "\";\n";
        std::string text = Sip::test::kamailio_registrar_config(
            "listen=udp:127.0.0.1:" + std::to_string(port) + "\n",
            "loadmodule \"ctl.so\"\nmodparam(\"ctl\", \"binrpc\", \"" + _control + "\")\n");
        const std::string alice = "    $sht(users=>alice) = \"secret\";\n";
        text.replace(text.find(alice), alice.size(), users);
        return text;
    }
    std::string kamcmd(const std::string& command) { return Sip::test::kamcmd(_control, command); }

    std::unique_ptr<Sip::test::kamailio_process> _kamailio;
    std::string _control;
};

// A private folder for baresip: its config (no audio device, only what registering needs, as the
// call benchmarks run it) and an accounts file of the same 20 accounts.
// `listenPort` is the port of its contacts.
std::filesystem::path baresipFolder(std::uint16_t registrarPort, std::uint16_t& listenPort) {
    listenPort = Sip::test::free_udp_port();
    const auto dir = std::filesystem::temp_directory_path() / ("startup_bench_baresip_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream accounts(dir / "accounts");
    for (int i = 0; i < accountCount(); ++i)
        accounts << "<sip:" << userName(i) << "@127.0.0.1:" << registrarPort << ";transport=udp>;auth_pass="
                 << password(i) << ";regint=300\n";
    std::ofstream(dir / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << listenPort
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
    for (int i = 0; i < accountCount(); ++i)
        if (!users.count(userName(i)))
            return false;
    return true;
}

// Writes the settings file under `home` in a process of its own, as the first start would.
bool writeSettings(const std::string& self, const std::filesystem::path& home, std::uint16_t registrarPort) {
    Sip::test::peer_process prepare({self, "--prepare-settings", home.string(), std::to_string(registrarPort)},
                                    (home / "prepare.log").string());
    krel_test::wait_until([&] { return prepare.exited(); }, std::chrono::seconds(60));
    return prepare.exited() && prepare.status() == 0;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// What both benchmarks of the 20 accounts start from: kamailio with the 20 users, our home folder
// with its settings file, and baresip's folder with the same accounts; the folders go with it.
// `ready` is false, with the reason given to the benchmark, when something could not be made.
struct TwentyAccounts {
    TwentyAccounts(benchmark::State& state, const char* homeName) {
        if (!Sip::test::have_program("kamailio") || !Sip::test::have_program("kamcmd") ||
            !Sip::test::have_program("baresip")) {
            state.SkipWithError("kamailio, kamcmd and baresip are needed");
            return;
        }
        if (!registrar.running()) {
            state.SkipWithError("kamailio did not start");
            return;
        }
        home = std::filesystem::temp_directory_path() / (homeName + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        baresip = baresipFolder(registrar.port, baresipPort);
        if (!writeSettings(self, home, registrar.port)) {
            state.SkipWithError("the settings file was not written");
            return;
        }
        ready = true;
    }
    ~TwentyAccounts() {
        std::error_code ec;
        if (!home.empty())
            std::filesystem::remove_all(home, ec);
        if (!baresip.empty())
            std::filesystem::remove_all(baresip, ec);
    }
    TwentyAccounts(const TwentyAccounts&) = delete;
    TwentyAccounts& operator=(const TwentyAccounts&) = delete;

    Registrar registrar;
    std::filesystem::path home, baresip;
    std::uint16_t baresipPort = 0;
    const std::string self = selfPath();
    bool ready = false;
};

void BM_StartupToAllRegistered(benchmark::State& state) {
    TwentyAccounts setup(state, "startup_bench_home_");
    if (!setup.ready)
        return;
    Registrar& registrar = setup.registrar;
    const auto& home = setup.home;
    const auto& baresip = setup.baresip;
    const std::string& self = setup.self;
    const std::string ourLog = (home / "ours.log").string(), theirLog = (baresip / "baresip.log").string();

    std::vector<double> oursWall, oursCpu, oursOwnCpu, oursContext, theirsWall, theirsCpu;
    std::vector<double> oursRss, oursAnon, theirsRss, theirsAnon;
    const auto counted = [&](const Turn& turn, const char* who) {
        const int bound = turn.bound;
        registrar.removeBindings();
        if (!turn.ok) {
            state.SkipWithError((std::string(who) + ": " + turn.failure).c_str());
            return false;
        }
        if (bound != accountCount()) {
            state.SkipWithError((std::string(who) + ": kamailio holds " + std::to_string(bound) + " of " +
                                 std::to_string(accountCount()) + " bindings")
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
                (oursNow ? oursRss : theirsRss).push_back(turn.rssMb);
                (oursNow ? oursAnon : theirsAnon).push_back(turn.anonMb);
                if (oursNow) {
                    oursContext.push_back(turn.contextMs);
                    oursOwnCpu.push_back(turn.ownCpuMs);
                }
                std::fprintf(stderr, "round %d %-7s wall %8.1f ms  cpu %8.1f ms  rss %5.1f MB (anon %4.1f)%s%s\n", round,
                             oursNow ? "ours" : "baresip", turn.wallMs, turn.cpuMs, turn.rssMb, turn.anonMb,
                             oursNow ? "  " : "", oursNow ? turn.detail.c_str() : "");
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
    // Memory at the registered moment, both sides read the same way.
    state.counters["ours_rss_median_mb"] = medianOf(oursRss);
    state.counters["ours_anon_median_mb"] = medianOf(oursAnon);
    state.counters["baresip_rss_median_mb"] = medianOf(theirsRss);
    state.counters["baresip_anon_median_mb"] = medianOf(theirsAnon);
    const double r = medianOf(theirsRss);
    state.counters["rss_ratio_median"] = r > 0 ? medianOf(oursRss) / r : 0;
}
BENCHMARK(BM_StartupToAllRegistered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- idling once registered

constexpr int idleRounds = 3;
constexpr int idleWindowS = 60;
// After the last 200 of both sides and before the window: what follows a registration (its record
// stored, the first housekeeping run) is start-up, not idling.
constexpr int idleSettleMs = 6000;

// What the scheduler counted for a process so far.
struct ProcessCounters {
    double cpuMs = 0;       // schedstat of the threads there now, in ns
    double statCpuMs = 0;   // /proc/PID/stat utime+stime: in ticks, but it keeps the time of ended threads
    long voluntary = 0;     // voluntary context switches of the threads there now: its wake-ups
    long involuntary = 0;
    int threads = 0;
};

ProcessCounters processCounters(pid_t pid) {
    ProcessCounters c;
    const std::string proc = "/proc/" + std::to_string(pid);
    c.cpuMs = processCpuMs(pid);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        ++c.threads;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                c.voluntary += std::atol(line.c_str() + line.find(':') + 1);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                c.involuntary += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    std::ifstream statFile(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis start at the third, the state; utime and
    // stime are the 14th and the 15th.
    if (const auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && (fields >> field); ++i) {
            if (i == 14)
                utime = std::atof(field.c_str());
            if (i == 15)
                stime = std::atof(field.c_str());
        }
        c.statCpuMs = (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return c;
}

// One side's contacts in a ul.dump: baresip's are at its listening port, ours are the rest.
struct SideBindings {
    std::set<std::string> users;
    std::vector<Binding> contacts;
    int longestExpires = 0;
};
SideBindings sideOf(const std::vector<Binding>& all, std::uint16_t baresipPort, bool baresip) {
    SideBindings side;
    const std::string at = "127.0.0.1:" + std::to_string(baresipPort);
    for (const Binding& b : all) {
        if ((b.address.find(at) != std::string::npos) != baresip)
            continue;
        side.users.insert(b.aor);
        side.contacts.push_back(b);
        side.longestExpires = std::max(side.longestExpires, b.expires);
    }
    return side;
}
// Contacts refreshed (or made) between the two dumps: a later CSeq, or a Call-ID not there before.
int reRegistered(const SideBindings& before, const SideBindings& after) {
    int refreshed = 0;
    for (const Binding& b : after.contacts) {
        const auto was = std::find_if(before.contacts.begin(), before.contacts.end(), [&b](const Binding& old) {
            return old.aor == b.aor && old.address == b.address && old.callId == b.callId;
        });
        if (was == before.contacts.end() || was->cseq != b.cseq)
            ++refreshed;
    }
    return refreshed;
}

// Idle CPU once every account is registered: kamailio, our headless SDK over the 20 accounts and
// baresip over the same 20 as in the start-up benchmark, both running at once, so that the same
// window of the same loaded machine is measured for both (they share nothing but the registrar,
// which sends neither side anything while it idles). Each round starts both sides (the first one
// alternating), waits until both have all 20 registered and a little more, then reads each
// process's counters at the start and the end of 60 s: CPU of all threads (the scheduler's
// nanoseconds, with /proc/PID/stat's ticks, which keep ended threads' time, beside it) and the
// voluntary context switches, each a wake-up from a wait. Both ask for 300 s and kamailio grants
// what is asked, so neither side refreshes inside the window; the round's kamailio dumps at the
// window's ends check that (a refresh on one side only would not count) and that all 20 users are
// bound by each side throughout.
//
// Run by hand:
//   libtessara_startup_bench --benchmark_filter=IdleCpuWith20Accounts
// (SOFTPHONE_IDLE_WINDOW_S and SOFTPHONE_IDLE_ROUNDS change the window and the number of rounds for
// a quick or a long look; the figures are for three rounds of 60 s.)
void BM_IdleCpuWith20Accounts(benchmark::State& state) {
    int windowS = idleWindowS;
    if (const char* w = std::getenv("SOFTPHONE_IDLE_WINDOW_S"); w && std::atoi(w) > 0)
        windowS = std::atoi(w);
    int roundCount = idleRounds;
    if (const char* r = std::getenv("SOFTPHONE_IDLE_ROUNDS"); r && std::atoi(r) > 0)
        roundCount = std::atoi(r);
    TwentyAccounts setup(state, "idle_bench_home_");
    if (!setup.ready)
        return;
    Registrar& registrar = setup.registrar;
    const auto& home = setup.home;
    const auto& baresip = setup.baresip;
    const std::uint16_t baresipPort = setup.baresipPort;
    const std::string& self = setup.self;

    std::vector<double> oursCpu, oursStatCpu, oursWakeups, theirsCpu, theirsStatCpu, theirsWakeups;
    std::vector<double> oursRss, oursAnon, theirsRss, theirsAnon; // at the window's end
    int oursRefreshed = 0, theirsRefreshed = 0, oursExpires = 0, theirsExpires = 0, oursThreads = 0, theirsThreads = 0;
    registrar.removeBindings();
    for (auto _ : state) {
        for (int round = 0; round < roundCount; ++round) {
            const bool oursFirst = round % 2 == 0;
            std::unique_ptr<ChildProcess> ours, theirs;
            std::string failure;
            const auto startOurs = [&] {
                ours = std::make_unique<ChildProcess>(std::vector<std::string>{self, "--registering-child", home.string()},
                                                      (home / "ours.log").string());
                return ours->readUntil(
                    [](const std::string& text) { return text.find("all registered") != std::string::npos; },
                    Clock::now() + std::chrono::milliseconds(turnTimeoutMs), failure);
            };
            const auto startTheirs = [&] {
                theirs = std::make_unique<ChildProcess>(std::vector<std::string>{"baresip", "-f", baresip.string()},
                                                        (baresip / "baresip.log").string());
                return theirs->readUntil(baresipAllRegistered, Clock::now() + std::chrono::milliseconds(turnTimeoutMs),
                                         failure);
            };
            const bool up = oursFirst ? startOurs() && startTheirs() : startTheirs() && startOurs();
            if (!up) {
                // The side started last is the one that failed.
                const bool oursFailed = oursFirst ? !theirs : static_cast<bool>(ours);
                state.SkipWithError(((oursFailed ? "ours: " : "baresip: ") + failure).c_str());
            }
            bool counted = up;
            if (up) {
                ChildProcess::drainUntil({ours.get(), theirs.get()}, Clock::now() + std::chrono::milliseconds(idleSettleMs));
                const std::vector<Binding> before = registrar.bindings();
                const ProcessCounters ours0 = processCounters(ours->pid()), theirs0 = processCounters(theirs->pid());
                const auto t0 = Clock::now();
                ChildProcess::drainUntil({ours.get(), theirs.get()}, t0 + std::chrono::seconds(windowS));
                const ProcessCounters ours1 = processCounters(ours->pid()), theirs1 = processCounters(theirs->pid());
                const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                const auto [oursRssMb, oursAnonMb] = residentMb(ours->pid());
                const auto [theirsRssMb, theirsAnonMb] = residentMb(theirs->pid());
                keepMappings(ours->pid(), self);
                keepMappings(theirs->pid(), "baresip");
                const std::vector<Binding> after = registrar.bindings();

                const SideBindings oursBefore = sideOf(before, baresipPort, false), oursAfter = sideOf(after, baresipPort, false);
                const SideBindings theirsBefore = sideOf(before, baresipPort, true), theirsAfter = sideOf(after, baresipPort, true);
                const int oursRe = reRegistered(oursBefore, oursAfter), theirsRe = reRegistered(theirsBefore, theirsAfter);
                oursRefreshed += oursRe;
                theirsRefreshed += theirsRe;
                oursExpires = std::max(oursExpires, oursBefore.longestExpires);
                theirsExpires = std::max(theirsExpires, theirsBefore.longestExpires);
                oursThreads = std::max(oursThreads, ours1.threads);
                theirsThreads = std::max(theirsThreads, theirs1.threads);
                std::fprintf(stderr,
                             "round %d (%s first) %.1f s: ours cpu %.1f ms (stat %.0f) wake-ups %ld (%.1f/s) involuntary %ld "
                             "threads %d->%d bound %zu/%zu refreshed %d expires %d | baresip cpu %.1f ms (stat %.0f) "
                             "wake-ups %ld (%.1f/s) involuntary %ld threads %d->%d bound %zu/%zu refreshed %d expires %d | "
                             "rss ours %.1f MB (anon %.1f) baresip %.1f MB (anon %.1f)\n",
                             round, oursFirst ? "ours" : "baresip", seconds, ours1.cpuMs - ours0.cpuMs,
                             ours1.statCpuMs - ours0.statCpuMs, ours1.voluntary - ours0.voluntary,
                             (ours1.voluntary - ours0.voluntary) / seconds, ours1.involuntary - ours0.involuntary,
                             ours0.threads, ours1.threads, oursBefore.users.size(), oursAfter.users.size(), oursRe,
                             oursBefore.longestExpires, theirs1.cpuMs - theirs0.cpuMs,
                             theirs1.statCpuMs - theirs0.statCpuMs, theirs1.voluntary - theirs0.voluntary,
                             (theirs1.voluntary - theirs0.voluntary) / seconds, theirs1.involuntary - theirs0.involuntary,
                             theirs0.threads, theirs1.threads, theirsBefore.users.size(), theirsAfter.users.size(),
                             theirsRe, theirsBefore.longestExpires, oursRssMb, oursAnonMb, theirsRssMb, theirsAnonMb);
                const auto all = [](const SideBindings& s) { return s.users.size() == static_cast<std::size_t>(accountCount()); };
                if (!all(oursBefore) || !all(oursAfter) || !all(theirsBefore) || !all(theirsAfter)) {
                    state.SkipWithError("kamailio did not hold all 20 users of both sides through the window");
                    counted = false;
                } else if ((oursRe > 0) != (theirsRe > 0)) {
                    state.SkipWithError("one side only refreshed its registrations inside the window");
                    counted = false;
                }
                if (counted) {
                    oursCpu.push_back(ours1.cpuMs - ours0.cpuMs);
                    oursStatCpu.push_back(ours1.statCpuMs - ours0.statCpuMs);
                    oursWakeups.push_back(static_cast<double>(ours1.voluntary - ours0.voluntary));
                    theirsCpu.push_back(theirs1.cpuMs - theirs0.cpuMs);
                    theirsStatCpu.push_back(theirs1.statCpuMs - theirs0.statCpuMs);
                    theirsWakeups.push_back(static_cast<double>(theirs1.voluntary - theirs0.voluntary));
                    oursRss.push_back(oursRssMb);
                    oursAnon.push_back(oursAnonMb);
                    theirsRss.push_back(theirsRssMb);
                    theirsAnon.push_back(theirsAnonMb);
                }
            }
            if (ours)
                ours->end(false);
            if (theirs)
                theirs->end(true);
            registrar.removeBindings();
            if (!counted)
                break;
        }
        state.SetIterationTime(windowS);
    }
    state.counters["ours_cpu_ms"] = medianOf(oursCpu);
    state.counters["ours_stat_cpu_ms"] = medianOf(oursStatCpu);
    state.counters["ours_wakeups"] = medianOf(oursWakeups);
    state.counters["baresip_cpu_ms"] = medianOf(theirsCpu);
    state.counters["baresip_stat_cpu_ms"] = medianOf(theirsStatCpu);
    state.counters["baresip_wakeups"] = medianOf(theirsWakeups);
    const double c = medianOf(theirsCpu);
    state.counters["cpu_ratio"] = c > 0 ? medianOf(oursCpu) / c : 0;
    const double w = medianOf(theirsWakeups);
    state.counters["wakeup_ratio"] = w > 0 ? medianOf(oursWakeups) / w : 0;
    state.counters["ours_refreshed"] = oursRefreshed;
    state.counters["baresip_refreshed"] = theirsRefreshed;
    state.counters["ours_expires_s"] = oursExpires;
    state.counters["baresip_expires_s"] = theirsExpires;
    state.counters["ours_threads"] = oursThreads;
    state.counters["baresip_threads"] = theirsThreads;
    // The resident set after the idle window, read as the start-up benchmark reads it.
    state.counters["ours_rss_mb"] = medianOf(oursRss);
    state.counters["ours_anon_mb"] = medianOf(oursAnon);
    state.counters["baresip_rss_mb"] = medianOf(theirsRss);
    state.counters["baresip_anon_mb"] = medianOf(theirsAnon);
    const double r = medianOf(theirsRss);
    state.counters["rss_ratio"] = r > 0 ? medianOf(oursRss) / r : 0;
}
BENCHMARK(BM_IdleCpuWith20Accounts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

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
