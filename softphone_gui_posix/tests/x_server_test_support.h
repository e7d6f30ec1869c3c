// An X server of a test's own (Xvfb), and what a test does on it as the user would: finds the
// program's window and types into it.
#pragma once

#include "wait_test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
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

// Sends one key, held with the modifier state given (Mod1Mask is Alt), to the window that has the
// input focus: a shortcut of the application's, say.
inline bool pressKey(Display* display, Window window, const char* keyName, unsigned int state) {
    if (window == None)
        return false;
    XKeyEvent event{};
    event.display = display;
    event.window = window;
    event.root = DefaultRootWindow(display);
    event.subwindow = None;
    event.time = CurrentTime;
    event.same_screen = True;
    event.state = state;
    event.keycode = XKeysymToKeycode(display, XStringToKeysym(keyName));
    for (const int type : {KeyPress, KeyRelease}) {
        event.type = type;
        XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
    }
    XSync(display, False);
    return true;
}

// The pointer of the X server, through XTest (loaded at run time: its headers are not installed).
class Pointer {
public:
    explicit Pointer(const std::string& display) {
        _x11 = ::dlopen("libX11.so.6", RTLD_NOW);
        _xtst = ::dlopen("libXtst.so.6", RTLD_NOW);
        if (!_x11 || !_xtst)
            return;
        open = reinterpret_cast<decltype(open)>(::dlsym(_x11, "XOpenDisplay"));
        close = reinterpret_cast<decltype(close)>(::dlsym(_x11, "XCloseDisplay"));
        getImage = reinterpret_cast<decltype(getImage)>(::dlsym(_x11, "XGetImage"));
        sync = reinterpret_cast<decltype(sync)>(::dlsym(_x11, "XSync"));
        motion = reinterpret_cast<decltype(motion)>(::dlsym(_xtst, "XTestFakeMotionEvent"));
        button = reinterpret_cast<decltype(button)>(::dlsym(_xtst, "XTestFakeButtonEvent"));
        if (open && close && getImage && sync && motion && button)
            _dpy = open(display.c_str());
    }
    ~Pointer() {
        if (_dpy)
            close(_dpy);
    }
    bool ready() const { return _dpy != nullptr; }

    // The centre of a 5 × 5 block of exactly this colour on the screen.
    // The first 5 x 5 block of the colour, row by row from the top; or, rightmostFirst, column by
    // column from the right (a colour the side bar's badges share is then found in the page first).
    std::optional<std::pair<int, int>> find(unsigned long rgb, bool rightmostFirst = false) {
        const int width = DisplayWidth(_dpy, DefaultScreen(_dpy)), height = DisplayHeight(_dpy, DefaultScreen(_dpy));
        XImage* image = getImage(_dpy, DefaultRootWindow(_dpy), 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return std::nullopt;
        const auto blockAt = [&](int x, int y) {
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if ((XGetPixel(image, x + dx, y + dy) & 0xFFFFFF) != rgb)
                        return false;
            return true;
        };
        std::optional<std::pair<int, int>> found;
        if (rightmostFirst) {
            for (int x = width - 3; x >= 2 && !found; --x)
                for (int y = 2; y + 2 < height && !found; ++y)
                    if (blockAt(x, y))
                        found = std::make_pair(x, y);
        } else {
            for (int y = 2; y + 2 < height && !found; ++y)
                for (int x = 2; x + 2 < width && !found; ++x)
                    if (blockAt(x, y))
                        found = std::make_pair(x, y);
        }
        XDestroyImage(image);
        return found;
    }
    // Where the screen shows exactly this colour, row by row: two grabs that differ here show that
    // what is drawn in the colour changed between them.
    std::vector<std::pair<int, int>> pixelsOf(unsigned long rgb) {
        return pixelsWhere([rgb](unsigned long pixel) { return pixel == rgb; });
    }
    // Where the screen shows a colour (0xRRGGBB) the test picks, row by row.
    std::vector<std::pair<int, int>> pixelsWhere(const std::function<bool(unsigned long)>& wanted) {
        std::vector<std::pair<int, int>> out;
        const int width = DisplayWidth(_dpy, DefaultScreen(_dpy)), height = DisplayHeight(_dpy, DefaultScreen(_dpy));
        XImage* image = getImage(_dpy, DefaultRootWindow(_dpy), 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return out;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (wanted(XGetPixel(image, x, y) & 0xFFFFFF))
                    out.emplace_back(x, y);
        XDestroyImage(image);
        return out;
    }
    void click(std::pair<int, int> at) {
        motion(_dpy, -1, at.first, at.second, 0);
        button(_dpy, 1, True, 0);
        button(_dpy, 1, False, 0);
        sync(_dpy, False);
    }
    // Waits for the colour to show and clicks it until `landed`: a window still laying itself out
    // (the call screen appears above the list a moment after the row) can move a button between the
    // grab and the click, and the user then clicks it again.
    bool clickUntil(unsigned long rgb, const std::function<bool()>& landed, bool rightmostFirst = false) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::optional<std::pair<int, int>> at;
            if (!krel_test::wait_until([&] { return (at = find(rgb, rightmostFirst)).has_value(); },
                                       std::chrono::seconds(20)))
                return false;
            click(*at);
            if (krel_test::wait_until(landed, std::chrono::seconds(10)))
                return true;
        }
        return false;
    }

private:
    void* _x11 = nullptr;
    void* _xtst = nullptr;
    Display* (*open)(const char*) = nullptr;
    int (*close)(Display*) = nullptr;
    XImage* (*getImage)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
    int (*sync)(Display*, Bool) = nullptr;
    int (*motion)(Display*, int, int, int, unsigned long) = nullptr;
    int (*button)(Display*, unsigned, Bool, unsigned long) = nullptr;
    Display* _dpy = nullptr;
};

} // namespace x_server_test
