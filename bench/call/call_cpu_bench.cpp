// The CPU time and memory of established calls, G.711 µ-law over SDES-SRTP on 127.0.0.1, 20 ms packets.
//
// Ours: two glue accounts in this process (alice calls bob N times, bob answers each at once), each
// account's hub on its tone device, the devices stepped and the sessions ticked every 20 ms of real
// time as a sound card and the session's timer would (call_bench_support.h). Each account has one
// device, as a softphone has one sound card: its hub sends what it captures to every call and plays
// the mix of all. The CPU is this process's (every thread: the loop, the socket threads) over a fixed
// span once every call is established and encrypted, halved for one side. Checked first: every call on
// both sides is established with SDES keys, and each device hears the other's tone.
//
// baresip: two headless instances, alice dialling bob (";answermode=auto") N times, each playing a sine
// file (aufile source) and writing what it decodes and encodes to wav files (the sndfile filter: this
// baresip's aufile module has no player, and a null sound card spins), SRTP mandatory (";mediaenc=
// srtp-mand"), PCMU only. The CPU of both processes from /proc over the same span, halved. Checked:
// both count N established calls, bob's answers carry SDES keys, and with one call what bob decoded
// carries alice's tone (sox's stat: frequency, RMS).
//
// Memory: ours is the resident growth of a fresh process (bench_memory_child.h) while it sets up N
// calls between its two accounts and runs them for two seconds, per call per side; baresip's is the
// resident size of bob's process idle and in its N calls.
//   siplib_call_bench --benchmark_filter=CallCpu
//   siplib_call_bench --benchmark_filter=CallMemory
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_memory_child.h"
#include "../sip/sip_bench_process.h"
#include "baresip_peer_support.h"
#include "call_bench_support.h"
#include "sip_peer_support.h"

namespace {

using namespace call_bench;

constexpr int spanMs = 10000;

// Two accounts calling each other: alice dials, bob answers every call at once.
struct ourPair {
    explicit ourPair(int calls) {
        const std::uint16_t ports = Rtp::test::freePortBlock(2);
        alice = std::make_unique<Account>("alice", 700, ports, static_cast<std::uint16_t>(ports + 1), Security::Sdes);
        bob = std::make_unique<Account>("bob", 1100, static_cast<std::uint16_t>(ports + 1), ports,
                                        answering(Security::Sdes));
        widenPortRange(*alice, calls);
        widenPortRange(*bob, calls);
        driver = std::make_unique<RealTimeDriver>(loop, std::initializer_list<Account*>{alice.get(), bob.get()});
        // The engine opens its socket on its first request: bob's OPTIONS to alice puts bob's port up.
        probe = ::Sip::test::send_to_bob(bob->agent->core().engine(), "OPTIONS");
        driver->runFor(300);
    }
    ~ourPair() {
        probe.reset();
        alice.reset();
        bob.reset();
        loop.pump->run_until([] { return false; }, 100);
    }

    static bool encrypted(const Account& a) {
        for (const auto& c : a.calls) {
            Rtp::Session* s = c->rtpSession();
            if (!s || s->securityStatus().Audio.State != Rtp::Private::SecurityState::Encrypted ||
                s->securityStatus().Audio.KeyExchange_ != Rtp::Private::KeyExchange::Sdes)
                return false;
        }
        return true;
    }

    // Places `calls` calls and waits until every one is established and encrypted on both sides.
    bool establish(int calls) {
        std::unique_ptr<::Sip::Uri> target = alice->agent->parseUri(krel::string("sip:bob@example.com"));
        if (!target)
            return false;
        for (int i = 0; i < calls; ++i)
            alice->calls.push_back(
                alice->agent->createCall(*target, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));
        return driver->runUntil(
            [&] {
                return countCalls(*alice, State::Established) == calls &&
                       countCalls(*bob, State::Established) == calls && encrypted(*alice) && encrypted(*bob);
            },
            10000 + 200 * calls);
    }

    // Whether each device heard the other's tone over the last 400 ms, and its own tone hardly.
    bool tonesCrossed() const { return Rtp::test::hearEachOther(alice->device, bob->device); }

