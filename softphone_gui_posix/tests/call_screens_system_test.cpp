// The call screens in the program itself, on a private X server (Xvfb) where the test types and
// clicks as a user does: alice, registered with kamailio on 127.0.0.1, dials 200 on the keypad and
// kamailio hands the call to bob's baresip, which answers and plays a tone. The call screen's duration
// line is seen to tick and its energy bars to light; a "5" typed on the call screen goes out through
// its DTMF keypad, opened from the bottom banner, as an RFC 4733 event; the hold shortcut sends bob a
// sendonly re-INVITE and a second press resumes the call; the banner's blind transfer sends bob to
// carol, a second baresip, with a REFER that bob follows. Then bob calls alice and the call is answered
// from its row in the active-calls list. Everything is judged from bob's events and SIP trace, the program's log and
// grabs of the screen.
#include "app_test_support.h"
#include "startup_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and baresip.
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib defines None, Bool and Status.
#include "x_server_test_support.h"

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

// The participant widget's duration line and the energy bars of an outgoing and an incoming call.
constexpr unsigned long durationColour = 0x515354;
constexpr unsigned long outgoingBarColour = 0x5AB8F5;
constexpr unsigned long incomingBarColour = 0x52D68A;
// The answer button of an incoming call's row in the active-calls list.
constexpr unsigned long answerColour = 0x52A473;
// The participant widget's end button.
constexpr unsigned long endColour = 0xE5484D;

bool havePeers() {
    return Sip::test::have_program("kamailio") && Sip::test::have_program("baresip") && Sip::test::have_program("sox") &&
           pulse_test::havePulse() && ::access("/usr/bin/Xvfb", X_OK) == 0 && ::dlopen("libXtst.so.6", RTLD_NOW) != nullptr;
}

// How many of the INVITEs bob received carry an SDP body holding the text.
std::size_t invitesWith(Sip::test::baresip_process& bob, const std::string& text) {
    const std::vector<std::string> bodies = bob.receivedSdp();
    return static_cast<std::size_t>(
        std::count_if(bodies.begin(), bodies.end(), [&](const std::string& body) { return body.find(text) != std::string::npos; }));
}

// The centres of the bottom banner's button captions, left to right: the runs of dark text in the
// first line of it below the participant's end button (red), within the call screen's column.
std::vector<std::pair<int, int>> bannerCaptions(x_server_test::Pointer& pointer, std::pair<int, int> endButton) {
    std::vector<std::pair<int, int>> text;
    const auto dark = [](unsigned long pixel) {
        return (pixel >> 16 & 0xFF) < 0x60 && (pixel >> 8 & 0xFF) < 0x60 && (pixel & 0xFF) < 0x60;
    };
    for (const auto& [x, y] : pointer.pixelsWhere(dark))
        if (std::abs(x - endButton.first) < 320 && y > endButton.second + 100 && y < endButton.second + 400)
            text.emplace_back(x, y);
    if (text.empty())
        return {};
    const int top = std::min_element(text.begin(), text.end(), [](auto a, auto b) { return a.second < b.second; })->second;
    std::vector<int> columns;
    for (const auto& [x, y] : text)
        if (y <= top + 14)
            columns.push_back(x);
    std::sort(columns.begin(), columns.end());
    std::vector<std::pair<int, int>> captions;
    std::size_t first = 0;
    for (std::size_t i = 1; i <= columns.size(); ++i)
        if (i == columns.size() || columns[i] - columns[i - 1] > 12) {
            captions.emplace_back((columns[first] + columns[i - 1]) / 2, top + 6);
            first = i;
        }
    return captions;
}

