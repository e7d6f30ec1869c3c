// The provisioning steps of start-up: the stored document, the screen that installs the bundled one,
// the failure box and its diagnostic archive, which must never carry a password in the clear nor
// land open to other users.
#include "Gui/Provisioning/ProvisioningFailure.h"
#include "Gui/Provisioning/ProvisioningFiles.h"
#include "Gui/Provisioning/ProvisioningScreen.h"
#include "app_test_support.h"
#include "command_test_support.h"

#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Rurezizer::Provisioning::ActivationOutcome;

// Asks for the path on each call and keeps no copy, because each test sets up its own PrivateHome
// and the document belongs to the one in force. Tests use it to read the document, and also to
// write one past installProvisioning(), which refuses broken XML.
std::string stored() {
    return Rurezizer::Provisioning::storedProvisioningFile().toStdString();
}

// Gives the permission bits with the file type masked off: a regular file's 0100600 becomes 0600.
// lstat() looks at a link itself and not at its target. A missing file gives 0, which matches none
// of the modes the tests expect.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The secrets a test makes known to the process's masking list leave it with the test.
class SensitiveTexts {
public:
    // Only remembers the texts and registers nothing. The code under test adds secrets to the
    // masking list as it meets them; this object knows what to take out again.
    explicit SensitiveTexts(std::vector<std::string> texts) : _texts(std::move(texts)) {}
    // The list is one instance for the whole process. An entry left in it could mask a text in a
    // later test and let that test pass for the wrong reason. Being a destructor, it also runs
    // when an ASSERT ends the test early.
    ~SensitiveTexts() {
        for (const std::string& text : _texts)
            ::Security::SensitiveFieldsServiceImpl::instance().remove(krel::string_ref(text.c_str()));
    }

private:
    std::vector<std::string> _texts;
};

TEST(AppProvisioningFiles, AStoredDocumentIsInstalledPrivatelyAndOnlyWhenItIsXml) {
    // Comes first, so that the stored document is looked for in the test's own home and not in the
    // user's.
    app_test::PrivateHome home;
    EXPECT_FALSE(Rurezizer::Provisioning::hasStoredProvisioning());
    EXPECT_FALSE(Rurezizer::Provisioning::loadStoredProvisioning());

    EXPECT_TRUE(Rurezizer::Provisioning::installProvisioning("<provisioning><prefKeys/></provisioning>"));
    EXPECT_TRUE(Rurezizer::Provisioning::hasStoredProvisioning());
    // Readable and writable by the owner only, since the document can hold passwords.
    EXPECT_EQ(modeOf(stored()), 0600u);
    ASSERT_TRUE(Rurezizer::Provisioning::loadStoredProvisioning());

    // A broken document neither replaces the one in force nor counts as one.
    EXPECT_FALSE(Rurezizer::Provisioning::installProvisioning("<provisioning><prefKeys>"));
    EXPECT_FALSE(Rurezizer::Provisioning::installProvisioning(""));
    // The text of the first document is unchanged after both refusals, so a new document is
    // checked before the old one is touched.
    EXPECT_EQ(krel_test::read_file(stored()), "<provisioning><prefKeys/></provisioning>");

    // Written past the installer to get a broken document into place. The two questions then
    // differ: hasStoredProvisioning() says that a file is there, loadStoredProvisioning() that it
    // can be used.
    krel_test::write_file(stored(), "<provisioning><unclosed>");
    EXPECT_TRUE(Rurezizer::Provisioning::hasStoredProvisioning());
    EXPECT_FALSE(Rurezizer::Provisioning::loadStoredProvisioning());

    EXPECT_TRUE(Rurezizer::Provisioning::removeStoredProvisioning());
    // The second removal reports false because nothing is left to remove.
    EXPECT_FALSE(Rurezizer::Provisioning::removeStoredProvisioning());
    // A folder in its place is not a document.
    fs::create_directory(stored());
    EXPECT_FALSE(Rurezizer::Provisioning::hasStoredProvisioning());
    EXPECT_FALSE(DesktopApplication::isProvisioned());
}

