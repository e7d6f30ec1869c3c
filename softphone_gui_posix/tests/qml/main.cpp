// The QML widget tests' entry. Qt Quick's widget keeps render state made with the first application
// object, and a QQuickWidget made under a later one crashes, so this binary makes one QApplication
// for all its tests (off screen, drawn by Qt Quick's software renderer, media through the program's
// backend, sound to a private sound server when PulseAudio is installed) and destroys it after the last.
#include "pulse_test_support.h"
#include "qml_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

namespace {
std::unique_ptr<pulse_test::PrivatePulse> pulse;
}

pulse_test::PrivatePulse* qml_test::privatePulse() {
    return pulse && pulse->ready() ? pulse.get() : nullptr;
}

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
    ::testing::InitGoogleTest(&argc, argv);
    if (pulse_test::havePulse())
        pulse = std::make_unique<pulse_test::PrivatePulse>();
    static int count = 1;
    static char name[] = "softphone_gui_qml_tests";
    static char* arguments[] = {name, nullptr};
    auto application = std::make_unique<QApplication>(count, arguments);
    const int result = RUN_ALL_TESTS();
    application.reset();
    pulse.reset();
    return result;
}
