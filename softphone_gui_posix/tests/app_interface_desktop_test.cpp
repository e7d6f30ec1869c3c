// The desktop's app interface service in a test application: alerts queued to the event loop, one box
// per title, message and option count, and closed by their handles; files saved whole or not at all,
// with the failure told (also when the file system refuses more bytes); which addresses reach the
// desktop's opener; files shown by the file manager or, failing that, their folder opened.
#include "Services/AppInterfaces/Impl/AppInterfaceServiceImpl_Desktop.h"

#include "app_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "Posix/UIAppInterfaceServiceImpl_Posix.h"
#include "Utils/SystemOpener.h"
#include "toast_test_support.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QUrlQuery>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::AppInterfaces::AppInterfaceService;
using Rurezizer::AppInterfaces::AppInterfaceServiceImpl_Desktop;
using strings = std::vector<std::string>;

// Stands in for the desktop's opener and writes down each address it is given, so no browser or
// file manager starts during a test. The fixture's closures append to the same list with a
// bracketed prefix such as "(own view) ", so one exact comparison shows which way a request went,
// in what order, and that nothing else was called.
class RecordingOpener final : public SystemOpener {
public:
    // Keeps a reference, not a copy: the list must outlive the service that holds this opener.
    explicit RecordingOpener(strings& opened) : _opened(opened) {}
    bool openUrl(const QUrl& url) override {
        _opened.push_back(url.toString().toStdString());
        // Reports success, so the service sees an address that was opened.
        return true;
    }

private:
    strings& _opened;
};

// Finds the alerts on screen by looking through Qt's top-level widgets, since the service hands
// out handles and not boxes. A box that is hidden but not yet deleted does not count. The tests
// rely on no particular order: they index with [0] only after checking that one box is left.
std::vector<QMessageBox*> boxes() {
    std::vector<QMessageBox*> out;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
            out.push_back(box);
    return out;
}

// Runs what the service has queued. One pass is not enough, because handling one event can post
// another, as when a closing box asks for its own deletion; five rounds cover such chains. It does
// not wait for timers that are not yet due.
void settle() {
    for (int i = 0; i < 5; ++i) {
        // processEvents() does not deliver deferred deletions when no event loop is running, so
        // deleteLater() takes effect in a test only through this call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

AppInterfaceService::AlertOption option(const char* label, std::function<void()> action = {},
                                        AppInterfaceService::AlertOption::Style style = AppInterfaceService::AlertOption::Style::Default) {
    AppInterfaceService::AlertOption o;
    o.label = krel::string(krel::string_ref(label));
    // An empty function is left out rather than wrapped: a callback around it would throw
    // std::bad_function_call when the button is clicked.
    if (action)
        o.action = krel::callback<void()>(std::move(action));
    o.style = style;
    return o;
}

// Gives each test a service whose Environment is replaced by closures over the fixture's fields. A
// test sets a field to choose what the desktop answers and reads the outcome from opened or from
// boxes(). The closures read the fields when they are called, so a change made between two
// requests counts for the second.
class AppInterfaceDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // The application comes before the service and any box, because Qt widgets need a
        // QApplication to exist.
        application.emplace();
        AppInterfaceServiceImpl_Desktop::Environment e;
        e.opener = std::make_shared<RecordingOpener>(opened);
        e.alwaysOnTop = [this] { return onTop; };
        // Recorded although no test expects it: the exact comparisons of opened would fail if a
        // request raised the window.
        e.bringToFront = [this] { opened.push_back("(front)"); };
        e.openInApplicationView = [this](const QUrl& address, const QString& title) {
            // Only an accepted page is recorded. A refusal leaves no trace here, so what the list
            // then shows is the service's next choice, the opener.
            if (ownView)
                opened.push_back("(own view) " + address.toString().toStdString() + " " + title.toStdString());
            return ownView;
        };
        e.processAppPath = [this](const krel::string& link) {
            opened.push_back("(app path) " + std::string(link.data(), static_cast<std::size_t>(link.size())));
            return true;
        };
        // Takes the place of the save dialog. An empty destination is the user cancelling.
        e.askDestination = [this](const QString&, const QString&, const QString&) { return destination; };
        e.showItems = [this](const QString& uri, std::function<void(bool)> done) {
            opened.push_back("(file manager) " + uri.toStdString());
            // Answers at once, on the caller's stack; the test on the private bus covers an answer
            // that comes from another process.
            done(fileManager);
        };
        service.emplace(std::move(e));
    }
    void TearDown() override {
        // The service goes first: its closures capture this fixture, and its opener refers to
        // opened, which is declared after service and would otherwise be destroyed before it.
        service.reset();
        // Boxes can be left over when an assertion ended the test early. They are deleted while
        // the application still exists, since a widget must not outlive it.
        for (QMessageBox* box : boxes()) {
            box->hide();
            box->deleteLater();
        }
        settle();
        application.reset();
    }

    std::optional<app_test::Application> application;
    std::optional<AppInterfaceServiceImpl_Desktop> service;
    // What the service asked of the desktop, in order. Tests clear it between steps so that each
    // comparison covers one step.
    strings opened;
    bool onTop = false;
    // The answer showItems gives: true means the file was shown, false makes the service fall back
    // to opening the folder.
    bool fileManager = true;
    // Whether the web engine can show a page in a window of the program's own.
    bool ownView = false;
    QString destination;
};

