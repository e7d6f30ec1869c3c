// What the desktop benchmarks read of the processes they time from outside: the CPU time of all of a
// process's threads, and the process id of a peer started under a shell by the tests' helpers.
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>
#include <optional>
#include <string>

namespace desktop_bench {

// Nanoseconds each thread of the process has run so far, by thread id (each thread's schedstat, which
// counts at the scheduler's resolution, where the process's stat counts in clock ticks of 10 ms).
inline std::map<long, std::uint64_t> threadsCpuNs(pid_t pid) {
    std::map<long, std::uint64_t> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr)
        return threads;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        std::uint64_t ran = 0;
        if (in >> ran)
            threads[std::strtol(entry->d_name, nullptr, 10)] = ran;
    }
    ::closedir(folder);
    return threads;
}

// The CPU the process's threads used between the two readings. A thread started in between counts
// whole; the last stretch of one that ended in between can no longer be read and is not counted.
inline double cpuMsBetween(const std::map<long, std::uint64_t>& before, const std::map<long, std::uint64_t>& after) {
    std::uint64_t ns = 0;
    for (const auto& [thread, ran] : after) {
        const auto earlier = before.find(thread);
        ns += earlier == before.end() ? ran : ran - std::min(ran, earlier->second);
    }
    return static_cast<double>(ns) / 1e6;
}

// The process whose command line holds the text (a peer's own folder, say), other than this one.
inline std::optional<pid_t> processWith(const std::string& text) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == ::getpid())
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(text) != std::string::npos && line.rfind("sh", 0) != 0) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace desktop_bench
