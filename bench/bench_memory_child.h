#pragma once

// The peak resident memory of one read, measured in a fresh process: the benchmark binary started again
// through /proc/self/exe with KREL_BENCH_MEMORY_CHILD set to "<child benchmark> <reader> <descriptor>".
// A child merely forked from the benchmark process would inherit its heap, and pages that earlier runs
// left resident (freed blocks, texts the process-wide string cache still holds, a raised mmap threshold)
// are reused without counting, so the figure would depend on what ran before. The child makes its
// document, measures one read (peak_growth_here), writes the growth down the pipe and exits.
//
// Use: a namespace-scope `const fresh_process_memory m("xml_read_memory_child", &measure);` in the
// benchmark's source, where `measure(reader)` runs in the child and returns peak_growth_here of that
// reader's read; the benchmark calls m.growth(reader) in the parent.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench_memory {

constexpr const char* child_variable = "KREL_BENCH_MEMORY_CHILD";

// A figure from /proc/self/status in bytes ("VmRSS", "VmHWM"), -1 when it cannot be read.
inline long long status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoll(line.substr(n + 1)) * 1024;
    return -1;
}

// How far the peak resident set rose above the resident set while `read` ran in this process; -1 when
// `read` returned false or the figures cannot be read. Whatever must not count (the document's text) is
// made resident before the call.
template <class Read> long long peak_growth_here(Read&& read) {
    // The allocator holds nothing the read could reuse unseen.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5"; // the high-water mark restarts from here
    const long long before = status_bytes("VmRSS");
    const bool ok = read();
    const long long peak = status_bytes("VmHWM");
    return ok && before >= 0 && peak >= before ? peak - before : -1;
}

// One benchmark's fresh-process measurement, its child registered under `child_name` only in the child.
class fresh_process_memory {
public:
    using measure_fn = long long (*)(int reader);

    fresh_process_memory(const char* child_name, measure_fn measure) : _name(child_name) {
        const char* request = std::getenv(child_variable);
        if (!request)
            return;
        const std::size_t n = std::strlen(child_name);
        if (std::strncmp(request, child_name, n) != 0 || request[n] != ' ')
            return;
        benchmark::RegisterBenchmark(child_name, [measure, request = request + n](benchmark::State&) {
            int reader = -1;
            int fd = -1;
            if (std::sscanf(request, "%d %d", &reader, &fd) != 2)
                _exit(1);
            const long long grown = measure(reader);
            const bool written = write(fd, &grown, sizeof grown) == sizeof grown;
            _exit(written ? 0 : 1);
        })->Iterations(1);
    }

    // The growth a fresh child measured for `reader`, -1 when it could not be had.
    long long growth(int reader) const {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            const std::string request = _name + " " + std::to_string(reader) + " " + std::to_string(fds[1]);
            setenv(child_variable, request.c_str(), 1);
            const std::string filter = "--benchmark_filter=^" + _name + "/";
            char program[] = "/proc/self/exe";
            // A report file named in the environment is the parent's; the child must not truncate it.
            char out[] = "--benchmark_out=/dev/null";
            char* argv[] = {program, const_cast<char*>(filter.c_str()), out, nullptr};
            execv(program, argv);
            _exit(127);
        }
        close(fds[1]);
        long long grown = -1;
        const bool got = child > 0 && read(fds[0], &grown, sizeof grown) == sizeof grown;
        close(fds[0]);
        int status = 0;
        if (child > 0)
            waitpid(child, &status, 0);
        return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? grown : -1;
    }

private:
    std::string _name;
};

} // namespace bench_memory
