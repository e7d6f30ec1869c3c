// How soon an incoming call shows in the active-calls list: kamailio on 127.0.0.1 forks one INVITE
// from a calling baresip (bob) to the two contacts of alice, the desktop program on a private X server
// (Xvfb) and a second baresip, and the round measures, from the dial command, the moment the call's
// row is on the screen beside the moment the second baresip reports its "CALL_INCOMING" on its
// ctrl_tcp connection. The row's moment is the X server's: the benchmark watches the screen with the
// Damage extension, and the first damaged area that holds the row's answer button (a 5 × 5 block of
// its colour, as the system tests find it to click it) marks the row as shown. Nothing is added to
// the program for it; what the program has drawn is what counts. One loop reads both the X events and
// the baresip connection, so both figures carry the same polling.
//
// Each round is checked: the row shows only after the dial and goes with the hang-up, the program's
// log holds the forked INVITE's Call-ID, and baresip's event names bob. The caller then hangs up and
// the round ends when the row has gone and the baresip has closed the call. Beside the time, the CPU
// of every thread of each callee's process from the dial to its signal. The first round is not
// counted.
//
// Run by hand: softphone_incoming_row_bench (SOFTPHONE_INCOMING_ROW_ROUNDS counted rounds, default 15;
// SOFTPHONE_INCOMING_ROW_PICTURE=<file.png> keeps the screen as the first counted row showed,
// SOFTPHONE_INCOMING_ROW_KEEP_LOG=<file> the program's log; SOFTPHONE_INCOMING_ROW_CALLGRIND=<file> runs
// the program under callgrind, which then times nothing worth quoting; SOFTPHONE_INCOMING_ROW_PROGRAM=<path>
// runs another build of the program, an earlier head's for a before-and-after).
#include "app_test_support.h"
#include "pulse_test_support.h"
#include "startup_test_support.h"

#include "baresip_peer_support.h"

#include "desktop_bench_process.h"
#include "desktop_bench_program.h"
#include "desktop_bench_report.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines None, Bool and Status.
#include "x_server_test_support.h"

namespace {

using desktop_bench::Figures;

using Clock = std::chrono::system_clock;

constexpr unsigned long answerColour = 0x52A473;

// The screen as the X server has it, watched through the Damage extension (libXdamage, loaded at run
// time: its headers are not installed; the event's layout is the library's XDamageNotifyEvent).
class Screen {
public:
    explicit Screen(const std::string& name) {
        _library = ::dlopen("libXdamage.so.1", RTLD_NOW);
        if (_library == nullptr)
            return;
        query = reinterpret_cast<decltype(query)>(::dlsym(_library, "XDamageQueryExtension"));
        create = reinterpret_cast<decltype(create)>(::dlsym(_library, "XDamageCreate"));
        if (!query || !create)
            return;
        _display = XOpenDisplay(name.c_str());
        int errorBase = 0;
        if (_display == nullptr || !query(_display, &_eventBase, &errorBase)) {
            close();
            return;
        }
        // Raw rectangles: every drawing is reported as it lands, with nothing to acknowledge.
        create(_display, DefaultRootWindow(_display), 0);
        XSync(_display, False);
    }
    ~Screen() { close(); }
    bool ready() const { return _display != nullptr; }

    // The centre of a 5 × 5 block of exactly the colour within the area, or nothing.
    std::optional<std::pair<int, int>> find(unsigned long rgb, int left, int top, int width, int height) {
        const int screenWidth = DisplayWidth(_display, DefaultScreen(_display));
        const int screenHeight = DisplayHeight(_display, DefaultScreen(_display));
        left = std::max(0, left - 4);
        top = std::max(0, top - 4);
        width = std::min(screenWidth - left, width + 8);
        height = std::min(screenHeight - top, height + 8);
        if (width < 5 || height < 5)
            return std::nullopt;
        XImage* image = XGetImage(_display, DefaultRootWindow(_display), left, top, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr)
            return std::nullopt;
        std::optional<std::pair<int, int>> found;
        for (int y = 2; y + 2 < height && !found; ++y)
            for (int x = 2; x + 2 < width && !found; ++x) {
                bool all = true;
                for (int dy = -2; dy <= 2 && all; ++dy)
                    for (int dx = -2; dx <= 2 && all; ++dx)
                        all = (XGetPixel(image, x + dx, y + dy) & 0xFFFFFF) == rgb;
                if (all)
                    found = std::make_pair(left + x, top + y);
            }
        XDestroyImage(image);
        return found;
    }
    std::optional<std::pair<int, int>> findAnywhere(unsigned long rgb) {
        return find(rgb, 0, 0, DisplayWidth(_display, DefaultScreen(_display)), DisplayHeight(_display, DefaultScreen(_display)));
    }

