// A provisioned call-screen button in the program itself, on a private X server (Xvfb): the program
// reads a functions document of the test's (SOFTPHONE_FUNCTIONS_FILE) whose custom1 button shows only
// while the call is established. alice, registered with kamailio on 127.0.0.1, dials 200 and bob's
// baresip answers: the button's caption appears in the bottom banner's second row. A click on it runs
// a sequence that sets a variable, posts to a python3 server on 127.0.0.1 (the post is guarded by the
// variable, so it arrives only when the variable was set) and sends a DTMF digit that bob hears as an
// RFC 4733 event. When bob hangs up the caption goes. kamailio, baresip, the server and the program
// are started here and stopped by their PIDs.
#include "app_test_support.h"
#include "startup_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and baresip.
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

// Last: Xlib defines None, Bool and Status.
#include "x_server_test_support.h"

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

// The participant widget's end button.
constexpr unsigned long endColour = 0xE5484D;

bool havePeers() {
    return Sip::test::have_program("kamailio") && Sip::test::have_program("baresip") &&
           ::access("/usr/bin/python3", X_OK) == 0 && pulse_test::havePulse() && ::access("/usr/bin/Xvfb", X_OK) == 0 &&
           ::dlopen("libXtst.so.6", RTLD_NOW) != nullptr;
}

// Answers every request with 204 and writes "METHOD PATH BODY" for each to the log file.
const char* const serverProgram = R"PY(
import http.server, os, sys
port_file, log_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_file, "a") as log:
            log.write("%s %s %s\n" % (self.command, self.path, body.decode()))
        self.send_response(204)
        self.end_headers()
    do_GET = answer
    do_POST = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
)PY";

class PythonServer {
public:
    explicit PythonServer(std::string folder) : _folder(std::move(folder)) {
        krel_test::write_file(_folder + "/server.py", serverProgram);
        const std::string script = _folder + "/server.py", port = _folder + "/port", log = _folder + "/requests";
        _pid = ::fork();
        if (_pid == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~PythonServer() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    int port() {
        struct stat st {};
        if (!krel_test::wait_until([&] { return ::stat((_folder + "/port").c_str(), &st) == 0; }, std::chrono::seconds(20)))
            return 0;
        return std::stoi(krel_test::read_file(_folder + "/port"));
    }
    std::string requests() const {
        struct stat st {};
        return ::stat((_folder + "/requests").c_str(), &st) == 0 ? krel_test::read_file(_folder + "/requests") : std::string();
    }

private:
    std::string _folder;
    pid_t _pid = -1;
};

std::string functionsDocument(int serverPort) {
    return R"({"version":1,
  "buttons":[{"id":"mark","definition":{"location":{"@":"callScreen","slot":"custom1"},
    "interactions":{"press":"pressed"},"style":{"labels":{"normal":"Mark"},"tooltip":"Mark"}},
    "condition":{"@":"callState","states":["established"]}}],
  "functions":[
    {"id":"pressed","definition":{"@":"sequence","functions":["set","post","tone"]}},
    {"id":"set","definition":{"@":"setVariable","name":"marked","value":"yes"}},
    {"id":"post","condition":{"@":"variable","name":"marked","matchType":"equal","matchPattern":"yes"},
     "definition":{"@":"webRequest","url":"http://127.0.0.1:)" +
           std::to_string(serverPort) + R"(/pressed","method":"POST",
       "body":{"data":"marked","contentType":"text/plain"}}},
    {"id":"tone","definition":{"@":"dtmf","dtmfSequence":"7"}}]})";
}

// The centre of the dark text of the bottom banner's second row, the custom buttons' captions, in the
// column of the participant's end button (red): the default row's captions end about 280 pixels below
// it, a custom caption sits about 340 below; toasts show further left. None when no such text is drawn.
// Pure black is the screen beyond the window, not text.
std::optional<std::pair<int, int>> customCaption(x_server_test::Pointer& pointer, std::pair<int, int> endButton) {
    const auto dark = [](unsigned long pixel) {
        return (pixel & 0xFFFFFF) != 0 && (pixel >> 16 & 0xFF) < 0x60 && (pixel >> 8 & 0xFF) < 0x60 && (pixel & 0xFF) < 0x60;
    };
    long sumX = 0, sumY = 0, count = 0;
    for (const auto& [x, y] : pointer.pixelsWhere(dark))
        if (std::abs(x - endButton.first) < 80 && y > endButton.second + 310 && y < endButton.second + 420) {
            sumX += x;
            sumY += y;
            ++count;
        }
    if (count == 0)
        return std::nullopt;
    return std::pair<int, int>(static_cast<int>(sumX / count), static_cast<int>(sumY / count));
}

