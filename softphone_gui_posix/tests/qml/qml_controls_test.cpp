// The module "Controls" on the one engine, drawn off screen by Qt Quick's software renderer: a gallery
// with every control, an "asset:" picture and a picture of the asset image provider; the audio player
// with media too short and long enough, and its pause on a playback interruption; the QML widget's
// error label.
#include "key_translator_support.h"

#include "Gui/Qml/AssetImageProvider.h"
#include "Gui/Qml/BridgeToQml.h"
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlProxyServiceRegistry.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/Qml/QmlWidget.h"
#include "shared/Media/Impl/PlaybackControlServiceImpl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHoverEvent>
#include <QLabel>
#include <QQmlContext>
#include <QQuickItem>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// The theme's colours the controls read, as the theme would set them on the root context.
const char* const themeColours[][2] = {
    {"desktopth_color_bg_main", "#ffffff"},           {"desktopth_color_base_primary", "#1e64c8"},
    {"desktopth_color_base_primary_focus", "#154a96"}, {"desktopth_color_text_button", "#ffffff"},
    {"desktopth_color_base_tertiary", "#9aa0a6"},     {"desktopth_color_base_tertiary_focus", "#5f6368"},
    {"desktopth_color_bg_input", "#e8eaed"},          {"desktopth_color_text_detail_hint", "#80868b"},
    {"desktopth_color_text_detail_headings", "#202124"}, {"desktopth_color_text_main_headings", "#202124"},
    {"desktopth_color_bg_detail", "#f1f3f4"},
};

