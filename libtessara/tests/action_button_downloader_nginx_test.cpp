// The action buttons' portrait downloader against nginx, started by the test on 127.0.0.1 and stopped
// by its PID. The ticks of the SDK context are fired by the test (the context's periodic notification),
// the data-sync state by a stand-in service, so every step is an event the test waits on: a tick, then
// the transfer's end. nginx's access log shows which pictures were asked for and how often.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "download_test_support.h"
#include "krel_convert.h"
#include "krel_random_string.h"
#include "settings_file_test_support.h"
#include "shared/Account/AccountService.h"
#include "shared/ActionButtons/ActionButtonsStorage.h"
#include "shared/DataSync/DataSyncStateService.h"
#include "shared/Filesystem/FileStorageService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/Settings.h"
#include "storage_test_support.h"
#include "tcp_port_test_support.h"
#include "wait_test_support.h"

namespace {

using Rurezizer::ActionButtons::ActionButtonDownloader;
using Rurezizer::ActionButtons::Storage;
namespace Sources = Rurezizer::Account::Sources;

constexpr char nginxPath[] = "/usr/sbin/nginx";

// Copies by pointer and length, so a view that has no closing zero is read only as far as its own
// end.
std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// A text that doesn't parse marks the test as failed and prints the text, but the tree is still
// returned and the test runs on.
krel::xml::tree xml(const std::string& text) {
    krel::xml::tree tree;
    EXPECT_TRUE(tree.parse(krel::array_const_ref<char>(text))) << text;
    return tree;
}

// The data-sync state as the test sets it; observers hear each transition, as the real service's do.
class TestDataSync final : public Rurezizer::DataSync::DataSyncStateService {
public:
    // The observer is held by a shared pointer and the handle keeps only a weak one, which serves
    // as the key for finding the entry again. If the entry is already gone, lock() gives null and
    // nothing matches, so the erase does nothing. The handle also captures this service by plain
    // pointer, so the service has to outlive the handles it gives out.
    krel::handle2 addObserver(DataSyncStateObserver&& observer) override {
        observers.push_back(std::make_shared<DataSyncStateObserver>(std::move(observer)));
        std::weak_ptr<DataSyncStateObserver> added = observers.back();
        return krel::make_handle2([this, added] {
            observers.erase(std::remove(observers.begin(), observers.end(), added.lock()), observers.end());
        });
    }
    DataSyncState state() const override { return current; }
    // The new state is stored before the observers are called, so one that asks for state() inside
    // its callback sees it. The loop runs over a copy of the list, because a callback may release
    // its handle and erase from the original; the copied shared pointers keep the callbacks alive
    // until the loop ends. Setting the same state twice notifies twice.
    void set(const DataSyncState& next) {
        current = next;
        for (const auto& o : std::vector<std::shared_ptr<DataSyncStateObserver>>(observers)) {
            // Any state other than resumed or paused goes to onTerminated.
            const krel::callback<void()>& call = next == DataSyncState::Resumed()  ? o->onResumed
                                                 : next == DataSyncState::Paused() ? o->onPaused
                                                                                   : o->onTerminated;
            // An observer may leave callbacks unset, and calling an empty one has to be avoided.
            if (call)
                call();
        }
    }
    // A fixture starts paused, so a test gets no transfers until it sets the resumed state.
    DataSyncState current = DataSyncState::Paused();
    std::vector<std::shared_ptr<DataSyncStateObserver>> observers;
};

// One flat folder of pictures, as the SDK's file storage keeps them.
class TestFileStorage final : public Rurezizer::Filesystem::FileStorageService {
public:
    explicit TestFileStorage(std::string folder) : folder(std::move(folder)) {}
    // A name that is empty, is one of the two dot names or holds a slash yields an empty path,
    // since it would not name a file directly in the folder.
    krel::filesystem2::path pathForName(krel::array_const_ref<char16_t> name) override {
        krel::string utf8;
        krel::convert::append_utf16_as_utf8(utf8, name);
        const std::string n = str(utf8.view());
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
            return krel::filesystem2::path();
        return krel::filesystem2::path(storage_test::kstring(folder + "/" + n));
    }
    // Joins the parts first and then goes through pathForName, so a slash in the extension is
    // refused as well. With the name "abc" and the extension "jpg" the result is abc.jpg in the
    // folder.
    krel::filesystem2::path pathForFile(krel::array_const_ref<char16_t> name,
                                        krel::array_const_ref<char16_t> extension) override {
        krel::array<char16_t> whole(name);
        whole.push_back(u'.');
        whole.append(extension);
        return pathForName(whole);
    }
    krel::filesystem2::path directory() override { return krel::filesystem2::path(storage_test::kstring(folder)); }
    // Ten characters, which is the length the first test expects of a recorded portrait name.
    krel::array<char16_t> newFileName() override {
        return krel::convert::to_wide(krel::generate_random_string(10).view());
    }
    std::string folder;
};

// Each test gets its own folder, port, nginx and storage. A test provisions buttons, sets the
// data-sync state, drives the downloader by ticks, and then looks at three results: the fields of
// the stored item, the files in the pictures folder and the paths in nginx's log.
class ActionButtonDownloaderOverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp here with services, server and storage still null. TearDown runs
        // even then and has to cope with that.
        if (!krel_test::have_program(nginxPath))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        const std::string www = folder / "www";
        ::mkdir(www.c_str(), 0755);
        ::mkdir((www + "/img").c_str(), 0755);
        ::mkdir((www + "/pic.d").c_str(), 0755);
        ::mkdir((folder / "pictures").c_str(), 0700);
        // Three shapes of path: an upper-case extension, no extension, and a dot that belongs to
        // the folder alone. The contents differ, so a test can tell which file was stored.
        storage_test::writeFile(www + "/img/logo.PNG", "png bytes");
        storage_test::writeFile(www + "/img/photo", "jpeg bytes");
        storage_test::writeFile(www + "/pic.d/photo", "dotted folder");
        port = krel_test::free_tcp_port();
        // Without the daemon and master modes nginx stays the one process that the test started,
        // so ending that child ends the server. The temporary paths are set because the built-in
        // ones may not be writable for an ordinary user. The log format puts the path first and in
        // quotes, which requests() relies on.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + (folder / "error.log") + ";\npid " + (folder / "nginx.pid") +
            ";\nevents { worker_connections 32; }\nhttp {\n log_format c '\"$uri\" \"$status\"';\n access_log " +
            (folder / "access.log") + " c;\n client_body_temp_path " + (folder / "body") + ";\n proxy_temp_path " +
            (folder / "proxy") + ";\n fastcgi_temp_path " + (folder / "fcgi") + ";\n uwsgi_temp_path " +
            (folder / "uwsgi") + ";\n scgi_temp_path " + (folder / "scgi") +
            ";\n default_type application/octet-stream;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
            ";\n  root " + www + ";\n  location = /marker { return 200 \"m\"; }\n }\n}\n";
        storage_test::writeFile(folder / "nginx.conf", conf);
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.text() + "/", "-c", folder / "nginx.conf"});
        // The process exists before its socket does; without this wait the first download could be
        // refused and count as a failed picture.
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));
        services = std::make_unique<download_test::Services>(folder / "home");
        // The settings get weak pointers, so the fixture's own members keep the keychain alive.
        // There is no runtime info service here, hence the empty pointer. The folder is made
        // before load() is called.
        settingsService->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
            krel::filesystem2::path(storage_test::kstring(folder / "settings")));
        ::mkdir((folder / "settings").c_str(), 0700);
        ASSERT_TRUE(settingsService->file->load());
        Storage::Dependencies dependencies;
        dependencies.settings = krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(settingsService);
        dependencies.downloader.dataSync = krel::weak_ptr<Rurezizer::DataSync::DataSyncStateService>(dataSync);
        dependencies.downloader.contextCallbacks = krel::weak_ptr<Rurezizer::ContextCallbacksService>(services->context);
        dependencies.downloader.files = krel::weak_ptr<Rurezizer::Filesystem::FileStorageService>(files);
        download_test::Services* s = services.get();
        // The factory holds a plain pointer to the services, so the storage must be gone before
        // they are.
        dependencies.downloader.makeDownloader = [s] { return s->downloader(); };
        storage = std::make_unique<Storage>(std::move(dependencies));
    }
    // The order matters: the storage goes first because its downloader factory points into the
    // services, then the pump runs what is still queued, and only then do the services and nginx
    // go.
    void TearDown() override {
        storage.reset();
        if (services)
            services->pump.run_until_idle();
        services.reset();
        server.reset();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // With an empty URL the portraitUrl element is left out altogether, which gives a button
    // without a picture. Both texts go into the XML unescaped, so they must not hold characters
    // such as & or <. A failed assertion leaves only this helper, not the calling test.
    void provision(const std::string& id, const std::string& portraitUrl) {
        const std::string item = "<item id=\"" + id + "\"><displayName>" + id + "</displayName>" +
                                 (portraitUrl.empty() ? "" : "<portraitUrl>" + portraitUrl + "</portraitUrl>") + "</item>";
        ASSERT_TRUE(storage->applyItem(*Rurezizer::Mergeable::createProvisionedItem(xml(item), Sources::provisioning())));
    }

    // One periodic tick of the context; a transfer it started is waited for. True when it started one.
    bool tick() {
        services->context->onContextNotification();
        // Read straight after the notification, so a transfer counts as started only if the tick
        // itself began it.
        const bool started = storage->downloader()->transferUnderWay();
        if (started) {
            EXPECT_TRUE(services->pump.run_until([&] { return !storage->downloader()->transferUnderWay(); }, 20000));
        }
        // Runs the work still queued after the transfer's end, so the test looks at a settled
        // state.
        services->pump.run_until_idle();
        return started;
    }

    // An unknown id fails the test but gives the null tree instead of indexing with -1. The result
    // is a reference, so ask again after the items change instead of keeping it.
    const krel::xml::tree& item(const std::string& id) {
        const std::int32_t i = storage->indexOfId(krel::string_ref(id));
        EXPECT_GE(i, 0) << id;
        return i < 0 ? krel::xml::tree::null_tree() : storage->itemAt(i).root();
    }

    // A missing value and an empty one both come out as an empty string, so a comparison with ""
    // covers either case.
    static std::string value(const krel::xml::tree& tree, const char* name) {
        const auto found = Rurezizer::Mergeable::valueWithSource(tree, krel::string_ref(name));
        return found.first.has_value() ? str(found.first.get_if()->view()) : std::string();
    }
    static std::string source(const krel::xml::tree& tree, const char* name) {
        return str(Rurezizer::Mergeable::valueWithSource(tree, krel::string_ref(name)).second.view());
    }

    // The paths asked for, in order, up to a marker request.
    std::vector<std::string> requests() {
        // The marker has its own downloader, so the storage's one is left alone. Its request goes
        // out after the transfers the test has waited for, so once its line is in the log, theirs
        // are too. Call this once per test: a second call would find the first marker's line and
        // not wait for its own.
        auto marker = services->downloader();
        bool done = false;
        Rurezizer::WebService::Definition d;
        d.url = krel::string(krel::string_ref(url("/marker")));
        EXPECT_TRUE(marker->start(d, download_test::pathOf(folder / "marker"),
                                  [&](Rurezizer::Downloader::Base&, const Rurezizer::Downloader::Response&) { done = true; }));
        EXPECT_TRUE(services->pump.run_until([&] { return done; }, 20000));
        std::string log;
        // nginx writes the log line when it has finished with the request, which can be after the
        // client has the answer, so the file is read again until the marker shows up.
        krel_test::wait_until([&] {
            log = krel_test::read_file(folder / "access.log");
            return log.find("\"/marker\"") != std::string::npos;
        });
        std::vector<std::string> paths;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            // For the line "/img/photo" "200" the second quote is at index 11, so ten characters
            // are taken from index 1: /img/photo.
            const std::string path = line.substr(1, line.find('"', 1) - 1);
            if (path != "/marker")
                paths.push_back(path);
        }
        return paths;
    }

    // Declared first because the picture storage below takes its path from it; it is therefore
    // also destroyed last.
    storage_test::TempFolder folder;
    std::uint16_t port = 0;
    std::unique_ptr<krel_test::child_process> server;
    std::unique_ptr<download_test::Services> services;
    // The settings object that the first test opens over the saved file is given this same
    // keychain, so both work with the same key.
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    krel::shared_ptr<settings_test::FileSettingsService> settingsService = krel::make_shared<settings_test::FileSettingsService>();
    krel::shared_ptr<TestDataSync> dataSync = krel::make_shared<TestDataSync>();
    krel::shared_ptr<TestFileStorage> files = krel::make_shared<TestFileStorage>(folder / "pictures");
    std::unique_ptr<Storage> storage;
};

