// The Caps Lock state: false wherever there is no X keyboard to ask, and the locked Lock modifier of
// the display's core keyboard on X11 (a private Xvfb, switched through the keyboard extension).
#include "Posix/CapsLockState_Posix.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(CapsLockState, FalseWithoutAnX11Application) {
    EXPECT_FALSE(Rurezizer::posix::isCapsLockOn()) << "no application";
    int argc = 1;
    char name[] = "caps-lock-test";
    char* argv[] = {name, nullptr};
    QGuiApplication application(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_FALSE(Rurezizer::posix::isCapsLockOn());
}

// An Xvfb of the test's own, on the display number it picks; stopped by its process id.
class PrivateXServer {
public:
    PrivateXServer() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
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

TEST(CapsLockState, FollowsTheLockedModifierOnX11) {
    PrivateXServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no Xvfb";
    // A fresh process, so that its Qt application is the only one and connects to that display.
    sdk_test::inFreshProcess([&server] {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", server.display().c_str(), 1);
        int argc = 1;
        char name[] = "caps-lock-test";
        char* argv[] = {name, nullptr};
        QGuiApplication application(argc, argv);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        Display* display = application.nativeInterface<QNativeInterface::QX11Application>()->display();
        ASSERT_NE(display, nullptr);
        EXPECT_FALSE(Rurezizer::posix::isCapsLockOn());
        ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask));
        XSync(display, False);
        EXPECT_TRUE(Rurezizer::posix::isCapsLockOn());
        // Another locked modifier (Num Lock's usual Mod2) is no Caps Lock.
        ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, LockMask | Mod2Mask, Mod2Mask));
        XSync(display, False);
        EXPECT_FALSE(Rurezizer::posix::isCapsLockOn());
    });
}

} // namespace