TEST(AppProvisioningFailure, TheCopyOfTheDocumentHasItsSecretsMasked) {
    SensitiveTexts listed({"pw-account-7731", "pw-global-7731", "pw-prop-7731", "pw-cloud-7731"});
    // Each case lists texts that must vanish and texts that must survive, so masking too much
    // fails as well as masking too little. The second document is never closed, so its secrets
    // must be found without a parsed tree. In both, a prop's default is judged by the prop's name:
    // the one of "sipPassword" goes, the "blue" of "colour" stays.
    struct {
        const char* name;
        std::string document;
        std::vector<std::string> secrets;
        std::vector<std::string> kept;
    } cases[] = {
        {"a readable document",
         "<provisioning><account><core><username>alice-7731</username><password>pw-account-7731</password>"
         "<cloud_password>pw-cloud-7731</cloud_password></core><props><prop name=\"password\" "
         "default=\"pw-prop-7731\"/></props></account><modifications><prefKeys><globalPassword>pw-global-7731"
         "</globalPassword></prefKeys></modifications></provisioning>",
         {"pw-account-7731", "pw-global-7731", "pw-prop-7731", "pw-cloud-7731"},
         {"alice-7731", "<username>"}},
        {"a document that does not parse",
         "<provisioning><account><core><username>bob-7731</username><password>pw-broken-7731</password>"
         "<props><prop name=\"sipPassword\" default=\"pw-broken-prop-7731\"/><prop name=\"colour\" default=\"blue\"/>"
         "<server token='pw-broken-token-7731' host=\"sip.example.net\"/>",
         {"pw-broken-7731", "pw-broken-prop-7731", "pw-broken-token-7731"},
         {"bob-7731", "blue", "sip.example.net"}},
    };
    // The broken document's secrets are listed for removal too, in case masking it registers them.
    SensitiveTexts brokenOnes({"pw-broken-7731", "pw-broken-prop-7731", "pw-broken-token-7731"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy =
            Rurezizer::Provisioning::maskedProvisioningCopy(QByteArray::fromStdString(c.document)).toStdString();
        for (const std::string& secret : c.secrets)
            EXPECT_EQ(copy.find(secret), std::string::npos) << secret << " in\n" << copy;
        for (const std::string& text : c.kept)
            EXPECT_NE(copy.find(text), std::string::npos) << text << " lost from\n" << copy;
        // The mask itself must be there: a copy that merely dropped the values would pass the
        // search for secrets.
        EXPECT_NE(copy.find("*****"), std::string::npos);
    }
}

// What the archive holds: member name -> content.
std::map<std::string, std::string> unpack(const std::string& archive, const std::string& into) {
    // tar's -C needs the folder to exist already.
    fs::create_directories(into);
    krel_test::run_command("tar -xzf " + krel_test::shell_quote(archive) + " -C " + krel_test::shell_quote(into));
    std::map<std::string, std::string> members;
    // Every entry of the folder counts as a member, so each archive has to be unpacked into a
    // fresh folder, or files of an earlier one would be counted with it.
    for (const auto& entry : fs::directory_iterator(into))
        members[entry.path().filename().string()] = krel_test::read_file(entry.path().string());
    return members;
}

TEST(AppProvisioningFailure, TheReportIsPrivateAndRefilledAtEachExport) {
    app_test::PrivateHome home;
    SensitiveTexts listed({"pw-report-5512"});
    const std::string document =
        "<provisioning><account><core><password>pw-report-5512</password></core></account></provisioning>";
    // Written directly and not installed, so the report is tested on a plain stored file.
    ASSERT_TRUE(krel_test::write_file(stored(), document));
    const QString folder = Rurezizer::Provisioning::provisioningFailureFolder();
    const QString archive = Rurezizer::Provisioning::provisioningFailureArchive();
    // An earlier export left the folder open to others and a file that is no longer wanted.
    fs::create_directories(folder.toStdString());
    // The mode is set explicitly because the one create_directories() gives depends on the umask.
    fs::permissions(folder.toStdString(), fs::perms(0755));
    krel_test::write_file(folder.toStdString() + "/stale.txt", "left over");

    // The same password as in the document, here in free text: the log has to be masked as well as
    // the XML.
    const krel::string log("Registering with password pw-report-5512\n");
    const krel::optional<QString> written =
        Rurezizer::Provisioning::writeProvisioningFailureReport(folder, archive, log, "softphone_test.log");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, archive);
    // The folder existed with 0755, so its mode has to be tightened and not merely chosen at
    // creation.
    EXPECT_EQ(modeOf(folder.toStdString()), 0700u);
    EXPECT_EQ(modeOf(archive.toStdString()), 0600u);
    // The folder is emptied before it is filled; otherwise old files would travel in the new
    // archive.
    EXPECT_FALSE(krel_test::file_exists(folder.toStdString() + "/stale.txt"));
    // The document in force stays as it was: only the copy is masked.
    EXPECT_EQ(krel_test::read_file(stored()), document);

    const auto members = unpack(archive.toStdString(), home / "unpacked");
    // Exactly the masked document and the log, the latter under the name passed in.
    ASSERT_EQ(members.size(), 2u);
    ASSERT_TRUE(members.count("provisioning.xml"));
    ASSERT_TRUE(members.count("softphone_test.log"));
    for (const auto& [name, content] : members) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content.find("pw-report-5512"), std::string::npos) << content;
        EXPECT_NE(content.find("*****"), std::string::npos) << content;
    }

    // Exported again without a document: the folder holds the new log only, and a name that tries
    // to leave the folder stays in it.
    ASSERT_TRUE(Rurezizer::Provisioning::removeStoredProvisioning());
    ASSERT_TRUE(Rurezizer::Provisioning::writeProvisioningFailureReport(folder, archive, krel::string("second\n"),
                                                                       "../escaped.log"));
    // Looks one level above the folder, where "../escaped.log" would have landed had the name been
    // used as given.
    EXPECT_FALSE(krel_test::file_exists((fs::path(folder.toStdString()).parent_path() / "escaped.log").string()));
    const auto again = unpack(archive.toStdString(), home / "unpacked-again");
    // Neither the document nor the log of the first export is left, so the archive is rebuilt and
    // not added to.
    ASSERT_EQ(again.size(), 1u);
    // Only the last component of the name is used: "../escaped.log" becomes "escaped.log".
    EXPECT_EQ(again.begin()->first, "escaped.log");
    EXPECT_EQ(again.begin()->second, "second\n");
}

