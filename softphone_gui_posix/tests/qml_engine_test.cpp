// The one QML engine on the off-screen platform: what its URL interceptor loads in place of what a
// document names (the asset scheme kept inside the program's pictures), the helper functions of its
// extension script and its own invokables, its logging, its service proxies and their registry, the
// bridge of playback interruptions, the asset image provider, the file helper and the QML widget.
#include "key_translator_support.h"
#include "source_log_test_support.h"
#include "theme_test_support.h"

#include "Gui/Qml/AssetImageProvider.h"
#include "Gui/Qml/BridgeToQml.h"
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlProxyServiceRegistry.h"
#include "Gui/Qml/QmlServices/AccountServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/BadgeManagerQmlProxy.h"
#include "Gui/Qml/QmlServices/DndServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/LocaleServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/PlaybackControlServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/ServerHistoryQmlProxy.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/Qml/QmlUrlInterceptor.h"
#include "Gui/Qml/QmlUtils.h"
#include "Gui/Qml/QmlWidget.h"
#include "shared/CallLog/Impl/CallLogServiceImpl_Empty.h"
#include "shared/Media/Impl/PlaybackControlServiceImpl.h"

#include <QLabel>
#include <QQmlComponent>
#include <QQmlContext>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace {

// Qt's messages of the run, as "type text".
std::vector<std::string>* capturedMessages = nullptr;
// Qt takes a plain function pointer as its handler, which cannot carry an object, so the target
// list is reached through the global pointer. With no list set the message is dropped.
void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (capturedMessages == nullptr)
        return;
    // Indexed by QtMsgType, whose values are debug 0, warning 1, critical 2, fatal 3 and info 4.
    // Info therefore stands last and not between debug and warning.
    const char* names[] = {"debug", "warning", "critical", "fatal", "info"};
    capturedMessages->push_back(std::string(names[type]) + " " + text.toStdString());
}
// Collects Qt's messages for as long as it lives. They are not passed on to the previous handler,
// so they do not show in the test's output. Use one at a time: the destructor clears the shared
// pointer and does not restore an earlier one.
class MessageCapture {
public:
    MessageCapture() {
        // Set before the handler is installed, so that the first message already finds its list.
        // The destructor goes the other way round and removes the handler before it clears the
        // pointer.
        capturedMessages = &lines;
        _previous = qInstallMessageHandler(captureMessage);
    }
    ~MessageCapture() {
        qInstallMessageHandler(_previous);
        capturedMessages = nullptr;
    }
    std::vector<std::string> lines;

private:
    QtMessageHandler _previous = nullptr;
};

// Gives each test a fresh engine on top of the theme set up by the base class. Objects made from
// documents must be gone before TearDown destroys the engine, which holds for those kept in a
// test's local variables.
class QmlEngineTest : public ThemeTest {
protected:
    void SetUp() override {
        ThemeTest::SetUp();
        Rurezizer::registerQmlTypes();
        QmlEngine::createInstance();
        // A fatal failure in SetUp keeps the test's body from running, so engine() does not
        // dereference null there.
        ASSERT_NE(QmlEngine::instance(), nullptr);
    }
    void TearDown() override {
        QmlEngine::destroyInstance();
        // Deletions posted by deleteLater need an event loop, and none runs between tests. They
        // are sent here, before the base class takes down what it set up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(QmlEngine::instance(), nullptr);
        ThemeTest::TearDown();
    }

    // Valid while an instance exists, so not between destroyInstance and the next createInstance
    // in a test that rebuilds the engine.
    QmlEngine& engine() { return *QmlEngine::instance(); }

    // Builds an object from QML text and returns null when that fails, with the reason in errors
    // if the caller passed a string. Bindings and Component.onCompleted have run by the time it
    // returns. The caller owns the object, which outlives the local component.
    std::unique_ptr<QObject> create(const QByteArray& document, QString* errors = nullptr) {
        QQmlComponent component(&engine());
        // The URL names no file that has to exist; it is the base for relative names in the
        // document and the place shown in error messages.
        component.setData(document, QUrl(QStringLiteral("qrc:/test/Document.qml")));
        std::unique_ptr<QObject> object(component.create());
        if (errors != nullptr)
            *errors = component.errorString();
        return object;
    }

