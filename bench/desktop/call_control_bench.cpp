// The call control service of the GUI logic over the real SDK, beside baresip driven over ctrl_tcp, in
// the same run with the same kamailio on 127.0.0.1:
//
// - BM_AnswerToOk: bob (a baresip that answers by itself) calls alice, our account, and, in the next
//   round, carol, a baresip that answers only when told. Ours is answered with the service's
//   `answer`, carol's with the control command "accept". The time is from just before the request
//   (the call, the command) to the 200 OK of the INVITE reaching bob's SIP port through kamailio, read
//   from a capture on the loopback interface; baresip's figure also holds its control connection's
//   hop. Each round ends with the call hung up.
// - BM_BlindTransferToRefer: alice calls bob, or carol calls bob; once both ends have the call up,
//   ours is transferred with the service's `blindTransfer`, carol's with the command "transfer", both
//   to dave, whom kamailio does not know. The time is from the request to the REFER reaching bob's
//   port; each REFER bob received must name dave in its Refer-To.
//
// Both sides stay registered all along and hold one call at a time; the rounds alternate. The CPU of a
// round is that of every thread of the side's process from the request until bob reports the outcome
// (the call established, the transfer asked): ours by getrusage over this process (the SDK's loop is
// run here, as the application's is, and so is the polling of bob's control connection, whose cost
// alone over a window as long is given as "ours_idle_cpu_ms"), baresip's by
// the scheduler's run time of each of its threads (one that ends within the window counts for
// nothing, so baresip's CPU is a lower bound). Run by hand (needs kamailio, baresip, dumpcap, tshark):
//   softphone_call_control_bench
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "../sip/sip_bench_process.h"
#include "call_service_test_support.h"

#include "shared/Call/CallRepository.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
// After the SDK's facade headers (see CallShortcutsManager.cpp).
#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace facade_peer;
using Rurezizer::Call::CallControlService;
using Scope = CallControlService::CallScreenScope;
using sip_bench::WireMessage;

double wallSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// User and system CPU of every thread this process has had (ms).
double ourCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3) +
           (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// The baresip process started from `dir` (its command line names its folder), 0 when none.
pid_t baresipPid(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.rfind("baresip ", 0) == 0 && line.find(dir.string()) != std::string::npos)
            return static_cast<pid_t>(std::atoi(name.c_str()));
    }
    return 0;
}

// The scheduler's run time of each thread of `pid` (ns, by thread id).
std::map<std::string, double> threadRunNs(pid_t pid) {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run)
            out[task.path().filename().string()] = run;
    }
    return out;
}

// The CPU (ms) baresip's threads used since `before`: a thread that ended meanwhile (a call's audio
// source) is counted as nothing, so baresip's figure is a lower bound.
double cpuSinceMs(pid_t pid, const std::map<std::string, double>& before) {
    double ns = 0;
    for (const auto& [tid, run] : threadRunNs(pid)) {
        const auto found = before.find(tid);
        ns += run - (found == before.end() ? 0 : found->second);
    }
    return ns / 1e6;
}

CallEventPointer callIn(Call::State::Type state) {
    Rurezizer::Instance& calls = facade();
    for (const krel::string& group : calls.calls->conferences()->getGroups())
        for (const CallEventPointer& call : calls.calls->conferences()->getGroupCalls(group))
            if (calls.calls->getState(call) == state)
                return call;
    return {};
}

Rurezizer::EventHistory::CallObjectId idOf(const CallEventPointer& call) {
    return Rurezizer::EventHistory::objectIdOf(*call);
}

Scope scopeOf(const CallEventPointer& call) {
    const auto repository = Rurezizer::SdkServiceHolder::get<::Call::Repository>().lock();
    krel::string group = repository ? repository->getGroupId(call).value_or(krel::string()) : krel::string();
    return Scope{group, idOf(call)};
}

// The peers and our SDK, made once for the whole run (the SDK's modules register once a process).
struct Bed {
    Bed() {
        if (!baresipInstalled() || !Sip::test::have_program("kamailio") || !Sip::test::have_program("dumpcap") ||
            !Sip::test::have_program("tshark")) {
            failure = "baresip, kamailio, dumpcap or tshark is missing";
            return;
        }
        proxy = std::make_unique<UsersProxy>(std::vector<std::string>{"alice", "bob", "carol"});
        if (!proxy->running()) {
            failure = "kamailio did not start";
            return;
        }
        call_service_test::registerCallService();
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerGuiModule(registry);
        Rurezizer::registerGuiSoftphoneModule(registry);
        app = std::make_unique<App>(home.text(), "<config/>", aliceAccount(proxy->port()));
        if (!app->registered) {
            failure = "alice did not register";
            return;
        }
        bob = registeredPhone(*app, proxy->port(), "bob");
        carol = registeredPhone(*app, proxy->port(), "carol", [](Sip::test::baresip_options& options) {
            const std::size_t at = options.account.find("answermode=auto");
            options.account.replace(at, std::string("answermode=auto").size(), "answermode=manual");
        });
        if (!bob || !carol) {
            failure = "a baresip phone did not register";
            return;
        }
        carolPid = baresipPid(carol->dir());
        if (carolPid <= 0)
            failure = "carol's process was not found";
        service = Rurezizer::SdkServiceHolder::get<CallControlService>().lock();
        if (!service)
            failure = "no call control service";
    }
    ~Bed() {
        service.reset();
        carol.reset();
        bob.reset();
        app.reset();
        proxy.reset();
    }

