// The call screens' action buttons off screen: sizes by screen height, the pictures and the caption
// colour of each visual state, clicks by mouse, keyboard and the accessible press action, and a
// provisioned style whose pictures come from nginx on 127.0.0.1 (one of them a 404).
#include "app_test_support.h"
#include "child_process_test_support.h"
#include "command_test_support.h"
#include "storage_test_support.h"
#include "tcp_port_test_support.h"

#include "Gui/Common/CallActionToolButton.h"
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "gui.softphone/shared/Styles/ButtonStyle.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

// Resource prefix without a file name: barImage appends the name, so the slash at the end is
// needed.
constexpr char bar[] = ":/Images/Resources/Images/CallProgress/CallActionBar/";

QString barImage(const char* name) {
    return QString::fromLatin1(bar) + QString::fromLatin1(name);
}

// The picture as pixels, so that two loads of one file compare equal.
QImage pixelsOf(const QPixmap& pixmap) {
    // QImage equality also compares the format, so both sides are brought to one format first. Two
    // null pictures compare equal as well, which is why the tests check isNull separately where a
    // picture must exist.
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

// Gives each test its own application. Qt allows one application object at a time and widgets need
// it alive, so it is created in SetUp and destroyed in TearDown, after the widgets on the test
// body's stack are gone.
class CallActionToolButtonTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

// The heights sit on both sides of the limit at 720: 719 gives a 19 pixel icon in a 27 pixel row,
// 720 gives 28 in 40, and 1080 changes nothing more. One button serves all cases, so the final 480
// also shows that a button already enlarged shrinks again.
TEST_F(CallActionToolButtonTest, SizesFollowTheScreenHeightClass) {
    CallActionToolButton button;
    const struct {
        int screenHeight;
        QSize icon;
        int iconRow;
    } cases[] = {{719, {19, 19}, 27}, {720, {28, 28}, 40}, {1079, {28, 28}, 40}, {1080, {28, 28}, 40}, {480, {19, 19}, 27}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenHeight);
        button.adjustToScreenHeight(c.screenHeight);
        EXPECT_EQ(button.iconLabel()->size(), c.icon);
        EXPECT_EQ(button.iconContainer()->height(), c.iconRow);
    }
}

// The steps form one sequence on one button: each starts from the state the previous one left, so
// reordering or removing a step changes what the later ones test.
TEST_F(CallActionToolButtonTest, TheIconShowsThePictureOfTheVisualState) {
    CallActionToolButton button;
    button.resize(70, 100);
    button.show();
    const QString normal = barImage("callActionBarMerge.svg");
    const QString hover = barImage("callActionBarMerge_Hover.svg");
    const QString selected = barImage("callActionBarInCallKeypad_Selected.svg");
    button.setProperty("normalImagePath", normal);
    // Without a loaded picture here the later pixel comparisons could pass on two empty images.
    ASSERT_FALSE(button.pixmapOf(CallActionToolButton::Normal).isNull());
    const QImage normalPixels = pixelsOf(button.pixmapOf(CallActionToolButton::Normal));
    // A hover picture written while the state is normal waits for the pointer.
    button.setProperty("hoverImagePath", hover);
    button.setProperty("selectedImagePath", selected);
    EXPECT_EQ(pixelsOf(button.iconLabel()->pixmap()), normalPixels);

    // The events live on the stack and are sent more than once. sendEvent delivers them
    // synchronously and does not take ownership, so the state can be checked as soon as it
    // returns.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    const struct {
        const char* step;
        std::function<void()> act;
        CallActionToolButton::VisualState state;
    } steps[] = {
        {"enter", [&] { QApplication::sendEvent(&button, &enter); }, CallActionToolButton::Hovered},
        {"leave", [&] { QApplication::sendEvent(&button, &leave); }, CallActionToolButton::Normal},
        {"select", [&] { button.setSelected(true); }, CallActionToolButton::Selected},
        {"enter while selected", [&] { QApplication::sendEvent(&button, &enter); }, CallActionToolButton::Selected},
        {"leave while selected", [&] { QApplication::sendEvent(&button, &leave); }, CallActionToolButton::Selected},
        {"hover then deselect", [&] {
             // The button arrives here still selected. Deselecting gives Normal, the enter event
             // Hovered, selecting Selected, and the last deselect Normal again: the hover from
             // before the selection is not restored, even though no leave event came.
             button.setSelected(false);
             QApplication::sendEvent(&button, &enter);
             button.setSelected(true);
             button.setSelected(false);
         }, CallActionToolButton::Normal},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        EXPECT_EQ(button.visualState(), s.state);
        // Compares what the label shows with the picture stored for the expected state, so a state
        // change that forgets to update the label fails here.
        EXPECT_EQ(pixelsOf(button.iconLabel()->pixmap()), pixelsOf(button.pixmapOf(s.state)));
        EXPECT_FALSE(button.iconLabel()->pixmap().isNull());
    }
    // If the hover and normal pictures were alike, the loop could not tell whether the label had
    // really switched.
    EXPECT_NE(pixelsOf(button.pixmapOf(CallActionToolButton::Hovered)), normalPixels);

    // A path that loads nothing clears the picture.
    button.setProperty("normalImagePath", QStringLiteral(":/no/such/picture.svg"));
    // The last step left the button in Normal, so the new normal path takes effect on the label at
    // once.
    EXPECT_TRUE(button.iconLabel()->pixmap().isNull());
}

