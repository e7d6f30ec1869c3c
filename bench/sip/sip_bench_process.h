#pragma once

// What the SIP benchmarks that drive peer programs (sipp, kamailio) share: starting a peer that a
// stopped benchmark takes with it, reading this process's CPU time and resident size, and timing SIP
// messages as they crossed the loopback interface (a dumpcap capture, read back with tshark).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sip_bench {

// Starts the program (looked up on PATH) with its standard streams on /dev/null, in `dir` when one is
// given (where sipp writes its trace files); -1 when fork fails.
inline pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& dir = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A benchmark that is stopped takes its peers with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

inline std::int64_t cpuMicroseconds(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

inline std::int64_t selfCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpuMicroseconds(u);
}

inline std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// dumpcap on the loopback interface for the UDP ports given, until `stop` or the object goes.
class Capture {
public:
    Capture(const std::filesystem::path& file, const std::vector<std::uint16_t>& ports) : _file(file) {
        std::string filter;
        for (const std::uint16_t p : ports)
            filter += (filter.empty() ? "udp port " : " or udp port ") + std::to_string(p);
        _pid = spawn({"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", file.string()});
    }
    ~Capture() { stop(0); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // dumpcap writes its file's header once it captures.
    bool started() const {
        std::error_code ec;
        return _pid > 0 && std::filesystem::exists(_file, ec) && std::filesystem::file_size(_file, ec) > 0 && !ec;
    }
    // Sleeps until it has started (10 s at the most), then 300 ms more before the traffic to be
    // timed; for a caller with no loop of its own to run meanwhile.
    bool waitStarted() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ok = started();
        while (!ok && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ok = started();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ok;
    }
    // Ends the capture, its file complete; `settleMs` first lets the last packets reach it.
    void stop(int settleMs = 300) {
        if (_pid <= 0)
            return;
        if (settleMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    std::filesystem::path _file;
    pid_t _pid = -1;
};

// One SIP message of a capture: when it crossed the interface, its ports, Call-ID, method or status
// and CSeq method.
struct WireMessage {
    double time = 0;
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    std::string callId;
    std::string method;
    std::string status;
    std::string cseqMethod;
};

// The SIP messages of the capture in the order they crossed, the given UDP ports decoded as SIP
// whatever their number; none when tshark cannot read it.
inline std::vector<WireMessage> readCapture(const std::filesystem::path& pcap, const std::vector<std::uint16_t>& ports) {
    std::string command = "tshark -r '" + pcap.string() + "'";
    for (const std::uint16_t p : ports)
        command += " -d udp.port==" + std::to_string(p) + ",sip";
    command += " -Y sip -T fields -E separator=/t -e frame.time_epoch -e udp.srcport -e udp.dstport -e sip.Call-ID "
               "-e sip.Method -e sip.Status-Code -e sip.CSeq.method 2>/dev/null";
    std::vector<WireMessage> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::vector<std::string> f;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t'))
            f.push_back(field);
        if (f.size() < 7)
            continue;
        while (!f[6].empty() && (f[6].back() == '\n' || f[6].back() == '\r'))
            f[6].pop_back();
        out.push_back({std::stod(f[0]), static_cast<std::uint16_t>(std::stoi(f[1])),
                       static_cast<std::uint16_t>(std::stoi(f[2])), f[3], f[4], f[5], f[6]});
    }
    ::pclose(pipe);
    return out;
}

} // namespace sip_bench