TEST_F(AppInterfaceDesktop, AnAlertIsShownLaterOnceAndClosedByItsHandle) {
    strings ran;
    krel::handle2 first = service->showAlert(krel::string("Title"), krel::string("Message"), option("OK", [&] { ran.push_back("ok"); }),
                                             {}, {});
    EXPECT_TRUE(boxes().empty()) << "never on the caller's stack";
    // The same title, message and number of options, other buttons: no second box.
    krel::handle2 twin = service->showAlert(krel::string("Title"), krel::string("Message"), option("Other"), {}, {});
    // Another option count is another alert.
    krel::handle2 other = service->showAlert(krel::string("Title"), krel::string("Message"), option("A"), option("B"), {});
    settle();
    // Three requests give two boxes: first and twin share the one with a single option, and other
    // has its own with two.
    ASSERT_EQ(boxes().size(), 2u);
    // Releasing the twin's handle closes the box on screen.
    twin = krel::handle2();
    settle();
    ASSERT_EQ(boxes().size(), 1u);
    // Two buttons identify the box still open as the one behind other. The shared box is gone
    // although first still holds its handle.
    EXPECT_EQ(boxes()[0]->buttons().size(), 2);
    other = krel::handle2();
    settle();
    EXPECT_TRUE(boxes().empty());
    // Released after its box went: nothing happens. The same request again shows a new box.
    first = krel::handle2();
    first = service->showAlert(krel::string("Title"), krel::string("Message"), option("OK", [&] { ran.push_back("ok"); }), {}, {});
    settle();
    // The closed box no longer counts as a duplicate, so the same title, message and option count
    // produce a box again.
    ASSERT_EQ(boxes().size(), 1u);
    ASSERT_EQ(boxes()[0]->buttons().size(), 1);
    boxes()[0]->buttons()[0]->click();
    settle();
    // Exactly one "ok" also shows that closing the earlier box through a handle did not run its
    // action; that would have added a second entry.
    EXPECT_EQ(ran, strings{"ok"});
    EXPECT_TRUE(boxes().empty()) << "a button closes its box";
}

TEST_F(AppInterfaceDesktop, ButtonsTakeTheirRolesAndAnAlertWithoutOptionsHasTheToolkitsOk) {
    using Style = AppInterfaceService::AlertOption::Style;
    for (const bool top : {false, true}) {
        // Set before the alerts are requested, because the service learns it through the
        // alwaysOnTop closure.
        onTop = top;
        // An alert may lack both a title and options; a box without any button could not be
        // answered, so the toolkit's Ok is expected in it.
        krel::handle2 bare = service->showAlert({}, krel::string(top ? "no options, on top" : "no options"), {}, {}, {});
        krel::handle2 three = service->showAlert(krel::string("t"), krel::string(top ? "three, on top" : "three"),
                                                 option("keep"), option("drop", {}, Style::Destructive),
                                                 option("cancel", {}, Style::Cancel));
        settle();
        ASSERT_EQ(boxes().size(), 2u);
        for (QMessageBox* box : boxes()) {
            EXPECT_EQ(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint), top);
            // The number of buttons tells the two boxes apart, since boxes() promises no order.
            if (box->buttons().size() == 1) {
                EXPECT_EQ(box->standardButton(box->buttons()[0]), QMessageBox::Ok);
                continue;
            }
            ASSERT_EQ(box->buttons().size(), 3);
            std::vector<QMessageBox::ButtonRole> roles;
            for (QAbstractButton* button : box->buttons())
                roles.push_back(box->buttonRole(button));
            // The order of a box's buttons is not what is tested, so the roles are sorted by enum
            // value: accept, reject, destructive. They come from "keep", "cancel" and "drop" in
            // that order.
            std::sort(roles.begin(), roles.end());
            EXPECT_EQ(roles, (std::vector<QMessageBox::ButtonRole>{QMessageBox::AcceptRole, QMessageBox::RejectRole,
                                                                   QMessageBox::DestructiveRole}));
        }
        // Both boxes are closed before the next pass, which again expects exactly two.
        bare = krel::handle2();
        three = krel::handle2();
        settle();
        EXPECT_TRUE(boxes().empty());
    }
}