// Every case runs twice, without and then with a callback. The signal must come equally often in
// both passes, since the callback is called in addition to it and does not replace it.
TEST_F(CallActionToolButtonTest, MouseKeyboardAndAccessiblePressClickOnceAndRunTheCallback) {
    QWidget window;
    auto* button = new CallActionToolButton(&window);
    button->setToolTipText(QStringLiteral("Merge calls"));
    window.show();
    // A widget takes the keyboard focus only in the active window, and the focus step below
    // depends on that.
    QApplication::setActiveWindow(&window);
    int ran = 0;
    QSignalSpy clicked(button, &CallActionToolButton::callActionToolButtonClicked);
    const struct {
        const char* how;
        std::function<void()> act;
        int clicks;
    } cases[] = {
        {"left click", [&] { QTest::mouseClick(button, Qt::LeftButton); }, 1},
        {"right click", [&] { QTest::mouseClick(button, Qt::RightButton); }, 0},
        {"left release outside", [&] {
             // The release lands at (-20, -20), outside the button, and still counts as a click:
             // the press began inside and the release position does not cancel it.
             QTest::mousePress(button, Qt::LeftButton);
             QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-20, -20));
         }, 1},
        {"activate", [&] { button->activate(); }, 1},
        {"space with the focus", [&] {
             // The focus set here stays for the return and other key cases that follow.
             button->setFocus(Qt::TabFocusReason);
             QTest::keyClick(button, Qt::Key_Space);
         }, 1},
        {"return with the focus", [&] { QTest::keyClick(button, Qt::Key_Return); }, 1},
        {"another key", [&] { QTest::keyClick(button, Qt::Key_A); }, 0},
        {"accessible press", [&] {
             QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
             // Inside the lambda a failed assertion leaves only the lambda; the loop then goes on
             // and its click count check fails too.
             ASSERT_NE(accessible, nullptr);
             accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
         }, 1},
        {"accessible focus action", [&] {
             // Moving the focus through the accessible interface must not press the button.
             QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
                 QAccessibleActionInterface::setFocusAction());
         }, 0},
    };
    for (const bool withCallback : {false, true}) {
        // Set once, between the two passes, and kept for all cases of the second.
        if (withCallback)
            button->setClickCallback(krel::callback<void()>([&ran] { ++ran; }));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.how) + (withCallback ? " with a callback" : " without a callback"));
            // The spy is emptied for each case, while ran keeps counting across cases, so the
            // callback's share is taken as a difference from before.
            clicked.clear();
            const int before = ran;
            c.act();
            EXPECT_EQ(clicked.count(), c.clicks);
            EXPECT_EQ(ran - before, withCallback ? c.clicks : 0);
        }
    }
}

