// A call-log row's media fetched from nginx on 127.0.0.1 through the SDK's download service: a
// voicemail WAV (nginx sends its ETag) lands in the media store and plays from there; a recording the
// server does not have fails silently and may be fetched again; a connection cut before any answer is
// a final failure told at every attempt; IMA and MS ADPCM voicemails made by sox reach the system's
// player (the test's) as WAV copies; a row that goes while its download runs cancels it, which the
// server logs as a request left incomplete.
#include "child_process_test_support.h"
#include "command_test_support.h"
#include "krel_message_pump.h"
#include "loopback_network_test_support.h"
#include "tcp_port_test_support.h"
#include "wait_test_support.h"

#include "key_translator_support.h"

#include "Gui/CallLog/CallLogEntry.h"
#include "Gui/CallLog/ContactItemData.h"
#include "Qt/krel_qt_str_utils.h"
#include "shared/CallLog/Impl/CallLogMediaDownloadServiceImpl.h"
#include "shared/Filesystem/PathService.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>

#include <memory>
#include <string>
#include <vector>

namespace {

// Every folder of the program under one root.
class FolderPaths final : public Rurezizer::Filesystem::PathService {
public:
    explicit FolderPaths(std::string root) : _root(std::move(root)) {}
// The # operator turns the method's name into the folder's name, so with the root /tmp/x
// getCachePath() returns /tmp/x/getCachePath. Different methods therefore give different folders,
// and a name the base class lacks fails to compile because of override. The path is only put
// together here; nothing creates the folder.
#define FOLDER(name)                                                                                               \
    krel::filesystem2::path name() override { return krel::filesystem2::path(krel::string_ref(_root + "/" #name)); }
    FOLDER(getBundlePath) FOLDER(getDataPath) FOLDER(getProvisionedPath) FOLDER(getGlobalExtProvPath)
    FOLDER(getFilesPath) FOLDER(getKeyStorePath) FOLDER(getCachePath) FOLDER(getTempPath)
    FOLDER(getTroubleshootingPath) FOLDER(getPlatformDataPath) FOLDER(getIpcPath) FOLDER(getJaxterMessagingPath)
    FOLDER(getJaxterMessagingCachePath) FOLDER(getCookieJarPath) FOLDER(getBackupPath) FOLDER(getQuickDialImagesPath)
    FOLDER(getCallLogPath) FOLDER(getCallLogMediaPath) FOLDER(getH2CachePath) FOLDER(getHomescreenLocalSettingsPath)
    FOLDER(getDataRootPath) FOLDER(getRestoreStagingPath) FOLDER(getJsonStoragePath)
    FOLDER(getJsonStoragePersistentPath) FOLDER(getVakCachePath)
#undef FOLDER

private:
    std::string _root;
};

// Absolute paths, tested for presence before use. The sox path enters a shell command unquoted, so
// it must stay free of spaces and shell characters.
constexpr char nginxPath[] = "/usr/sbin/nginx";
constexpr char soxPath[] = "/usr/bin/sox";

using Rurezizer::CallLog::CallEntry;
using Rurezizer::CallLog::VoiceMailEntry;

// Every test gets its own nginx, QApplication and download service. The service and the rows'
// environment hold weak pointers to the fixture's members or lambdas over the fixture, so the
// fixture is the owner and must outlive the rows, which are locals of the test bodies.
class CallLogMediaOverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is created. gtest calls TearDown after a skip too; the pointers
        // are then empty and their reset does nothing.
        if (!krel_test::have_program(nginxPath) || !krel_test::have_program(soxPath))
            GTEST_SKIP() << "nginx or sox is not installed (scripts/install-deps.sh)";
        // QApplication goes on referring to argc and argv for as long as it lives, so they are
        // static: locals would be gone when SetUp returns.
        static int argc = 1;
        static char name[] = "call_log_media_peer_test";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        ASSERT_TRUE(folder.valid());
        www = folder.path("www");
        QDir().mkpath(QString::fromStdString(www));
        // One second of mono 16-bit sound at 8000 Hz, 16000 bytes of samples. The next two files
        // hold the same tone in the two ADPCM encodings, so the encoding is what sets them apart.
        sox({"-n", "-r", "8000", "-c", "1", "-b", "16", www + "/vm.wav", "synth", "1", "sine", "1000", "vol", "0.5"});
        sox({"-n", "-r", "8000", "-c", "1", "-e", "ima-adpcm", www + "/ima.wav", "synth", "1", "sine", "1000", "vol", "0.5"});
        sox({"-n", "-r", "8000", "-c", "1", "-e", "ms-adpcm", www + "/ms.wav", "synth", "1", "sine", "1000", "vol", "0.5"});
        // 48000 samples x 2 channels x 2 bytes x 60 seconds make 11,520,000 bytes. At the limit of
        // 20k (20480 bytes a second) set below, sending them takes over nine minutes, so this
        // download is sure to be still running when its row goes.
        sox({"-n", "-r", "48000", "-c", "2", "-b", "16", www + "/long.wav", "synth", "60", "sine", "1000", "vol", "0.5"});
        port = krel_test::free_tcp_port();
        // With no daemon and no master process nginx stays the one process started here, which the
        // child process object can end. Its logs, pid file and temporary folders all lie in the
        // test's folder, so no rights to the system's own are needed. In the access log
        // $request_completion is "OK" for a request served to its end and empty otherwise. Status
        // 444 makes nginx close the connection without sending a response.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + folder.path("error.log") + ";\npid " +
            folder.path("nginx.pid") + ";\nevents { worker_connections 32; }\nhttp {\n" +
            " log_format c '\"$uri\" \"$status\" \"$request_completion\"';\n access_log " + folder.path("access.log") + " c;\n" +
            " client_body_temp_path " + folder.path("body") + ";\n proxy_temp_path " + folder.path("proxy") +
            ";\n fastcgi_temp_path " + folder.path("fcgi") + ";\n uwsgi_temp_path " + folder.path("uwsgi") +
            ";\n scgi_temp_path " + folder.path("scgi") + ";\n types { audio/wav wav; }\n" +
            " server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " + www + ";\n" +
            "  location = /cut { return 444; }\n" + "  location = /long.wav { limit_rate 20k; }\n }\n}\n";
        krel_test::write_file(folder.path("nginx.conf"), conf);
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.path(""), "-c", folder.path("nginx.conf")});
        // Without this wait a first request could come before nginx listens and fail for a reason
        // no test means to check.
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));
        network = krel::make_shared<sdk_test::LoopbackNetwork>();
        paths = krel::make_shared<FolderPaths>(folder.path("home"));
        // The service gets weak pointers to the network and the paths, hence the members that keep
        // both alive. The media folder is passed separately and is not under "home"; the tests
        // look for stored files there.
        downloads = krel::make_shared<Rurezizer::CallLog::CallLogMediaDownloadServiceImpl>(
            krel::weak_ptr<Rurezizer::Net::NetworkService>(network), krel::weak_ptr<Rurezizer::Filesystem::PathService>(paths),
            krel::filesystem2::path(krel::string_ref(folder.path("media"))));

        CallLogEntry::Environment environment;
        environment.downloads = krel::weak_ptr<Rurezizer::CallLog::CallLogMediaDownloadService>(downloads);
        // The text is kept and the number is dropped. Both recorders append, so a test sees how
        // often something was told as well as what.
        environment.showNotification = [this](const QString& text, int) { notifications.push_back(text.toStdString()); };
        environment.openExternally = [this](const QString& path) {
            opened.push_back(path.toStdString());
            // Reports success, as if a player had started.
            return true;
        };
        environment.temporaryFolder = [this] { return QString::fromStdString(folder.path("temp")); };
        QDir().mkpath(QString::fromStdString(folder.path("temp")));
        scope = std::make_unique<CallLogEntry::ScopedEnvironment>(std::move(environment));
        ContactItemData::Environment contacts;
        contacts.defaultAvatarImage = [] { return QString(); };
        contactScope = std::make_unique<ContactItemData::ScopedEnvironment>(std::move(contacts));
    }
    // Users go before what they use: first the environments with their lambdas over this fixture,
    // then the service. The pump then runs what is still queued while the paths and the network
    // exist. The server is ended after its client, and the QApplication goes last.
    void TearDown() override {
        contactScope.reset();
        scope.reset();
        downloads.reset();
        pump.run_until_idle();
        paths.reset();
        network.reset();
        server.reset();
        application.reset();
    }

    // Each argument is quoted for the shell, so a folder name with a space stays one argument. An
    // exit code other than 0 is a fatal failure, after which gtest does not run the test body.
    static void sox(const std::vector<std::string>& arguments) {
        std::string command = soxPath;
        for (const std::string& a : arguments)
            command += " " + krel_test::shell_quote(a);
        ASSERT_EQ(::system(command.c_str()), 0) << command;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    VoiceMailEntry voicemail(const std::string& path) const {
        VoiceMailEntry entry;
        // One second, the length of the short tones.
        entry.durationUs = 1000000;
        entry.mediaFileUrl = krel::string(krel::string_ref(url(path)));
        entry.fromUri = krel::string("sip:bob@example.com");
        return entry;
    }
    // True means that loading ended within the limit, be it by success or by failure, so callers
    // check the outcome themselves. The second pump run handles what the end of loading has
    // queued, such as a notification, before the caller looks.
    bool settle(CallLogEntry& entry) {
        const bool done = pump.run_until([&] { return !entry.mediaFileLoading(); }, 20000);
        pump.run_until_idle();
        return done;
    }
    // Read anew at each call. nginx writes a line when the request is over, possibly after the
    // client has its answer, so the tests poll for the line they expect.
    std::string accessLog() { return krel_test::read_file(folder.path("access.log")); }

    std::unique_ptr<QApplication> application;
    key_translator::KeyTranslatorScope translator;
    krel_test::temp_folder folder;
    std::string www;
    std::uint16_t port = 0;
    std::unique_ptr<krel_test::child_process> server;
    krel::message_pump pump;
    krel::shared_ptr<sdk_test::LoopbackNetwork> network;
    krel::shared_ptr<FolderPaths> paths;
    krel::shared_ptr<Rurezizer::CallLog::CallLogMediaDownloadServiceImpl> downloads;
    std::vector<std::string> notifications, opened;
    std::unique_ptr<CallLogEntry::ScopedEnvironment> scope;
    std::unique_ptr<ContactItemData::ScopedEnvironment> contactScope;
};

