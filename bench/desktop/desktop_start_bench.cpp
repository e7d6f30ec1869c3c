// The desktop program's start and idle footprint beside linphone-desktop (Debian's 4.4, on Qt 5 and
// QML) and beside a bare Qt 6 Widgets window (minimal_window.cpp), each started as a fresh process on
// one Xvfb display with one private session bus (the configuration scripts/run.sh gives it), both
// softphones configured with the same account at one kamailio on 127.0.0.1.
//
// BM_DesktopFirstWindow: from just before the process is made until the X server reports the first
// top-level window of the display mapped: MapNotify on the root window, override-redirect windows
// left out; no window manager runs, so a top-level window is a child of the root. At that event the
// program's process group is stopped (SIGSTOP) while its CPU is read, the scheduler's account of
// every thread of every process in the group, then let go. Rounds take the three in turns, the order
// rotating each round; the first round is not counted: it writes each program's profile, so every
// counted start is a restart over a profile, as a user's every start but the first is. Each process
// is then ended by SIGTERM, as a session's end ends it, and is gone before the next start.
//
// BM_DesktopIdleRegistered: each softphone in turn, until 60 s after its start with its account
// registered (kamailio holds a binding for alice, asked with kamcmd while the program runs and again
// at the end of the minute); then the Rss and Pss of every process in its group from smaps_rollup,
// and its CPU over the minute and over its last 50 s (utime + stime, which keep the time of threads
// that ended). Its time column is our start to the binding's first sight, asked every 100 ms.
//
// Run by hand (it starts Xvfb, dbus-daemon and kamailio itself, and stops them by process id):
//   softphone_desktop_bench
//   softphone_desktop_bench --benchmark_filter=FirstWindow
// SOFTPHONE_DESKTOP_ROUNDS (counted rounds, default 9) and SOFTPHONE_DESKTOP_IDLE_ROUNDS (default 3)
// set the counts; SOFTPHONE_DESKTOP_FLOOR names another program in the bare window's place.
#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int envCount(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int asked = text ? std::atoi(text) : 0;
    return asked >= 1 && asked <= 100 ? asked : fallback;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double medianOf(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- processes

// A program in a process group of its own, its output in a file, with exactly the environment given;
// `fd3`, when given, is its descriptor 3 (where Xvfb and dbus-daemon write their display and address).
class Process {
public:
    Process(const std::vector<std::string>& args, const std::vector<std::string>& environment, const fs::path& folder,
            const fs::path& log, int fd3 = -1) {
        std::vector<char*> argv, envp;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(null, 0);
            ::dup2(out >= 0 ? out : null, 1);
            ::dup2(out >= 0 ? out : null, 2);
            if (fd3 >= 0)
                ::dup2(fd3, 3);
            if (::chdir(folder.c_str()) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(_pid, _pid);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { end(20000); }

    pid_t pid() const { return _pid; }
    bool exited() {
        if (!_exited && _pid > 0 && ::waitpid(_pid, &_status, WNOHANG) == _pid)
            _exited = true;
        return _exited;
    }
    // The processes of its group now, the leader first.
    std::vector<pid_t> group() const {
        std::vector<pid_t> pids;
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* entry = ::readdir(proc)) {
                const pid_t pid = std::atoi(entry->d_name);
                if (pid <= 0)
                    continue;
                const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
                const auto close = stat.rfind(')');
                if (close == std::string::npos)
                    continue;
                // After the command: state, parent, group.
                std::istringstream fields(stat.substr(close + 1));
                std::string state;
                pid_t parent = 0, group = 0;
                fields >> state >> parent >> group;
                if (group == _pid && state != "Z")
                    pids.push_back(pid);
            }
            ::closedir(proc);
        }
        std::sort(pids.begin(), pids.end(), [this](pid_t a, pid_t b) { return a == _pid || (b != _pid && a < b); });
        return pids;
    }
    void signalGroup(int signal) const {
        if (_pid > 0)
            ::kill(-_pid, signal);
    }
    // Asks the program to end (SIGTERM), waits up to `ms` for it, kills the group then; returns once
    // no process of the group is left.
    void end(int ms) {
        if (_pid <= 0)
            return;
        if (!exited()) {
            ::kill(_pid, SIGTERM);
            if (!krel_test::wait_until([this] { return exited(); }, std::chrono::milliseconds(ms))) {
                _killed = true;
                signalGroup(SIGKILL);
                ::waitpid(_pid, &_status, 0);
                _exited = true;
            }
        }
        if (!krel_test::wait_until([this] { return group().empty(); }, std::chrono::seconds(5)))
            signalGroup(SIGKILL);
        krel_test::wait_until([this] { return group().empty(); }, std::chrono::seconds(5));
        _pid = -1;
    }
    bool killed() const { return _killed; }

private:
    pid_t _pid = -1;
    int _status = 0;
    bool _exited = false;
    bool _killed = false;
};

// One line written by a process to the pipe it was given, within `ms`.
std::string readLine(int fd, int ms) {
    std::string line;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

// What the scheduler counted for every thread of the processes now in the group, in ms.
double threadsCpuMs(const std::vector<pid_t>& pids) {
    double ns = 0;
    for (pid_t pid : pids) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream schedstat(task.path() / "schedstat");
            double runtime = 0;
            if (schedstat >> runtime)
                ns += runtime;
        }
    }
    return ns / 1e6;
}