    std::string uri(const std::string& user) const {
        return "sip:" + user + "@127.0.0.1:" + std::to_string(proxy->port());
    }
    // Runs the SDK's loop while the peers work, as the application's loop runs between the user's acts.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = peerWaitMs) {
        return runUntil(app->sdk, done, timeoutMs);
    }
    void idle(int ms) { (void)pumpUntil([] { return false; }, ms); }

    storage_test::TempFolder home;
    std::unique_ptr<UsersProxy> proxy;
    std::unique_ptr<App> app;
    std::unique_ptr<Sip::test::baresip_process> bob;
    std::unique_ptr<Sip::test::baresip_process> carol;
    krel::shared_ptr<CallControlService> service;
    pid_t carolPid = 0;
    std::string failure;
};

Bed* bed = nullptr;

// The first message to bob's port after each start matching `wanted`, as ms after that start.
std::vector<double> firstAfter(const std::vector<WireMessage>& wire, std::uint16_t port, const std::vector<double>& starts,
                               const std::function<bool(const WireMessage&)>& wanted) {
    std::vector<double> ms;
    for (const double start : starts)
        for (const WireMessage& m : wire)
            if (m.to == port && m.time >= start && wanted(m)) {
                ms.push_back((m.time - start) * 1000.0);
                break;
            }
    return ms;
}

void report(benchmark::State& state, const std::vector<double>& o, const std::vector<double>& b,
            const std::vector<double>& oCpu, const std::vector<double>& bCpu, const std::vector<double>& oIdleCpu) {
    state.counters["ours_median_ms"] = quantile(o, 0.5);
    state.counters["ours_p90_ms"] = quantile(o, 0.9);
    state.counters["baresip_median_ms"] = quantile(b, 0.5);
    state.counters["baresip_p90_ms"] = quantile(b, 0.9);
    if (quantile(b, 0.5) > 0)
        state.counters["median_ratio"] = quantile(o, 0.5) / quantile(b, 0.5);
    state.counters["ours_cpu_ms"] = quantile(oCpu, 0.5);
    state.counters["baresip_cpu_ms"] = quantile(bCpu, 0.5);
    state.counters["ours_idle_cpu_ms"] = quantile(oIdleCpu, 0.5);
    state.counters["rounds"] = static_cast<double>(o.size());
}

struct Round {
    std::vector<double> oursStarts, peerStarts, oursCpu, peerCpu, oursIdleCpu;
};

// Starts the capture of bob's port; the failure, empty when it runs.
std::string startCapture(std::unique_ptr<sip_bench::Capture>& capture, const std::filesystem::path& file) {
    capture = std::make_unique<sip_bench::Capture>(file, std::vector<std::uint16_t>{bed->bob->sipPort()});
    // The SDK's loop keeps running while dumpcap comes up.
    for (int i = 0; i < 500 && !capture->started(); ++i)
        bed->idle(20);
    if (!capture->started())
        return "dumpcap did not start";
    bed->idle(300);
    return {};
}

std::filesystem::path tempFile(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("call_control_bench_" + std::to_string(::getpid()) + "_" + name + ".pcapng");
}

// The CPU (ms) this process uses for `ms` of the same loop steps and polling of bob with nothing
// to do: what of our figure is the loop and the bench's own watching rather than the request.
double idleCpuMs(double ms) {
    const double cpu = ourCpuMs();
    (void)bed->pumpUntil([] { return bed->bob->control().saw("NO_SUCH_EVENT"); }, static_cast<int>(ms + 0.5));
    return ourCpuMs() - cpu;
}

// ---- answer / accept to 200 OK

