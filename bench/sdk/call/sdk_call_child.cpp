#include "sdk_call_child.h"

#include "../../startup/headless_sdk_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <time.h>

// A profile of a placed call (CALL_BENCH_CHILD_WRAPPER="valgrind --tool=callgrind --collect-atstart=no")
// collects from just before callNumber until the call is over and gone; outside valgrind the
// requests cost a few instructions.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRepository.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/EventHistory/Event.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Events.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Modules/Module.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace sdk_call_bench {

namespace {

constexpr int readyTimeoutMs = 20000;

using headless_sdk::NoAgentsContext;
using headless_sdk::parsed;
using headless_sdk::startSdk;

int prepare(const std::string& home, int registrarPort, int listeningPort) {
    krel::message_pump pump;
    startSdk(home);
    Rurezizer::Context& context = Rurezizer::Context::create<NoAgentsContext>(parsed("<config/>"));
    context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(parsed(
        "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
        std::to_string(registrarPort) + "</host><transport>udp</transport><listeningPort>" +
        std::to_string(listeningPort) + "</listeningPort><expires>600</expires><icm>keepAwake</icm></account>")));
    pump.run_until_idle();
    Rurezizer::Context::destroyCurrent();
    pump.run_until_idle();
    std::fflush(nullptr);
    std::_Exit(0);
}

bool registered() {
    const Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    const Registrator::AgentBase* agent = agents ? agents->agentById(krel::string_ref("acc1")) : nullptr;
    return agent && agent->getCurrentState() == Registrator::State::Type::Registered;
}

void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)::write(1, text.data(), text.size());
}

// The context as the desktop program makes it for its facade: the preferences front end over the
// context's default overrides, then the facade once the context's start is done.
class FacadeContext final : public Rurezizer::Context {
public:
    void addPlatformKeyOverrides(const krel::shared_ptr<Rurezizer::PreferenceKeys::KeyOverridesBuilder>& builder) override {
        if (const auto api = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock())
            api->createPreferences(builder);
        Context::addPlatformKeyOverrides(builder);
    }
    void init(const krel::xml::tree& configuration) override {
        Context::init(configuration);
        if (const auto api = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock())
            api->createInstance();
    }
};

// The application's observer as far as the benchmark needs one: it keeps the incoming call that
// rings, to be answered when the parent says so, and how the last call ended: its state and the
// error code its event carries then. It keeps no other call's event, so that each event's last
// release stays where the SDK puts it.
class CallsObserver final : public Rurezizer::Observer {
public:
    Call::Repository::EventPointer ringing;
    std::string lastEnd;

    void onNetworkChangeDetected(Rurezizer::Network::Type) override {}
    void onNewEvent(EventPointer) override {}
    void onRegistrationStateChanged(const krel::string&, Registrator::State::Type) override {}
    void onCallStateChanged(CallEventPointer call, Call::State::Type state) override {
        if (state == Call::State::IncomingRinging)
            ringing = call;
        if (Call::isTerminalState(state) && call) {
            const std::string code(call->attribute(krel::string_ref("callErrorCode")).value.view());
            lastEnd = std::to_string(static_cast<int>(state)) + " " + (code.empty() ? "-" : code);
        }
    }
    void onCallHoldStateChanged(CallEventPointer, const Call::HoldState&) override {}
    void onEventsChanged(const krel::array_set<std::uint32_t>&, const krel::array_set<krel::string>&) override {}
};

// A new call event to `address`, as a screen builds one for the facade's events area.
Rurezizer::EventHistory::Event::Pointer newCallEvent(const std::string& address) {
    using namespace Rurezizer::EventHistory;
    Event::Pointer event = Event::create(EventType::Call);
    RemoteUser user;
    user.transportUri = krel::string(krel::string_ref(address));
    user.genericUri = user.transportUri;
    event->remoteUsers.push_back(std::move(user));
    // The dial action of the screen's call button, as callNumber is given it here.
    event->setAttribute(CallEvent::dialActionKey, krel::string_ref("voiceCall"));
    return event;
}