// One tick starts at most one transfer, in the order of the buttons: logo on the first tick after
// the resume, photo on the second. The button without a URL takes no tick.
TEST_F(ActionButtonDownloaderOverNginx, FetchesEachPictureOnceIntoTheFileStorageAndRecordsIt) {
    provision("plain", "");
    provision("logo", url("/img/logo.PNG"));
    provision("photo", url("/img/photo"));
    // Nothing before the data sync runs, however many ticks.
    EXPECT_FALSE(tick());
    EXPECT_FALSE(tick());
    EXPECT_FALSE(storage->downloader()->wantsTicks()) << "the ticks would do nothing";
    dataSync->set(TestDataSync::DataSyncState::Resumed());
    EXPECT_TRUE(storage->downloader()->wantsTicks());
    EXPECT_TRUE(tick());
    EXPECT_TRUE(tick());
    // Spare ticks, which would show a picture being fetched a second time.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(tick());
    EXPECT_EQ(requests(), (std::vector<std::string>{"/img/logo.PNG", "/img/photo"}));
    EXPECT_FALSE(storage->downloader()->wantsTicks()) << "every picture fetched: the ticks are let go";

    struct {
        const char* id;
        const char* path;
        const char* extension;
        const char* content;
    } expected[] = {{"logo", "/img/logo.PNG", "PNG", "png bytes"}, {"photo", "/img/photo", "jpg", "jpeg bytes"}};
    // The extension keeps the case it has in the URL, and a path without one gets jpg. The random
    // name is recorded without the extension, so the file on disk is found by joining the two
    // fields.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const krel::xml::tree& stored = item(e.id);
        const std::string name = value(stored, "portrait");
        EXPECT_EQ(name.size(), 10u);
        EXPECT_EQ(value(stored, "downloadedPortrait"), name);
        EXPECT_EQ(value(stored, "portraitExt"), e.extension);
        EXPECT_EQ(value(stored, "downloadedPortraitExt"), e.extension);
        EXPECT_EQ(value(stored, "downloadedPortraitUrl"), url(e.path));
        EXPECT_EQ(source(stored, "portrait"), "extProv");
        EXPECT_EQ(source(stored, "downloadedPortraitUrl"), "system");
        EXPECT_EQ(krel_test::read_file(files->folder + "/" + name + "." + e.extension), e.content);
    }
    EXPECT_EQ(value(item("plain"), "portrait"), "");

    // The results were saved with the settings: a new settings object over the file reads them.
    auto reread = krel::make_shared<::PreferenceKeys::Settings>(
        krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
        krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
        krel::filesystem2::path(storage_test::kstring(folder / "settings")));
    ASSERT_TRUE(reread->load());
    const krel::xml::tree* items = reread->document().find_node("proxy", "actionButtons", "items");
    ASSERT_NE(items, nullptr);
    // The button without a picture is saved too, so there are three items and logo, provisioned
    // second, is at index 1.
    ASSERT_EQ(items->nodes.size(), 3);
    EXPECT_EQ(value(items->nodes[1], "downloadedPortraitUrl"), url("/img/logo.PNG"));

    // A new URL for a button is fetched again.
    ASSERT_TRUE(storage->applyItem(*Rurezizer::Mergeable::createProvisionedItem(
        xml("<item id=\"photo\"><portraitUrl>" + url("/pic.d/photo") + "</portraitUrl></item>"), Sources::extProv())));
    // The button's URL now differs from the one recorded as downloaded, and that makes the picture
    // due again.
    EXPECT_TRUE(tick());
    EXPECT_EQ(value(item("photo"), "downloadedPortraitUrl"), url("/pic.d/photo"));
    // The dot of the folder is no extension.
    EXPECT_EQ(value(item("photo"), "portraitExt"), "jpg");
}

