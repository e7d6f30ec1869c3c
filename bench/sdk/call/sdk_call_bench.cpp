// Whole SDK call paths beside baresip, both registered at one kamailio on 127.0.0.1, in the same run:
//
// - BM_IncomingInviteToRinging: sipp's UAC sends INVITEs through kamailio to our account (alice) and,
//   at the same time, to baresip's (bob), and cancels each call once it rings. On our side the INVITE
//   goes through the registration agent, the incoming policy of the call handler, the call repository
//   and the event store (every call is a missed call written to eventHistory.db) before the 180 goes
//   out; baresip rings its own way. The time from each INVITE reaching a side's SIP port to its 180
//   leaving it is read from a capture on the loopback interface; sipp's own response-time partition
//   (start_rtd/rtd with -trace_rtt, whole milliseconds, kamailio's hops included) is given beside it.
//   Every call must ring on both sides, and sipp must count every call of both as successful.
// - BM_PlacedCallToInvite: the call handler's callNumber (number rewriting, the dial action, the
//   call-out checks, the repository, the agent) until the INVITE reaches a sipp UAS, beside baresip's
//   "dial" command to the same kind of UAS; kamailio routes each side's INVITE to its own sipp by the
//   caller, and the INVITE's arrival at each sipp's port is read from a capture. Ours is timed from
//   just before callNumber in its process, baresip's from just before its control command is sent
//   (so baresip's figure also holds the control connection's hop). Both UASs refuse with 486; each
//   call ends and is dismissed before the next, the two sides in turns, and each side's every request
//   must have put one INVITE on the wire.
//
// Our SDK runs in a process of its own (sdk_call_child.h), its loop waiting for its own work as the
// application's does; baresip keeps its process and writes its SIP trace (its log, which the fixture
// reads) all along. CALL_BENCH_WINDOWS=<file> writes our side's timed windows out (sdk_call_child.h)
// for a profile of those windows alone. Run by hand (CALL_BENCH_KEEP_FILES keeps the captures and
// sipp's files):
//   libtessara_call_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../sip/sip_bench_process.h"
#include "baresip_peer_support.h"
#include "sdk_call_child.h"
#include "sdk_call_peers.h"
#include "sip_peer_support.h"

