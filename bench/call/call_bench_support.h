#pragma once

// What the call benchmarks share: glue accounts that answer every call as it comes (the accounts of
// diriziv_call_media_test_support.h, with their port range widened for many calls), a driver
// that steps the accounts' tone devices and ticks their sessions every 20 ms of real time as a sound
// card and the session's timer would, and the CPU time and resident size of a peer process from /proc.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "diriziv_call_media_test_support.h"

namespace call_bench {

using Diriziv::test::Account;
using Diriziv::test::Loop;
using Diriziv::test::Security;
using Diriziv::test::State;
using clock = std::chrono::steady_clock;

// Room for `calls` calls' RTP and RTCP ports (plus spares for ports another program holds) from the
// account's first port on.
inline void widenPortRange(Account& account, int calls) {
    Rtp::Settings& rtp = account.agent->core().changeRtpSettings();
    const int end = std::min(65535, rtp.RtpPortRange.Start + 4 * calls + 8);
    rtp.RtpPortRange.End = static_cast<std::uint16_t>(end);
}

// The options of an account that answers every call as it comes, with `security` and `codecs`.
inline Diriziv::test::AccountOptions answering(Security security, std::vector<std::int32_t> codecs = {}) {
    Diriziv::test::AccountOptions options = Account::keyedBy(security, std::move(codecs));
    options.answerAtOnce = true;
    return options;
}

// Drops the account's calls that have ended.
inline void dropEndedCalls(Account& account) {
    std::erase_if(account.calls, [](const std::unique_ptr<Diriziv::test::SipCall>& c) {
        return Diriziv::Private::BasicCall::isFinal(c->state());
    });
}

inline int countCalls(const Account& account, State state) {
    return static_cast<int>(std::count_if(account.calls.begin(), account.calls.end(),
                                          [&](const auto& c) { return c->state() == state; }));
}

// Turns the loop and, on a fixed 20 ms schedule of real time (late steps are caught up, never
// skipped), steps each account's device by 20 ms and ticks every session of its calls. Each device
// keeps only its last second of playback.
class RealTimeDriver {
public:
    RealTimeDriver(Loop& loop, std::initializer_list<Account*> accounts) : _loop(loop), _accounts(accounts) {}

    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        const auto end = clock::now() + std::chrono::milliseconds(timeoutMs);
        if (_next == clock::time_point{})
            _next = clock::now();
        while (clock::now() < end) {
            if (done())
                return true;
            _next += std::chrono::milliseconds(20);
            // The loop waits for its own work until the next step is due, never past it by more than
            // the millisecond its wait is rounded up to.
            for (auto left = _next - clock::now(); left > clock::duration::zero(); left = _next - clock::now())
                _loop.pump->run_once(static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            for (Account* side : _accounts) {
                side->step();
                constexpr std::size_t kept = 8000;
                if (side->device.played.size() > 4 * kept)
                    side->device.played.erase(side->device.played.begin(),
                                              side->device.played.end() - static_cast<std::ptrdiff_t>(kept));
            }
        }
        return done();
    }
    void runFor(int ms) {
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        runUntil([&] { return clock::now() >= end; }, ms + 100);
    }

private:
    Loop& _loop;
    std::vector<Account*> _accounts;
    clock::time_point _next{};
};

// The CPU time (user and system, all threads) of a process, in microseconds; -1 when it is gone.
inline std::int64_t processCpuMicroseconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return -1;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1000000LL / ::sysconf(_SC_CLK_TCK);
}

// A figure of a process's /proc status in bytes ("VmRSS"); -1 when it cannot be read.
inline long long processStatusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':')
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// The process running `program` whose command line names `needle` (a peer's own folder); -1 when none.
inline pid_t findProcess(const std::string& program, const std::string& needle) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.rfind(program + " ", 0) == 0 && cmdline.find(needle) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// Occurrences of `what` in `text`.
inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The value at fraction `q` (0.5 median, 0.9) of the sorted samples; 0 when there are none.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The nearest rank: the smallest value with at least that fraction of the samples at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

} // namespace call_bench
