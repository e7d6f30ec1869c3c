// A private PulseAudio for a test: its own runtime and home folders, a configuration of its own
// (-n -F) with the null sinks "spk" (32-bit float, 48 kHz stereo) and "mic" (16-bit, 48 kHz stereo),
// whose monitor is the default source, so that what pacat plays into "mic" is what we capture and
// what we play into "spk" is what parec reads from "spk.monitor". memfd and shared memory are off
// (the test machine may lack them). Ready once `pactl info` answers; stopped by SIGTERM to its PID.
// The test process's PULSE_SERVER names it while it runs, so our voice unit reaches it and nothing
// else.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pulse_test {

inline bool havePulse() {
    return std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1 && "
                       "command -v parec >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
}

// The frequency of a tone in 16-bit samples: the median period between rising crossings of a small
// level. A loaded machine's dropouts (silence) and glitches (a jump in the wave) spoil the period or
// two around each, which the median ignores; a count of crossings over the whole take shifts with
// every one of them. 0 when fewer than two periods are there.
inline double toneFrequency(const std::vector<std::int16_t>& samples, double rate) {
    constexpr double level = 328; // 1% of full scale, above the dither of a silent stream
    std::vector<double> periods;
    bool armed = false;
    double last = -1;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double before = samples[i - 1], now = samples[i];
        if (now < -level)
            armed = true;
        if (armed && before < level && now >= level) {
            const double at = double(i - 1) + (level - before) / (now - before);
            if (last >= 0)
                periods.push_back(at - last);
            last = at;
            armed = false;
        }
    }
    if (periods.empty())
        return 0;
    auto middle = periods.begin() + std::ptrdiff_t(periods.size() / 2);
    std::nth_element(periods.begin(), middle, periods.end());
    return rate / *middle;
}

