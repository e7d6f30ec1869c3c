// The Caps Lock state: false wherever there is no X keyboard to ask, and the locked Lock modifier of
// the display's core keyboard on X11 (a private Xvfb, switched through the keyboard extension).
#include "Posix/CapsLockState_Posix.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

// After Qt: Xlib defines Bool and Status.
#include "x_server_test_support.h"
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

TEST(CapsLockState, FollowsTheLockedModifierOnX11) {
    x_server_test::PrivateXServer server;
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