TEST_F(AppInterfaceDesktop, OnlyWebAddressesReachTheOpener) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://example.org/a?b=c", true},
        {"http://example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"sip:bob@example.org", false},
        {"https:///nohost", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        AppInterfaceService::UrlRequest request;
        request.url = krel::string(krel::string_ref(c.url));
        service->openUrlInBrowser(request);
        // ownView is still false here, so the request for the program's own view is declined and
        // goes to the opener as well. An accepted address is therefore recorded twice, a refused
        // one not at all.
        request.inApplicationView = true;
        service->openUrlInBrowser(request);
        EXPECT_EQ(opened, c.opens ? (strings{c.url, c.url}) : strings{});
    }
    // With the web engine loaded, a page asked for in the program's own view opens there, titled by the
    // request or else by its host; the others, and every address that is not a web address, never do.
    ownView = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        AppInterfaceService::UrlRequest request;
        request.url = krel::string(krel::string_ref(c.url));
        service->openUrlInBrowser(request);
        request.inApplicationView = true;
        service->openUrlInBrowser(request);
        request.title = krel::string("Portal");
        service->openUrlInBrowser(request);
        // The expected title when the request has none. It is worked out from the address here, so
        // each case checks its own host.
        const std::string host = QUrl(QString::fromLatin1(c.url)).host().toStdString();
        EXPECT_EQ(opened, c.opens ? (strings{c.url, "(own view) " + QUrl(QString::fromLatin1(c.url)).toString().toStdString() +
                                                        " " + host,
                                             "(own view) " + QUrl(QString::fromLatin1(c.url)).toString().toStdString() +
                                                 " Portal"})
                                  : strings{});
    }
    ownView = false;
    opened.clear();
    EXPECT_FALSE(service->canOpenUrlScheme("file"));
    EXPECT_TRUE(service->openAppPath(krel::string("app:///settings")));
    // A single entry shows that the path went to processAppPath and not to the opener too, and
    // that asking about a scheme opens nothing.
    EXPECT_EQ(opened, strings{"(app path) app:///settings"});
}

TEST_F(AppInterfaceDesktop, AFileIsShownByTheFileManagerOrItsFolderIsOpened) {
    storage_test::TempFolder folder;
    const std::string file = folder.text() + "/report.txt";
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // service is asked to show it.
    std::ofstream(file) << "x";
    const QString path = QString::fromStdString(file);
    const std::string uri = QUrl::fromLocalFile(path).toString().toStdString();
    const std::string folderUri = QUrl::fromLocalFile(QString::fromStdString(folder.text())).toString().toStdString();

    service->showInFolder(path);
    // The file manager said yes, so the folder is not opened as well.
    EXPECT_EQ(opened, strings{"(file manager) " + uri});
    opened.clear();
    fileManager = false;
    service->showInFolder(path);
    // The file manager is asked first; only after its refusal does the opener get the folder that
    // holds the file.
    EXPECT_EQ(opened, (strings{"(file manager) " + uri, folderUri}));
    opened.clear();
    // A folder is opened itself.
    service->showInFolder(QString::fromStdString(folder.text()));
    service->openFolder(krel::string_ref(folder.text().c_str()));
    service->openFolder(krel::string_ref(file.c_str()));
    // Three calls give two entries. The folder is opened once by showInFolder, without asking the
    // file manager, and once by openFolder; openFolder with a file's path opens nothing.
    EXPECT_EQ(opened, (strings{folderUri, folderUri}));
}