int run(const std::string& home, bool withFacade) {
    krel::message_pump pump;
    startSdk(home);
    if (withFacade)
        Rurezizer::Context::create<FacadeContext>(parsed("<config/>"));
    else
        Rurezizer::Context::create<Rurezizer::Context>(parsed("<config/>"));
    CallsObserver* observer = nullptr;
    if (withFacade) {
        Rurezizer::Instance* facade = Rurezizer::instance();
        if (!facade) {
            say("no facade");
            std::_Exit(1);
        }
        observer = new CallsObserver;
        facade->setObserver(observer);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
    while (!registered()) {
        if (std::chrono::steady_clock::now() > end) {
            say("not registered");
            std::_Exit(1);
        }
        pump.run_once(20);
    }
    const auto calls = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
    CallHandler* handler = Rurezizer::Context::current().callHandler();
    if (!calls || !handler) {
        say("no call repository or handler");
        std::_Exit(1);
    }
    say("ready");

    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string input;
    bool placed = false;
    // Whether the parent was told of the call that rings now.
    bool told = false;
    for (;;) {
        // The loop sleeps until its own work is due or the SIP socket has a message; the parent's
        // lines wait for the next turn, which is why a placed call's time is taken here, not there.
        pump.run_once(20);
        char chunk[256];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n > 0)
            input.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, eol);
            input.erase(0, eol + 1);
            char text[64];
            if (line.rfind("dial ", 0) == 0) {
                const std::string number = line.substr(5);
                CallParameters parameters;
                parameters.set(krel::string(), Rurezizer::DialAction::id("voiceCall"));
                const double before = wallSeconds();
                CALLGRIND_TOGGLE_COLLECT;
                const bool ok = handler->callNumber(krel::string_ref(number), std::move(parameters));
                if (!ok)
                    CALLGRIND_TOGGLE_COLLECT;
                std::snprintf(text, sizeof text, ok ? "placed %.6f" : "refused %.6f", before);
                say(text);
                placed = ok;
            } else if (line.rfind("post ", 0) == 0) {
                // From the event's making: the screen's whole part of placing the call.
                const double before = wallSeconds();
                const std::uint32_t code = Rurezizer::instance()->events->post(newCallEvent(line.substr(5)));
                if (code == Rurezizer::Instance::Events::Posted)
                    std::snprintf(text, sizeof text, "placed %.6f", before);
                else
                    std::snprintf(text, sizeof text, "refused %u", code);
                say(text);
                placed = code == Rurezizer::Instance::Events::Posted;
            } else if (line == "answer" && observer) {
                const double before = wallSeconds();
                const bool ok = observer->ringing && Rurezizer::instance()->calls->answer(observer->ringing, 0);
                std::snprintf(text, sizeof text, ok ? "answered %.6f" : "refused %.6f", before);
                say(text);
                observer->ringing = {};
                placed = ok;
            }
        }
        if (observer && observer->ringing && !told) {
            told = true;
            say("ringing");
        }
        // Dismissed as the application dismisses an ended call.
        for (const Call::Repository::Listed& listed : calls->listCalls())
            if (Call::isTerminalState(listed.state) && listed.event) {
                if (observer && observer->ringing.get() == listed.event)
                    observer->ringing = {};
                calls->removeCall(Call::Repository::EventPointer(const_cast<Rurezizer::EventHistory::CallEvent*>(listed.event)));
            }
        if (observer && !observer->ringing)
            told = false;
        if (placed && calls->listCalls().empty()) {
            if (!withFacade)
                CALLGRIND_TOGGLE_COLLECT;
            placed = false;
            say("ended " + (observer ? observer->lastEnd : std::string()));
        }
    }
    if (withFacade)
        if (const auto api = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock())
            api->destroyInstance();
    Rurezizer::Context::destroyCurrent();
    pump.run_until_idle();
    std::fflush(nullptr);
    // The SDK's process-wide singletons are not torn down: the benchmark needs nothing more of it.
    std::_Exit(0);
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs the program itself with `args`; its input and output on pipes, its standard error in `log`.
// With `wrapped`, CALL_BENCH_CHILD_WRAPPER (blank-separated words, "valgrind --tool=callgrind ..." or
// "strace -f -tt -T -o ...") goes before it, to profile the SDK's running process.
pid_t spawnSelf(const std::vector<std::string>& args, int& in, int& out, bool wrapped = false) {
    std::vector<std::string> all;
    if (const char* wrapper = wrapped ? std::getenv("CALL_BENCH_CHILD_WRAPPER") : nullptr) {
        std::string word;
        for (const char* c = wrapper;; ++c) {
            if (*c == ' ' || *c == 0) {
                if (!word.empty())
                    all.push_back(std::move(word));
                word.clear();
                if (*c == 0)
                    break;
            } else {
                word.push_back(*c);
            }
        }
    }
    all.push_back(selfPath());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int runSdkChild(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--prepare") == 0)
        return prepare(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "--run") == 0)
        return run(argv[2], false);
    if (argc == 4 && std::strcmp(argv[1], "--run") == 0 && std::strcmp(argv[3], "facade") == 0)
        return run(argv[2], true);
    return -1;
}