// utime + stime of the processes (ended threads included), in ms.
double statCpuMs(const std::vector<pid_t>& pids) {
    double ticks = 0;
    for (pid_t pid : pids) {
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        for (int i = 3; i <= 15 && (fields >> field); ++i)
            if (i == 14 || i == 15)
                ticks += std::atof(field.c_str());
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Memory {
    double rssMb = 0;
    double pssMb = 0;
    int processes = 0;
    int threads = 0;
};

Memory memoryOf(const std::vector<pid_t>& pids) {
    Memory m;
    for (pid_t pid : pids) {
        ++m.processes;
        std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Rss:", 0) == 0)
                m.rssMb += std::atof(line.c_str() + 4) / 1024.0;
            else if (line.rfind("Pss:", 0) == 0)
                m.pssMb += std::atof(line.c_str() + 4) / 1024.0;
        }
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            (void)task;
            ++m.threads;
        }
    }
    return m;
}

// ---- the desktop: Xvfb, a private session bus, and an X connection that sees top-level windows map

class Desktop {
public:
    explicit Desktop(const fs::path& folder) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        _xvfb = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                                     "tcp", "-noreset"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder, folder / "xvfb.log", pipeFds[1]);
        ::close(pipeFds[1]);
        const std::string number = readLine(pipeFds[0], 10000);
        ::close(pipeFds[0]);
        if (number.empty())
            return;
        display = ":" + number;

        // The session bus of scripts/run.sh: it starts no services on demand, so neither program
        // waits on a keyring daemon's password dialog.
        const fs::path config = folder / "session-bus.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        if (::pipe(pipeFds) != 0)
            return;
        _bus = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                     "--print-address=3"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder, folder / "bus.log", pipeFds[1]);
        ::close(pipeFds[1]);
        busAddress = readLine(pipeFds[0], 10000);
        ::close(pipeFds[0]);
        if (busAddress.empty())
            return;

        _x = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(_x))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_x)).data;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_void_cookie_t cookie = xcb_change_window_attributes_checked(_x, screen->root, XCB_CW_EVENT_MASK, &mask);
        if (xcb_generic_error_t* error = xcb_request_check(_x, cookie)) {
            std::free(error);
            return;
        }
        _ready = true;
    }
    ~Desktop() {
        if (_x)
            xcb_disconnect(_x);
        _bus.reset();
        _xvfb.reset();
    }
    bool ready() const { return _ready; }

    // Forgets the window events so far (those of the programs before).
    void drain() {
        xcb_flush(_x);
        while (xcb_generic_event_t* event = xcb_poll_for_event(_x))
            std::free(event);
    }
    // The moment the first top-level window maps, unless `deadline` passes or `gone` says first.
    std::optional<Clock::time_point> waitForMap(Clock::time_point deadline, const std::function<bool()>& gone) {
        const int fd = xcb_get_file_descriptor(_x);
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(_x)) {
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                                    !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
                std::free(event);
                if (mapped)
                    return Clock::now();
            }
            if (xcb_connection_has_error(_x) || Clock::now() >= deadline || gone())
                return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }

    std::string display;
    std::string busAddress;

private:
    std::unique_ptr<Process> _xvfb;
    std::unique_ptr<Process> _bus;
    xcb_connection_t* _x = nullptr;
    bool _ready = false;
};

// ---- kamailio with alice, its bindings in memory, asked through its control socket