// Runs a shell command, gives its standard output (and its exit code through `status`).
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A program started in the background with its own process group; its standard output goes to a
// pipe the test may read.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& log = "/dev/null",
                   bool pipeOut = false, const std::vector<std::string>& env = {}) {
        int fds[2] = {-1, -1};
        if (pipeOut && ::pipe(fds) != 0)
            return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(pipeOut ? fds[1] : null, 1);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err >= 0 ? err : null, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (pipeOut) {
            ::close(fds[1]);
            _out = fds[0];
        }
    }
    ~Child() {
        if (_pid > 0 && !_reaped) {
            ::kill(-_pid, SIGKILL);
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0)
            ::close(_out);
    }
    pid_t pid() const { return _pid; }
    // Reads one line of its output (blocking, at most `ms`).
    std::optional<std::string> readLine(int ms) {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(_out, &set);
            timeval tv{0, 50000};
            if (::select(_out + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            char c;
            if (::read(_out, &c, 1) != 1)
                return std::nullopt;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return std::nullopt;
    }
    // Sends the signal (none when 0) and waits for the end; the raw wait status.
    int signalAndWait(int signal) {
        if (signal)
            ::kill(_pid, signal);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _reaped = true;
        return status;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    bool _reaped = false;
};

class PrivatePulse {
public:
    PrivatePulse() {
        char pattern[] = "/tmp/pulse-test-XXXXXX";
        _dir = ::mkdtemp(pattern) ? pattern : "";
        std::filesystem::create_directories(_dir + "/run");
        std::filesystem::create_directories(_dir + "/home/.config/pulse");
        std::ofstream(_dir + "/home/.config/pulse/client.conf") << "autospawn = no\n";
        std::ofstream(_dir + "/pa.conf") << "load-module module-null-sink sink_name=spk format=float32le rate=48000 "
                                            "channels=2\n"
                                            "load-module module-null-sink sink_name=mic format=s16le rate=48000 "
                                            "channels=2\n"
                                            "load-module module-native-protocol-unix\n"
                                            "set-default-sink spk\n"
                                            "set-default-source mic.monitor\n";
        _env = "XDG_RUNTIME_DIR=" + _dir + "/run HOME=" + _dir + "/home PULSE_SERVER=" + server() + " ";
        _daemon.emplace(std::vector<std::string>{"pulseaudio", "-n", "-F", _dir + "/pa.conf", "--daemonize=no",
                                                 "--exit-idle-time=-1", "--enable-memfd=no", "--disable-shm=yes",
                                                 "--use-pid-file=no", "--log-target=stderr"},
                        _dir + "/pulse.log", false,
                        std::vector<std::string>{"XDG_RUNTIME_DIR=" + _dir + "/run", "HOME=" + _dir + "/home"});
        for (int i = 0; i < 100 && !_ready; ++i) {
            int status = -1;
            run(_env + "pactl info >/dev/null 2>&1", &status);
            _ready = status == 0;
            if (!_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A null sink renders its first idle block (2 s) at once and cannot rewind all of it, so a
        // stream that connects right away waits out the rest before the sink asks it for data. The
        // fixture waits until both sinks are less than 100 ms ahead.
        if (_ready)
            waitSettled();
        ::setenv("PULSE_SERVER", server().c_str(), 1);
    }
    // Also after a sink was loaded, or went idle (which renders a block ahead again).
    void waitSettled() const {
        for (int i = 0; i < 60 && !settled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool settled() const {
        std::istringstream lines(pactl("list sinks"));
        std::string line;
        while (std::getline(lines, line)) {
            const auto at = line.find("Latency: ");
            if (at != std::string::npos && std::atoll(line.c_str() + at + 9) > 100000)
                return false;
        }
        return true;
    }
    ~PrivatePulse() {
        ::unsetenv("PULSE_SERVER");
        if (_daemon)
            _daemon->signalAndWait(SIGTERM);
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    bool ready() const { return _ready; }
    std::string server() const { return "unix:" + _dir + "/run/pulse/native"; }
    const std::string& dir() const { return _dir; }
    // A pulse tool's command line with this server's environment.
    std::string tool(const std::string& command) const { return _env + command; }
    std::string pactl(const std::string& arguments) const { return run(tool("pactl " + arguments + " 2>&1")); }

    // RMS amplitude (0..1) and tone frequency of `seconds` of what the sink plays, read from its
    // monitor as 16-bit mono.
    struct Heard {
        double rms = 0;
        double frequency = 0;
    };
    Heard listen(const std::string& sink, double seconds) const {
        waitSettled();
        const std::string file = _dir + "/heard.raw";
        run(tool("timeout " + std::to_string(seconds) + " parec -d " + sink +
                 ".monitor --raw --format=s16le --rate=48000 --channels=1 --latency-msec=10 > " + file +
                 " 2>/dev/null"));
        const std::string stat = run("sox -t raw -r 48000 -e signed -b 16 -c 1 " + file + " -n stat 2>&1");
        Heard heard;
        std::istringstream lines(stat);
        std::string line;
        while (std::getline(lines, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string key = line.substr(0, colon);
            const double value = std::atof(line.c_str() + colon + 1);
            if (key.find("RMS") == 0 && key.find("amplitude") != std::string::npos)
                heard.rms = value;
        }
        std::ifstream in(file, std::ios::binary);
        std::vector<std::int16_t> samples;
        std::int16_t sample;
        while (in.read(reinterpret_cast<char*>(&sample), sizeof sample))
            samples.push_back(sample);
        heard.frequency = toneFrequency(samples, 48000);
        return heard;
    }

    // The sink inputs' "Mute" state, by application name.
    std::optional<bool> muted(const std::string& application) const {
        const std::string list = pactl("list sink-inputs");
        std::optional<bool> mute;
        std::istringstream lines(list);
        std::string line;
        std::optional<bool> current;
        while (std::getline(lines, line)) {
            if (line.find("Sink Input #") == 0)
                current.reset();
            if (line.find("Mute: ") != std::string::npos)
                current = line.find("yes") != std::string::npos;
            if (line.find("application.name = \"" + application + "\"") != std::string::npos)
                mute = current;
        }
        return mute;
    }

private:
    std::string _dir;
    std::string _env;
    std::optional<Child> _daemon;
    bool _ready = false;
};

// parec recording the monitor of `sink` as raw 16-bit mono at 48 kHz into a pipe, in a process group
// of its own with nothing else open: its process id and the pipe's read end (-1 each when the pipe
// cannot be made). The caller reads the pipe and stops the process by its id.
struct MonitorStream {
    pid_t pid = -1;
    int fd = -1;
};
inline MonitorStream startMonitor(const PrivatePulse& pulse, const std::string& sink, int latencyMilliseconds) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const std::string command = pulse.tool("exec parec -d " + sink +
                                           ".monitor --raw --format=s16le --rate=48000 --channels=1 --latency-msec=" +
                                           std::to_string(latencyMilliseconds));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::close(fds[0]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

} // namespace pulse_test