TEST_F(CallLogMediaOverNginx, AVoicemailIsFetchedOnceIntoTheMediaStore) {
    // The entry's number names its folder in the media store: 21 gives media/21/.
    CallLogEntry entry(21, voicemail("/vm.wav"));
    entry.attemptMediaDownload();
    ASSERT_TRUE(settle(entry));
    const QString local = entry.localMediaUrl().toLocalFile();
    ASSERT_FALSE(local.isEmpty());
    EXPECT_TRUE(local.startsWith(QString::fromStdString(folder.path("media/21/"))));
    EXPECT_EQ(krel_test::read_file(local.toStdString()), krel_test::read_file(www + "/vm.wav"));
    // Plain 16-bit samples need no other player, unlike the ADPCM files below.
    EXPECT_FALSE(entry.needsExternalPlayer());
    // The file is already there, so this attempt must send no request.
    entry.attemptMediaDownload();
    pump.run_until_idle();
    EXPECT_TRUE(krel_test::wait_until([&] { return accessLog().find("\"/vm.wav\" \"200\" \"OK\"") != std::string::npos; }));
    const std::string log = accessLog();
    // The first and the last match being the same place means one match. The wait above rules out
    // the other way for them to be equal, no match at all.
    EXPECT_EQ(log.find("\"/vm.wav\""), log.rfind("\"/vm.wav\""));
    EXPECT_TRUE(notifications.empty());
}

