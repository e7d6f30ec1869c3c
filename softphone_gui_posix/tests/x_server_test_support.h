// An X server of a test's own (Xvfb), and what a test does on it as the user would: finds the
// program's window and types into it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace x_server_test {

// An Xvfb of the test's own, on the display number it picks, its screen of the size given
// ("<width>x<height>x<depth>"); stopped by its process id.
class PrivateXServer {
public:
    explicit PrivateXServer(const std::string& screen = "640x480x24") {
        if (::access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buffer[32] = {};
        std::size_t got = 0;
        while (got < sizeof buffer - 1) {
            const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (buffer[got - 1] == '\n')
                break;
        }
        ::close(fds[0]);
        if (got > 1 && buffer[got - 1] == '\n')
            _display = ":" + std::string(buffer, got - 1);
    }
    ~PrivateXServer() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return _display; }

private:
    pid_t _pid = -1;
    std::string _display;
};

// The largest viewable top-level window of another client on the display, or None.
inline Window largestTopLevel(Display* display) {
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window best = None;
    long bestArea = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0)
        return None;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable ||
            attributes.override_redirect)
            continue;
        const long area = static_cast<long>(attributes.width) * attributes.height;
        if (area > bestArea) {
            bestArea = area;
            best = children[i];
        }
    }
    if (children != nullptr)
        XFree(children);
    return best;
}

// Gives the window the input focus and types the keys into it, as key events sent to it: no window
// manager runs on a private server, so the focus is set here.
inline bool typeInto(Display* display, Window window, const std::string& keys, bool returnAfter) {
    if (window == None)
        return false;
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    auto send = [&](KeySym symbol) {
        XKeyEvent event{};
        event.display = display;
        event.window = window;
        event.root = DefaultRootWindow(display);
        event.subwindow = None;
        event.time = CurrentTime;
        event.same_screen = True;
        event.keycode = XKeysymToKeycode(display, symbol);
        for (const int type : {KeyPress, KeyRelease}) {
            event.type = type;
            XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
                       reinterpret_cast<XEvent*>(&event));
        }
    };
    for (const char key : keys)
        send(XStringToKeysym(std::string(1, key).c_str()));
    if (returnAfter)
        send(XStringToKeysym("Return"));
    XSync(display, False);
    return true;
}

} // namespace x_server_test
