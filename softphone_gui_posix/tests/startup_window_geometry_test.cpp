// The main window's place kept across starts of the program, on a virtual X display with a session
// bus of its own: the first start centres the window at its minimum size and stores where it was at
// the end; a start over a stored geometry opens the window there, and stores it again.
#include "Gui/MainApplicationScreen.h"
#include "Gui/WindowGeometry.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "startup_test_support.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QIODevice>

#include <csignal>
#include <memory>
#include <string>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

krel::filesystem2::path pathOf(const std::string& file) {
    return krel::filesystem2::path(krel::string_ref(file.data(), static_cast<std::int32_t>(file.size())));
}

std::string settingsFile(const ProgramHome& home) {
    return home.path(".local/share/softphone/Data/applicationSettings.ini");
}

// The window's normal geometry in the toolkit's saved-geometry bytes; empty when they are not such.
QRect normalGeometryOf(const QByteArray& saved) {
    QDataStream stream(saved);
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    QRect frame;
    QRect normal;
    stream >> magic >> major >> minor >> frame >> normal;
    if (magic != 0x1D9D0CB || stream.status() != QDataStream::Ok)
        return {};
    return normal;
}

// The toolkit's saved-geometry bytes (format 3.0) of a window placed so on the first screen, whose
// width is given: the toolkit refuses bytes saved on a screen of a much different width.
QByteArray savedGeometry(const QRect& placed, qint32 screenWidth) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    stream << quint32(0x1D9D0CB) << quint16(3) << quint16(0) << placed << placed << qint32(0) << quint8(0) << quint8(0)
           << screenWidth << placed;
    return bytes;
}

// Runs the program until its first picture, then ends it as a session's end would.
void runOnce(const ProgramHome& home, const std::string& folder, QSize expectedPicture) {
    startup_test::fs::create_directories(folder);
    RunOptions options;
    options.environment = home.environment();
    options.environment["SOFTPHONE_SCREENSHOT"] = folder + "/first-window.png";
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM"};
    options.virtualDisplay = true;
    options.sessionBus = true;
    ProgramRun run(folder, options);
    ASSERT_TRUE(run.waitForOutput("Screenshot written: ")) << run.out() << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exitCode(), 0) << run.err();
    startup_test::expectWindowPicture(folder + "/first-window.png", expectedPicture);
}

TEST(StartupWindowGeometry, TheWindowOpensWhereTheLastRunLeftIt) {
    for (const char* program : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session"})
        if (!krel_test::have_program(program))
            GTEST_SKIP() << program << " is not installed";
    ProgramHome home;
    home.provision();

    // Nothing stored: the minimum size for the 1280 x 1024 screen, in the middle of it (no window
    // manager runs, so the whole screen is available).
    const QSize first = MainApplicationScreen::defaultSize(1024);
    runOnce(home, home.path("run-1"), first);
    {
        const QSettingsStorage stored(pathOf(settingsFile(home)));
        const QRect left = normalGeometryOf(stored.byteArrayValue(Rurezizer::windowGeometryKey));
        EXPECT_EQ(left, QRect(QPoint((1280 - first.width()) / 2, (1024 - first.height()) / 2), first));
    }

    // A place the user chose in an earlier run, as the toolkit stores it on that screen.
    const QRect chosen(60, 50, 700, 660);
    {
        QSettingsStorage stored(pathOf(settingsFile(home)));
        stored.setByteArrayValue(Rurezizer::windowGeometryKey, savedGeometry(chosen, 1280));
    }
    runOnce(home, home.path("run-2"), chosen.size());
    const QSettingsStorage stored(pathOf(settingsFile(home)));
    EXPECT_EQ(normalGeometryOf(stored.byteArrayValue(Rurezizer::windowGeometryKey)), chosen);
}

} // namespace