// Every test gets a new engine on the one application that main() made. The widgets from show()
// are locals of the test bodies, so they are gone before TearDown() destroys the engine they were
// loaded with. A test that keeps one longer would break that order.
class QmlControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(QCoreApplication::instance(), nullptr);
        Rurezizer::registerQmlTypes();
        QmlEngine::createInstance();
        QQmlContext* context = QmlEngine::instance()->rootContext();
        // The controls look these names up on the root context, so they have to be set before a
        // document is loaded. A missing one would be a reference error in each binding that reads
        // it.
        for (const auto& colour : themeColours)
            context->setContextProperty(QLatin1String(colour[0]), QString::fromLatin1(colour[1]));
        context->setContextProperty(QStringLiteral("globalFont"), QStringLiteral("DejaVu Sans"));
        ASSERT_TRUE(folder.isValid());
    }
    void TearDown() override {
        QmlEngine::destroyInstance();
        // No event loop runs between tests, so objects handed to deleteLater() would linger into
        // the next one. Sending their events by hand deletes them now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A document of the test, in a file, shown in a QML widget of 600 x 900.
    std::unique_ptr<QmlWidget> show(const QByteArray& document) {
        // The counter gives every document its own file, Document1.qml, Document2.qml and so on.
        // The engine caches components by URL, so a reused name could bring back the earlier
        // document.
        const QString path = folder.filePath(QStringLiteral("Document%1.qml").arg(++documents));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(document);
        // Closing writes out the buffered bytes; the widget reads the file by its URL right after.
        file.close();
        auto widget = std::make_unique<QmlWidget>();
        widget->resize(600, 900);
        // A document that fails to load does not fail here. The caller has to look at
        // errorLabel(), which lets one test load a broken document on purpose.
        widget->loadSource(QUrl::fromLocalFile(path).toString());
        widget->show();
        return widget;
    }
    // Loading and drawing go on through the event loop, so it is run in slices until the condition
    // holds. The condition is evaluated again for the result, so it must be repeatable.
    template <class Done> bool waitFor(Done done, int ms = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
    // A mono 16-bit PCM WAV of a 1 kHz tone.
    QString writeTone(const QString& name, int ms) {
        const int rate = 8000;
        // At 8000 samples a second, 800 ms make 6400 samples, or 12800 bytes.
        const int samples = rate * ms / 1000;
        QByteArray body;
        for (int i = 0; i < samples; ++i) {
            // A 1 kHz tone at this rate has 8 samples a period: i = 0 gives 0, i = 1 gives 8485
            // and i = 2 the peak of 12000, well inside the 16-bit range.
            const qint16 v = static_cast<qint16>(12000 * std::sin(2 * M_PI * 1000.0 * i / rate));
            // WAV samples are stored low byte first: 12000 is 0x2EE0 and becomes E0 2E.
            body.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
        }
        // Shifting the bytes out one by one gives the same order on any machine. The rate 8000,
        // 0x1F40, becomes 40 1F 00 00.
        auto le32 = [](quint32 v) {
            const char bytes[] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
            return QByteArray(bytes, 4);
        };
        auto le16 = [](quint16 v) {
            const char bytes[] = {char(v), char(v >> 8)};
            return QByteArray(bytes, 2);
        };
        // The first size counts the file without its first 8 bytes, which is the 36 remaining
        // header bytes and the samples. For 1000 ms that is 16036, with 16000 in the data chunk.
        // The format fields say PCM, one channel, 8000 samples and 16000 bytes a second, 2 bytes a
        // frame, 16 bits a sample.
        QByteArray wav = "RIFF" + le32(36 + body.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) +
                         le32(rate * 2) + le16(2) + le16(16) + "data" + le32(body.size()) + body;
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(wav);
        // The file is closed, and so written out, when it goes out of scope here, before the
        // caller can open the path.
        return path;
    }

    // As members, the translator and the folder exist before SetUp() and outlast TearDown(), so
    // they cover the engine's whole life.
    key_translator::KeyTranslatorScope translator;
    QTemporaryDir folder;
    int documents = 0;
};

// Whether the widget's picture holds more than one colour inside the item's rectangle.
bool drawsSomething(const QImage& picture, QQuickItem* item) {
    // The item's rectangle is moved into scene coordinates, widened to whole pixels and clipped to
    // the picture, which takes one scene unit as one pixel. An item outside the picture leaves
    // nothing and counts as not drawn.
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect rect = area.toAlignedRect().intersected(picture.rect());
    if (rect.isEmpty())
        return false;
    // Any pixel unlike the top left one is enough. An item filled evenly with one colour therefore
    // counts as drawing nothing, which is why the rectangle inside the gallery's ItemContainer has
    // a border.
    const QRgb first = picture.pixel(rect.topLeft());
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (picture.pixel(x, y) != first)
                return true;
    return false;
}

TEST_F(QmlControlsTest, GalleryShowsEveryControlAndBothKindsOfPicture) {
    // Red on the left, blue on the right.
    QImage halves(20, 20, QImage::Format_RGB32);
    halves.fill(Qt::blue);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 10; ++x)
            halves.setPixel(x, y, qRgb(255, 0, 0));
    // The picture has to be with the provider before the document is loaded, because the items ask
    // for it by the name "gallery" as they are made.
    QmlEngine::instance()->assetImageProvider()->addPixmap(QStringLiteral("gallery"), QPixmap::fromImage(halves));
    // The object names are what findChild() looks for further down. A control added here is only
    // checked once its name is in that list too.
    const auto widget = show(R"(import QtQuick
import QtQuick.Controls.Basic
import Controls 1.0
import Tarvento 1.0
Rectangle {
    color: "#ffffff"
    Flow {
        anchors.fill: parent
        spacing: 6
        CustomButton { objectName: "CustomButton"; text: "Call" }
        CustomButton { objectName: "flatCustomButton"; text: "Flat"; flat: true }
        IconButton { objectName: "IconButton"; width: 48; height: 34; iconSource: "asset:/Images/Resources/Images/Playback/menu_btn.svg" }
        ThemedButton { objectName: "ThemedButton"; text: "Themed" }
        ElidedLabel { objectName: "ElidedLabel"; width: 120; text: "A label that is far too long to fit" }
        EmptyTextRectangle { objectName: "EmptyTextRectangle"; width: 160; emptyText: "Nothing here" }
        RecoloredImage { objectName: "RecoloredImage"; width: 32; color: "#0000ff"; source: "asset:/Images/Resources/Images/Playback/menu_btn.svg" }
        MaskedImage { objectName: "MaskedImage"; width: 32; height: 32; source: "image://assetimage/gallery" }
        ContactAvatar { objectName: "ContactAvatar"; shouldShowInitials: true; contactInitials: "AS"; blfColor: "#00ff00" }
        ContactAvatar { objectName: "pictureAvatar"; avatarPath: "image://assetimage/gallery" }
        ItemContainer { objectName: "ItemContainer"; width: 30; height: 30; containedItem: Rectangle { color: "#ff8800"; border.width: 2 } }
        ResponsiveColumn { objectName: "ResponsiveColumn"; width: 60; height: 70; heightInCompactMode: 20
            Rectangle { width: 20; height: 20; color: "#00aa00" }
            Rectangle { width: 20; height: 20; color: "#aa0000" } }
        ListView { objectName: "scrolled"; width: 60; height: 80; model: 30; clip: true
            delegate: Text { text: index }
            ScrollBar.vertical: ThemedScrollBar { objectName: "ThemedScrollBar" } }
        ResourceChecker { objectName: "ResourceChecker"; width: 400; height: 90 }
        AudioPlayer { objectName: "AudioPlayer"; width: 400; height: 90 }
        Image { objectName: "assetPicture"; width: 24; height: 24; source: "asset:/Images/Resources/Images/Playback/menu_btn.svg" }
        Image { objectName: "providerPicture"; width: 20; height: 20; source: "image://assetimage/gallery" }
        Item { width: 100; height: 40
            ThemedToolTip { objectName: "ThemedToolTip"; text: "Tip"; visible: true; delay: 0 } }
    }
}
)");
    ASSERT_FALSE(widget->errorLabel()->isVisible()) << widget->errorLabel()->text().toStdString();
    QQuickItem* root = widget->rootObject();
    ASSERT_NE(root, nullptr);
    auto* asset = root->findChild<QQuickItem*>(QStringLiteral("assetPicture"));
    auto* provided = root->findChild<QQuickItem*>(QStringLiteral("providerPicture"));
    ASSERT_TRUE(asset && provided);
    // Status 1 is Image.Ready. Both pictures have to be there before the colours are read.
    ASSERT_TRUE(waitFor([&] { return asset->property("status").toInt() == 1 && provided->property("status").toInt() == 1; }));
    QImage picture;
    // A loaded picture is not yet a drawn one, so the widget is grabbed until the asset shows. The
    // last grab stays in the outer variable, and all the checks below read that same frame.
    ASSERT_TRUE(waitFor([&] {
        picture = widget->grabFramebuffer();
        return !picture.isNull() && drawsSomething(picture, asset);
    }));
    // The item is 20 units wide like its picture, so columns match one to one: 4 lies in the red
    // half (0 to 9) and 15 in the blue one (10 to 19), both away from the seam.
    EXPECT_EQ(QColor(picture.pixel(provided->mapToScene(QPointF(4, 10)).toPoint())), QColor(Qt::red));
    EXPECT_EQ(QColor(picture.pixel(provided->mapToScene(QPointF(15, 10)).toPoint())), QColor(Qt::blue));
    for (const char* name : {"CustomButton", "flatCustomButton", "IconButton", "ThemedButton", "ElidedLabel",
                             "EmptyTextRectangle", "RecoloredImage", "MaskedImage", "ContactAvatar", "pictureAvatar",
                             "ItemContainer", "ResponsiveColumn", "ThemedScrollBar", "ResourceChecker", "AudioPlayer"}) {
        SCOPED_TRACE(name);
        auto* item = root->findChild<QQuickItem*>(QLatin1String(name));
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(drawsSomething(picture, item));
    }
}

