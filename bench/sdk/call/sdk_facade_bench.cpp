// The SDK's public facade (Rurezizer::instance()) on the call paths, with our SDK's child making the
// facade as the desktop program does (sdk_call_child.h), registered at kamailio beside baresip:
//
// - BM_FacadePostToInvite: a new call event handed to the facade's events area (`post`, from the
//   event's making) beside the call handler placing the same call directly (`callNumber`), in turns
//   in the same process, to the same address. Each is timed until its INVITE leaves our SIP port,
//   read from a capture on the loopback interface; kamailio routes each INVITE to a sipp UAS that
//   refuses it with 486. Every request must put one INVITE on the wire and every call must end the
//   same way on both paths (its last state and error code).
// - BM_FacadeAnswerTo200: an identical INVITE from a sipp UAC through kamailio to our account and to
//   baresip's, in turns; once it rings, ours is answered through the facade's calls area (`answer`,
//   timed from just before it in our process), baresip's by its ctrl_tcp "accept" command (timed
//   from just before the command is sent, so baresip's figure also holds the control connection's
//   hop). Each is timed until its 200 leaves the side's SIP port (the capture). sipp acknowledges,
//   hangs up 100 ms later, and must count every call of both sides as successful.
//
// With CALL_BENCH_WINDOWS=<file> the timed windows of our side are written there, one a line ("<path>
// <start> <end>", wall-clock seconds), for a profiler that samples on the wall clock (perf record -k
// CLOCK_REALTIME) to be read for those windows alone.
// Both also give each side's CPU per call, over all of its threads (the process's CPU clock read
// from here before the call's request and after the call is over, the dismissal included).
// Run by hand, as root for the capture (CALL_BENCH_KEEP_FILES keeps the captures):
//   libtessara_call_bench --benchmark_filter=Facade
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../sip/sip_bench_process.h"
#include "sdk_call_child.h"
#include "sdk_call_peers.h"