    // Reads the damage reported so far; the moment of the first one whose area shows the colour.
    std::optional<Clock::time_point> damageShowing(unsigned long rgb) {
        std::optional<Clock::time_point> seen;
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            const Clock::time_point at = Clock::now();
            if (seen || event.type != _eventBase)
                continue;
            const auto& damage = *reinterpret_cast<const DamageNotify*>(&event);
            if (find(rgb, damage.area.x, damage.area.y, damage.area.width, damage.area.height))
                seen = at;
        }
        return seen;
    }
    // Forgets the damage reported so far.
    void drain() {
        XSync(_display, False);
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
        }
    }

    void save(const std::string& path) {
        const int width = DisplayWidth(_display, DefaultScreen(_display));
        const int height = DisplayHeight(_display, DefaultScreen(_display));
        XImage* image = XGetImage(_display, DefaultRootWindow(_display), 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return;
        QImage picture(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y) | 0xFF000000u));
        XDestroyImage(image);
        picture.save(QString::fromStdString(path));
    }

private:
    struct DamageNotify {
        int type;
        unsigned long serial;
        Bool send_event;
        Display* display;
        Drawable drawable;
        XID damage;
        int level;
        Bool more;
        Time timestamp;
        XRectangle area;
        XRectangle geometry;
    };

    void close() {
        if (_display != nullptr)
            XCloseDisplay(_display);
        _display = nullptr;
    }

    void* _library = nullptr;
    Bool (*query)(Display*, int*, int*) = nullptr;
    XID (*create)(Display*, Drawable, int) = nullptr;
    Display* _display = nullptr;
    int _eventBase = 0;
};