TEST(CallScreensSystem, AKeypadCallIsShownControlledFromItsScreenAndAnIncomingCallAnsweredFromItsRow) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, sox, Xvfb, XTest or the sound server is not installed";
    app_test::Arguments arguments{{"call_screens_system_test"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    x_server_test::PrivateXServer x("1280x1024x24");
    ASSERT_FALSE(x.display().empty());
    pulse_test::PrivatePulse pulse;
    Sip::test::kamailio_proxy proxy("    if (is_method(\"INVITE\") && $rU == \"200\") { $rU = \"bob\"; }\n");
    ASSERT_TRUE(proxy.running());
    ProgramHome home;
    // No notification server runs: the incoming call shows in the window, not as a toast. The account
    // sends its keypad digits as RFC 4733 events. Business mode gives the account the full call
    // feature level, whose banner offers the transfers.
    std::string provisioning = startup_test::accountProvisioning(
        proxy.port(),
        "<prop name=\"incomingCallDisplayMode\" default=\"all\"/><prop name=\"isBusiness\" default=\"1\"/>");
    const std::string icm = "<icm>keepAwake</icm>";
    provisioning.replace(provisioning.find(icm), icm.size(), icm + "<dtmfOrder>rfc2833</dtmfOrder>");
    home.provision(provisioning);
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

    Sip::test::baresip_options bobOptions;
    bobOptions.account = "<sip:bob@127.0.0.1:" + std::to_string(proxy.port()) + ">;auth_pass=secret;regint=600";
    bobOptions.toneFrequency = 440;
    bobOptions.toneAmplitude = 0.5;
    Sip::test::baresip_process bob(bobOptions);
    ASSERT_TRUE(bob.running() && krel_test::wait_until([&] { return bob.registered(); }, std::chrono::seconds(20)));

    Display* display = XOpenDisplay(x.display().c_str());
    ASSERT_NE(display, nullptr);
    struct Closer {
        Display* display;
        ~Closer() { XCloseDisplay(display); }
    } closer{display};
    x_server_test::Pointer pointer(x.display());
    ASSERT_TRUE(pointer.ready());
    Window window = None;
    ASSERT_TRUE(krel_test::wait_until([&] { return (window = x_server_test::largestTopLevel(display)) != None; },
                                      std::chrono::seconds(20)));
    // As large as the user makes it: the call screen beside the keypad, with its bottom banner in view
    // (no window manager runs to do it).
    XMoveResizeWindow(display, window, 0, 0, 1200, 1000);
    XSync(display, False);
    const auto logged = [&](const std::string& text) { return startup_test::countOf(startup_test::logLines(home.logFile()), text); };

    // The keypad call reaches bob, who answers.
    bob.control().forget();
    ASSERT_TRUE(x_server_test::typeInto(display, window, "200", true));
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_INCOMING"); }, std::chrono::seconds(20)))
        << bob.control().messages() << krel_test::read_file(home.logFile());
    bob.control().command("accept");
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_ESTABLISHED"); }, std::chrono::seconds(20)))
        << bob.control().messages();
    ASSERT_TRUE(krel_test::wait_until([&] { return logged("new state Established") > 0; }, std::chrono::seconds(20)))
        << app->err();

    // The duration line ticks: what is drawn in its colour changes twice while nothing else is done
    // (the party's name and number in the same colour stay as they are).
    {
        std::vector<std::pair<int, int>> before = pointer.pixelsOf(durationColour);
        int changes = 0;
        EXPECT_TRUE(krel_test::wait_until(
            [&] {
                std::vector<std::pair<int, int>> now = pointer.pixelsOf(durationColour);
                if (!now.empty() && now != before) {
                    ++changes;
                    before = std::move(now);
                }
                return changes >= 2;
            },
            std::chrono::seconds(30)))
            << "the call screen's duration line does not change";
    }
    // The tone bob plays lights the energy bars.
    EXPECT_TRUE(krel_test::wait_until(
        [&] { return !pointer.pixelsOf(outgoingBarColour).empty() || !pointer.pixelsOf(incomingBarColour).empty(); },
        std::chrono::seconds(30)))
        << "no energy bar is lit while bob plays a tone";

    // The bottom banner of a call of one party: DTMF, add call, attended and blind transfer.
    std::optional<std::pair<int, int>> endButton;
    ASSERT_TRUE(krel_test::wait_until([&] { return (endButton = pointer.find(endColour)).has_value(); },
                                      std::chrono::seconds(20)));
    std::vector<std::pair<int, int>> captions;
    ASSERT_TRUE(krel_test::wait_until([&] { return (captions = bannerCaptions(pointer, *endButton)).size() == 4; },
                                      std::chrono::seconds(20)))
        << captions.size() << " captions under the call";

    // The banner's DTMF button opens the keypad, whose field takes the typed "5" and sends it to bob
    // as an RFC 4733 event.
    pointer.click(captions.front());
    // The keypad opens over the participant, hiding its end button.
    ASSERT_TRUE(krel_test::wait_until([&] { return !pointer.find(endColour); }, std::chrono::seconds(20)))
        << "the DTMF button opened no keypad";
    ASSERT_TRUE(x_server_test::typeInto(display, window, "5", false));
    EXPECT_TRUE(krel_test::wait_until([&] { return Sip::test::dtmf_keys_heard(bob).find('5') != std::string::npos; },
                                      std::chrono::seconds(20)))
        << bob.control().messages();
    EXPECT_EQ(Sip::test::dtmf_keys_heard(bob), "5");

    // Hold with the shortcut (Alt+H): bob is offered sendonly; the second press resumes the call.
    const std::size_t holdsBefore = invitesWith(bob, "a=sendonly");
    ASSERT_TRUE(x_server_test::pressKey(display, window, "h", Mod1Mask));
    ASSERT_TRUE(krel_test::wait_until([&] { return invitesWith(bob, "a=sendonly") == holdsBefore + 1; },
                                      std::chrono::seconds(20)))
        << bob.log();
    const std::size_t offersBefore = bob.receivedSdp().size();
    ASSERT_TRUE(x_server_test::pressKey(display, window, "h", Mod1Mask));
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.receivedSdp().size() > offersBefore; }, std::chrono::seconds(20)))
        << bob.log();
    EXPECT_EQ(bob.receivedSdp().back().find("a=sendonly"), std::string::npos) << bob.receivedSdp().back();
    EXPECT_EQ(invitesWith(bob, "a=sendonly"), holdsBefore + 1);

    // Blind transfer from the banner: the number given next (a call link from a second start) is the
    // target; bob follows the REFER and calls carol.
    Sip::test::baresip_process carol("<sip:carol@127.0.0.1:" + std::to_string(proxy.port()) + ">;auth_pass=secret;regint=600");
    ASSERT_TRUE(carol.running() && krel_test::wait_until([&] { return carol.registered(); }, std::chrono::seconds(20)));
    // A click on the screen beside the keypad closes it and uncovers the call.
    pointer.click({endButton->first + 250, endButton->second});
    ASSERT_TRUE(krel_test::wait_until([&] { return pointer.find(endColour).has_value(); }, std::chrono::seconds(20)))
        << "the keypad stayed open";
    ASSERT_TRUE(krel_test::wait_until([&] { return (captions = bannerCaptions(pointer, *endButton)).size() == 4; },
                                      std::chrono::seconds(20)))
        << captions.size() << " captions under the call";
    bob.control().forget();
    pointer.click(captions.back());
    ASSERT_TRUE(krel_test::wait_until([&] { return logged("User initiated blind transfer.") == 1; }, std::chrono::seconds(20)));
    {
        RunOptions second = options;
        std::filesystem::create_directories(home.path("second"));
        second.arguments = {"sip:carol@127.0.0.1:" + std::to_string(proxy.port())};
        ProgramRun link(home.path("second"), second);
        EXPECT_EQ(link.exitCode(), 1) << "the second start hands its command over and ends";
    }
    ASSERT_TRUE(krel_test::wait_until([&] { return carol.control().saw("CALL_INCOMING"); }, std::chrono::seconds(20)))
        << bob.control().messages() << carol.control().messages();
    // The call carol is offered is bob's, made on the REFER he received.
    EXPECT_NE(bob.log().find("REFER sip:bob"), std::string::npos) << bob.log();
    EXPECT_NE(carol.control().messages().find("127.0.0.1:" + std::to_string(proxy.port())), std::string::npos);
    carol.control().command("accept");
    ASSERT_TRUE(krel_test::wait_until([&] { return carol.control().saw("CALL_ESTABLISHED"); }, std::chrono::seconds(20)))
        << carol.control().messages();
    // bob's NOTIFY of the answer completes the transfer, and alice's call with bob ends.
    EXPECT_TRUE(krel_test::wait_until(
        [&] { return logged("Transfer was successful, call was transferred to \"carol@127.0.0.1\"") == 1; },
        std::chrono::seconds(20)))
        << app->err();
    EXPECT_TRUE(krel_test::wait_until([&] { return logged("new state Terminated") > 0; }, std::chrono::seconds(20)));
    carol.control().command("hangup");
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_CLOSED"); }, std::chrono::seconds(20)));

    // bob calls alice: the call's row in the active-calls list answers it.
    bob.control().forget();
    bob.control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(pointer.clickUntil(answerColour, [&] { return logged("Incoming call answered from the active calls list") == 1; }))
        << "no answer button on the screen\n" << app->err();
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_ESTABLISHED"); }, std::chrono::seconds(20)))
        << bob.control().messages();
    bob.control().command("hangup");
    EXPECT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_CLOSED"); }, std::chrono::seconds(20)));

    EXPECT_FALSE(app->ended()) << app->err();
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(), 0) << app->err();
}

} // namespace