namespace {

using namespace sdk_call_bench;
using Sip::test::free_udp_port;
using sip_bench::Capture;
using sip_bench::readCapture;
using sip_bench::WireMessage;

// Per call to `port`: the time from the first INVITE that reached it to the first 180 it sent (ms);
// with `window`, each call's two wall-clock times are written out under that name (writeWindows).
std::vector<double> inviteToRinging(const std::vector<WireMessage>& wire, std::uint16_t port,
                                    const char* window = nullptr) {
    std::map<std::string, std::pair<double, double>> calls;
    for (const WireMessage& m : wire) {
        if (m.method == "INVITE" && m.to == port && calls[m.callId].first == 0)
            calls[m.callId].first = m.time;
        else if (m.status == "180" && m.cseqMethod == "INVITE" && m.from == port && calls[m.callId].second == 0)
            calls[m.callId].second = m.time;
    }
    std::vector<double> ms, starts, ends;
    for (const auto& [id, times] : calls)
        if (times.first > 0 && times.second > times.first) {
            ms.push_back((times.second - times.first) * 1000.0);
            starts.push_back(times.first);
            ends.push_back(times.second);
        }
    if (window)
        writeWindows(window, starts, ends);
    return ms;
}

// The first arrival of each INVITE at `port`, in the order they came.
std::vector<double> inviteArrivals(const std::vector<WireMessage>& wire, std::uint16_t port) {
    std::vector<double> out;
    std::set<std::string> seen;
    for (const WireMessage& m : wire)
        if (m.method == "INVITE" && m.to == port && seen.insert(m.callId).second)
            out.push_back(m.time);
    return out;
}

// ---- INVITE to 180

// One call to [service]@example.com: INVITE with a PCMU offer, the 180 timed as response time 1, a
// CANCEL at once, its 200 and the 487, which is acknowledged.
const char* const ringingScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="ringing">
<send retrans="500" start_rtd="1"><![CDATA[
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
<recv response="180" rtd="1"/>
<send><![CDATA[
CANCEL sip:[service]@example.com SIP/2.0
[last_Via:]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
To: <sip:[service]@example.com>
Call-ID: [call_id]
CSeq: 1 CANCEL
Max-Forwards: 70
Content-Length: 0

]]></send>
<recv response="200" optional="true"/>
<recv response="487"/>
<send><![CDATA[
ACK sip:[service]@example.com SIP/2.0
[last_Via:]
From: "Carol" <sip:carol@example.com>;tag=[pid]uac[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

// sipp's response times (ms) from its -trace_rtt file beside `scenario` ("<name>_<pid>_rtt.csv":
// "date_ms;response_time_ms;rtd_no" per line after the heading).
std::vector<double> responseTimes(const std::filesystem::path& scenario) {
    std::vector<double> ms;
    const std::string stem = scenario.stem().string() + "_";
    for (const auto& entry : std::filesystem::directory_iterator(scenario.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(stem, 0) != 0 || name.size() < 8 || name.substr(name.size() - 8) != "_rtt.csv")
            continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t first = line.find(';');
            if (first == std::string::npos || line.rfind("Date", 0) == 0)
                continue;
            ms.push_back(std::atof(line.c_str() + first + 1));
        }
    }
    return ms;
}

// One call at a time: the SDK's default limit of concurrent calls is one, and a call that arrives
// while the last one is still being torn down would be refused (486) rather than rung.
pid_t startRinger(const std::filesystem::path& scenario, const std::string& user, std::uint16_t proxyPort, int calls,
                  int rate) {
    return sip_bench::spawn({"sipp", "127.0.0.1:" + std::to_string(proxyPort), "-sf", scenario.filename().string(),
                             "-s", user, "-i", "127.0.0.1", "-p", std::to_string(free_udp_port()), "-mp",
                             std::to_string(free_udp_port()), "-t", "u1", "-r", std::to_string(rate), "-m",
                             std::to_string(calls), "-l", "1", "-trace_rtt", "-rtt_freq", "1", "-trace_err",
                             "-nostdin", "-timeout", "120s", "-timeout_error"},
                            scenario.parent_path());
}

void reportTimes(benchmark::State& state, const std::vector<double>& o, const std::vector<double>& b,
                 const std::string& prefix = "") {
    state.counters[prefix + "ours_median_ms"] = quantile(o, 0.5);
    state.counters[prefix + "ours_p90_ms"] = quantile(o, 0.9);
    state.counters[prefix + "baresip_median_ms"] = quantile(b, 0.5);
    state.counters[prefix + "baresip_p90_ms"] = quantile(b, 0.9);
    // sipp's whole milliseconds may put baresip's median at 0: no ratio then.
    if (quantile(b, 0.5) > 0)
        state.counters[prefix + "median_ratio"] = quantile(o, 0.5) / quantile(b, 0.5);
}

// Arguments: the number of calls to each side and sipp's rate (calls a second). The main figures are
// the wire's (INVITE in to 180 out at each side's own port); "sipp_" ones are sipp's response times,
// which add kamailio's hops both ways and sipp's millisecond clock.
void BM_IncomingInviteToRinging(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    for (auto _ : state) {
        Peers peers;
        if (!peers.failure.empty()) {
            state.SkipWithError(peers.failure.c_str());
            return;
        }
        const std::filesystem::path dir = tempDir("ringing");
        const auto oursScenario = dir / "ours_ringing.xml";
        const auto peerScenario = dir / "baresip_ringing.xml";
        std::ofstream(oursScenario) << ringingScenario;
        std::ofstream(peerScenario) << ringingScenario;
        const std::vector<std::uint16_t> ports{peers.oursPort, peers.peer->sipPort()};
        Capture capture(dir / "ringing.pcapng", ports);
        if (!capture.waitStarted()) {
            state.SkipWithError("dumpcap did not start");
            return;
        }
        const pid_t toOurs = startRinger(oursScenario, "alice", peers.proxy.port, calls, rate);
        const pid_t toPeer = startRinger(peerScenario, "bob", peers.proxy.port, calls, rate);
        int ourStatus = -1, peerStatus = -1;
        ::waitpid(toOurs, &ourStatus, 0);
        ::waitpid(toPeer, &peerStatus, 0);
        capture.stop();
        const std::vector<WireMessage> wire = readCapture(dir / "ringing.pcapng", ports);
        const std::vector<double> o = inviteToRinging(wire, peers.oursPort, "ringing");
        const std::vector<double> b = inviteToRinging(wire, peers.peer->sipPort());
        reportTimes(state, o, b);
        reportTimes(state, responseTimes(oursScenario), responseTimes(peerScenario), "sipp_");
        state.counters["ours_rung"] = static_cast<double>(o.size());
        state.counters["baresip_rung"] = static_cast<double>(b.size());
        dropFiles(dir);
        if (WEXITSTATUS(ourStatus) != 0 || WEXITSTATUS(peerStatus) != 0 || static_cast<int>(o.size()) != calls ||
            static_cast<int>(b.size()) != calls) {
            state.SkipWithError(("not every call rang: sipp exit " + std::to_string(WEXITSTATUS(ourStatus)) +
                                 " (ours), " + std::to_string(WEXITSTATUS(peerStatus)) + " (baresip); 180s " +
                                 std::to_string(o.size()) + " and " + std::to_string(b.size()) + " of " +
                                 std::to_string(calls))
                                    .c_str());
            return;
        }
    }
}
BENCHMARK(BM_IncomingInviteToRinging)->Args({100, 10})->Unit(benchmark::kSecond)->Iterations(1);

// ---- callNumber / dial to INVITE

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

// Arguments: the number of calls each side places, the two sides in turns. The time is from the
// request (callNumber, the control command) to the INVITE's arrival at the UAS's port on the wire.
void BM_PlacedCallToInvite(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::filesystem::path dir = tempDir("placed");
        const auto scenario = dir / "refusing.xml";
        std::ofstream(scenario) << refusingScenario;
        auto uas = [&] {
            return std::make_unique<Sip::test::sipp_process>(std::vector<std::string>{
                "-sf", scenario.string(), "-i", "127.0.0.1", "-t", "u1", "-nostdin", "-m", std::to_string(calls),
                "-timeout", "300s"});
        };
        std::unique_ptr<Sip::test::sipp_process> oursUas = uas();
        std::unique_ptr<Sip::test::sipp_process> peerUas = uas();
        Peers peers(oursUas->port(), peerUas->port());
        if (!peers.failure.empty()) {
            state.SkipWithError(peers.failure.c_str());
            return;
        }
        const std::vector<std::uint16_t> ports{oursUas->port(), peerUas->port()};
        Capture capture(dir / "placed.pcapng", ports);
        if (!capture.waitStarted()) {
            state.SkipWithError("dumpcap did not start");
            return;
        }
        std::vector<double> oursPlaced, peerPlaced;
        std::string failure;
        for (int i = 0; i < calls && failure.empty(); ++i) {
            peers.ours->send("dial uas");
            const std::string placed = peers.ours->readLine(5000);
            if (placed.rfind("placed ", 0) != 0) {
                failure = "our call was not placed: \"" + placed + "\"";
                break;
            }
            oursPlaced.push_back(std::atof(placed.c_str() + 7));
            if (peers.ours->readLine(10000).rfind("ended", 0) != 0) {
                failure = "our call did not end";
                break;
            }

            Sip::test::baresip_control& control = peers.peer->control();
            control.forget();
            peerPlaced.push_back(wallSeconds());
            control.command("dial", "sip:uas@example.com");
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!control.saw("CALL_CLOSED") && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (!control.saw("CALL_CLOSED"))
                failure = "baresip's call did not end";
        }
        capture.stop();
        const std::vector<WireMessage> wire = readCapture(dir / "placed.pcapng", ports);
        const std::vector<double> oursArrived = inviteArrivals(wire, oursUas->port());
        const std::vector<double> peerArrived = inviteArrivals(wire, peerUas->port());
        dropFiles(dir);
        if (failure.empty() && (oursArrived.size() != oursPlaced.size() || peerArrived.size() != peerPlaced.size()))
            failure = "INVITEs arrived: " + std::to_string(oursArrived.size()) + " of " +
                      std::to_string(oursPlaced.size()) + " (ours), " + std::to_string(peerArrived.size()) + " of " +
                      std::to_string(peerPlaced.size()) + " (baresip)";
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        std::vector<double> o, b;
        for (std::size_t i = 0; i < oursPlaced.size(); ++i)
            o.push_back((oursArrived[i] - oursPlaced[i]) * 1000.0);
        writeWindows("callNumber", oursPlaced, oursArrived);
        for (std::size_t i = 0; i < peerPlaced.size(); ++i)
            b.push_back((peerArrived[i] - peerPlaced[i]) * 1000.0);
        reportTimes(state, o, b);
    }
}
BENCHMARK(BM_PlacedCallToInvite)->Arg(50)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    // Our SDK's own processes are this program started again.
    if (const int child = runSdkChild(argc, argv); child >= 0)
        return child;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