// The missing picture fails on tick 1 and is not due again before tick 3, which leaves tick 2 free
// for the other button.
TEST_F(ActionButtonDownloaderOverNginx, AMissingPictureBacksOffThenStopsWithoutHoldingBackTheOthers) {
    provision("missing", url("/missing.png"));
    dataSync->set(TestDataSync::DataSyncState::Resumed());
    EXPECT_TRUE(tick());
    // A button after it is fetched while the missing picture waits out its delay.
    provision("later", url("/img/logo.PNG"));
    EXPECT_TRUE(tick());
    EXPECT_EQ(value(item("later"), "downloadedPortraitUrl"), url("/img/logo.PNG"));
    for (int t = 0; t < 100; ++t)
        tick();
    // Six requests for the missing picture, the first attempt and five retries, with the other
    // button's single request between the first two.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/missing.png", "/img/logo.PNG", "/missing.png", "/missing.png",
                                                    "/missing.png", "/missing.png", "/missing.png"}));
    // A failure records nothing: the button still asks for its picture.
    EXPECT_EQ(value(item("missing"), "downloadedPortraitUrl"), "");
    EXPECT_EQ(value(item("missing"), "portrait"), "");
}

TEST_F(ActionButtonDownloaderOverNginx, RetriesWaitLongerEachTime) {
    provision("missing", url("/missing.png"));
    dataSync->set(TestDataSync::DataSyncState::Resumed());
    std::vector<int> started;
    // Counted from 1, so the numbers collected are the ordinals of the ticks that started a
    // transfer.
    for (int t = 1; t <= 100; ++t)
        if (tick())
            started.push_back(t);
    // 2, 4, 8, 16 and 32 ticks apart (10 s to 160 s at the context's 5 s), then no more.
    EXPECT_EQ(started, (std::vector<int>{1, 3, 7, 15, 31, 63}));
    // One more doubling would fall on tick 127, past the end of the loop, so it is this check that
    // shows there is no further retry to come.
    EXPECT_FALSE(storage->downloader()->wantsTicks()) << "given up: nothing waits for a tick";
    // A new button wants the next tick.
    provision("logo", url("/img/logo.PNG"));
    EXPECT_TRUE(storage->downloader()->wantsTicks());
    // The missing picture has used up its attempts, so the transfer started here is the new
    // button's.
    EXPECT_TRUE(tick());
}