TEST_F(AppInterfaceDesktop, AFileIsSavedWholeOrNotAtAllAndAFailureIsTold) {
    storage_test::TempFolder folder;
    const std::string source = folder.text() + "/source.bin";
    // 300 KiB, so that the copy is more than a token write. The stream is closed at the end of the
    // statement, which puts all bytes on disk before the copy starts.
    std::ofstream(source, std::ios::binary) << std::string(300 * 1024, 'a');
    AppInterfaceServiceImpl_Desktop::FileSaveRequest request;
    request.source = QString::fromStdString(source);

    // Cancelled: nothing written, nothing told.
    service->saveFileAs(request);
    // Alerts are queued, so boxes() says something about a failure only after the events have run.
    settle();
    EXPECT_TRUE(boxes().empty());

    destination = QString::fromStdString(folder.text() + "/copy.bin");
    service->saveFileAs(request);
    settle();
    // A successful save is silent; only a failure is told.
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(std::filesystem::file_size(folder.text() + "/copy.bin"), 300u * 1024u);

    // A source that cannot be read: the destination is not touched and the user hears of it.
    std::ofstream(folder.text() + "/kept.bin") << "kept";
    // The destination already holds a file, which would be lost if it were opened for writing
    // before the source had been read.
    destination = QString::fromStdString(folder.text() + "/kept.bin");
    request.source = QString::fromStdString(folder.text() + "/missing.bin");
    service->saveFileAs(request);
    settle();
    ASSERT_EQ(boxes().size(), 1u);
    // The message names the destination, so the user can tell which save failed.
    EXPECT_TRUE(boxes()[0]->text().contains(destination));
    boxes()[0]->buttons()[0]->click();
    settle();
    EXPECT_TRUE(boxes().empty());
    std::ifstream kept(folder.text() + "/kept.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

// The file system refuses bytes past 100 KiB: the copy fails part way, no part of it is left.
TEST_F(AppInterfaceDesktop, AWriteTheFileSystemRefusesLeavesNoPartialFile) {
    storage_test::TempFolder folder;
    const std::string source = folder.text() + "/source.bin";
    std::ofstream(source, std::ios::binary) << std::string(300 * 1024, 'a');
    // The size limit and the signal setting apply to a whole process, and lowering a hard limit
    // cannot be undone without privileges. They are therefore set in a process of their own. The
    // 300 KiB source is written before this, while no limit applies.
    sdk_test::inFreshProcess([&] {
        // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets
        // that write fail with EFBIG, which is the error the service has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // The soft and the hard limit are both 102400 bytes, while the source has 307200, so the
        // copy must fail part way through.
        const rlimit limit{100 * 1024, 100 * 1024};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        AppInterfaceServiceImpl_Desktop::FileSaveRequest request;
        request.source = QString::fromStdString(source);
        destination = QString::fromStdString(folder.text() + "/copy.bin");
        service->saveFileAs(request);
        settle();
        EXPECT_EQ(boxes().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(folder.text() + "/copy.bin"));
        // The one entry left is source.bin, so neither the destination nor a temporary file under
        // another name remains.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1)
            << "no temporary file is left behind";
        // _exit() does not flush stdio, so messages about failed expectations would be lost
        // without this.
        std::fflush(nullptr);
        // The exit status carries the verdict out of this process: 1 if any expectation failed,
        // otherwise 0. _exit() also skips destructors and exit handlers.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
}

// The web map's search page, through the opener like any web address: the address percent-encoded
// as UTF-8 in "q", whatever it holds.
TEST_F(AppInterfaceDesktop, AnAddressOpensTheMapsSearchPage) {
    // The third address holds the characters that would end the value or start another part of the
    // URL. Each must arrive encoded, "&" as %26 and "#" as %23, or the page would see a shorter
    // address. Beyond ASCII each UTF-8 byte is encoded by itself: "ß" becomes %C3%9F. A null
    // address still gives a "q" with nothing in it.
    const struct {
        QString address;
        const char* url;
    } cases[] = {
        {QStringLiteral("Unter den Linden 77, Berlin"),
         "https://www.google.com/maps/search/?q=Unter%20den%20Linden%2077%2C%20Berlin"},
        {QString::fromUtf8("Straße 1, Köln"), "https://www.google.com/maps/search/?q=Stra%C3%9Fe%201%2C%20K%C3%B6ln"},
        {QStringLiteral("a&b=c#d?e/f"), "https://www.google.com/maps/search/?q=a%26b%3Dc%23d%3Fe%2Ff"},
        {QString(), "https://www.google.com/maps/search/?q="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        service->openInMaps(c.address);
        // Checked with ASSERT because the next expectation reads opened[0].
        ASSERT_EQ(opened.size(), 1u);
        // What the browser is handed: the address's encoded form.
        EXPECT_EQ(QUrl(QString::fromStdString(opened[0])).toEncoded().toStdString(), c.url);
        // Checks the table itself: decoding the expected URL must give the address back. The null
        // address passes because Qt compares a null and an empty string as equal.
        EXPECT_EQ(QUrlQuery(QUrl(QString::fromLatin1(c.url))).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded),
                  c.address)
            << "the page reads the address back whole";
    }
}

TEST_F(AppInterfaceDesktop, AFileNamedByItsPathIsShownAsByItsText) {
    storage_test::TempFolder folder;
    const std::string file = folder.text() + "/a b.txt";
    std::ofstream(file) << "x";
    service->showInFolder(QString::fromStdString(file));
    // The overload that takes a path; the space in the name shows whether both overloads form the
    // same URI.
    service->showInFolder(krel::filesystem2::path(krel::string_ref(file.c_str())));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], opened[1]);
    EXPECT_EQ(opened[0], "(file manager) " + QUrl::fromLocalFile(QString::fromStdString(file)).toString().toStdString());
}

TEST(UIAppInterfacePosix, StayingOnTopIsTheWindowsHintAndAShownWindowStaysShown) {
    app_test::Application application;
    Rurezizer::AppInterfaces::UIAppInterfaceServiceImpl_Posix windows;
    // A null window is accepted and ignored.
    windows.setAlwaysOnTop(nullptr, true);
    QWidget shown;
    shown.setWindowTitle(QStringLiteral("Title"));
    shown.show();
    QWidget hidden;
    // Sets the hint, sets it again when nothing changes, then clears it.
    for (const bool onTop : {true, true, false}) {
        SCOPED_TRACE(onTop);
        windows.setAlwaysOnTop(&shown, onTop);
        windows.setAlwaysOnTop(&hidden, onTop);
        EXPECT_EQ(shown.windowFlags().testFlag(Qt::WindowStaysOnTopHint), onTop);
        EXPECT_EQ(hidden.windowFlags().testFlag(Qt::WindowStaysOnTopHint), onTop);
        // QWidget::setWindowFlags() hides a visible widget, so a change of the hint made that way
        // has to show the window again, and only if it was visible before.
        EXPECT_TRUE(shown.isVisible());
        EXPECT_FALSE(hidden.isVisible()) << "a hidden window is not shown by it";
    }
    // The calls down to setBadgeNumber(0) have no visible result to compare here; the test only
    // requires that they return.
    windows.setWindowFrameColor(&shown, Qt::red);
    windows.setWindowTitleTextColor(&shown, Qt::red);
    windows.setBadgeNumber(3);
    windows.setBadgeNumber(0);
    windows.clearWindowTitle(&shown);
    EXPECT_TRUE(shown.windowTitle().isEmpty());
}

// The program's file manager request: org.freedesktop.FileManager1's ShowItems with the file's URI,
// here to a mock of it on a private bus; without it on the bus the folder is opened instead.
TEST(AppInterfaceDesktopBus, TheFileManagerIsAskedToShowTheFileOnTheBus) {
    if (!toast_test::dbusmockAvailable())
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    app_test::Application application;
    toast_test::PrivateBus bus;
    const QString name = QStringLiteral("org.freedesktop.FileManager1");
    const QString path = QStringLiteral("/org/freedesktop/FileManager1");
    storage_test::TempFolder logs;
    // dbusmock takes a bus name, an object path and an interface; the file manager's name serves
    // as both the first and the last. The bus address is set through env for the child alone, so
    // this process's own environment stays as it is.
    auto mock = std::make_unique<Sip::test::peer_process>(
        std::vector<std::string>{"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address, "/usr/bin/python3", "-m", "dbusmock",
                                 name.toStdString(), path.toStdString(), name.toStdString()},
        logs / "mock.log");
    // The mock claims its name some time after its process starts, and calls made earlier would
    // find nobody.
    ASSERT_TRUE(toast_test::waitForEvents([&] { return bus.connection.interface()->isServiceRegistered(name).value(); }))
        << toast_test::readLog(logs / "mock.log");
    const auto mockCall = [&](const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(name, path, toast_test::mockInterface, method);
        call.setArguments(args);
        return bus.connection.call(call, QDBus::Block, 10'000);
    };
    // The mock has no ShowItems until it is added. The signature "ass" is an array of strings, the
    // URIs, followed by one string, the startup id.
    ASSERT_EQ(mockCall(QStringLiteral("AddMethod"),
                       {name, QStringLiteral("ShowItems"), QStringLiteral("ass"), QString(), QString()})
                  .type(),
              QDBusMessage::ReplyMessage);
    // Reads the mock's call log and flattens the ShowItems calls into one list, each as its URIs
    // followed by its startup id. One call for one file gives two entries.
    const auto shownItems = [&] {
        QStringList shown;
        const QDBusMessage reply = mockCall(QStringLiteral("GetCalls"), {});
        // Const matters: QDBusArgument's const beginArray() and beginStructure() read a message,
        // while the non-const ones write one.
        const QDBusArgument calls = reply.arguments().value(0).value<QDBusArgument>();
        calls.beginArray();
        while (!calls.atEnd()) {
            // Each logged call is a structure of time, method name and an array of variants. The
            // fields must be read in this order, and each begin needs its matching end before the
            // next call can be read.
            calls.beginStructure();
            qulonglong when = 0;
            QString method;
            calls >> when >> method;
            QVariantList args;
            calls.beginArray();
            // Inside the inner array atEnd() speaks of that array, so this loop ends with the
            // arguments of one call and the outer one with the log.
            while (!calls.atEnd()) {
                QDBusVariant arg;
                calls >> arg;
                args << arg.variant();
            }
            calls.endArray();
            calls.endStructure();
            if (method == QLatin1String("ShowItems") && !args.isEmpty())
                shown << qdbus_cast<QStringList>(args[0]) << args.value(1).toString();
        }
        calls.endArray();
        return shown;
    };

    strings opened;
    // Starts from the program's real environment and replaces the opener and the file manager
    // request, the two parts showInFolder uses here, so the real desktop is not touched.
    AppInterfaceServiceImpl_Desktop::Environment e = AppInterfaceServiceImpl_Desktop::programEnvironment();
    e.opener = std::make_shared<RecordingOpener>(opened);
    e.showItems = AppInterfaceServiceImpl_Desktop::fileManagerShowItems(bus.connection);
    AppInterfaceServiceImpl_Desktop service(std::move(e));
    storage_test::TempFolder folder;
    const std::string file = folder.text() + "/call 1.ogg";
    std::ofstream(file) << "x";
    service.showInFolder(QString::fromStdString(file));
    QStringList shown;
    // The request travels to another process, so the mock's log is read repeatedly until the call
    // turns up.
    ASSERT_TRUE(toast_test::waitForEvents([&] { return !(shown = shownItems()).isEmpty(); }));
    EXPECT_EQ(shown, (QStringList{QUrl::fromLocalFile(QString::fromStdString(file)).toString(), QString()}))
        << "the file's URI and an empty startup id";
    // The file manager answered, so no folder is opened beside it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(opened.empty());

    // Without a file manager on the bus the folder is opened.
    mock->terminate();
    mock.reset();
    // Waits until the bus has dropped the name; otherwise the next request could still be
    // addressed to the mock that is ending.
    ASSERT_TRUE(toast_test::waitForEvents([&] { return !bus.connection.interface()->isServiceRegistered(name).value(); }));
    service.showInFolder(QString::fromStdString(file));
    // The folder is opened only after the bus has reported that nobody answers, so this too has to
    // be waited for.
    ASSERT_TRUE(toast_test::waitForEvents([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, strings{QUrl::fromLocalFile(QString::fromStdString(folder.text())).toString().toStdString()});
}

} // namespace