TEST(AppProvisioningFailure, AFolderThatIsALinkIsRefused) {
    app_test::PrivateHome home;
    const QString folder = Rurezizer::Provisioning::provisioningFailureFolder();
    fs::create_directories(home / "elsewhere");
    // Only the parent is created, so that the link can take the folder's own place.
    fs::create_directories(fs::path(folder.toStdString()).parent_path());
    fs::create_directory_symlink(home / "elsewhere", folder.toStdString());
    EXPECT_FALSE(Rurezizer::Provisioning::writeProvisioningFailureReport(
        folder, Rurezizer::Provisioning::provisioningFailureArchive(), krel::string("log\n"), "log.txt"));
    // The refusal comes before anything is written or removed through the link.
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
}

// Plays the user: each time a modal box is up, clicks the button with the next role.
class BoxClicker : public QObject {
public:
    // A modal box blocks the code that shows it, so the test cannot click after the call. The
    // timer fires inside the box's own event loop and answers from there. The roles are used up in
    // order, one for each box.
    explicit BoxClicker(std::deque<QMessageBox::ButtonRole> roles) : _roles(std::move(roles)) {
        connect(&_timer, &QTimer::timeout, this, [this] { poll(); });
        _timer.start(10);
    }
    int shown = 0;
    std::vector<bool> hadCloseButton;

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer goes on firing while a box is up. Without the comparison with _last one box
        // would be counted several times and would use up roles meant for the next.
        if (box == nullptr || !box->isVisible() || box == _last)
            return;
        _last = box;
        ++shown;
        hadCloseButton.push_back(box->windowFlags().testFlag(Qt::WindowCloseButtonHint));
        // More boxes than expected: the box is ended so that the test fails on its count and does
        // not hang.
        if (_roles.empty()) {
            box->done(0);
            return;
        }
        const QMessageBox::ButtonRole role = _roles.front();
        _roles.pop_front();
        // The button is found by role and not by its text, so the wording of the box can change
        // freely.
        for (QAbstractButton* button : box->buttons())
            if (box->buttonRole(button) == role) {
                // Clicked once the box's own loop runs.
                QTimer::singleShot(0, button, &QAbstractButton::click);
                return;
            }
    }
    std::deque<QMessageBox::ButtonRole> _roles;
    QTimer _timer;
    // Only compared with the current box and never dereferenced, as the box it points to may be
    // gone.
    QMessageBox* _last = nullptr;
};