// Two schemes that are not web ones, an unclosed bracket in the host, a port that is no number,
// and a script. Recording the URL settles the button without a request, and its source "default"
// tells it from a fetched picture, whose URL is recorded under "system".
TEST_F(ActionButtonDownloaderOverNginx, URLsThatAreNotWebURLsAreRecordedAndNeverFetched) {
    const char* const urls[] = {"file:///etc/passwd", "ftp://127.0.0.1/a.png", "http://[::1/a.png",
                                "http://127.0.0.1:port/a.png", "javascript:alert(1)"};
    // Resumed before the first button is added, so a tick that starts nothing is due to the URL
    // and not to a pause.
    dataSync->set(TestDataSync::DataSyncState::Resumed());
    int n = 0;
    for (const char* u : urls) {
        SCOPED_TRACE(u);
        const std::string id = "b" + std::to_string(n++);
        provision(id, u);
        EXPECT_FALSE(tick());
        EXPECT_EQ(value(item(id), "downloadedPortraitUrl"), u);
        EXPECT_EQ(source(item(id), "downloadedPortraitUrl"), "default");
        EXPECT_EQ(value(item(id), "portrait"), "");
    }
    EXPECT_FALSE(tick());
    // The marker's own request is filtered out, so an empty list means that nothing else reached
    // nginx.
    EXPECT_TRUE(requests().empty());
}

