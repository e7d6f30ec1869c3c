// An account enabled in the settings file until its first REGISTER is on the wire, beside baresip
// creating a user agent ("uanew" over its TCP control interface) until its REGISTER is on the wire,
// in the same run, in turns. Both send to a plain UDP socket of ours on 127.0.0.1 that never
// answers; the time ends when the datagram is read there. Our side is the whole path the SDK takes:
// the account stored in the settings file, the collection's reconciliation, the account record, the
// agent and its user agent built, the registration started. Each REGISTER is matched by its user
// name, so a retransmission of an earlier turn never ends a later one. Goal: at most 1.0 times
// baresip. Run by hand:
//   libtessara_bench --benchmark_filter=AccountEnabledToFirstRegister
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../libtessara/tests/registrator_sip_agent_support.h"
#include "../../libtessara/tests/settings_file_test_support.h"
#include "../../libtessara/tests/shared_keys_test_support.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/RegistratorAgents.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 30;

double medianOf(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The registrar that never answers: it only tells when a REGISTER of a user arrived.
class Listener {
public:
    Listener() {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(_fd); }
    // Reads what waits; true once a REGISTER naming the user came.
    bool heard(const std::string& user) {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            const std::string text(buffer, static_cast<std::size_t>(n));
            if (text.starts_with("REGISTER ") && text.find("sip:" + user + "@") != std::string::npos)
                return true;
        }
    }
    bool waitFor(const std::string& user, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            if (heard(user))
                return true;
            pollfd p{_fd, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return false;
    }
    std::uint16_t port = 0;

private:
    int _fd = -1;
};

using SettingsService = settings_test::FileSettingsService;

// The agents' settings file in `folder`, empty of accounts, under a fixed key.
struct BenchSettings {
    explicit BenchSettings(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        static const unsigned char secret[] = "agents bench secret";
        keychain = krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(secret, sizeof secret - 1));
        settings = krel::make_shared<SettingsService>();
        settings->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
            krel::filesystem2::path(krel::string(std::string_view(folder.string()))));
        krel::xml::tree empty;
        (void)empty.parse(krel::string_ref("<settings><accounts/></settings>"));
        (void)settings->file->load();
        (void)settings->file->replaceDocument(empty, false);
    }
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain;
    krel::shared_ptr<SettingsService> settings;
};

class RegisteringAgents final : public Registrator::Agents {
public:
    using Agents::Agents;
    bool shouldRegister(const Registrator::Account&) override { return true; }
};