class Registrar {
public:
    Registrar() {
        for (int attempt = 0; attempt < 3 && !_kamailio; ++attempt) {
            port = Sip::test::free_udp_port();
            _kamailio = std::make_unique<Sip::test::kamailio_process>("desktop" + std::to_string(port));
            _control = "unix:" + (_kamailio->folder() / "ctl.sock").string();
            _kamailio->start(Sip::test::kamailio_registrar_config(
                "listen=udp:127.0.0.1:" + std::to_string(port) + "\n",
                "loadmodule \"ctl.so\"\nmodparam(\"ctl\", \"binrpc\", \"" + _control + "\")\n"));
            if (!_kamailio->wait_for({{SOCK_DGRAM, port}}))
                _kamailio.reset();
        }
    }
    bool running() { return _kamailio && _kamailio->running(); }
    bool aliceBound() { return kamcmd("ul.dump brief").find("AoR: alice\n") != std::string::npos; }
    void removeBindings() { (void)kamcmd("ul.rm location alice"); }
    std::uint16_t port = 0;

private:
    std::string kamcmd(const std::string& command) { return Sip::test::kamcmd(_control, command); }
    std::unique_ptr<Sip::test::kamailio_process> _kamailio;
    std::string _control;
};

// ---- the programs

struct Program {
    std::string name;
    std::string path;
    fs::path home;
};

void makeHome(const fs::path& home) {
    for (const char* folder : {".config", ".local/share", ".cache", ".local/state", "run"}) {
        fs::create_directories(home / folder);
        fs::permissions(home / folder, fs::perms::owner_all);
    }
}

// The account both softphones register: alice at the registrar over UDP, a port of the program's own
// choosing, five-minute registrations.
void provisionOurs(const fs::path& home, std::uint16_t registrar) {
    fs::create_directories(home / ".local/share/softphone/Data");
    std::ofstream(home / ".local/share/softphone/Data/provisioning.xml")
        << "<provisioning><accounts><account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:"
        << registrar
        << "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
           "<icm>keepAwake</icm></account></accounts></provisioning>";
}

void provisionLinphone(const fs::path& home, std::uint16_t registrar) {
    fs::create_directories(home / ".config/linphone");
    const std::string server = "127.0.0.1:" + std::to_string(registrar);
    std::ofstream(home / ".config/linphone/linphonerc")
        << "[sip]\nsip_port=-1\nsip_tcp_port=0\nsip_tls_port=0\ndefault_proxy=0\n\n"
           "[proxy_0]\nreg_proxy=<sip:"
        << server << ";transport=udp>\nreg_identity=\"alice\" <sip:alice@" << server
        << ">\nreg_expires=300\nreg_sendregister=1\npublish=0\n\n"
           "[auth_info_0]\nusername=alice\npasswd=secret\n";
}

std::vector<std::string> environmentOf(const Program& program, const Desktop& desktop) {
    const std::string home = program.home.string();
    return {"PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CACHE_HOME=" + home + "/.cache",
            "XDG_STATE_HOME=" + home + "/.local/state",
            "XDG_RUNTIME_DIR=" + home + "/run",
            "DISPLAY=" + desktop.display,
            "DBUS_SESSION_BUS_ADDRESS=" + desktop.busAddress};
}

std::unique_ptr<Process> start(const Program& program, const Desktop& desktop) {
    return std::make_unique<Process>(std::vector<std::string>{program.path}, environmentOf(program, desktop),
                                     program.home, program.home / "output.log");
}

// Everything the benchmarks share, made once and taken down from main.
struct Bench {
    fs::path folder;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<Registrar> registrar;
    Program ours, linphone, minimal;
    std::string problem;

