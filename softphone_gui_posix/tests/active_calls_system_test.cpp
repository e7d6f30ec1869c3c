// The active-calls list in the program itself, on a private X server (Xvfb) so that its rows can be
// clicked as a user clicks them: the program registered with kamailio on 127.0.0.1 is called by a
// baresip peer, the call's row appears with its round buttons, found on the screen by their
// colours, and is answered (baresip's call is established), rejected (baresip's call closes with
// the final response) and forwarded (the program answers 302 with the number the user dials next, and
// bob's call rings a second baresip there).
#include "app_test_support.h"
#include "startup_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and baresip.
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "x_server_test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

// A private X server on a display of its own, stopped by its PID.
class PrivateX {
public:
    PrivateX() {
        for (int number = 140 + static_cast<int>(::getpid() % 60); number < 260 && _pid <= 0; ++number) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
                continue;
            const std::string display = ":" + std::to_string(number);
            std::vector<std::string> args{"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0)
                return;
            _pid = pid;
            _display = display;
            if (!krel_test::wait_until([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)); },
                                       std::chrono::seconds(10)))
                stop();
        }
    }
    ~PrivateX() { stop(); }
    bool running() const { return _pid > 0; }
    const std::string& display() const { return _display; }

private:
    void stop() {
        if (_pid <= 0)
            return;
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
    pid_t _pid = -1;
    std::string _display;
};

constexpr unsigned long answerColour = 0x52A473;
constexpr unsigned long forwardColour = 0x24AEED;
constexpr unsigned long rejectColour = 0xD33B58;

bool havePeers() {
    return Sip::test::have_program("kamailio") && Sip::test::have_program("baresip") && Sip::test::have_program("Xvfb") &&
           pulse_test::havePulse() && ::dlopen("libXtst.so.6", RTLD_NOW) != nullptr;
}

TEST(ActiveCallsSystem, AnIncomingCallIsAnsweredRejectedAndForwardedFromItsRow) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, Xvfb, XTest or the sound server is not installed";
    app_test::Arguments arguments{{"active_calls_system_test"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    PrivateX x;
    ASSERT_TRUE(x.running());
    pulse_test::PrivatePulse pulse;
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());
    ProgramHome home;
    // The toast stays away (no notification server) and forwarding is offered on the rows.
    home.provision(startup_test::accountProvisioning(proxy.port(), "<prop name=\"incomingCallDisplayMode\" default=\"all\"/>"
                                                                   "<prop name=\"adhocForwarding\" default=\"1\"/>"));
    RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    options.environment["DISPLAY"] = x.display();
    options.environment["PULSE_SERVER"] = pulse.server();
    options.unset = {"WAYLAND_DISPLAY", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS",
                     "DBUS_SESSION_BUS_ADDRESS"};
    auto app = std::make_unique<ProgramRun>(home.path(""), options);
    ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->out() << app->err();
    ASSERT_TRUE(startup_test::waitUntilRegistered(home, *app)) << app->err();
    Sip::test::baresip_process bob("<sip:bob@127.0.0.1:" + std::to_string(proxy.port()) + ">;auth_pass=secret;regint=600");
    ASSERT_TRUE(bob.running() && krel_test::wait_until([&] { return bob.registered(); }, std::chrono::seconds(20)));
    Sip::test::baresip_process carol("<sip:carol@127.0.0.1:" + std::to_string(proxy.port()) + ">;auth_pass=secret;regint=600");
    ASSERT_TRUE(carol.running() && krel_test::wait_until([&] { return carol.registered(); }, std::chrono::seconds(20)));
    x_server_test::Pointer pointer(x.display());
    ASSERT_TRUE(pointer.ready());
    const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(proxy.port());
    const auto logged = [&](const std::string& text) { return startup_test::countOf(startup_test::logLines(home.logFile()), text); };
    const auto callEnded = [&] {
        return krel_test::wait_until([&] { return bob.control().saw("CALL_CLOSED"); }, std::chrono::seconds(20));
    };

    // Answer.
    bob.control().forget();
    bob.control().command("dial", alice);
    ASSERT_TRUE(pointer.clickUntil(answerColour, [&] { return logged("Incoming call answered from the active calls list") == 1; }))
        << "no answer button on the screen\n" << app->err();
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_ESTABLISHED"); }, std::chrono::seconds(20)))
        << bob.control().messages();
    bob.control().command("hangup");
    ASSERT_TRUE(callEnded());
    // The row goes with the call.
    EXPECT_TRUE(krel_test::wait_until([&] { return !pointer.find(answerColour); }, std::chrono::seconds(20)));

    // Reject: baresip's call closes with the final response, never established.
    bob.control().forget();
    bob.control().command("dial", alice);
    // The side bar's unread badges are drawn in the reject button's red: the row's button is the
    // rightmost.
    ASSERT_TRUE(pointer.clickUntil(rejectColour, [&] { return logged("Incoming call rejected from the active calls list") == 1; },
                                   true))
        << app->err();
    ASSERT_TRUE(callEnded()) << bob.control().messages();
    EXPECT_FALSE(bob.control().saw("CALL_ESTABLISHED"));
    const std::string closed = bob.control().messages();
    EXPECT_TRUE(closed.find("486") != std::string::npos || closed.find("603") != std::string::npos ||
                closed.find("480") != std::string::npos)
        << closed;

    // Forward: the forward button waits for a number; a call link gives it, and bob is redirected.
    bob.control().forget();
    bob.control().command("dial", alice);
    ASSERT_TRUE(pointer.clickUntil(forwardColour, [&] { return logged("Forward started from the active calls list") == 1; }))
        << app->err();
    RunOptions second = options;
    std::filesystem::create_directories(home.path("second"));
    second.arguments = {"sip:carol@127.0.0.1:" + std::to_string(proxy.port())};
    ProgramRun link(home.path("second"), second);
    EXPECT_EQ(link.exitCode(), 1) << "the second start hands its command over and ends";
    // The program answers 302 and bob's call, redirected, rings carol.
    EXPECT_TRUE(krel_test::wait_until([&] { return logged("SIP/2.0 302 Moved Temporarily") > 0; }, std::chrono::seconds(20)));
    ASSERT_TRUE(krel_test::wait_until([&] { return carol.control().saw("CALL_INCOMING"); }, std::chrono::seconds(20)))
        << bob.control().messages() << carol.control().messages();
    EXPECT_NE(carol.control().messages().find("sip:bob@"), std::string::npos) << carol.control().messages();
    carol.control().command("hangup");
    ASSERT_TRUE(callEnded()) << bob.control().messages();
    EXPECT_FALSE(bob.control().saw("CALL_ESTABLISHED"));
    EXPECT_FALSE(app->ended()) << app->err();
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(), 0) << app->err();
}

} // namespace