    bool hangUp() {
        for (std::unique_ptr<Diriziv::test::SipCall>& c : alice->calls)
            Diriziv::test::SipCall::hangup(std::move(c), ::Sip::Warning(krel::string_ref("Done")));
        alice->calls.clear();
        return driver->runUntil([&] { return countCalls(*bob, State::Established) == 0; }, 10000);
    }

    Loop loop;
    std::unique_ptr<Account> alice;
    std::unique_ptr<Account> bob;
    std::unique_ptr<RealTimeDriver> driver;
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe;
};

std::string tempFolder(const std::string& name) {
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("call_cpu_bench_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(p);
    return p.string();
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// sox's "Rough frequency" and "RMS amplitude" of a wav file; zeros when it cannot be read.
std::pair<double, double> soxStat(const std::string& path) {
    FILE* out = ::popen(("sox '" + path + "' -n stat 2>&1").c_str(), "r");
    double frequency = 0, rms = 0;
    if (!out)
        return {0, 0};
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        const std::string text(line);
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            continue;
        if (text.rfind("Rough   frequency", 0) == 0)
            frequency = std::atof(text.c_str() + colon + 1);
        else if (text.rfind("RMS     amplitude", 0) == 0)
            rms = std::atof(text.c_str() + colon + 1);
    }
    ::pclose(out);
    return {frequency, rms};
}

// One baresip side: its tone file, its recordings' folder and the process.
struct baresipSide {
    baresipSide(const std::string& user, int frequency, bool answers, const std::string& folder) {
        const std::string tone = folder + "/" + user + "_tone.wav";
        run("sox -n -r 8000 -c 1 -b 16 '" + tone + "' synth 30 sine " + std::to_string(frequency) + " vol 0.25");
        recordings = folder + "/" + user + "_recorded";
        std::filesystem::create_directories(recordings);
        Sip::test::baresip_options o;
        o.account = "<sip:" + user + "@127.0.0.1>;regint=0;mediaenc=srtp-mand;audio_codecs=PCMU" +
                    (answers ? ";answermode=auto" : "");
        o.modules = {"g711.so", "srtp.so"};
        o.audioSource = tone;
        o.extraConfig = "call_max_calls 128\nmodule sndfile.so\nsnd_path " + recordings + "\n";
        process = std::make_unique<Sip::test::baresip_process>(o);
        if (process->running())
            pid = findProcess("baresip", process->dir().string());
    }
    int established() {
        process->control().saw("CALL_ESTABLISHED");
        return countOf(process->control().messages(), "\"type\":\"CALL_ESTABLISHED\"");
    }
    // The first recording of what this side decoded.
    std::string decoded() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(recordings))
            if (e.path().filename().string().ends_with("-dec.wav"))
                found.push_back(e.path().string());
        std::sort(found.begin(), found.end());
        return found.empty() ? std::string() : found.front();
    }

    std::string recordings;
    std::unique_ptr<Sip::test::baresip_process> process;
    pid_t pid = -1;
};