TEST_F(QmlControlsTest, AudioPlayerRefusesTooShortMediaAndPausesOnInterruption) {
    // The two lengths bracket the player's limit: 800 ms must be refused and 1000 ms must be
    // accepted.
    const QString shortTone = writeTone(QStringLiteral("short.wav"), 800);
    const QString tone = writeTone(QStringLiteral("tone.wav"), 1000);
    // The bridge is given only a weak pointer, so this variable keeps the service alive for the
    // whole test.
    auto service = krel::make_shared<Rurezizer::Media::PlaybackControlServiceImpl>();
    BridgeToQml bridge{krel::weak_ptr<Rurezizer::Media::PlaybackControlService>(service)};
    // The root exposes the player and collects the reason of every interruption in an array, which
    // the test reads back at the end.
    const auto widget = show(QByteArray(R"(import QtQuick
import Controls 1.0
Item {
    property alias player: player
    property var interruptions: []
    AudioPlayer { id: player; objectName: "player"; width: 500; height: 120
        onPlaybackInterrupted: function(reason) { interruptions.push(reason) } }
}
)"));
    ASSERT_FALSE(widget->errorLabel()->isVisible()) << widget->errorLabel()->text().toStdString();
    QObject* player = widget->rootObject()->findChild<QObject*>(QStringLiteral("player"));
    ASSERT_NE(player, nullptr);
    auto* status = player->findChild<QQuickItem*>(QStringLiteral("statusLine"));
    auto* play = player->findChild<QQuickItem*>(QStringLiteral("playButton"));
    ASSERT_TRUE(status && play);

    player->setProperty("mediaUrl", QUrl::fromLocalFile(shortTone));
    ASSERT_TRUE(waitFor([&] { return player->property("mediaTooShort").toBool(); }))
        << player->property("mediaStatusStr").toString().toStdString();
    EXPECT_EQ(status->property("text").toString().toStdString(), "audio_player_error_too_short");
    // This holds when either one is false: the medium may count as unplayable, or the button may
    // be disabled.
    EXPECT_FALSE(player->property("canBePlayed").toBool() && play->isEnabled());

    // The same player gets the longer file, so this also checks that the refusal of the first one
    // is taken back.
    player->setProperty("mediaUrl", QUrl::fromLocalFile(tone));
    // Waiting for both conditions keeps the checks below from reading a state the player only
    // passes through while it loads.
    ASSERT_TRUE(waitFor([&] {
        return player->property("canBePlayed").toBool() &&
               player->property("mediaStatusStr").toString() == QLatin1String("LoadedMedia");
    }))
        << player->property("mediaStatusStr").toString().toStdString();
    EXPECT_FALSE(player->property("mediaTooShort").toBool());
    EXPECT_TRUE(play->isEnabled());
    EXPECT_EQ(status->property("text").toString(), QString());

    // Loading hides both buttons behind the busy indicator.
    player->setProperty("loading", true);
    auto* busy = player->findChild<QQuickItem*>(QStringLiteral("busyIndicator"));
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible());
    EXPECT_FALSE(play->isVisible());
    EXPECT_EQ(status->property("text").toString().toStdString(), "downloading");
    player->setProperty("loading", false);

    // No events are processed between the request and the check, so the reason has to arrive
    // within the call itself, and exactly once. Playback was not started here; the notice does not
    // depend on it.
    service->requestInterruption(Rurezizer::Media::PlaybackControlService::InterruptionReason::IncomingCall());
    const QVariantList interruptions = widget->rootObject()->property("interruptions").toList();
    ASSERT_EQ(interruptions.size(), 1);
    EXPECT_EQ(interruptions[0].toString().toStdString(), "IncomingCall");
}