TEST(CallButtonsSystem, AProvisionedButtonShowsWhileTheCallIsEstablishedAndItsPressRunsItsFunctions) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, python3, Xvfb, XTest or the sound server is not installed";
    app_test::Arguments arguments{{"call_buttons_system_test"}};
    QCoreApplication application{arguments.count(), arguments.vector()};
    x_server_test::PrivateXServer x("1280x1024x24");
    ASSERT_FALSE(x.display().empty());
    pulse_test::PrivatePulse pulse;
    Sip::test::kamailio_proxy proxy("    if (is_method(\"INVITE\") && $rU == \"200\") { $rU = \"bob\"; }\n");
    ASSERT_TRUE(proxy.running());
    ProgramHome home;
    std::filesystem::create_directories(home.path("server"));
    PythonServer server(home.path("server"));
    const int serverPort = server.port();
    ASSERT_GT(serverPort, 0);
    krel_test::write_file(home.path("functions.json"), functionsDocument(serverPort));

    std::string provisioning = startup_test::accountProvisioning(
        proxy.port(), "<prop name=\"incomingCallDisplayMode\" default=\"all\"/><prop name=\"isBusiness\" default=\"1\"/>");
    const std::string icm = "<icm>keepAwake</icm>";
    provisioning.replace(provisioning.find(icm), icm.size(), icm + "<dtmfOrder>rfc2833</dtmfOrder>");
    home.provision(provisioning);
    RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    options.environment["DISPLAY"] = x.display();
    options.environment["PULSE_SERVER"] = pulse.server();
    options.environment["SOFTPHONE_FUNCTIONS_FILE"] = home.path("functions.json");
    options.unset = {"WAYLAND_DISPLAY", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS",
                     "DBUS_SESSION_BUS_ADDRESS"};
    auto app = std::make_unique<ProgramRun>(home.path(""), options);
    ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->out() << app->err();
    ASSERT_TRUE(startup_test::waitUntilRegistered(home, *app)) << app->err();
    const auto logged = [&](const std::string& text) { return startup_test::countOf(startup_test::logLines(home.logFile()), text); };
    EXPECT_EQ(logged("Functions document taken from the environment"), 1);

    Sip::test::baresip_options bobOptions;
    bobOptions.account = "<sip:bob@127.0.0.1:" + std::to_string(proxy.port()) + ">;auth_pass=secret;regint=600";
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
    XMoveResizeWindow(display, window, 0, 0, 1200, 1000);
    XSync(display, False);
    // With SOFTPHONE_TEST_GRABS=<folder> the screen is kept at each step (ImageMagick's import), to see
    // what the pixel checks saw.
    const auto grab = [&](const char* name) {
        if (const char* folder = std::getenv("SOFTPHONE_TEST_GRABS"))
            std::system(("import -display " + x.display() + " -window root " + folder + "/" + name + ".png").c_str());
    };

    // The keypad call reaches bob; while it rings out the banner has no second row.
    bob.control().forget();
    ASSERT_TRUE(x_server_test::typeInto(display, window, "200", true));
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_INCOMING"); }, std::chrono::seconds(20)))
        << bob.control().messages() << krel_test::read_file(home.logFile());
    std::optional<std::pair<int, int>> endButton;
    ASSERT_TRUE(krel_test::wait_until([&] { return (endButton = pointer.find(endColour)).has_value(); },
                                      std::chrono::seconds(20)));
    grab("ringing");
    EXPECT_FALSE(customCaption(pointer, *endButton)) << "a custom caption while the call rings out";

    // bob answers: the button's caption shows in the banner's second row.
    bob.control().command("accept");
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_ESTABLISHED"); }, std::chrono::seconds(20)))
        << bob.control().messages();
    ASSERT_TRUE(krel_test::wait_until([&] { return logged("new state Established") > 0; }, std::chrono::seconds(20)))
        << app->err();
    ASSERT_TRUE(krel_test::wait_until([&] { return (endButton = pointer.find(endColour)).has_value(); },
                                      std::chrono::seconds(20)));
    std::optional<std::pair<int, int>> caption;
    const bool shown = krel_test::wait_until([&] { return (caption = customCaption(pointer, *endButton)).has_value(); },
                                             std::chrono::seconds(20));
    grab("established");
    ASSERT_TRUE(shown) << "no custom caption under the established call";

    // A click on the caption presses the button: the variable is set (the post it guards arrives),
    // the server hears the post and bob the digit.
    bob.control().forget();
    pointer.click(*caption);
    EXPECT_TRUE(krel_test::wait_until([&] { return server.requests().find("POST /pressed marked") != std::string::npos; },
                                      std::chrono::seconds(20)))
        << server.requests() << krel_test::read_file(home.logFile());
    EXPECT_TRUE(krel_test::wait_until([&] { return Sip::test::dtmf_keys_heard(bob) == "7"; }, std::chrono::seconds(20)))
        << Sip::test::dtmf_keys_heard(bob) << "\n" << bob.control().messages();
    EXPECT_EQ(server.requests(), "POST /pressed marked\n");

    // bob hangs up: the call screen and the button's caption go.
    bob.control().command("hangup");
    ASSERT_TRUE(krel_test::wait_until([&] { return bob.control().saw("CALL_CLOSED"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(krel_test::wait_until(
        [&] {
            const std::optional<std::pair<int, int>> end = pointer.find(endColour);
            return !end || !customCaption(pointer, *end);
        },
        std::chrono::seconds(20)))
        << "the button's caption stayed after the call ended";
    grab("ended");

    EXPECT_FALSE(app->ended()) << app->err();
    app->signal(SIGTERM);
    EXPECT_EQ(app->exitCode(), 0) << app->err();
}

} // namespace