TEST(AppProvisioningFailure, TheBoxsButtonsLeadWhereTheySay) {
    app_test::PrivateHome home;
    app_test::Application application;
    app_test::LogCapture log;
    // A document that is present but does not parse, which is the state the failure box is for.
    ASSERT_TRUE(krel_test::write_file(stored(), "<provisioning><broken>"));

    {
        SCOPED_TRACE("export twice, then exit");
        // Each export leads back to the box, so two exports and the exit need three boxes.
        BoxClicker user({QMessageBox::ActionRole, QMessageBox::ActionRole, QMessageBox::RejectRole});
        const ActivationOutcome outcome =
            Rurezizer::Provisioning::showProvisioningLoadFailure(1, nullptr, application.app(), {});
        EXPECT_EQ(outcome.exitCode, -1);
        EXPECT_FALSE(outcome.activated);
        EXPECT_EQ(user.shown, 3);
        // No box offers a close button, so the user leaves it by one of its own buttons.
        EXPECT_EQ(user.hadCloseButton, std::vector<bool>(3, false));
        EXPECT_TRUE(krel_test::file_exists(Rurezizer::Provisioning::provisioningFailureArchive().toStdString()));
        // Exporting and exiting leave the stored document in place; only the reset removes it.
        EXPECT_TRUE(Rurezizer::Provisioning::hasStoredProvisioning());
    }
    {
        SCOPED_TRACE("reset, then the provisioning screen installs the bundled document");
        BoxClicker user({QMessageBox::ResetRole});
        // The screen comes up after the box: install from it as soon as it shows.
        QTimer screenWatch;
        // The screen runs while showProvisioningLoadFailure() is still on the stack, so like the
        // boxes it has to be found and answered from a timer.
        QObject::connect(&screenWatch, &QTimer::timeout, [&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* screen = qobject_cast<Rurezizer::Provisioning::ProvisioningScreen*>(window);
                    screen != nullptr && screen->isVisible()) {
                    // Stopped before the screen is closed, so it is handled once.
                    screenWatch.stop();
                    // Nothing is bundled beside the test binary: closing the screen leaves it unprovisioned.
                    screen->close();
                }
        });
        screenWatch.start(10);
        const ActivationOutcome outcome =
            Rurezizer::Provisioning::showProvisioningLoadFailure(1, nullptr, application.app(), {});
        EXPECT_EQ(user.shown, 1);
        EXPECT_FALSE(outcome.activated);
        // Closing the screen ends with 0, whereas the exit button of the box gave -1; neither
        // counts as activated.
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_FALSE(Rurezizer::Provisioning::hasStoredProvisioning());
    }

    // Logged lines have to be delivered before the capture is searched, or the counts could come
    // out too low.
    EXPECT_EQ(application.deliverLog(log), 0);
    // Each count is joined to its text, so a mismatch shows at once which step ran too often or
    // too seldom. The box is announced four times: three in the first part, one in the second.
    std::vector<std::string> milestones;
    for (const char* text : {"Provisioning could not be loaded. Showing options to user", "Export logs action.",
                             "Exit action.", "Reset action. Will remove provisioning and show provisioning screen.",
                             "Preparing and showing provisioning screen", "Provisioning screen about to quit"})
        milestones.push_back(std::to_string(log.matching(text).size()) + " " + text);
    EXPECT_EQ(milestones, (std::vector<std::string>{
                              "4 Provisioning could not be loaded. Showing options to user", "2 Export logs action.",
                              "1 Exit action.", "1 Reset action. Will remove provisioning and show provisioning screen.",
                              "1 Preparing and showing provisioning screen", "1 Provisioning screen about to quit"}));
}

TEST(AppProvisioningScreen, InstallsTheBundledDocumentAndCloses) {
    app_test::PrivateHome home;
    app_test::Application application;
    {
        Rurezizer::Provisioning::ProvisioningScreen screen("<provisioning><prefKeys/></provisioning>");
        screen.show();
        // The button is found by its object name, which must stay "install" for this lookup to
        // work.
        auto* install = screen.findChild<QPushButton*>("install");
        ASSERT_NE(install, nullptr);
        EXPECT_TRUE(install->isEnabled());
        install->click();
        // The click installs and closes before it returns, so no events need to run in between.
        EXPECT_FALSE(screen.isVisible());
        EXPECT_TRUE(DesktopApplication::isProvisioned());
    }
    // Removes what the first screen installed; otherwise the application would still count as
    // provisioned in the next block.
    ASSERT_TRUE(Rurezizer::Provisioning::removeStoredProvisioning());
    {
        Rurezizer::Provisioning::ProvisioningScreen screen("not a document");
        screen.show();
        // Called directly and not through the button, to get at the result. A refused document
        // leaves the screen open.
        EXPECT_FALSE(screen.install());
        EXPECT_TRUE(screen.isVisible());
        EXPECT_FALSE(DesktopApplication::isProvisioned());
    }
    {
        Rurezizer::Provisioning::ProvisioningScreen screen({});
        // With no document to install, the button is disabled from the start.
        EXPECT_FALSE(screen.findChild<QPushButton*>("install")->isEnabled());
    }
}

} // namespace