TEST_F(CallLogMediaOverNginx, MissingRecordingIsSilentAndACutConnectionIsFinal) {
    CallEntry record;
    record.remoteUri = krel::string("sip:alice@example.com");
    record.recordingDownloadUrl = krel::string(krel::string_ref(url("/none.wav")));
    CallLogEntry recording(31, record);
    recording.attemptMediaDownload();
    ASSERT_TRUE(settle(recording));
    EXPECT_TRUE(notifications.empty());
    // The finished attempt must let go of its handle, or the next attempt would have nothing new
    // to start.
    EXPECT_FALSE(recording.downloadHandleHeld());
    recording.attemptMediaDownload();
    ASSERT_TRUE(settle(recording));
    EXPECT_TRUE(krel_test::wait_until([&] {
        const std::string log = accessLog();
        // Two different places mean at least two 404 lines, so the second attempt really reached
        // the server. With a single line both searches would give the same place.
        return log.find("\"/none.wav\" \"404\"") != log.rfind("\"/none.wav\" \"404\"");
    }));

    CallLogEntry cut(32, voicemail("/cut"));
    cut.attemptMediaDownload();
    ASSERT_TRUE(settle(cut));
    EXPECT_EQ(notifications, std::vector<std::string>{"voice_mail_download_failed"});
    // The pump does not run between these calls and the count, so each call must tell the failure
    // before it returns: 1 + 2 = 3.
    cut.attemptMediaDownload();
    cut.attemptMediaDownload();
    EXPECT_EQ(notifications.size(), 3u);
    EXPECT_TRUE(cut.localMediaUrl().isEmpty());
}