TEST_F(ActionButtonDownloaderOverNginx, APauseAbandonsTheTransferAndARemovedButtonStaysRemoved) {
    provision("logo", url("/img/logo.PNG"));
    dataSync->set(TestDataSync::DataSyncState::Resumed());
    // The context is notified directly because tick() would wait for the transfer to end, and this
    // test has to act while it is under way.
    services->context->onContextNotification();
    ASSERT_TRUE(storage->downloader()->transferUnderWay());
    dataSync->set(TestDataSync::DataSyncState::Paused());
    // Checked before the pump runs again: the pause ends the transfer at once, not at some later
    // event.
    EXPECT_FALSE(storage->downloader()->transferUnderWay());
    // Gives anything left of the abandoned transfer the chance to arrive, so the next check shows
    // that it records nothing.
    services->pump.run_until_idle();
    EXPECT_EQ(value(item("logo"), "downloadedPortraitUrl"), "");
    EXPECT_FALSE(tick());

    dataSync->set(TestDataSync::DataSyncState::Resumed());
    services->context->onContextNotification();
    ASSERT_TRUE(storage->downloader()->transferUnderWay());
    // The button goes while its picture is on the way; the picture's arrival does not bring it back.
    ASSERT_TRUE(storage->applyItem(*Rurezizer::Mergeable::createProvisionedItem(
        xml("<item id=\"logo\" action=\"remove\"/>"), Sources::extProv())));
    // The removal need not stop the transfer; the test waits until it is over and then checks that
    // its result has not created the item anew.
    EXPECT_TRUE(services->pump.run_until([&] { return !storage->downloader()->transferUnderWay(); }, 20000));
    services->pump.run_until_idle();
    EXPECT_EQ(storage->indexOfId(krel::string_ref("logo")), -1);
    EXPECT_EQ(storage->itemCount(), 0);
}

// Needs neither nginx nor the fixture, as the function is static and works on the path alone.
TEST(ActionButtonDownloader, TheExtensionIsAShortPlainWordOrJpg) {
    // Eight characters are still an extension and nine are not. Only a dot in the last segment
    // counts, so /pic.d/photo gives jpg. A percent sign, a space or a byte outside ASCII in the
    // extension also leads to jpg, and the result becomes part of a file name.
    const struct {
        const char* path;
        const char* extension;
    } cases[] = {
        {"/img/logo.PNG", "PNG"},
        {"/img/logo.jpeg", "jpeg"},
        {"/a.12345678", "12345678"},
        {"/img/logo", "jpg"},
        {"/img/logo.", "jpg"},
        {"", "jpg"},
        {"/pic.d/photo", "jpg"},
        {"/a.123456789", "jpg"},
        {"/x.tar/../../../etc/passwd", "jpg"},
        {"/x/..", "jpg"},
        {"/x.p%2F..%2Fy", "jpg"},
        {"/x.p\xc3\xa9g", "jpg"},
        {"/x.p g", "jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(str(ActionButtonDownloader::extensionForPath(krel::array_const_ref<char>(c.path)).view()), c.extension);
    }
}

} // namespace