// baresip with no account, its control interface connected.
class Baresip {
public:
    Baresip() : _dir(std::filesystem::temp_directory_path() / ("agents_bench_baresip_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(_dir);
        std::ofstream(_dir / "accounts") << "";
        const std::uint16_t sipPort = Sip::test::free_udp_port();
        std::uint16_t control = Sip::test::free_udp_port();
        while (control == sipPort)
            control = Sip::test::free_udp_port();
        std::ofstream(_dir / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << sipPort
                                       << "\nsip_trans_def udp\nnet_interface 127.0.0.1\n"
                                          "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                                          "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                                          "ctrl_tcp_listen 127.0.0.1:"
                                       << control
                                       << "\naudio_source aufile,/dev/null\naudio_player aufile,/dev/null\n"
                                          "audio_alert aufile,/dev/null\n";
        _process = std::make_unique<Sip::test::peer_process>(
            std::vector<std::string>{"baresip", "-f", _dir.string()}, (_dir / "baresip.log").string());
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && _fd < 0 && !_process->exited()) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(control);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                _fd = fd;
            else {
                ::close(fd);
                ::usleep(20000);
            }
        }
    }
    ~Baresip() {
        if (_fd >= 0)
            ::close(_fd);
        _process->terminate();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    bool running() { return _fd >= 0 && !_process->exited(); }
    bool command(const std::string& name, const std::string& params) {
        const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
        const std::string frame = std::to_string(json.size()) + ":" + json + ",";
        return ::send(_fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

private:
    std::filesystem::path _dir;
    std::unique_ptr<Sip::test::peer_process> _process;
    int _fd = -1;
};

void BM_AccountEnabledToFirstRegister(benchmark::State& state) {
    Listener registrar;
    Baresip baresip;
    if (!baresip.running()) {
        state.SkipWithError("baresip did not start");
        return;
    }
    krel::message_loop::acquire();
    {
        krel::message_pump pump;
        Sip::global_info global;
        agents_test::SipHost host(global);
        host.record = false;
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("agents_bench_settings_" + std::to_string(::getpid()));
        const BenchSettings bench(folder);
        const auto& settings = bench.settings;
        auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();

        std::vector<double> ours, theirs;
        int round = 0;
        for (auto _ : state) {
            for (int i = 0; i < rounds; ++i, ++round) {
                // Ours: stored, reconciled, registering.
                RegisteringAgents agents(nullptr);
                agents.setSettingsServices(
                    krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(settings),
                    krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<
                        Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(keys));
                agents.setSipAgentMaker([&host](Registrator::Agents& owner, const Registrator::Account& account) {
                    return agents_test::makeSipAgent(host, owner, account);
                });
                const std::string user = "a" + std::to_string(round);
                krel::xml::tree document;
                (void)document.parse(krel::string_ref(
                    "<account id=\"" + user + "\"><username>" + user + "</username><password>p</password><host>127.0.0.1:" +
                    std::to_string(registrar.port) +
                    "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>600</expires></account>"));
                auto tree = Rurezizer::Mergeable::mergedTreeFromXml(document);
                const auto start = Clock::now();
                (void)settings->file->saveAccount(*tree);
                agents.updateAllAccounts();
                bool heard = false;
                const auto end = start + std::chrono::seconds(5);
                while (!heard && Clock::now() < end) {
                    pump.run_once(0);
                    heard = registrar.heard(user);
                }
                const auto stop = Clock::now();
                (void)settings->file->removeAccount(krel::string_ref(user), true);
                if (!heard) {
                    state.SkipWithError("no REGISTER of ours");
                    break;
                }
                ours.push_back(std::chrono::duration<double, std::micro>(stop - start).count());

                // baresip: a new user agent that registers.
                const std::string other = "b" + std::to_string(round);
                const auto startB = Clock::now();
                baresip.command("uanew", "<sip:" + other + "@127.0.0.1:" + std::to_string(registrar.port) +
                                             ";transport=udp>;regint=600");
                if (!registrar.waitFor(other, 5000)) {
                    state.SkipWithError("no REGISTER of baresip");
                    break;
                }
                theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - startB).count());
            }
        }
        const double a = medianOf(ours), b = medianOf(theirs);
        state.counters["ours_median_us"] = a;
        state.counters["baresip_median_us"] = b;
        state.counters["ratio"] = b > 0 ? a / b : 0;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        pump.run_until_idle();
    }
    krel::message_loop::release();
}
BENCHMARK(BM_AccountEnabledToFirstRegister)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The end of a call on an account nobody changed: the collection applies the stored account again
// (a setting changed during the call was left alone while it ran) and asks for the balance. Timed
// per call's end, the loop run until idle after each; there is no peer figure (baresip's end of a
// call reads nothing of its account again). Under callgrind, toggle-collect on
// Registrator::Agents::callEnded counts the instructions. Run by hand:
//   libtessara_bench --benchmark_filter=CallEndedOnAnUnchangedAccount
void BM_CallEndedOnAnUnchangedAccount(benchmark::State& state) {
    Listener registrar;
    krel::message_loop::acquire();
    {
        krel::message_pump pump;
        Sip::global_info global;
        agents_test::SipHost host(global);
        host.record = false;
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("agents_bench_call_end_" + std::to_string(::getpid()));
        const BenchSettings bench(folder);
        const auto& settings = bench.settings;
        auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
        {
            RegisteringAgents agents(nullptr);
            agents.setSettingsServices(
                krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(settings),
                krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<
                    Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(keys));
            agents.setSipAgentMaker([&host](Registrator::Agents& owner, const Registrator::Account& account) {
                return agents_test::makeSipAgent(host, owner, account);
            });
            krel::xml::tree document;
            (void)document.parse(krel::string_ref(
                "<account id=\"c\"><username>c</username><password>p</password><host>127.0.0.1:" +
                std::to_string(registrar.port) +
                "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>600</expires></account>"));
            (void)settings->file->saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(document));
            agents.updateAllAccounts();
            bool heard = false;
            for (const auto end = Clock::now() + std::chrono::seconds(5); !heard && Clock::now() < end;) {
                pump.run_once(0);
                heard = registrar.heard("c");
            }
            if (!heard || !agents.agentById(krel::string_ref("c"))) {
                state.SkipWithError("no agent");
            } else {
                const krel::string id("c");
                // The first end after the agent wrote its registration state into the stored account
                // takes the full update (the record does differ); the ones timed follow it.
                agents.callEnded(id.view(), true);
                pump.run_until_idle();
                for (auto _ : state) {
                    agents.callEnded(id.view(), true);
                    pump.run_until_idle();
                }
            }
            pump.run_until_idle();
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        pump.run_until_idle();
    }
    krel::message_loop::release();
}
BENCHMARK(BM_CallEndedOnAnUnchangedAccount)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace
