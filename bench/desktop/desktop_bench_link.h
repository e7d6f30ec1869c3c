// What the quit and restart benchmarks share: the program on a private X server, with the tests'
// sound server and a kamailio on 127.0.0.1, started registered as alice; an "app:" link handed to it
// through a second start; and the confirmation box that link raises, found by its title. No window
// manager runs, so a top-level window is a child of the root. Header-only: each benchmark is a
// program of its own. Included last: Xlib defines None, Bool and Status.
#pragma once

#include "pulse_test_support.h"
#include "startup_test_support.h"

#include "baresip_peer_support.h"

#include "desktop_bench_program.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "x_server_test_support.h"

namespace desktop_bench {

// The viewable top-level window of that title, or 0.
inline Window viewableTitled(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0)
        return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable)
            continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name)
                found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// The peers a link round needs, on the X server given; `ok` once they all run. Nothing starts when a
// program is missing (baresip only when `withBaresip`) or the X server did not.
struct LinkPeers {
    std::optional<pulse_test::PrivatePulse> pulse;
    std::optional<Sip::test::kamailio_proxy> proxy;
    bool ok = false;

    LinkPeers(const x_server_test::PrivateXServer& x, bool withBaresip) {
        if (!Sip::test::have_program("kamailio") || (withBaresip && !Sip::test::have_program("baresip")) ||
            !pulse_test::havePulse() || x.display().empty())
            return;
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        pulse.emplace();
        proxy.emplace();
        ok = pulse->ready() && proxy->running();
    }
};

// The program in home, provisioned with alice at the proxy, once it is registered; none (and the
// reason in failure) when it did not start or register.
inline std::unique_ptr<startup_test::ProgramRun> startRegistered(startup_test::ProgramHome& home,
                                                                 const std::string& display,
                                                                 const LinkPeers& peers,
                                                                 std::string& failure) {
    home.provision(startup_test::accountProvisioning(peers.proxy->port()));
    auto program = std::make_unique<startup_test::ProgramRun>(
        home.path(""), onDisplay(home, display, peers.pulse->server()));
    if (!program->waitForOutput("Application is activated\n") ||
        !startup_test::waitUntilRegistered(home, *program)) {
        failure = "the program did not start or register";
        return nullptr;
    }
    return program;
}

// The confirmation a link raises in the running copy, on a display of its own that the round closes.
struct Confirmation {
    Display* display = nullptr;
    Window box = 0;
};

// Hands link to the running copy by a second start (from home's folder `folder`) and waits up to 20 s
// for the confirmation; none when it did not show.
inline std::optional<Confirmation> confirmationOf(const std::string& link, startup_test::ProgramHome& home,
                                                  const std::string& folder, const std::string& display,
                                                  const LinkPeers& peers) {
    startup_test::RunOptions options = onDisplay(home, display, peers.pulse->server());
    options.arguments = {link};
    std::filesystem::create_directories(home.path(folder));
    startup_test::ProgramRun second(home.path(folder), options);
    (void)second.exitCode();
    Confirmation confirmation;
    confirmation.display = XOpenDisplay(display.c_str());
    krel_test::wait_until(
        [&] { return (confirmation.box = viewableTitled(confirmation.display, "Confirmation")) != 0; },
        std::chrono::seconds(20));
    if (confirmation.box == 0) {
        XCloseDisplay(confirmation.display);
        return std::nullopt;
    }
    return confirmation;
}

} // namespace desktop_bench