TEST_F(CallActionToolButtonTest, TheAccessibleInterfaceIsAButtonNamedByItsToolTip) {
    CallActionToolButton button;
    button.setToolTipText(QStringLiteral("Transfer"));
    button.show();
    // The interface belongs to Qt's accessibility cache and lives as long as the button, so the
    // test does not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Transfer"));
    // The list must match exactly: press is the sole action announced, so adding another one to
    // the button breaks this line.
    EXPECT_EQ(accessible->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    EXPECT_TRUE(accessible->state().focusable);
    EXPECT_TRUE(accessible->state().selectable);
    // The visual selection is not what a screen reader hears; the accessible flag is.
    button.setSelected(true);
    EXPECT_FALSE(accessible->state().selected);
    button.setAccessibleSelected(true);
    EXPECT_TRUE(accessible->state().selected);

    // The factory answers only its own class, and only for widgets.
    QObject plain;
    QLabel label;
    // The first call has the right class name but an object that is no widget; the second has a
    // widget but another class name. Either mismatch alone must give null.
    EXPECT_EQ(callActionToolButtonAccessibleFactory(QStringLiteral("CallActionToolButton"), &plain), nullptr);
    EXPECT_EQ(callActionToolButtonAccessibleFactory(QStringLiteral("QLabel"), &label), nullptr);
    CallActionToolButton other;
    QAccessibleInterface* made = callActionToolButtonAccessibleFactory(QStringLiteral("CallActionToolButton"), &other);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->role(), QAccessible::Button);
    // An interface taken straight from the factory is not in Qt's cache and would leak.
    // Registering it yields the id through which Qt can delete it.
    QAccessible::deleteAccessibleInterface(QAccessible::registerAccessibleInterface(made));
}

TEST_F(CallActionToolButtonTest, ResetGivesTheDefaultCustomPicturesAndForgetsTheCallback) {
    CallActionToolButton button;
    button.setText(QStringLiteral("Park"));
    button.setToolTipText(QStringLiteral("Park the call"));
    button.setClickCallback(krel::callback<void()>([] {}));
    button.show();
    button.reset();
    EXPECT_TRUE(button.isHidden());
    EXPECT_TRUE(button.text().isEmpty());
    EXPECT_TRUE(button.accessibleName().isEmpty());
    EXPECT_FALSE(button.hasClickCallback());
    QPixmap normal(QString::fromLatin1(CallActionToolButton::customDefaultImage));
    QPixmap hovered(QString::fromLatin1(CallActionToolButton::customDefaultHoveredImage));
    EXPECT_EQ(pixelsOf(button.pixmapOf(CallActionToolButton::Normal)), pixelsOf(normal));
    EXPECT_EQ(pixelsOf(button.pixmapOf(CallActionToolButton::Hovered)), pixelsOf(hovered));
    // After a reset the selected state has no picture of its own and shares the default hover
    // picture.
    EXPECT_EQ(pixelsOf(button.pixmapOf(CallActionToolButton::Selected)), pixelsOf(hovered));
}

// nginx on 127.0.0.1 serving a red and a blue picture; anything else is a 404.
class PictureServer {
public:
    static constexpr const char* nginx = "/usr/sbin/nginx";

    // The order matters: pictures and configuration must be on disk before nginx starts, and the
    // port must be chosen before it is written into the configuration. The folder has to outlive
    // this object, because nginx serves from it and keeps its log, pid and temporary files there.
    explicit PictureServer(const std::string& folder) {
        const std::string www = folder + "/www";
        std::filesystem::create_directories(www);
        picture(www + "/red.png", Qt::red);
        picture(www + "/blue.png", Qt::blue);
        _port = krel_test::free_tcp_port();
        const std::string f = folder + "/";
        // With the daemon and master process off, nginx stays the very process that was started
        // instead of forking away. Every writable path points into the folder, so no rights to the
        // system's nginx directories are needed.
        storage_test::writeFile(f + "nginx.conf",
                                "daemon off;\nmaster_process off;\nerror_log " + f + "error.log;\npid " + f +
                                    "nginx.pid;\nevents { worker_connections 32; }\nhttp {\n access_log off;\n"
                                    " client_body_temp_path " + f + "body;\n proxy_temp_path " + f +
                                    "proxy;\n fastcgi_temp_path " + f + "fcgi;\n uwsgi_temp_path " + f +
                                    "uwsgi;\n scgi_temp_path " + f + "scgi;\n server {\n  listen 127.0.0.1:" +
                                    std::to_string(_port) + ";\n  root " + www + ";\n }\n}\n");
        _server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginx, "-p", f, "-c", f + "nginx.conf"});
        // Waits for the port to accept connections; the result is kept so that a test can stop
        // early if the server never came up.
        _listening = krel_test::wait_tcp_listening(_port);
    }
    bool listening() const { return _listening; }
    // The path is appended directly to the port, so it must begin with a slash, as "/red.png"
    // does.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

private:
    static void picture(const std::string& path, Qt::GlobalColor colour) {
        // One flat colour in a lossless format, so a test can sample any pixel, such as (8, 8) in
        // the middle, and expect the exact colour.
        QImage image(16, 16, QImage::Format_RGB32);
        image.fill(colour);
        // This assertion returns from a void function and cannot stand in a constructor, so the
        // saving needs a function of its own.
        ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
    }

    std::uint16_t _port = 0;
    // A pointer, because the process can start only after the constructor has written its
    // configuration.
    std::unique_ptr<krel_test::child_process> _server;
    bool _listening = false;
};