    // Asks the engine's interceptor directly, without loading anything, so a test can choose the
    // data type that Qt would otherwise supply.
    QUrl intercept(const QString& url, QQmlAbstractUrlInterceptor::DataType type) {
        return engine().interceptUrl(QUrl(url), type);
    }
};

// Runs a table of URLs through the interceptor. Where the text alone looks acceptable, the link
// shows that the target counts: it lies in the theme folder but points outside. A path with ".."
// is refused even when it would lead back to an existing resource, as
// /Gui/Qml/../Qml/QmlEngineExtensions.js does.
TEST_F(QmlEngineTest, InterceptorLoadsOnlyTheProgramsOwnPictures) {
    // A theme folder with one picture, a link out of it, and a file beside it outside the theme.
    QDir().mkpath(themeFolder() + QStringLiteral("/Images"));
    QFile picture(themeFolder() + QStringLiteral("/Images/mine.svg"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("<svg/>");
    picture.close();
    QFile outside(data.path() + QStringLiteral("/secret.txt"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("secret");
    outside.close();
    ASSERT_TRUE(QFile::link(outside.fileName(), themeFolder() + QStringLiteral("/Images/link.svg")));
    // The expected URL is compared as text, so it is built from the canonical path. The temporary
    // folder may itself be reached through a link.
    const QString themePicture = QFileInfo(picture.fileName()).canonicalFilePath();

    using T = QQmlAbstractUrlInterceptor;
    // The type belongs to the case because one URL can have several outcomes:
    // asset:/Gui/Qml/QmlEngineExtensions.js stays as it is for a QmlFile but becomes a qrc URL for
    // a UrlString or a JavaScriptFile. An empty expected string means that the asset is refused.
    struct Case {
        QString url;
        T::DataType type;
        QString expected; // "=" for the URL unchanged
    } cases[] = {
        {QStringLiteral(":/Gui/Qml/VoipTest/VoipTestScreen.qml"), T::QmlFile,
         QStringLiteral("qrc:/Gui/Qml/VoipTest/VoipTestScreen.qml")},
        {QStringLiteral("qrc:/Gui/Qml/A.qml"), T::QmlFile, QStringLiteral("=")},
        {QStringLiteral("https://qt-project.org/x.qml"), T::QmlFile, QStringLiteral("=")},
        {QStringLiteral("asset:/Gui/Qml/QmlEngineExtensions.js"), T::QmlFile, QStringLiteral("=")},
        {QStringLiteral("asset:/Gui/Qml/QmlEngineExtensions.js"), T::UrlString,
         QStringLiteral("qrc:/Gui/Qml/QmlEngineExtensions.js")},
        {QStringLiteral("asset:/Gui/Qml/QmlEngineExtensions.js"), T::JavaScriptFile,
         QStringLiteral("qrc:/Gui/Qml/QmlEngineExtensions.js")},
        {QStringLiteral("asset:") + themePicture, T::UrlString, QUrl::fromLocalFile(themePicture).toString()},
        {QStringLiteral("asset:/Images/Resources/Images/none.svg"), T::UrlString, QString()},
        // A link inside the theme to a file outside it, a file named outright, and a climb out.
        {QStringLiteral("asset:") + themeFolder() + QStringLiteral("/Images/link.svg"), T::UrlString, QString()},
        {QStringLiteral("asset:") + outside.fileName(), T::UrlString, QString()},
        {QStringLiteral("asset:") + themeFolder() + QStringLiteral("/Images/../../secret.txt"), T::UrlString, QString()},
        {QStringLiteral("asset:/Gui/Qml/../Qml/QmlEngineExtensions.js"), T::UrlString, QString()},
        {QStringLiteral("asset:"), T::UrlString, QStringLiteral("=")},
        {QStringLiteral("qrc:"), T::QmlFile, QStringLiteral("=")},
        {QStringLiteral("https://example.com/a.svg"), T::UrlString, QStringLiteral("=")},
        {QStringLiteral("asset:/Gui/Qml/Controls/qmldir"), T::QmldirFile, QStringLiteral("=")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString() + " as " + std::to_string(c.type));
        const QUrl result = intercept(c.url, c.type);
        // Unchanged URLs are compared as QUrl, the others as text, which also makes a failure
        // readable.
        if (c.expected == QLatin1String("="))
            EXPECT_EQ(result, QUrl(c.url));
        else
            EXPECT_EQ(result.toString().toStdString(), c.expected.toStdString());
    }
}

TEST_F(QmlEngineTest, RefusedAssetIsLoggedAsAWarning) {
    // Has to exist before the URL is intercepted, so that the warning falls into its lifetime.
    desktop_test::SourceLog log("QmlUrlInterceptor.cpp");
    EXPECT_TRUE(intercept(QStringLiteral("asset:/etc/passwd"), QQmlAbstractUrlInterceptor::UrlString).isEmpty());
    const auto& lines = log.lines();
    // Exactly one line is allowed, so a refusal logged twice fails too. Being fatal, the check
    // also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Warning Refusing an asset URL"), std::string::npos) << lines[0];
}

// Compares the script's global helpers with the engine's own invokables. The expectations spell
// out the translator's results: arguments stand in parentheses and a count follows a "#", so key_a
// with ["x", 2] reads key_a(x,2) and key_b with the count 3 reads key_b#3.
TEST_F(QmlEngineTest, ScriptHelpersAndEngineTranslateAndScale) {
    // Must be in place before the document is created, because the bindings call krelTr during
    // creation.
    key_translator::KeyTranslatorScope translator;
    QString errors;
    const auto object = create(R"(import QtQml
QtObject {
    property string one: krelTr("key_a", "x")
    property string list: krelTr("key_a", ["x", 2])
    property string scriptCount: krelTr("key_b", [], "3")
    property string numberCount: krelTr("key_b", [], 3)
    property string engineCount: qmlEngine.krelTr("key_b", [], "3")
    property real points: pt(16)
    property real factor: qmlEngine.fontScaleFactor
    property int fromList: Array.fromQmlList([4, 5, 6]).length
    property int fromModel: Array.fromQtModel(null).length
}
)",
                               &errors);
    ASSERT_NE(object, nullptr) << errors.toStdString();
    // A single argument outside a list is treated like a list of one.
    EXPECT_EQ(object->property("one").toString().toStdString(), "key_a(x)");
    EXPECT_EQ(object->property("list").toString().toStdString(), "key_a(x,2)");
    // A count given as text is no number to the script, but the engine converts it.
    EXPECT_EQ(object->property("scriptCount").toString().toStdString(), "key_b");
    EXPECT_EQ(object->property("numberCount").toString().toStdString(), "key_b#3");
    EXPECT_EQ(object->property("engineCount").toString().toStdString(), "key_b#3");
    // pt multiplies by the font scale factor: 16 * 0.75 = 12.
    EXPECT_DOUBLE_EQ(object->property("points").toDouble(), 12.0);
    EXPECT_DOUBLE_EQ(object->property("factor").toDouble(), 0.75);
    EXPECT_EQ(object->property("fromList").toInt(), 3);
    // A null model gives an empty array and not a script error, which would have left the property
    // without this value.
    EXPECT_EQ(object->property("fromModel").toInt(), 0);
}

// One call from a document must show up twice, as a Qt message with the [QML] prefix and as an
// incident without it. The levels are named differently on the two sides: krelError is "critical"
// for Qt and "Error" in the incident log.
TEST_F(QmlEngineTest, LoggingWritesAQtMessageAndAnIncidentPerLevel) {
    struct Case {
        const char* function;
        const char* qtLine;
        const char* incident;
    } cases[] = {
        {"krelError", "critical [QML] abc", "Error abc"},
        {"krelWarning", "warning [QML] abc", "Warning abc"},
        {"krelInfo", "info [QML] abc", "Info abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Both collectors are made anew for each case, so a line from an earlier level cannot
        // satisfy a later one. The info level is asked for because the last case expects an Info
        // line.
        desktop_test::SourceLog log("QmlEngine.cpp", krel::incident::level::info);
        MessageCapture messages;
        QString errors;
        const auto object = create(QByteArray("import QtQml\nQtObject { Component.onCompleted: ") + c.function +
                                       "(\"abc\") }\n",
                                   &errors);
        ASSERT_NE(object, nullptr) << errors.toStdString();
        // Searches for the line and does not compare the whole list, since creating the document
        // may cause other messages.
        EXPECT_NE(std::find(messages.lines.begin(), messages.lines.end(), std::string(c.qtLine)), messages.lines.end());
        const auto& lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.incident)), lines.end());
    }
}

// SetUp has already made the engine and its proxies, so both creation calls here are repeats. They
// must keep the same instance, image provider and six proxies, and must announce no new singleton.
// The second half destroys the proxies by hand and checks that the registry and the objects are
// both gone.
TEST_F(QmlEngineTest, SecondCreationChangesNothingAndProxiesGoWithTheEngine) {
    QmlEngine* first = QmlEngine::instance();
    AssetImageProvider* provider = first->assetImageProvider();
    // Installed after SetUp has made the first set, so any announcement found here comes from a
    // repeated creation.
    MessageCapture messages;
    QmlEngine::createInstance();
    EXPECT_EQ(QmlEngine::instance(), first);
    EXPECT_EQ(QmlEngine::instance()->assetImageProvider(), provider);
    QmlProxyServiceRegistry::createQmlServiceProxies();

    const char* classes[] = {"DndServiceQmlProxy",      "AccountServiceQmlProxy",         "ServerHistoryQmlProxy",
                             "LocaleServiceQmlProxy", "PlaybackControlServiceQmlProxy", "BadgeManagerQmlProxy"};
    const auto& list = QmlProxyServiceRegistry::list();
    // Fatal, because the loop below indexes six entries.
    ASSERT_EQ(list.size(), 6);
    for (int i = 0; i < 6; ++i) {
        ASSERT_FALSE(list[i].isNull());
        EXPECT_STREQ(list[i]->metaObject()->className(), classes[i]);
        // As children of the engine, the proxies are deleted with it under Qt's parent rule.
        EXPECT_EQ(list[i]->parent(), first);
    }
    EXPECT_EQ(std::count_if(messages.lines.begin(), messages.lines.end(),
                            [](const std::string& line) { return line.find("Creating QmlSingleton") != std::string::npos; }),
              0);

    // A document sees the very proxy the registry hands out.
    QString errors;
    const auto object = create("import QtQml\nimport Tarvento 1.0\nQtObject { property var p: PlaybackControlService }\n",
                               &errors);
    ASSERT_NE(object, nullptr) << errors.toStdString();
    // Compares addresses: an equal but separate proxy would not receive the signals sent through
    // the registry's one.
    EXPECT_EQ(object->property("p").value<QObject*>(),
              QmlProxyServiceRegistry::getProxy<PlaybackControlServiceQmlProxy>().data());

    // A QPointer turns null when its object is deleted, which makes the deletion visible further
    // down.
    QPointer<QObject> proxy = list[0];
    QmlProxyServiceRegistry::destroyQmlServiceProxies();
    // The registry must be empty as soon as the call returns. The proxy object itself is checked
    // after the deferred deletions have been sent, so it may live until then.
    EXPECT_TRUE(QmlProxyServiceRegistry::list().isEmpty());
    EXPECT_TRUE(QmlProxyServiceRegistry::getProxy<PlaybackControlServiceQmlProxy>().isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(proxy.isNull());
}

TEST_F(QmlEngineTest, CreationAnnouncesTheSingletonsInOrder) {
    // SetUp's engine announced its proxies before any capture was installed. It is removed
    // completely, deferred deletions included, so that a second creation can be watched from the
    // start. TearDown then destroys that second engine.
    QmlEngine::destroyInstance();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(QmlEngine::instance(), nullptr);
    MessageCapture messages;
    QmlEngine::createInstance();
    std::vector<std::string> created;
    for (const std::string& line : messages.lines)
        if (line.find("Creating QmlSingleton") != std::string::npos)
            created.push_back(line);
    const std::vector<std::string> expected = {
        "debug [QML] Creating QmlSingleton DndService",      "debug [QML] Creating QmlSingleton AccountService",
        "debug [QML] Creating QmlSingleton ServerHistory",   "debug [QML] Creating QmlSingleton LocaleService",
        "debug [QML] Creating QmlSingleton PlaybackControlService", "debug [QML] Creating QmlSingleton BadgeManager"};
    // Comparing the filtered lines as whole vectors checks order, number and wording at once,
    // while other messages during creation do no harm.
    EXPECT_EQ(created, expected);
}

// One document uses the registered types, the utility singletons and the proxies together, so a
// missing registration makes creation fail and the errors name it.
TEST_F(QmlEngineTest, DocumentsMakeTheModulesTypesAndReachItsSingletons) {
    QString errors;
    const auto object = create(R"(import QtQml
import Tarvento 1.0
QtObject {
    property var entry: CallLogEntry {}
    property var party: ContactItemData { displayName: "Ann" }
    property int missing: entry.duration
    property bool read: entry.isRead
    property string name: party.displayName
    property bool copied: QmlUtils.copyFile("qrc:/Gui/Qml/QmlEngineExtensions.js", "/nonexistent/x.js")
    property string colour: Resources.getColor("#123456", "#00000000")
    property var proxies: [DndService, AccountService, ServerHistory, LocaleService, PlaybackControlService, BadgeManager]
}
)",
                               &errors);
    ASSERT_NE(object, nullptr) << errors.toStdString();
    // An entry made in QML has no record behind it. Its duration reads -1, which cannot be
    // mistaken for a call of zero length, and it counts as read.
    EXPECT_EQ(object->property("missing").toInt(), -1);
    EXPECT_TRUE(object->property("read").toBool());
    EXPECT_EQ(object->property("name").toString().toStdString(), "Ann");
    // Two things stand in the way of this copy, the qrc source and the missing target folder.
    // QmlUtilsCopy tests them separately.
    EXPECT_FALSE(object->property("copied").toBool());
    EXPECT_EQ(object->property("colour").toString().toStdString(), "#123456");
    const QVariantList proxies = object->property("proxies").toList();
    ASSERT_EQ(proxies.size(), 6);
    // The document lists the proxies in the registry's order, so equal positions must hold the
    // same object.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(proxies[i].value<QObject*>(), QmlProxyServiceRegistry::list()[i].data()) << i;
}

// Follows a request from the service through the bridge to the proxy's signal, where the reason
// arrives as a string that QML can read.
TEST_F(QmlEngineTest, BridgeEmitsInterruptionReasonsByName) {
    auto service = krel::make_shared<Rurezizer::Media::PlaybackControlServiceImpl>();
    auto bridge = std::make_unique<BridgeToQml>(krel::weak_ptr<Rurezizer::Media::PlaybackControlService>(service));
    const QPointer<PlaybackControlServiceQmlProxy> proxy = QmlProxyServiceRegistry::getProxy<PlaybackControlServiceQmlProxy>();
    ASSERT_FALSE(proxy.isNull());
    // The spy is attached before the first request. No event loop runs afterwards, so the signals
    // have to arrive within requestInterruption itself.
    QSignalSpy spy(proxy.data(), &PlaybackControlServiceQmlProxy::playbackInterruptionRequested);
    using Reason = Rurezizer::Media::PlaybackControlService::InterruptionReason;
    const Reason reasons[] = {Reason::OutgoingCall(), Reason::IncomingCall(), Reason::AppHidden(),
                              Reason::ConferenceJoined(), Reason::Navigation(), Reason::Other()};
    for (const Reason& reason : reasons)
        service->requestInterruption(reason);
    QStringList names;
    for (const QList<QVariant>& call : spy)
        names.append(call.at(0).toString());
    // The joined text checks the names, their order and their number in one comparison.
    EXPECT_EQ(names.join(QLatin1Char(',')).toStdString(),
              "OutgoingCall,IncomingCall,AppHidden,ConferenceJoined,Navigation,Other");
    // The service outlives the bridge here. A seventh request must neither reach the proxy nor
    // touch the destroyed bridge, so the count stays at six.
    bridge.reset();
    service->requestInterruption(Reason::IncomingCall());
    EXPECT_EQ(spy.size(), 6);
}

TEST(AssetImageProvider, StoresReplacesAndScales) {
    // QApplication keeps references to argc and argv, which must stay valid as long as it lives;
    // static storage guarantees that.
    static int argc = 1;
    static char name[] = "qml_engine_test";
    static char* argv[] = {name, nullptr};
    // QPixmap needs a GUI application, and this test has no fixture to provide one. It is local
    // because a process can hold one application object at a time.
    QApplication application(argc, argv);
    AssetImageProvider provider;
    QPixmap wide(100, 50);
    wide.fill(Qt::red);
    QPixmap square(10, 10);
    square.fill(Qt::blue);
    EXPECT_EQ(provider.addPixmap(QStringLiteral("Id 1"), square).toStdString(), "image://assetimage/Id 1");
    // The second picture under the same id replaces the first while the URL stays the same. The
    // sizes expected below, 100 x 50, belong to the second one.
    EXPECT_EQ(provider.addPixmap(QStringLiteral("Id 1"), wide).toStdString(), "image://assetimage/Id 1");
    // A requested size of zero or less means the original size. Otherwise the picture is fitted
    // into the box with its proportions kept: 100 x 50 in a box of 40 x 40 is scaled by 0.4 to 40
    // x 20.
    struct Case {
        QString id;
        QSize requested;
        QSize expected;
    } cases[] = {
        {QStringLiteral("Id 1"), QSize(0, 0), QSize(100, 50)},
        {QStringLiteral("Id 1"), QSize(-1, -1), QSize(100, 50)},
        {QStringLiteral("Id 1"), QSize(40, 40), QSize(40, 20)},
        // An unknown id (ids differ by case) is a null pixmap, of size 0 x 0, and is never scaled.
        {QStringLiteral("id 1"), QSize(40, 40), QSize(0, 0)},
        {QStringLiteral("never"), QSize(), QSize(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        // Starts at a size that no case expects, so the provider must write the size itself, even
        // for an unknown id.
        QSize reported(7, 7);
        const QPixmap pixmap = provider.requestPixmap(c.id, &reported, c.requested);
        EXPECT_EQ(pixmap.size(), c.expected);
        EXPECT_EQ(reported, c.expected);
        EXPECT_EQ(pixmap.isNull(), c.expected.isEmpty());
    }
}

// Runs copyFile through the accepted forms of a path and the ways a copy must fail. Each refusal
// has to return false, and the folder is inspected afterwards for damage and leftovers.
TEST(QmlUtilsCopy, CopiesLocalFilesWholeAndNeverOverwrites) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString source = folder.filePath(QStringLiteral("rec.ogg"));
    const QString existing = folder.filePath(QStringLiteral("existing.ogg"));
    for (const auto& [path, body] : {std::pair{source, QByteArray("recording")}, std::pair{existing, QByteArray("kept")}}) {
        // The file is closed at the end of each turn, which flushes it, so the copies below find
        // the whole content.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    struct Case {
        QString from;
        QString to;
        bool copied;
    } cases[] = {
        // Absolute paths stay absolute, whether given as file URLs or as paths.
        {QUrl::fromLocalFile(source).toString(), QUrl::fromLocalFile(folder.filePath(QStringLiteral("a.ogg"))).toString(), true},
        {source, folder.filePath(QStringLiteral("b.ogg")), true},
        {source, existing, false},
        {folder.filePath(QStringLiteral("missing.ogg")), folder.filePath(QStringLiteral("c.ogg")), false},
        {QStringLiteral("qrc:/Gui/Qml/QmlEngineExtensions.js"), folder.filePath(QStringLiteral("d.js")), false},
        {QStringLiteral("https://example.com/rec.ogg"), folder.filePath(QStringLiteral("e.ogg")), false},
        {source, QStringLiteral("https://example.com/f.ogg"), false},
        {source, folder.filePath(QStringLiteral("no/such/folder/g.ogg")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.toStdString() + " -> " + c.to.toStdString());
        EXPECT_EQ(QmlUtils::instance()->copyFile(c.from, c.to), c.copied);
        if (c.copied) {
            // The target may have been given as a file URL, which QFile cannot open, so it is
            // turned into a plain path first.
            QFile copy(QmlUtils::localPathOf(c.to));
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.readAll(), QByteArray("recording"));
        }
    }
    // A false result alone would not show whether the refused copy had already truncated the
    // existing file, so its content is read again. The four files counted at the end are rec.ogg,
    // existing.ogg, a.ogg and b.ogg.
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("kept"));
    // No temporary file is left behind.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 4);
}

} // namespace
