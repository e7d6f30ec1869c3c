// The desktop's app interface service in a test application: alerts queued to the event loop, one box
// per title, message and option count, and closed by their handles; files saved whole or not at all,
// with the failure told (also when the file system refuses more bytes); which addresses reach the
// desktop's opener; files shown by the file manager or, failing that, their folder opened.
#include "Services/AppInterfaces/Impl/AppInterfaceServiceImpl_Desktop.h"

#include "app_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "Utils/SystemOpener.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>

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

class RecordingOpener final : public SystemOpener {
public:
    explicit RecordingOpener(strings& opened) : _opened(opened) {}
    bool openUrl(const QUrl& url) override {
        _opened.push_back(url.toString().toStdString());
        return true;
    }

private:
    strings& _opened;
};

std::vector<QMessageBox*> boxes() {
    std::vector<QMessageBox*> out;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
            out.push_back(box);
    return out;
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

AppInterfaceService::AlertOption option(const char* label, std::function<void()> action = {},
                                        AppInterfaceService::AlertOption::Style style = AppInterfaceService::AlertOption::Style::Default) {
    AppInterfaceService::AlertOption o;
    o.label = krel::string(krel::string_ref(label));
    if (action)
        o.action = krel::callback<void()>(std::move(action));
    o.style = style;
    return o;
}

class AppInterfaceDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        application.emplace();
        AppInterfaceServiceImpl_Desktop::Environment e;
        e.opener = std::make_shared<RecordingOpener>(opened);
        e.alwaysOnTop = [this] { return onTop; };
        e.bringToFront = [this] { opened.push_back("(front)"); };
        e.processAppPath = [this](const krel::string& link) {
            opened.push_back("(app path) " + std::string(link.data(), static_cast<std::size_t>(link.size())));
            return true;
        };
        e.askDestination = [this](const QString&, const QString&, const QString&) { return destination; };
        e.showItems = [this](const QString& uri, std::function<void(bool)> done) {
            opened.push_back("(file manager) " + uri.toStdString());
            done(fileManager);
        };
        service.emplace(std::move(e));
    }
    void TearDown() override {
        service.reset();
        for (QMessageBox* box : boxes()) {
            box->hide();
            box->deleteLater();
        }
        settle();
        application.reset();
    }

    std::optional<app_test::Application> application;
    std::optional<AppInterfaceServiceImpl_Desktop> service;
    strings opened;
    bool onTop = false;
    bool fileManager = true;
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
    ASSERT_EQ(boxes().size(), 2u);
    // Releasing the twin's handle closes the box on screen.
    twin = krel::handle2();
    settle();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0]->buttons().size(), 2);
    other = krel::handle2();
    settle();
    EXPECT_TRUE(boxes().empty());
    // Released after its box went: nothing happens. The same request again shows a new box.
    first = krel::handle2();
    first = service->showAlert(krel::string("Title"), krel::string("Message"), option("OK", [&] { ran.push_back("ok"); }), {}, {});
    settle();
    ASSERT_EQ(boxes().size(), 1u);
    ASSERT_EQ(boxes()[0]->buttons().size(), 1);
    boxes()[0]->buttons()[0]->click();
    settle();
    EXPECT_EQ(ran, strings{"ok"});
    EXPECT_TRUE(boxes().empty()) << "a button closes its box";
}