namespace {

using namespace sdk_call_bench;
using sip_bench::Capture;
using sip_bench::readCapture;
using sip_bench::WireMessage;

// The CPU time of the process `pid` over all its threads, those that ended included (ms); the
// clock of another process is readable without privileges.
double processCpuMs(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The baresip this program started: its child of that name (it runs in place of the shell that
// started it).
pid_t baresipPid() {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != "baresip")
            continue;
        // After ") ": the state, then the parent's pid.
        if (std::atoi(line.c_str() + close + 4) == ::getpid()) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// The first message of each call that `match` takes, in the order they crossed.
template <class Match> std::vector<double> firstOfEachCall(const std::vector<WireMessage>& wire, Match match) {
    std::vector<double> out;
    std::set<std::string> seen;
    for (const WireMessage& m : wire)
        if (match(m) && seen.insert(m.callId).second)
            out.push_back(m.time);
    return out;
}

void reportPair(benchmark::State& state, const std::string& ours, const std::vector<double>& o, const std::string& peer,
                const std::vector<double>& b) {
    state.counters[ours + "_median_ms"] = quantile(o, 0.5);
    state.counters[ours + "_p90_ms"] = quantile(o, 0.9);
    state.counters[peer + "_median_ms"] = quantile(b, 0.5);
    state.counters[peer + "_p90_ms"] = quantile(b, 0.9);
    if (quantile(b, 0.5) > 0)
        state.counters["median_ratio"] = quantile(o, 0.5) / quantile(b, 0.5);
    if (quantile(b, 0.9) > 0)
        state.counters["p90_ratio"] = quantile(o, 0.9) / quantile(b, 0.9);
}

void reportCpu(benchmark::State& state, const std::string& side, const std::vector<double>& ms) {
    state.counters[side + "_cpu_median_ms"] = quantile(ms, 0.5);
    state.counters[side + "_cpu_p90_ms"] = quantile(ms, 0.9);
}

// Refuses every INVITE.
const char* const refusingScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="refusing">
<recv request="INVITE"/>
<send><![CDATA[
SIP/2.0 486 Busy Here
[last_Via:]
[last_From:]
[last_To:];tag=[pid]uas[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
<recv request="ACK"/>
</scenario>
)";

// Arguments: the number of calls each path places. The paths take turns, which of the two goes first
// alternating from one pair to the next.
void BM_FacadePostToInvite(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    // At the account's own domain, which needs no name look-up.
    const std::string address = "sip:uas@127.0.0.1";
    for (auto _ : state) {
        const std::filesystem::path dir = tempDir("post");
        const auto scenario = dir / "refusing.xml";
        std::ofstream(scenario) << refusingScenario;
        Sip::test::sipp_process uas(std::vector<std::string>{"-sf", scenario.string(), "-i", "127.0.0.1", "-t", "u1",
                                                             "-nostdin", "-m", std::to_string(2 * calls), "-timeout",
                                                             "300s"});
        Peers peers(uas.port(), 0, true);
        if (!peers.failure.empty()) {
            state.SkipWithError(peers.failure.c_str());
            return;
        }
        Capture capture(dir / "post.pcapng", {peers.oursPort});
        if (!capture.waitStarted()) {
            state.SkipWithError("dumpcap did not start");
            return;
        }
        // In the order requested: true for the facade's post.
        std::vector<bool> viaFacade;
        std::vector<double> requested, facadeCpu, handlerCpu;
        std::set<std::string> ends;
        std::string failure;
        for (int i = 0; i < 2 * calls && failure.empty(); ++i) {
            const bool facade = (i % 2 == 0) == (i / 2 % 2 == 0);
            const double cpuBefore = processCpuMs(peers.ours->pid());
            peers.ours->send((facade ? "post " : "dial ") + address);
            const std::string placed = peers.ours->readLine(5000);
            if (placed.rfind("placed ", 0) != 0) {
                failure = std::string(facade ? "post" : "callNumber") + " placed no call: \"" + placed + "\"";
                break;
            }
            requested.push_back(std::atof(placed.c_str() + 7));
            viaFacade.push_back(facade);
            const std::string ended = peers.ours->readLine(10000);
            if (ended.rfind("ended", 0) != 0) {
                failure = "a call did not end";
                break;
            }
            ends.insert(ended);
            (facade ? facadeCpu : handlerCpu).push_back(processCpuMs(peers.ours->pid()) - cpuBefore);
        }
        capture.stop();
        const std::vector<WireMessage> wire = readCapture(dir / "post.pcapng", {peers.oursPort});
        const std::uint16_t port = peers.oursPort;
        const std::vector<double> sent =
            firstOfEachCall(wire, [port](const WireMessage& m) { return m.method == "INVITE" && m.from == port; });
        dropFiles(dir);
        if (failure.empty() && sent.size() != requested.size())
            failure = "INVITEs sent: " + std::to_string(sent.size()) + " for " + std::to_string(requested.size()) +
                      " calls placed, ending \"" + (ends.empty() ? std::string() : *ends.begin()) + "\"";
        if (failure.empty() && ends.size() != 1) {
            failure = "the calls ended in " + std::to_string(ends.size()) + " different ways:";
            for (const std::string& end : ends)
                failure += " \"" + end + "\"";
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        std::vector<double> o, b;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            (viaFacade[i] ? o : b).push_back((sent[i] - requested[i]) * 1000.0);
            writeWindows(viaFacade[i] ? "post" : "callNumber", {requested[i]}, {sent[i]});
        }
        reportPair(state, "post", o, "callNumber", b);
        reportCpu(state, "post", facadeCpu);
        reportCpu(state, "callNumber", handlerCpu);
        state.SetLabel(*ends.begin());
    }
}
BENCHMARK(BM_FacadePostToInvite)->Arg(50)->Unit(benchmark::kSecond)->Iterations(1);

// One call to [service]@example.com: INVITE with a PCMU offer; once the 200 comes, its ACK along the
// recorded route, then a BYE 100 ms later.
const char* const answeredScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answered">
<send retrans="500"><![CDATA[
INVITE sip:[service]@example.com SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
To: <sip:[service]@example.com>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:carol@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=carol 1 1 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000

]]></send>
<recv response="100" optional="true"/>
<recv response="180" optional="true"/>
<recv response="200" rrs="true"/>
<send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
[last_To:]
[routes]
Call-ID: [call_id]
CSeq: 1 ACK
Contact: <sip:carol@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
<pause milliseconds="100"/>
<send retrans="500"><![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
[last_To:]
[routes]
Call-ID: [call_id]
CSeq: 2 BYE
Contact: <sip:carol@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
<recv response="200"/>
</scenario>
)";

// One answered call from a sipp of its own; the caller's exit status once it is over.
pid_t startCaller(const std::filesystem::path& scenario, const std::string& user, std::uint16_t proxyPort) {
    return sip_bench::spawn({"sipp", "127.0.0.1:" + std::to_string(proxyPort), "-sf", scenario.filename().string(),
                             "-s", user, "-i", "127.0.0.1", "-p", std::to_string(free_udp_port()), "-mp",
                             std::to_string(free_udp_port()), "-t", "u1", "-m", "1", "-l", "1", "-nostdin",
                             "-timeout", "30s", "-timeout_error"},
                            scenario.parent_path());
}

int exitOf(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class Done> bool waitUntil(Done done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// Arguments: the number of calls to each side, the two sides in turns.
void BM_FacadeAnswerTo200(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Peers peers(0, 0, true);
        if (!peers.failure.empty()) {
            state.SkipWithError(peers.failure.c_str());
            return;
        }
        const pid_t baresip = baresipPid();
        if (baresip <= 0) {
            state.SkipWithError("baresip's process was not found");
            return;
        }
        const std::filesystem::path dir = tempDir("answer");
        const auto scenario = dir / "answered.xml";
        std::ofstream(scenario) << answeredScenario;
        const std::vector<std::uint16_t> ports{peers.oursPort, peers.peer->sipPort()};
        Capture capture(dir / "answer.pcapng", ports);
        if (!capture.waitStarted()) {
            state.SkipWithError("dumpcap did not start");
            return;
        }
        Sip::test::baresip_control& control = peers.peer->control();
        std::vector<double> oursAsked, peerAsked, oursCpu, peerCpu;
        std::string failure;
        for (int i = 0; i < calls && failure.empty(); ++i) {
            double cpuBefore = processCpuMs(peers.ours->pid());
            pid_t caller = startCaller(scenario, "alice", peers.proxy.port);
            if (peers.ours->readLine(10000) != "ringing") {
                failure = "our call did not ring";
                exitOf(caller);
                break;
            }
            peers.ours->send("answer");
            const std::string answered = peers.ours->readLine(5000);
            if (answered.rfind("answered ", 0) != 0) {
                failure = "our call was not answered: \"" + answered + "\"";
                exitOf(caller);
                break;
            }
            oursAsked.push_back(std::atof(answered.c_str() + 9));
            const std::string ended = peers.ours->readLine(10000);
            const int oursExit = exitOf(caller);
            if (ended.rfind("ended", 0) != 0 || oursExit != 0) {
                failure = "our call did not end as sipp wanted: \"" + ended + "\", sipp exit " + std::to_string(oursExit);
                break;
            }
            oursCpu.push_back(processCpuMs(peers.ours->pid()) - cpuBefore);

            cpuBefore = processCpuMs(baresip);
            control.forget();
            caller = startCaller(scenario, "bob", peers.proxy.port);
            if (!waitUntil([&] { return control.saw("CALL_INCOMING"); }, 10000)) {
                failure = "baresip's call did not ring";
                exitOf(caller);
                break;
            }
            peerAsked.push_back(wallSeconds());
            control.command("accept");
            const bool closed = waitUntil([&] { return control.saw("CALL_CLOSED"); }, 10000);
            const int peerExit = exitOf(caller);
            if (!closed || peerExit != 0) {
                failure = "baresip's call did not end as sipp wanted: sipp exit " + std::to_string(peerExit);
                break;
            }
            peerCpu.push_back(processCpuMs(baresip) - cpuBefore);
        }
        capture.stop();
        const std::vector<WireMessage> wire = readCapture(dir / "answer.pcapng", ports);
        auto okFrom = [](std::uint16_t port) {
            return [port](const WireMessage& m) { return m.status == "200" && m.cseqMethod == "INVITE" && m.from == port; };
        };
        const std::vector<double> oursSent = firstOfEachCall(wire, okFrom(peers.oursPort));
        const std::vector<double> peerSent = firstOfEachCall(wire, okFrom(peers.peer->sipPort()));
        dropFiles(dir);
        if (failure.empty() && (oursSent.size() != oursAsked.size() || peerSent.size() != peerAsked.size()))
            failure = "200s sent: " + std::to_string(oursSent.size()) + " of " + std::to_string(oursAsked.size()) +
                      " (ours), " + std::to_string(peerSent.size()) + " of " + std::to_string(peerAsked.size()) +
                      " (baresip)";
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        std::vector<double> o, b;
        for (std::size_t i = 0; i < oursSent.size(); ++i)
            o.push_back((oursSent[i] - oursAsked[i]) * 1000.0);
        for (std::size_t i = 0; i < peerSent.size(); ++i)
            b.push_back((peerSent[i] - peerAsked[i]) * 1000.0);
        writeWindows("answer", oursAsked, oursSent);
        reportPair(state, "ours", o, "baresip", b);
        reportCpu(state, "ours", oursCpu);
        reportCpu(state, "baresip", peerCpu);
    }
}
BENCHMARK(BM_FacadeAnswerTo200)->Arg(40)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