std::string oursAnswers(Round& round) {
    Sip::test::baresip_process& bob = *bed->bob;
    bob.control().forget();
    bob.control().command("dial", bed->uri("alice"));
    CallEventPointer call;
    if (!bed->pumpUntil([&] { return bool(call = callIn(Call::State::IncomingRinging)); }))
        return "bob's call did not ring at alice";
    bed->idle(100);
    const double cpu = ourCpuMs();
    round.oursStarts.push_back(wallSeconds());
    if (!bed->service->answer(idOf(call), 0))
        return "answer refused";
    if (!bed->pumpUntil([&] {
            return facade().calls->getState(call) == Call::State::Established && bob.control().saw("CALL_ESTABLISHED");
        }))
        return "alice's answer did not reach bob";
    round.oursCpu.push_back(ourCpuMs() - cpu);
    round.oursIdleCpu.push_back(idleCpuMs((wallSeconds() - round.oursStarts.back()) * 1000.0));
    (void)bed->service->hangup(scopeOf(call));
    if (!bed->pumpUntil([&] { return bob.control().saw("CALL_CLOSED"); }))
        return "alice's call did not end";
    closeAll(*bed->app, {call});
    return {};
}

std::string peerAccepts(Round& round) {
    Sip::test::baresip_process& bob = *bed->bob;
    Sip::test::baresip_process& carol = *bed->carol;
    bob.control().forget();
    carol.control().forget();
    bob.control().command("dial", bed->uri("carol"));
    if (!bed->pumpUntil([&] { return carol.control().saw("CALL_INCOMING"); }))
        return "bob's call did not ring at carol";
    bed->idle(100);
    const std::map<std::string, double> cpu = threadRunNs(bed->carolPid);
    round.peerStarts.push_back(wallSeconds());
    carol.control().command("accept");
    if (!bed->pumpUntil([&] { return carol.control().saw("CALL_ESTABLISHED") && bob.control().saw("CALL_ESTABLISHED"); }))
        return "carol's accept did not reach bob";
    round.peerCpu.push_back(cpuSinceMs(bed->carolPid, cpu));
    bed->idle(100);
    carol.control().command("hangup");
    if (!bed->pumpUntil([&] { return bob.control().saw("CALL_CLOSED") && carol.control().saw("CALL_CLOSED"); }))
        return "carol's call did not end";
    return {};
}

// Argument: rounds a side.
void BM_AnswerToOk(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!bed->failure.empty()) {
            state.SkipWithError(bed->failure.c_str());
            return;
        }
        const std::filesystem::path file = tempFile("answer");
        std::unique_ptr<sip_bench::Capture> capture;
        std::string failure = startCapture(capture, file);
        Round round;
        for (int i = 0; i < rounds && failure.empty(); ++i) {
            failure = oursAnswers(round);
            if (failure.empty())
                failure = peerAccepts(round);
        }
        capture->stop();
        const std::vector<WireMessage> wire = sip_bench::readCapture(file, {bed->bob->sipPort()});
        std::error_code ec;
        std::filesystem::remove(file, ec);
        const auto ok = [](const WireMessage& m) { return m.status == "200" && m.cseqMethod == "INVITE"; };
        const std::vector<double> o = firstAfter(wire, bed->bob->sipPort(), round.oursStarts, ok);
        const std::vector<double> b = firstAfter(wire, bed->bob->sipPort(), round.peerStarts, ok);
        if (failure.empty() && (o.size() != round.oursStarts.size() || b.size() != round.peerStarts.size()))
            failure = "200 OKs on the wire: " + std::to_string(o.size()) + " of " +
                      std::to_string(round.oursStarts.size()) + " (ours), " + std::to_string(b.size()) + " of " +
                      std::to_string(round.peerStarts.size()) + " (baresip)";
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        report(state, o, b, round.oursCpu, round.peerCpu, round.oursIdleCpu);
    }
}
BENCHMARK(BM_AnswerToOk)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1);

// ---- blindTransfer / transfer to REFER

// How many REFERs bob has received, and whether each one's Refer-To named dave (with or without the
// angle brackets, as each side writes it).
std::pair<std::size_t, bool> refersAtBob() {
    const std::vector<std::string> refers = requestsTo(*bed->bob, "REFER");
    const std::string target = bed->uri("dave");
    bool named = true;
    for (const std::string& refer : refers) {
        const std::size_t at = refer.find("\nRefer-To:");
        const std::string line = at == std::string::npos ? "" : refer.substr(at + 1, refer.find('\n', at + 1) - at - 1);
        named = named && (line == "Refer-To: <" + target + ">\r" || line == "Refer-To: " + target + "\r" ||
                          line == "Refer-To: <" + target + ">" || line == "Refer-To: " + target);
        if (!named && std::getenv("CALL_CONTROL_BENCH_VERBOSE"))
            std::fprintf(stderr, "REFER: %s\n", refer.c_str());
    }
    return {refers.size(), named};
}

// Once bob has taken a REFER, he tries dave, whom kamailio refuses: both his calls end.
std::string bobSettles() {
    Sip::test::baresip_process& bob = *bed->bob;
    if (!bed->pumpUntil([&] { return bob.control().saw("TRANSFER_FAILED") || bob.control().saw("CALL_CLOSED"); }))
        return "bob's attempt at dave did not end";
    bed->idle(100);
    return {};
}

