// A voicemail row end to end: the entry fetches its WAV from nginx on 127.0.0.1 through the SDK's
// download service and the QML audio player plays the local copy into the private sound server's
// default null sink (qml_test_support.h), where parec hears the 1 kHz tone sox made.
#include "child_process_test_support.h"
#include "command_test_support.h"
#include "krel_message_pump.h"
#include "loopback_network_test_support.h"
#include "qml_test_support.h"
#include "tcp_port_test_support.h"
#include "tone_test_support.h"
#include "wait_test_support.h"

#include "Gui/CallLog/CallLogEntry.h"
#include "Gui/CallLog/ContactItemData.h"
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/Qml/QmlWidget.h"
#include "shared/CallLog/Impl/CallLogMediaDownloadServiceImpl.h"
#include "shared/Filesystem/PathService.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickItem>

#include <memory>
#include <string>
#include <vector>

namespace {

// One test takes a voicemail entry through download and playback, with nginx, sox and PulseAudio
// as real processes. FolderPaths keeps the program's folders inside the test's temporary folder,
// and pumpUntil turns the Qt and core loops by hand on the test's own thread. Two signal
// connections carry the entry's loading flag and local URL to the player, and a recorder then
// reads back what the sink received. The order of teardown matters: widget, entry, engine,
// deferred deletions, and last the download service with a final turn of the core loop.
constexpr char nginxPath[] = "/usr/sbin/nginx";

// Every folder of the program under one root.
class FolderPaths final : public Rurezizer::Filesystem::PathService {
public:
    explicit FolderPaths(std::string root) : _root(std::move(root)) {}
// The getter's own name becomes the folder's name: with the root /tmp/x, getCachePath() returns
// /tmp/x/getCachePath. No two getters share a folder, and none of them creates it.
#define FOLDER(name)                                                                                               \
    krel::filesystem2::path name() override { return krel::filesystem2::path(krel::string_ref(_root + "/" #name)); }
    // Each name must match a virtual method of PathService, or override fails to compile. A new
    // pure virtual method there needs an entry here before the class can be instantiated.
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

// The Qt loop and the core loop together, until `done` or the deadline.
template <class Done> bool pumpUntil(krel::message_pump& pump, Done done, int ms) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested first, so one that already holds returns without turning either
    // loop.
    while (!done() && timer.elapsed() < ms) {
        // The 10 ms bound how long Qt may work through events before the core loop gets its turn.
        // Without WaitForMoreEvents the call does not sleep when nothing is pending, so this loop
        // polls.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pump.run_until_idle();
    }
    // Asked once more, so that a condition met in the last turn counts even when the deadline has
    // passed.
    return done();
}

TEST(VoicemailRowPeer, ARowFetchedFromNginxPlaysIntoTheSink) {
    pulse_test::PrivatePulse* pulse = qml_test::privatePulse();
    // The recorder below dereferences pulse, so the null case has to leave here.
    if (pulse == nullptr || !krel_test::have_program(nginxPath) || !krel_test::have_program("/usr/bin/sox"))
        GTEST_SKIP() << "pulseaudio, nginx or sox is missing";
    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    const std::string www = folder.path("www");
    // Two seconds of mono 16-bit sound. A sine with a peak of 0.5 has an RMS of about 0.35, well
    // above the 0.1 asked for at the end.
    ASSERT_EQ(::system(("mkdir -p '" + www + "' && sox -n -r 48000 -c 1 -b 16 '" + www +
                        "/vm.wav' synth 2 sine 1000 vol 0.5")
                           .c_str()),
              0);
    const std::uint16_t port = krel_test::free_tcp_port();
    // With the daemon and the master process off, the child started below is the server itself and
    // not a launcher that exits. The pid file, error log and temporary paths are moved into the
    // folder because the built-in ones may not be writable for an ordinary user.
    krel_test::write_file(folder.path("nginx.conf"),
                          "daemon off;\nmaster_process off;\nerror_log " + folder.path("error.log") + ";\npid " +
                              folder.path("nginx.pid") + ";\nevents { worker_connections 16; }\nhttp {\n access_log off;\n" +
                              " client_body_temp_path " + folder.path("body") + ";\n proxy_temp_path " +
                              folder.path("proxy") + ";\n fastcgi_temp_path " + folder.path("fcgi") +
                              ";\n uwsgi_temp_path " + folder.path("uwsgi") + ";\n scgi_temp_path " +
                              folder.path("scgi") + ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                              ";\n  root " + www + ";\n }\n}\n");
    krel_test::child_process server({nginxPath, "-p", folder.path(""), "-c", folder.path("nginx.conf")});
    ASSERT_TRUE(krel_test::wait_tcp_listening(port));

    krel::message_pump pump;
    auto network = krel::make_shared<sdk_test::LoopbackNetwork>();
    auto paths = krel::make_shared<FolderPaths>(folder.path("home"));
    // The service gets its network and paths as weak pointers, so the local shared pointers must
    // live as long as it works. The entry's environment holds the service weakly too.
    auto downloads = krel::make_shared<Rurezizer::CallLog::CallLogMediaDownloadServiceImpl>(
        krel::weak_ptr<Rurezizer::Net::NetworkService>(network), krel::weak_ptr<Rurezizer::Filesystem::PathService>(paths),
        krel::filesystem2::path(krel::string_ref(folder.path("media"))));
    CallLogEntry::Environment environment;
    environment.downloads = krel::weak_ptr<Rurezizer::CallLog::CallLogMediaDownloadService>(downloads);
    CallLogEntry::ScopedEnvironment scope(std::move(environment));
    ContactItemData::Environment contacts;
    ContactItemData::ScopedEnvironment contactScope(std::move(contacts));

    Rurezizer::CallLog::VoiceMailEntry record;
    record.durationUs = 2000000;
    record.mediaFileUrl = krel::string(krel::string_ref("http://127.0.0.1:" + std::to_string(port) + "/vm.wav"));
    record.fromUri = krel::string("sip:bob@example.com");
    auto entry = std::make_unique<CallLogEntry>(77, record);

    Rurezizer::registerQmlTypes();
    QmlEngine::createInstance();
    {
        const std::string document = folder.path("Row.qml");
        krel_test::write_file(document, "import QtQuick\nimport Controls 1.0\nAudioPlayer { width: 400; height: 100 }\n");
        // The inner block ends the widget, and with it the player, while the entry and the engine
        // still exist.
        QmlWidget widget;
        widget.resize(400, 100);
        widget.loadSource(QUrl::fromLocalFile(QString::fromStdString(document)).toString());
        QObject* player = widget.rootObject();
        ASSERT_NE(player, nullptr);
        // What the details pane does: the player shows the download, then takes the local file.
        QObject::connect(entry.get(), &CallLogEntry::mediaFileLoadingChanged, player,
                         [&] { player->setProperty("loading", entry->mediaFileLoading()); });
        QObject::connect(entry.get(), &CallLogEntry::localMediaUrlChanged, player,
                         [&] { player->setProperty("mediaUrl", entry->localMediaUrl()); });
        // Started after both connections are made, so that no change of the loading flag or the
        // URL is missed.
        entry->attemptMediaDownload();
        ASSERT_TRUE(pumpUntil(pump, [&] { return player->property("canBePlayed").toBool(); }, 15000));
        EXPECT_FALSE(entry->needsExternalPlayer());
        // Recording starts before play, so the beginning of the tone is not lost.
        tone_test::MonitorRecorder recorder(*pulse, "spk");
        QMetaObject::invokeMethod(player, "play");
        // Waits for 24000 samples beyond the first sound. The sign is checked before the cast,
        // since -1 as std::size_t plus 24000 would wrap to 23999. The result is ignored because a
        // timeout is reported by the checks below.
        pumpUntil(pump, [&] { return recorder.firstSound(0.05) >= 0 && recorder.count() > std::size_t(recorder.firstSound(0.05)) + 24000; }, 8000);
        recorder.stop();
        const std::ptrdiff_t start = recorder.firstSound(0.05);
        ASSERT_GE(start, 0) << "nothing was heard";
        auto samples = recorder.samples(static_cast<std::size_t>(start));
        // The minimum keeps resize from padding a short recording with zeros, which would lower
        // the measured RMS.
        samples.resize(std::min<std::size_t>(samples.size(), 24000));
        const tone_test::Heard heard = tone_test::judge(samples);
        EXPECT_GT(heard.rms, 0.1);
        EXPECT_NEAR(heard.frequency, 1000, 20);
        QMetaObject::invokeMethod(player, "stop");
    }
    entry.reset();
    QmlEngine::destroyInstance();
    // No event loop is running here, so objects given to deleteLater go away when their deletion
    // events are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    downloads.reset();
    pump.run_until_idle();
}

} // namespace
