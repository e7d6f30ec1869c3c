// The picture of the first window: taken once the window is exposed and painted, written whole as
// PNG, one per process, and a path that cannot be written is reported without harm.
#include "Gui/MainApplicationScreen.h"
#include "Posix/ScreenshotHook_Posix.h"
#include "app_test_support.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QSet>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Rurezizer::posix::ScreenshotHook;

// Filled by the handler of the hook's finished signal. The count lets a test tell one report from
// none or from several.
struct Taken {
    int count = 0;
    bool written = false;
    QString path;
};

TEST(AppScreenshot, TheFirstWindowIsWrittenOnceAsAWholePicture) {
    app_test::PrivateHome home;
    const std::string path = home / "pictures/first.png";
    // The test makes the folder itself, since the hook does not create a missing one.
    fs::create_directories(home / "pictures");
    ::setenv(ScreenshotHook::variable, path.c_str(), 1);
    app_test::Application application;
    // Installed before the window is made, so that the window's first appearance is not missed.
    ScreenshotHook* hook = ScreenshotHook::installFromEnvironment();
    ASSERT_NE(hook, nullptr);
    Taken taken;
    QObject::connect(hook, &ScreenshotHook::finished, [&](bool written, const QString& where) {
        ++taken.count;
        taken.written = written;
        taken.path = where;
        // A second window after the first picture: no second picture.
        auto* later = new QLabel("later");
        later->setAttribute(Qt::WA_DeleteOnClose);
        later->show();
        // The second window gets 100 ms to appear before the loop ends; a picture of it would
        // raise the count to 2. Closing also deletes the label, through its attribute.
        QTimer::singleShot(100, later, [later] {
            later->close();
            QCoreApplication::exit(0);
        });
    });

    MainApplicationScreen window;
    window.initialize();
    EXPECT_EQ(application.exec(), 0);

    EXPECT_EQ(taken.count, 1);
    EXPECT_TRUE(taken.written);
    EXPECT_EQ(taken.path.toStdString(), path);
    QImage picture(QString::fromStdString(path));
    ASSERT_FALSE(picture.isNull());
    // The picture is measured in device pixels: at a ratio of 2, a window of 500 by 630 gives 1000
    // by 1260.
    EXPECT_EQ(picture.size(), window.size() * window.devicePixelRatio());
    QSet<QRgb> colours;
    // Every third pixel in both directions is enough to find more than two colours and keeps the
    // scan short.
    for (int y = 0; y < picture.height(); y += 3)
        for (int x = 0; x < picture.width(); x += 3)
            colours.insert(picture.pixel(x, y));
    EXPECT_GT(colours.size(), 2) << "the picture is one flat colour";
    // Nothing but the picture is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "pictures"), fs::directory_iterator()), 1);
}

TEST(AppScreenshot, APathThatCannotBeWrittenIsReported) {
    app_test::PrivateHome home;
    const std::string path = home / "missing-folder/first.png";
    ::setenv(ScreenshotHook::variable, path.c_str(), 1);
    app_test::Application application;
    ScreenshotHook* hook = ScreenshotHook::installFromEnvironment();
    ASSERT_NE(hook, nullptr);
    Taken taken;
    QObject::connect(hook, &ScreenshotHook::finished, [&](bool written, const QString&) {
        ++taken.count;
        taken.written = written;
        // The failure must be signalled as well, otherwise the loop would run until exec() gives
        // up with -100.
        QCoreApplication::exit(0);
    });
    QLabel window("a window");
    window.show();
    EXPECT_EQ(application.exec(), 0);
    EXPECT_EQ(taken.count, 1);
    EXPECT_FALSE(taken.written);
    // The failed attempt must not have created the folder either.
    EXPECT_FALSE(fs::exists(home / "missing-folder"));
}

TEST(AppScreenshot, NothingIsWatchedWithoutTheVariable) {
    ::unsetenv(ScreenshotHook::variable);
    app_test::Application application;
    // A null result is the normal answer when no picture is wanted, so callers must check it
    // before use.
    EXPECT_EQ(ScreenshotHook::installFromEnvironment(), nullptr);
}

} // namespace