SdkChild::SdkChild(const std::string& home, std::uint16_t registrarPort, std::uint16_t listeningPort, bool facade) {
    int in = -1, out = -1;
    const pid_t preparing =
        spawnSelf({"--prepare", home, std::to_string(registrarPort), std::to_string(listeningPort)}, in, out);
    ::close(in);
    ::close(out);
    if (preparing < 0 || waitFor(preparing) != 0) {
        _failure = "the settings were not written";
        return;
    }
    std::vector<std::string> args{"--run", home};
    if (facade)
        args.push_back("facade");
    _pid = spawnSelf(args, _in, _out, true);
    if (_pid < 0) {
        _failure = "no child";
        return;
    }
    // A profiler's start is many times slower.
    const int slowdown = std::getenv("CALL_BENCH_CHILD_WRAPPER") ? 20 : 1;
    const std::string first = readLine(readyTimeoutMs * slowdown + 2000);
    _ready = first == "ready";
    if (!_ready)
        _failure = "the SDK said \"" + first + "\"";
}

SdkChild::~SdkChild() {
    if (_in >= 0)
        ::close(_in);
    if (_pid > 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(_pid, &status, WNOHANG) != _pid) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                break;
            }
            // Read what it still writes, so that it never waits on a full pipe while it ends.
            if (readLine(20).empty())
                ::usleep(10000);
        }
    }
    if (_out >= 0)
        ::close(_out);
}

void SdkChild::send(const std::string& line) {
    const std::string text = line + "\n";
    (void)::write(_in, text.data(), text.size());
}

std::string SdkChild::readLine(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (const std::size_t eol = _buffer.find('\n'); eol != std::string::npos) {
            std::string line = _buffer.substr(0, eol);
            _buffer.erase(0, eol + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || _out < 0)
            return {};
        pollfd p{_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[512];
        const ssize_t n = ::read(_out, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        _buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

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

void writeWindows(const std::string& path, const std::vector<double>& starts, const std::vector<double>& ends) {
    const char* file = std::getenv("CALL_BENCH_WINDOWS");
    if (!file)
        return;
    std::FILE* out = std::fopen(file, "a");
    if (!out)
        return;
    for (std::size_t i = 0; i < starts.size() && i < ends.size(); ++i)
        std::fprintf(out, "%s %.6f %.6f\n", path.c_str(), starts[i], ends[i]);
    std::fclose(out);
}

} // namespace sdk_call_bench