TEST_F(AppInterfaceDesktop, ButtonsTakeTheirRolesAndAnAlertWithoutOptionsHasTheToolkitsOk) {
    using Style = AppInterfaceService::AlertOption::Style;
    for (const bool top : {false, true}) {
        onTop = top;
        krel::handle2 bare = service->showAlert({}, krel::string(top ? "no options, on top" : "no options"), {}, {}, {});
        krel::handle2 three = service->showAlert(krel::string("t"), krel::string(top ? "three, on top" : "three"),
                                                 option("keep"), option("drop", {}, Style::Destructive),
                                                 option("cancel", {}, Style::Cancel));
        settle();
        ASSERT_EQ(boxes().size(), 2u);
        for (QMessageBox* box : boxes()) {
            EXPECT_EQ(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint), top);
            if (box->buttons().size() == 1) {
                EXPECT_EQ(box->standardButton(box->buttons()[0]), QMessageBox::Ok);
                continue;
            }
            ASSERT_EQ(box->buttons().size(), 3);
            std::vector<QMessageBox::ButtonRole> roles;
            for (QAbstractButton* button : box->buttons())
                roles.push_back(box->buttonRole(button));
            std::sort(roles.begin(), roles.end());
            EXPECT_EQ(roles, (std::vector<QMessageBox::ButtonRole>{QMessageBox::AcceptRole, QMessageBox::RejectRole,
                                                                   QMessageBox::DestructiveRole}));
        }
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
        request.inApplicationView = true;
        service->openUrlInBrowser(request);
        EXPECT_EQ(opened, c.opens ? (strings{c.url, c.url}) : strings{});
    }
    EXPECT_FALSE(service->canOpenUrlScheme("file"));
    EXPECT_TRUE(service->openAppPath(krel::string("app:///settings")));
    EXPECT_EQ(opened, strings{"(app path) app:///settings"});
}

TEST_F(AppInterfaceDesktop, AFileIsShownByTheFileManagerOrItsFolderIsOpened) {
    storage_test::TempFolder folder;
    const std::string file = folder.text() + "/report.txt";
    std::ofstream(file) << "x";
    const QString path = QString::fromStdString(file);
    const std::string uri = QUrl::fromLocalFile(path).toString().toStdString();
    const std::string folderUri = QUrl::fromLocalFile(QString::fromStdString(folder.text())).toString().toStdString();

    service->showInFolder(path);
    EXPECT_EQ(opened, strings{"(file manager) " + uri});
    opened.clear();
    fileManager = false;
    service->showInFolder(path);
    EXPECT_EQ(opened, (strings{"(file manager) " + uri, folderUri}));
    opened.clear();
    // A folder is opened itself.
    service->showInFolder(QString::fromStdString(folder.text()));
    service->openFolder(krel::string_ref(folder.text().c_str()));
    service->openFolder(krel::string_ref(file.c_str()));
    EXPECT_EQ(opened, (strings{folderUri, folderUri}));
}

TEST_F(AppInterfaceDesktop, AFileIsSavedWholeOrNotAtAllAndAFailureIsTold) {
    storage_test::TempFolder folder;
    const std::string source = folder.text() + "/source.bin";
    std::ofstream(source, std::ios::binary) << std::string(300 * 1024, 'a');
    AppInterfaceServiceImpl_Desktop::FileSaveRequest request;
    request.source = QString::fromStdString(source);

    // Cancelled: nothing written, nothing told.
    service->saveFileAs(request);
    settle();
    EXPECT_TRUE(boxes().empty());

    destination = QString::fromStdString(folder.text() + "/copy.bin");
    service->saveFileAs(request);
    settle();
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(std::filesystem::file_size(folder.text() + "/copy.bin"), 300u * 1024u);

    // A source that cannot be read: the destination is not touched and the user hears of it.
    std::ofstream(folder.text() + "/kept.bin") << "kept";
    destination = QString::fromStdString(folder.text() + "/kept.bin");
    request.source = QString::fromStdString(folder.text() + "/missing.bin");
    service->saveFileAs(request);
    settle();
    ASSERT_EQ(boxes().size(), 1u);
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
    sdk_test::inFreshProcess([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100 * 1024, 100 * 1024};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        AppInterfaceServiceImpl_Desktop::FileSaveRequest request;
        request.source = QString::fromStdString(source);
        destination = QString::fromStdString(folder.text() + "/copy.bin");
        service->saveFileAs(request);
        settle();
        EXPECT_EQ(boxes().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(folder.text() + "/copy.bin"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1)
            << "no temporary file is left behind";
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
}

} // namespace