std::string oursTransfers(Round& round) {
    Sip::test::baresip_process& bob = *bed->bob;
    const CallEventPointer call = postCall(*bed->app, bed->proxy->port(), bob, "bob");
    if (!call)
        return "alice's call to bob did not come up";
    bed->idle(200);
    const std::size_t before = refersAtBob().first;
    bob.control().forget();
    const double cpu = ourCpuMs();
    round.oursStarts.push_back(wallSeconds());
    if (!bed->service->blindTransfer(idOf(call), krel::string(krel::string_ref(bed->uri("dave").c_str()))))
        return "blindTransfer refused";
    if (!bed->pumpUntil([&] { return bob.control().saw("TRANSFER"); }))
        return "alice's REFER did not reach bob";
    round.oursCpu.push_back(ourCpuMs() - cpu);
    const double windowMs = (wallSeconds() - round.oursStarts.back()) * 1000.0;
    std::string failure = bobSettles();
    round.oursIdleCpu.push_back(idleCpuMs(windowMs));
    (void)bed->service->hangup(scopeOf(call));
    if (!bed->pumpUntil([&] { return !facade().calls->hasCall(call) || Call::isTerminalState(facade().calls->getState(call)); }))
        return "alice's call did not end";
    closeAll(*bed->app, {call});
    bed->idle(200);
    const auto [after, named] = refersAtBob();
    if (failure.empty() && (after != before + 1 || !named))
        failure = "alice's REFER was not the one expected (" + std::to_string(after - before) + " new)";
    return failure;
}

std::string peerTransfers(Round& round) {
    Sip::test::baresip_process& bob = *bed->bob;
    Sip::test::baresip_process& carol = *bed->carol;
    bob.control().forget();
    carol.control().forget();
    carol.control().command("dial", bed->uri("bob"));
    if (!bed->pumpUntil([&] { return carol.control().saw("CALL_ESTABLISHED") && bob.control().saw("CALL_ESTABLISHED"); }))
        return "carol's call to bob did not come up";
    bed->idle(200);
    const std::size_t before = refersAtBob().first;
    bob.control().forget();
    carol.control().forget();
    const std::map<std::string, double> cpu = threadRunNs(bed->carolPid);
    round.peerStarts.push_back(wallSeconds());
    carol.control().command("transfer", bed->uri("dave"));
    if (!bed->pumpUntil([&] { return bob.control().saw("TRANSFER"); }))
        return "carol's REFER did not reach bob";
    round.peerCpu.push_back(cpuSinceMs(bed->carolPid, cpu));
    std::string failure = bobSettles();
    carol.control().command("hangup");
    (void)bed->pumpUntil([&] { return carol.control().saw("CALL_CLOSED"); }, 3000);
    bed->idle(200);
    const auto [after, named] = refersAtBob();
    if (failure.empty() && (after != before + 1 || !named))
        failure = "carol's REFER was not the one expected (" + std::to_string(after - before) + " new)";
    return failure;
}

// Argument: rounds a side.
void BM_BlindTransferToRefer(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!bed->failure.empty()) {
            state.SkipWithError(bed->failure.c_str());
            return;
        }
        const std::filesystem::path file = tempFile("transfer");
        std::unique_ptr<sip_bench::Capture> capture;
        std::string failure = startCapture(capture, file);
        Round round;
        for (int i = 0; i < rounds && failure.empty(); ++i) {
            failure = oursTransfers(round);
            if (failure.empty())
                failure = peerTransfers(round);
        }
        capture->stop();
        const std::vector<WireMessage> wire = sip_bench::readCapture(file, {bed->bob->sipPort()});
        std::error_code ec;
        std::filesystem::remove(file, ec);
        const auto refer = [](const WireMessage& m) { return m.method == "REFER"; };
        const std::vector<double> o = firstAfter(wire, bed->bob->sipPort(), round.oursStarts, refer);
        const std::vector<double> b = firstAfter(wire, bed->bob->sipPort(), round.peerStarts, refer);
        if (failure.empty() && (o.size() != round.oursStarts.size() || b.size() != round.peerStarts.size()))
            failure = "REFERs on the wire: " + std::to_string(o.size()) + " of " +
                      std::to_string(round.oursStarts.size()) + " (ours), " + std::to_string(b.size()) + " of " +
                      std::to_string(round.peerStarts.size()) + " (baresip)";
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        report(state, o, b, round.oursCpu, round.peerCpu, round.oursIdleCpu);
    }
}
BENCHMARK(BM_BlindTransferToRefer)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    char name[] = "call-control-bench";
    char* qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);
    {
        Bed shared;
        bed = &shared;
        benchmark::RunSpecifiedBenchmarks();
        bed = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