struct World {
    app_test::Arguments arguments{{"softphone_incoming_row_bench"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    // Large enough for the main window with its list.
    x_server_test::PrivateXServer x{"1280x1024x24"};
    std::optional<pulse_test::PrivatePulse> pulse;
    std::optional<Sip::test::kamailio_proxy> proxy;
    std::optional<startup_test::ProgramHome> home;
    std::unique_ptr<startup_test::ProgramRun> program;
    std::unique_ptr<Sip::test::baresip_process> bob;
    std::unique_ptr<Sip::test::baresip_process> otherAlice;
    std::unique_ptr<Screen> screen;
    pid_t programPid = -1;
    pid_t otherAlicePid = -1;
    bool ok = false;
    bool measured = false;
    std::string failure;
    Figures ours;
    Figures peer;

    World() {
        if (!Sip::test::have_program("kamailio") || !Sip::test::have_program("baresip") || !pulse_test::havePulse() ||
            x.display().empty())
            return;
        pulse.emplace();
        proxy.emplace();
        if (!pulse->ready() || !proxy->running())
            return;
        home.emplace();
        // As in the list's system test: the call shows in the window, no notification server is there.
        home->provision(startup_test::accountProvisioning(proxy->port(), "<prop name=\"incomingCallDisplayMode\" default=\"all\"/>"));
        startup_test::RunOptions options = desktop_bench::onDisplay(*home, x.display(), pulse->server());
        // For a look at where the time goes: the program under callgrind, counting the tasks of the
        // SDK's loop (where the INVITE is read and the screens hear of the call) and the painting.
        // Another build of the program (an earlier head's, for a before-and-after beside the same peers).
        const char* other = std::getenv("SOFTPHONE_INCOMING_ROW_PROGRAM");
        const std::string programPath = other != nullptr && *other != '\0' ? other : SOFTPHONE_PROGRAM;
        if (other != nullptr && *other != '\0')
            options.command = {programPath};
        if (const char* profile = std::getenv("SOFTPHONE_INCOMING_ROW_CALLGRIND"))
            options.command = {"/usr/bin/valgrind", "--tool=callgrind", std::string("--callgrind-out-file=") + profile,
                               "--toggle-collect=*message_loop*run_batch*", "--toggle-collect=*QWidgetRepaintManager*paintAndFlush*",
                               programPath};
        program = std::make_unique<startup_test::ProgramRun>(home->path(""), options);
        if (!program->waitForOutput("Application is activated\n") || !startup_test::waitUntilRegistered(*home, *program)) {
            failure = "the program did not start or register";
            return;
        }
        programPid = program->programPid().value_or(-1);
        const std::string registrar = "127.0.0.1:" + std::to_string(proxy->port());
        otherAlice = std::make_unique<Sip::test::baresip_process>("<sip:alice@" + registrar + ">;auth_pass=secret;regint=600");
        bob = std::make_unique<Sip::test::baresip_process>("<sip:bob@" + registrar + ">;auth_pass=secret;regint=600");
        if (!otherAlice->running() || !bob->running() ||
            !krel_test::wait_until([&] { return otherAlice->registered() && bob->registered(); }, std::chrono::seconds(20))) {
            failure = "a baresip did not register";
            return;
        }
        otherAlicePid = desktop_bench::processWith(otherAlice->dir().string()).value_or(-1);
        screen = std::make_unique<Screen>(x.display());
        if (!screen->ready()) {
            failure = "no Damage extension on the X server";
            return;
        }
        ok = programPid > 0 && otherAlicePid > 0;
    }

    std::size_t logged(const std::string& text) {
        return startup_test::countOf(startup_test::logLines(home->logFile()), text);
    }

    // The Call-ID baresip's event names ("id"), or empty.
    static std::string callIdOf(const std::string& messages) {
        const std::size_t event = messages.find("\"type\":\"CALL_INCOMING\"");
        if (event == std::string::npos)
            return {};
        const std::size_t begin = messages.rfind('\n', event) == std::string::npos ? 0 : messages.rfind('\n', event) + 1;
        const std::string line = messages.substr(begin, messages.find('\n', event) - begin);
        const std::size_t id = line.find("\"id\":\"");
        if (id == std::string::npos)
            return {};
        return line.substr(id + 6, line.find('"', id + 6) - (id + 6));
    }

    // One forked call: each side's milliseconds and CPU milliseconds from the dial to its signal.
    std::optional<std::pair<std::pair<double, double>, std::pair<double, double>>> round(bool keepPicture) {
        if (screen->findAnywhere(answerColour)) {
            failure = "an answer button was on the screen before the dial";
            return std::nullopt;
        }
        otherAlice->control().forget();
        bob->control().forget();
        screen->drain();
        const auto ourCpuBefore = desktop_bench::threadsCpuNs(programPid);
        const auto peerCpuBefore = desktop_bench::threadsCpuNs(otherAlicePid);
        const Clock::time_point start = Clock::now();
        bob->control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxy->port()));
        std::optional<Clock::time_point> ourTime;
        std::optional<Clock::time_point> peerTime;
        std::map<long, std::uint64_t> ourCpuAfter;
        std::map<long, std::uint64_t> peerCpuAfter;
        const Clock::time_point deadline = start + std::chrono::seconds(10);
        while ((!ourTime || !peerTime) && Clock::now() < deadline) {
            if (!peerTime && otherAlice->control().saw("CALL_INCOMING")) {
                peerTime = Clock::now();
                peerCpuAfter = desktop_bench::threadsCpuNs(otherAlicePid);
            }
            if (!ourTime && (ourTime = screen->damageShowing(answerColour)))
                ourCpuAfter = desktop_bench::threadsCpuNs(programPid);
        }
        if (ourTime && keepPicture)
            if (const char* path = std::getenv("SOFTPHONE_INCOMING_ROW_PICTURE"))
                screen->save(path);
        const std::string peerEvents = otherAlice->control().messages();
        const std::string callId = callIdOf(peerEvents);
        bob->control().command("hangup");
        const bool gone = krel_test::wait_until(
            [&] { return otherAlice->control().saw("CALL_CLOSED") && !screen->findAnywhere(answerColour); },
            std::chrono::seconds(10));
        // The list settles after the row has gone, as it does between a user's calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (!ourTime || !peerTime) {
            failure = ourTime ? "baresip heard no call" : "no row showed";
            return std::nullopt;
        }
        if (!gone || callId.empty() || logged(callId) == 0 || peerEvents.find("sip:bob@") == std::string::npos) {
            failure = "the round's call was not the one shown: " + callId;
            return std::nullopt;
        }
        const auto ms = [&](Clock::time_point at) { return std::chrono::duration<double, std::milli>(at - start).count(); };
        return std::make_pair(std::make_pair(ms(*ourTime), desktop_bench::cpuMsBetween(ourCpuBefore, ourCpuAfter)),
                              std::make_pair(ms(*peerTime), desktop_bench::cpuMsBetween(peerCpuBefore, peerCpuAfter)));
    }

    void measure() {
        if (measured || !ok)
            return;
        measured = true;
        const int rounds = desktop_bench::roundsFrom("SOFTPHONE_INCOMING_ROW_ROUNDS", 15);
        for (int i = 0; i <= rounds; ++i) {
            const auto times = round(i == 1);
            if (i == 0 || !times)
                continue;
            ours.add(times->first.first, times->first.second);
            peer.add(times->second.first, times->second.second);
        }
        if (const char* keep = std::getenv("SOFTPHONE_INCOMING_ROW_KEEP_LOG"))
            std::filesystem::copy_file(home->logFile(), keep, std::filesystem::copy_options::overwrite_existing);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_IncomingCallRowShown_Ours(benchmark::State& state) {
    World& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.ours, &w.peer, "no peers, or no round showed the call on both sides: " + w.failure);
}

void BM_IncomingCallRowShown_BaresipEvent(benchmark::State& state) {
    World& w = world();
    w.measure();
    desktop_bench::reportSide(state, w.peer, nullptr, "no peers, or no round showed the call on both sides: " + w.failure);
}

BENCHMARK(BM_IncomingCallRowShown_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncomingCallRowShown_BaresipEvent)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