Rurezizer::Assets::AssetRequest urlRequest(const std::string& url) {
    return Rurezizer::Assets::AssetRequest(
        Rurezizer::Assets::AssetRequest::UrlAssetRequest{krel::string(krel::string_ref(url)), {}});
}

// Tries for about five seconds, 500 waits of 10 ms, during which the event loop runs and network
// replies arrive. The condition is evaluated once more for the result, so it must be harmless to
// repeat, and a success during the last wait still counts.
bool runUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i)
        QTest::qWait(10);
    return done();
}

// A provisioned style: the title, the tool tip (the title when it translates to nothing) and the
// pictures from the web; the hover picture's 404 falls back to the default hover picture while the
// others show what nginx served. A button destroyed while its requests run gets no completion.
TEST(CallActionToolButtonStyle, PicturesComeFromTheWebAndAFailedOneFallsBackToTheDefault) {
    if (!krel_test::have_program(PictureServer::nginx))
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    app_test::inProgramProcess([](char**) {
        storage_test::TempFolder folder;
        PictureServer server(folder.text());
        ASSERT_TRUE(server.listening());
        Rurezizer::Styles::ButtonStyle style;
        style.labels.normal = Rurezizer::Translations::TranslationRequest::raw(krel::string(krel::string_ref("Park")));
        // Empty on purpose: the tool tip and the accessible name must then take the title "Park".
        style.tooltip = Rurezizer::Translations::TranslationRequest::raw(krel::string());
        Rurezizer::Styles::ButtonStyle::Icons icons;
        icons.normal = urlRequest(server.url("/red.png"));
        // No such file is written to the server's folder, so this request ends in a 404.
        icons.hover = urlRequest(server.url("/missing.png"));
        // The style's active icon becomes the button's Selected picture.
        icons.active = urlRequest(server.url("/blue.png"));
        style.icons = icons;

        CallActionToolButton button;
        button.show();
        button.applyStyle(style);
        // The texts are checked before the event loop runs again, so applyStyle must set them
        // itself; the pictures arrive later.
        EXPECT_EQ(button.text(), QStringLiteral("Park"));
        EXPECT_EQ(button.toolTipText(), QStringLiteral("Park"));
        EXPECT_EQ(button.accessibleName(), QStringLiteral("Park"));
        const QImage defaultHover =
            pixelsOf(QPixmap(QString::fromLatin1(CallActionToolButton::customDefaultHoveredImage)));
        // The three requests may finish in any order, so the colours are compared only once every
        // state has a picture, the fallback included.
        ASSERT_TRUE(runUntil([&] {
            return !button.pixmapOf(CallActionToolButton::Normal).isNull() &&
                   !button.pixmapOf(CallActionToolButton::Hovered).isNull() &&
                   !button.pixmapOf(CallActionToolButton::Selected).isNull();
        }));
        EXPECT_EQ(button.pixmapOf(CallActionToolButton::Normal).toImage().pixelColor(8, 8), QColor(Qt::red));
        EXPECT_EQ(button.pixmapOf(CallActionToolButton::Selected).toImage().pixelColor(8, 8), QColor(Qt::blue));
        EXPECT_EQ(pixelsOf(button.pixmapOf(CallActionToolButton::Hovered)), defaultHover);
        // The pointer of the offscreen screen may rest on the button: take it away.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        EXPECT_EQ(button.iconLabel()->pixmap().toImage().pixelColor(8, 8), QColor(Qt::red));

        // Requests cancelled with their button: nothing reaches freed memory (the sanitizers watch).
        auto* doomed = new CallActionToolButton;
        doomed->applyStyle(style);
        // Deleted before the event loop gets a turn, so no reply can have been handled yet; the
        // wait that follows gives late completions time to show themselves.
        delete doomed;
        QTest::qWait(200);

        // No icons: no picture at all.
        style.icons.reset();
        // The button still holds the three pictures from before, so this shows that a style
        // without icons removes them, and does so without waiting.
        button.applyStyle(style);
        EXPECT_TRUE(button.pixmapOf(CallActionToolButton::Normal).isNull());
        EXPECT_TRUE(button.iconLabel()->pixmap().isNull());
    });
}

} // namespace