    Bench() {
        folder = fs::temp_directory_path() / ("softphone_desktop_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        if (!fs::exists("/usr/bin/linphone") || !fs::exists("/usr/bin/Xvfb") || !Sip::test::have_program("kamailio") ||
            !Sip::test::have_program("kamcmd")) {
            problem = "linphone-desktop, Xvfb, kamailio and kamcmd are needed";
            return;
        }
        desktop = std::make_unique<Desktop>(folder);
        if (!desktop->ready()) {
            problem = "Xvfb or the session bus did not start";
            return;
        }
        registrar = std::make_unique<Registrar>();
        if (!registrar->running()) {
            problem = "kamailio did not start";
            return;
        }
        ours = {"ours", SOFTPHONE_PROGRAM, folder / "ours"};
        linphone = {"linphone", "/usr/bin/linphone", folder / "linphone"};
        const char* floor = std::getenv("SOFTPHONE_DESKTOP_FLOOR");
        minimal = {"minimal", floor && *floor ? floor : SOFTPHONE_MINIMAL_WINDOW, folder / "minimal"};
        for (const Program* p : {&ours, &linphone, &minimal})
            makeHome(p->home);
        provisionOurs(ours.home, registrar->port);
        provisionLinphone(linphone.home, registrar->port);
    }
    ~Bench() {
        registrar.reset();
        desktop.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

std::unique_ptr<Bench> bench;

Bench& shared() {
    if (!bench)
        bench = std::make_unique<Bench>();
    return *bench;
}

// ---- start to first window

struct WindowTurn {
    bool ok = false;
    double mapMs = 0;
    double cpuMs = 0;
    std::string failure;
};

WindowTurn firstWindow(Bench& b, const Program& program) {
    WindowTurn turn;
    b.desktop->drain();
    const Clock::time_point begin = Clock::now();
    std::unique_ptr<Process> process = start(program, *b.desktop);
    const std::optional<Clock::time_point> mapped =
        b.desktop->waitForMap(begin + std::chrono::seconds(30), [&] { return process->exited(); });
    if (mapped) {
        // Frozen while its threads are read, so the figure ends at the window.
        process->signalGroup(SIGSTOP);
        turn.cpuMs = threadsCpuMs(process->group());
        process->signalGroup(SIGCONT);
        turn.mapMs = msBetween(begin, *mapped);
        turn.ok = true;
    } else {
        turn.failure = program.name + (process->exited() ? ": ended before a window mapped; see "
                                                         : ": no window within 30 s; see ") +
                       (program.home / "output.log").string();
    }
    process->end(20000);
    if (process->killed() && turn.ok) {
        turn.ok = false;
        turn.failure = program.name + ": did not end on SIGTERM";
    }
    return turn;
}

void BM_DesktopFirstWindow(benchmark::State& state) {
    Bench& b = shared();
    if (!b.problem.empty()) {
        state.SkipWithError(b.problem.c_str());
        return;
    }
    const int rounds = envCount("SOFTPHONE_DESKTOP_ROUNDS", 9);
    const Program* programs[] = {&b.ours, &b.linphone, &b.minimal};
    std::map<std::string, std::vector<double>> map, cpu;
    std::vector<double> mapVsLinphone, mapVsMinimal, cpuVsLinphone, cpuVsMinimal;
    for (auto _ : state) {
        for (int round = 0; round <= rounds; ++round) {
            std::map<std::string, WindowTurn> turns;
            for (int i = 0; i < 3; ++i) {
                const Program& p = *programs[(round + i) % 3];
                WindowTurn turn = firstWindow(b, p);
                if (!turn.ok) {
                    state.SkipWithError(turn.failure.c_str());
                    return;
                }
                turns[p.name] = turn;
            }
            if (round == 0)
                continue; // the profiles are written
            std::fprintf(stderr, "round %d: map ms ours %.1f linphone %.1f minimal %.1f; cpu ms %.1f %.1f %.1f\n",
                         round, turns["ours"].mapMs, turns["linphone"].mapMs, turns["minimal"].mapMs,
                         turns["ours"].cpuMs, turns["linphone"].cpuMs, turns["minimal"].cpuMs);
            for (const auto& [name, turn] : turns) {
                map[name].push_back(turn.mapMs);
                cpu[name].push_back(turn.cpuMs);
            }
            mapVsLinphone.push_back(turns["ours"].mapMs / turns["linphone"].mapMs);
            mapVsMinimal.push_back(turns["ours"].mapMs / turns["minimal"].mapMs);
            cpuVsLinphone.push_back(turns["ours"].cpuMs / turns["linphone"].cpuMs);
            cpuVsMinimal.push_back(turns["ours"].cpuMs / turns["minimal"].cpuMs);
        }
        state.SetIterationTime(medianOf(map["ours"]) / 1e3);
    }
    for (const char* name : {"ours", "linphone", "minimal"}) {
        state.counters[std::string(name) + "_map_ms"] = medianOf(map[name]);
        state.counters[std::string(name) + "_cpu_ms"] = medianOf(cpu[name]);
    }
    state.counters["map_ratio_linphone"] = medianOf(mapVsLinphone);
    state.counters["map_ratio_minimal"] = medianOf(mapVsMinimal);
    state.counters["cpu_ratio_linphone"] = medianOf(cpuVsLinphone);
    state.counters["cpu_ratio_minimal"] = medianOf(cpuVsMinimal);
}
BENCHMARK(BM_DesktopFirstWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- a minute idle, registered

constexpr int idleWindowS = 60;
// The idle CPU is what the last 50 s of the minute take: the start and what follows the registration
// are over by then.
constexpr int settleS = 10;

struct IdleTurn {
    bool ok = false;
    double registeredMs = 0;
    double cpuMs = 0;     // the whole minute, the start included
    double idleCpuMs = 0; // from 10 s to 60 s
    Memory memory;
    std::string failure;
};

IdleTurn idleMinute(Bench& b, const Program& program) {
    IdleTurn turn;
    Registrar& registrar = *b.registrar;
    registrar.removeBindings();
    const Clock::time_point begin = Clock::now();
    std::unique_ptr<Process> process = start(program, *b.desktop);
    // Asked every 100 ms: the registration's time is a by-product, the minute is the measure.
    bool registered = false;
    while (!registered && !process->exited() && Clock::now() < begin + std::chrono::seconds(30)) {
        registered = registrar.aliceBound();
        if (!registered)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    turn.registeredMs = msBetween(begin, Clock::now());
    if (!registered) {
        turn.failure = program.name + ": alice was not registered within 30 s; see " +
                       (program.home / "output.log").string();
        return turn;
    }
    const auto waitUntil = [&](Clock::time_point when) {
        while (Clock::now() < when && !process->exited())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    waitUntil(begin + std::chrono::seconds(settleS));
    const double settledCpuMs = statCpuMs(process->group());
    waitUntil(begin + std::chrono::seconds(idleWindowS));
    const std::vector<pid_t> group = process->group();
    turn.memory = memoryOf(group);
    turn.cpuMs = statCpuMs(group);
    turn.idleCpuMs = turn.cpuMs - settledCpuMs;
    if (process->exited() || !registrar.aliceBound()) {
        turn.failure = program.name + ": ended, or lost its registration, within the minute";
        return turn;
    }
    process->end(20000);
    registrar.removeBindings();
    turn.ok = true;
    return turn;
}

void BM_DesktopIdleRegistered(benchmark::State& state) {
    Bench& b = shared();
    if (!b.problem.empty()) {
        state.SkipWithError(b.problem.c_str());
        return;
    }
    const int rounds = envCount("SOFTPHONE_DESKTOP_IDLE_ROUNDS", 3);
    const Program* programs[] = {&b.ours, &b.linphone};
    std::map<std::string, std::vector<double>> rss, pss, cpu, idleCpu, registered, threads;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::map<std::string, IdleTurn> turns;
            for (int i = 0; i < 2; ++i) {
                const Program& p = *programs[(round + i) % 2];
                IdleTurn turn = idleMinute(b, p);
                if (!turn.ok) {
                    state.SkipWithError(turn.failure.c_str());
                    return;
                }
                turns[p.name] = turn;
            }
            for (const auto& [name, turn] : turns) {
                std::fprintf(stderr,
                             "round %d %s: registered after %.0f ms; at %d s rss %.1f MB pss %.1f MB in %d "
                             "processes, %d threads; cpu %.0f ms, %.0f ms of it after %d s\n",
                             round + 1, name.c_str(), turn.registeredMs, idleWindowS, turn.memory.rssMb,
                             turn.memory.pssMb, turn.memory.processes, turn.memory.threads, turn.cpuMs,
                             turn.idleCpuMs, settleS);
                rss[name].push_back(turn.memory.rssMb);
                pss[name].push_back(turn.memory.pssMb);
                cpu[name].push_back(turn.cpuMs);
                idleCpu[name].push_back(turn.idleCpuMs);
                registered[name].push_back(turn.registeredMs);
                threads[name].push_back(turn.memory.threads);
            }
        }
        state.SetIterationTime(medianOf(registered["ours"]) / 1e3);
    }
    for (const char* name : {"ours", "linphone"}) {
        state.counters[std::string(name) + "_rss_mb"] = medianOf(rss[name]);
        state.counters[std::string(name) + "_pss_mb"] = medianOf(pss[name]);
        state.counters[std::string(name) + "_cpu_ms"] = medianOf(cpu[name]);
        state.counters[std::string(name) + "_idle_cpu_ms"] = medianOf(idleCpu[name]);
        state.counters[std::string(name) + "_threads"] = medianOf(threads[name]);
        state.counters[std::string(name) + "_registered_ms"] = medianOf(registered[name]);
    }
    const double theirs = medianOf(pss["linphone"]);
    state.counters["pss_ratio"] = theirs > 0 ? medianOf(pss["ours"]) / theirs : 0;
    const double theirsRss = medianOf(rss["linphone"]);
    state.counters["rss_ratio"] = theirsRss > 0 ? medianOf(rss["ours"]) / theirsRss : 0;
}
BENCHMARK(BM_DesktopIdleRegistered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench.reset();
    return 0;
}