TEST_F(QmlControlsTest, WidgetShowsLoadErrorsAndFollowsItsSize) {
    const auto good = show("import QtQuick\nItem {}\n");
    EXPECT_FALSE(good->errorLabel()->isVisible());
    const auto bad = show("import QtQuick\nItem { this is not QML }\n");
    const QString text = bad->errorLabel()->text();
    EXPECT_TRUE(bad->errorLabel()->isVisible());
    // The label's text starts with the document's URL in brackets on a line of its own and ends
    // with a line break. The wording between is Qt's and is left open.
    const QString prefix = QLatin1Char('[') + bad->source().toDisplayString() + QStringLiteral("]\n");
    EXPECT_TRUE(text.startsWith(prefix)) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(bad->errorLabel()->size(), QSize(600, 900));
    // The label covered the 600 x 900 widget above and has to follow it to the new size, so that
    // an error is never cut off or left beside the widget.
    bad->resize(300, 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(bad->errorLabel()->size(), QSize(300, 200));
}

TEST_F(QmlControlsTest, HoverMovesReachTheScene) {
    // The root sets no size of its own, so the mouse area covers the point (40, 30) only if the
    // widget stretches the root to its own size. The start value of -1, -1 cannot be mistaken for
    // a real position.
    const auto widget = show(R"(import QtQuick
Item {
    property point seen: Qt.point(-1, -1)
    property int moves: 0
    MouseArea { anchors.fill: parent; hoverEnabled: true
        onPositionChanged: function(mouse) { parent.seen = Qt.point(mouse.x, mouse.y); parent.moves++ } }
}
)");
    ASSERT_FALSE(widget->errorLabel()->isVisible()) << widget->errorLabel()->text().toStdString();
    QCoreApplication::processEvents();
    // There is no real pointer off screen, so the events are sent straight to the widget, in the
    // order Qt would send them: first the enter, then the move with the old position.
    QHoverEvent enter(QEvent::HoverEnter, QPointF(10, 10), QPointF(10, 10), QPointF(-1, -1));
    QCoreApplication::sendEvent(widget.get(), &enter);
    QHoverEvent move(QEvent::HoverMove, QPointF(40, 30), widget->mapToGlobal(QPointF(40, 30)), QPointF(10, 10));
    QCoreApplication::sendEvent(widget.get(), &move);
    QCoreApplication::processEvents();
    // The count is a lower bound, as the enter may be reported as a move too. The position has to
    // be exactly that of the last event.
    EXPECT_GE(widget->rootObject()->property("moves").toInt(), 1);
    EXPECT_EQ(widget->rootObject()->property("seen").toPointF(), QPointF(40, 30));
}

} // namespace