void sleepMs(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

template <class Done> bool waitFor(Done&& done, int timeoutMs) {
    const auto end = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (clock::now() < end) {
        if (done())
            return true;
        sleepMs(20);
    }
    return done();
}

// Argument: the number of calls. Ours first, then baresip's, in the same iteration.
void BM_CallCpu(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        double oursMs = 0;
        {
            ourPair pair(calls);
            if (!pair.establish(calls)) {
                state.SkipWithError("our calls were not all established and encrypted");
                return;
            }
            pair.driver->runFor(1000);
            const std::int64_t before = sip_bench::selfCpu();
            const auto started = clock::now();
            pair.driver->runFor(spanMs);
            const double seconds = std::chrono::duration<double>(clock::now() - started).count();
            const std::int64_t used = sip_bench::selfCpu() - before;
            if (!pair.tonesCrossed()) {
                state.SkipWithError("our calls' tones did not cross");
                return;
            }
            oursMs = static_cast<double>(used) / 1000.0 / (2.0 * calls * seconds);
            if (!pair.hangUp()) {
                state.SkipWithError("our calls did not end");
                return;
            }
        }

        const std::string folder = tempFolder("baresip_" + std::to_string(calls));
        double peerMs = 0;
        {
            baresipSide bob("bob", 1100, true, folder);
            baresipSide alice("alice", 700, false, folder);
            if (bob.pid <= 0 || alice.pid <= 0) {
                state.SkipWithError("baresip did not start");
                return;
            }
            sleepMs(500);
            const long long idleRss = processStatusBytes(bob.pid, "VmRSS");
            const std::string target = "sip:bob@127.0.0.1:" + std::to_string(bob.process->sipPort());
            for (int i = 0; i < calls; ++i)
                alice.process->control().command("dial", target);
            if (!waitFor([&] { return alice.established() == calls && bob.established() == calls; },
                         10000 + 200 * calls)) {
                state.SkipWithError(("baresip established " + std::to_string(alice.established()) + " and " +
                                     std::to_string(bob.established()) + " calls")
                                        .c_str());
                return;
            }
            sleepMs(1000);
            const std::int64_t before = processCpuMicroseconds(bob.pid) + processCpuMicroseconds(alice.pid);
            const auto started = clock::now();
            sleepMs(spanMs);
            const double seconds = std::chrono::duration<double>(clock::now() - started).count();
            const std::int64_t used = processCpuMicroseconds(bob.pid) + processCpuMicroseconds(alice.pid) - before;
            peerMs = static_cast<double>(used) / 1000.0 / (2.0 * calls * seconds);
            const long long callRss = processStatusBytes(bob.pid, "VmRSS");
            state.counters["baresip_idle_rss_MB"] = static_cast<double>(idleRss) / 1e6;
            state.counters["baresip_rss_growth_per_call_MB"] = static_cast<double>(callRss - idleRss) / 1e6 / calls;

            bool keyed = false;
            for (const std::string& sdp : bob.process->sentSdp())
                keyed = keyed || (sdp.find("RTP/SAVP") != std::string::npos && sdp.find("a=crypto:") != std::string::npos);
            if (!keyed) {
                state.SkipWithError("baresip's answers carry no SDES keys");
                return;
            }
            if (calls == 1) {
                // The recording is complete once the call has ended.
                alice.process->control().command("hangup");
                waitFor([&] { return bob.process->control().saw("CALL_CLOSED"); }, 5000);
                const auto [frequency, rms] = soxStat(bob.decoded());
                state.counters["baresip_heard_Hz"] = frequency;
                if (frequency < 630 || frequency > 770 || rms < 0.05) {
                    state.SkipWithError(("baresip did not hear the tone: " + std::to_string(frequency) + " Hz, RMS " +
                                         std::to_string(rms))
                                            .c_str());
                    return;
                }
            }
        }
        std::filesystem::remove_all(folder);
        state.counters["ours_cpu_ms_per_call_second_per_side"] = oursMs;
        state.counters["baresip_cpu_ms_per_call_second_per_side"] = peerMs;
        state.counters["ratio"] = oursMs / peerMs;
    }
}

BENCHMARK(BM_CallCpu)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kSecond)->Iterations(1);

// In the fresh child: the resident growth while `calls` calls between the two accounts are set up and
// run for two seconds (the accounts, their engines, hubs and devices made before).
long long callsMemory(int calls) {
    ourPair pair(calls);
    return bench_memory::peak_growth_here([&] {
        if (!pair.establish(calls))
            return false;
        pair.driver->runFor(2000);
        return pair.tonesCrossed();
    });
}

const bench_memory::fresh_process_memory callMemory("call_memory_child", &callsMemory);

// Argument: the number of calls.
void BM_CallMemory(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const long long grown = callMemory.growth(calls);
        if (grown < 0) {
            state.SkipWithError("the child could not measure its calls");
            return;
        }
        state.counters["ours_rss_growth_MB"] = static_cast<double>(grown) / 1e6;
        state.counters["ours_rss_growth_per_call_per_side_MB"] = static_cast<double>(grown) / 1e6 / (2.0 * calls);
    }
}

BENCHMARK(BM_CallMemory)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