TEST_F(CallLogMediaOverNginx, AdpcmVoicemailsOpenInTheSystemPlayerAsWavCopies) {
    for (const char* file : {"/ima.wav", "/ms.wav"}) {
        SCOPED_TRACE(file);
        // Both rounds share the fixture, so the first round's path would otherwise still be in the
        // list.
        opened.clear();
        CallLogEntry entry(41, voicemail(file));
        entry.attemptMediaDownload();
        ASSERT_TRUE(settle(entry));
        ASSERT_TRUE(entry.needsExternalPlayer());
        // For a file that needs the external player the local URL names the copy in the temporary
        // folder, not the file in the media store.
        const QString copy = entry.localMediaUrl().toLocalFile();
        EXPECT_TRUE(copy.startsWith(QString::fromStdString(folder.path("temp/"))));
        EXPECT_TRUE(copy.endsWith(QStringLiteral(".wav")));
        // Equal bytes show that the copy is not converted: it is still ADPCM inside.
        EXPECT_EQ(krel_test::read_file(copy.toStdString()), krel_test::read_file(www + file));
        entry.playMediaFileInNativePlayer();
        EXPECT_EQ(opened, std::vector<std::string>{copy.toStdString()});
    }
}

// The row is held by a unique_ptr so that the test can destroy it in the middle of the transfer.
TEST_F(CallLogMediaOverNginx, ARowThatGoesCancelsItsDownload) {
    auto entry = std::make_unique<CallLogEntry>(51, voicemail("/long.wav"));
    entry->attemptMediaDownload();
    // Some of the body has arrived when the row goes (nginx sends 20 KiB a second of some 11 MB).
    pump.run_until([] { return false; }, 300);
    entry.reset();
    // The server logs the request when the client has gone, as not completed.
    EXPECT_TRUE(krel_test::wait_until([&] { return accessLog().find("\"/long.wav\" \"200\" \"\"") != std::string::npos; }))
        << accessLog();
    // Lets the client finish its side of the cancellation before the store is inspected. The
    // folder may be missing or empty; a partly written file must not be left in it.
    pump.run_until_idle();
    const QDir store(QString::fromStdString(folder.path("media/51")));
    EXPECT_TRUE(!store.exists() || store.entryList(QDir::Files).isEmpty());
}

} // namespace
