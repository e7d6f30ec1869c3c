// The asset-request manager: Base64 pictures, colours and theme names as tables; web pictures from
// nginx on 127.0.0.1 (a cached PNG fetched once for two requests with our User-Agent in nginx's log,
// an SVG, HTML, a 404, a 20 MiB body) and from a raw server of the test (no Content-Type, PNG bytes as
// text/plain, an answer that never comes, ended by the fake clock's 30 s); a local file URL refused;
// content URIs; PNG files for path requests, and the failures to make or write one.
#include "app_test_support.h"
#include "child_process_test_support.h"
#include "desktop_paths_test_support.h"
#include "storage_test_support.h"
#include "tcp_port_test_support.h"

#include "Services/Assets/Impl/AssetRequestManagerImpl.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_serializer.h"
#include "shared/Content/ContentURIService.h"
#include "shared/Net/UserAgentService.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::Assets::AssetRequest;
using Rurezizer::Assets::AssetRequestManagerImpl;
using Rurezizer::MediaProcessing::MediaProcessingResult;

// Contains spaces, parentheses and a semicolon on purpose of no single token: the nginx test
// searches for the whole text between quotes, so an agent cut short or altered would not match.
constexpr const char* userAgent = "AssetTestAgent/7.1 (build 3; Linux)";

// All three methods give the same text, so the tests check that the agent reaches the request and
// do not depend on which method the manager asks.
class FakeUserAgent final : public Rurezizer::Net::UserAgentService {
public:
    krel::string getUserAgent(const Rurezizer::Account::AccountSelector&, bool) override { return krel::string(userAgent); }
    krel::string getUserAgentForAccount(const krel::xml::tree&, bool) override { return krel::string(userAgent); }
    krel::string getDefaultUserAgent() override { return krel::string(userAgent); }
};

// "appcontent://" texts are content URIs; those in `content` resolve to their bytes, the others to
// no content. Resolution answers later, as the SDK's service does.
class FakeContent final : public Rurezizer::Content::ContentURIService {
public:
    // Filled by the test before a request. The bytes are copied when a URI is resolved, so later
    // changes do not affect an answer already on its way.
    std::map<std::string, QByteArray> content;

    bool isContentUri(krel::array_const_ref<char> text) override {
        return std::string_view(text.data(), static_cast<std::size_t>(text.size())).starts_with("appcontent://");
    }
    krel::optional<krel::string> createContentUri(krel::array_const_ref<char>, krel::array_const_ref<krel::string>) override {
        return {};
    }
    krel::handle2 resolveContentUri(krel::array_const_ref<char> uri,
                                    krel::one_shot_callback<void(krel::deserializer2)> completion) override {
        const std::string key(uri.data(), static_cast<std::size_t>(uri.size()));
        // The callback sits in a shared object whose one lasting owner is the returned handle.
        // Releasing the handle destroys the callback, and the timer's weak pointer then finds
        // nothing to call.
        auto held = krel::make_shared<krel::one_shot_callback<void(krel::deserializer2)>>(std::move(completion));
        const auto found = content.find(key);
        const QByteArray bytes = found == content.end() ? QByteArray() : found->second;
        const bool present = found != content.end();
        // A zero timer runs on the next turn of the event loop, so the completion cannot come
        // inside the call that asked for it. What it needs is captured by value, because the
        // locals are gone by then.
        QTimer::singleShot(0, [weak = krel::weak_ptr<krel::one_shot_callback<void(krel::deserializer2)>>(held), bytes, present] {
            const auto live = weak.lock();
            if (!live)
                return;
            // An unknown URI answers with an empty deserializer, which differs from known bytes
            // that are no picture. The content test has a case for both, and both end as failures
            // of the request.
            if (!present) {
                (*live)(krel::deserializer2());
                return;
            }
            krel::array<unsigned char> data;
            for (char c : bytes)
                data.push_back(static_cast<unsigned char>(c));
            (*live)(krel::deserializer2(krel::auto_ptr<krel::deserializer>(
                new krel::hidden::blob_deserializer<krel::array<unsigned char>>(std::move(data)))));
        });
        return krel::handle2(held);
    }
    krel::handle2 resolveNativeContentUri(krel::array_const_ref<char> uri,
                                          krel::one_shot_callback<void(krel::deserializer2)> completion) override {
        return resolveContentUri(uri, std::move(completion));
    }
};

// The time-outs the manager arms, fired by the test.
struct FakeClock {
    // `fire` is shared between this list and the handle given to the manager, so emptying the
    // callback through the handle is visible here as well.
    struct Armed {
        int ms;
        krel::shared_ptr<krel::callback<void()>> fire;
    };
    std::vector<Armed> armed;

    // The returned function refers to this clock, so the clock must outlive the manager. In the
    // fixture the manager is reset in TearDown while the clock is still a live member.
    AssetRequestManagerImpl::TimeoutScheduler scheduler() {
        return [this](int ms, krel::callback<void()> fire) {
            auto held = krel::make_shared<krel::callback<void()>>(std::move(fire));
            armed.push_back({ms, held});
            // Released: disarmed, so a later fire does nothing.
            return krel::make_handle2([held] { *held = krel::callback<void()>(); });
        };
    }
    void fireAll() {
        // Goes over a copy because a callback may arm another time-out, and growing the list would
        // invalidate the iteration. Firing removes nothing from `armed`; a test that counts
        // entries clears the list first. Disarmed entries are empty callbacks and are passed over.
        for (const Armed& a : std::vector<Armed>(armed))
            if (*a.fire)
                (*a.fire)();
    }
};

// One flat colour, so a single pixel is enough to recognise the decoded picture. A format Qt
// cannot write is reported here, at its cause, and not later as a failed request.
QByteArray pictureBytes(const char* format, QColor colour, int size = 8) {
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

// The fill is the same value as Qt::green (0, 255, 0), which the tables expect, and the width and
// height give the expected size of 8.
const char* const svgText = "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'>"
                            "<rect width='8' height='8' fill='#00ff00'/></svg>";

AssetRequest urlRequest(const std::string& url) {
    return AssetRequest(AssetRequest::UrlAssetRequest{krel::string(krel::string_ref(url)), {}});
}

// Every entry committed while it lives, as its message and its fields ("key=value").
class FieldCapture final : public krel::incident::consumer {
public:
    // The filter lets each entry through whatever its level or source, so a test can look for a
    // line without knowing how it was classified.
    FieldCapture()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    // Flattens an entry into one text, for example "Content type is not an image ...
    // MimeType=text/plain". Tests can then match the message at the start and a field anywhere
    // after it.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line(e->message.data(), static_cast<std::size_t>(e->message.size()));
        for (const auto& pair : e->data)
            line += " " + std::string(pair->key.data(), static_cast<std::size_t>(pair->key.size())) + "=" +
                    std::string(pair->value.data(), static_cast<std::size_t>(pair->value.size()));
        lines.push_back(line);
    }
    // Delivers what was committed so far, running the event loop until it has come.
    void deliver(app_test::Application& application) {
        // The message is to run after the entries committed so far and ends the event loop with 0.
        // It has to arrive inside exec(), since an exit without a running loop has no effect.
        flush(krel::make_message([] { QCoreApplication::exit(0); }));
        EXPECT_EQ(application.exec(), 0);
    }
    std::vector<std::string> lines;
};

// `result` starts as Unsupported, which no test here expects, so a request that was never answered
// cannot pass for a success or a failure.
struct Outcome {
    bool called = false;
    MediaProcessingResult result = MediaProcessingResult::Unsupported();
    krel::optional<QPixmap> pixmap;
    krel::optional<QString> path;
};

// Waits in steps of 10 ms with the event loop running, at most about `ms` in total: the default of
// 10000 allows 1000 steps. The condition is asked once more at the end, so one that came true in
// the last step still counts.
bool runUntil(const std::function<bool()>& done, int ms = 10000) {
    for (int waited = 0; waited < ms && !done(); waited += 10)
        QTest::qWait(10);
    return done();
}

class AssetRequestManagerTest : public ::testing::Test {
protected:
    // The application object comes first, because the manager and the pixmaps need a running Qt
    // application. The manager comes last, built from the paths and the other services.
    void SetUp() override {
        application.emplace();
        paths = krel::make_shared<desktop_paths_test::FakePaths>(folder.text() + "/desktop");
        manager = std::make_unique<AssetRequestManagerImpl>(dependencies());
    }
    // The manager goes while the application, the services and the clock still exist, since it may
    // have requests to end. The application goes last.
    void TearDown() override {
        manager.reset();
        paths = nullptr;
        application.reset();
    }
    // The services are handed over as weak pointers, with the fixture as their owner. They must
    // stay alive in the members for as long as a test makes requests.
    AssetRequestManagerImpl::Dependencies dependencies() {
        AssetRequestManagerImpl::Dependencies d;
        d.paths = krel::weak_ptr<Rurezizer::Filesystem::PathService_Desktop>(paths);
        d.content = krel::weak_ptr<Rurezizer::Content::ContentURIService>(content);
        d.userAgent = krel::weak_ptr<Rurezizer::Net::UserAgentService>(agent);
        d.timeouts = clock.scheduler();
        return d;
    }

    // The request's outcome once it has come, the handle kept until then.
    Outcome pixmapOf(const AssetRequest& request) {
        Outcome out;
        // The handle has to stay in a variable until the answer has come: releasing it cancels the
        // request. It is declared after `out`, to which the callback refers, and so is destroyed
        // before it.
        krel::handle2 handle = manager->requestAsset(request, [&](MediaProcessingResult r, krel::optional<QPixmap> p) {
            out.called = true;
            out.result = r;
            out.pixmap = std::move(p);
        });
        // Even a colour, which needs no loading, must answer later from the event loop. Callers
        // can thus store the handle before their callback runs.
        EXPECT_FALSE(out.called) << "never inside the request";
        EXPECT_TRUE(runUntil([&] { return out.called; }));
        return out;
    }
    // The counterpart of pixmapOf for requests that want a file. It keeps the handle in the same
    // way and fills `path` in place of `pixmap`.
    Outcome pathOf(const AssetRequest& request) {
        Outcome out;
        krel::handle2 handle = manager->requestAssetPath(request, [&](MediaProcessingResult r, krel::optional<QString> p) {
            out.called = true;
            out.result = r;
            out.path = std::move(p);
        });
        EXPECT_TRUE(runUntil([&] { return out.called; }));
        return out;
    }

    storage_test::TempFolder folder;
    std::optional<app_test::Application> application;
    krel::shared_ptr<desktop_paths_test::FakePaths> paths;
    krel::shared_ptr<FakeContent> content = krel::make_shared<FakeContent>();
    krel::shared_ptr<FakeUserAgent> agent = krel::make_shared<FakeUserAgent>();
    FakeClock clock;
    std::unique_ptr<AssetRequestManagerImpl> manager;
};

// The middle lies away from the edges, where scaling or compression could blur the colour. An 8 by
// 8 picture gives pixel (4, 4), a 1 by 1 picture pixel (0, 0).
QColor centre(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

TEST_F(AssetRequestManagerTest, Base64PicturesColoursAndThemeNames) {
    const auto base64 = [](const QByteArray& bytes, AssetRequest::Base64ImageType type) {
        const QByteArray text = bytes.toBase64();
        return AssetRequest(AssetRequest::Base64AssetRequest{krel::string(krel::string_ref(text.constData(), static_cast<std::int32_t>(text.size()))), type, {}});
    };
    // A ColorRequest can hold either a colour value or the text of a colour id; the table uses
    // both forms through this one helper.
    const auto colour = [](Rurezizer::Assets::ColorRequest request) {
        return AssetRequest(AssetRequest::ColorAssetRequest{std::move(request)});
    };
    const char* unknownId = "no_such_colour_id";
    struct {
        const char* name;
        AssetRequest request;
        // Invalid: a null pixmap, still a success.
        QColor expected;
        int size;
    } cases[] = {
        {"PNG", base64(pictureBytes("PNG", Qt::red), AssetRequest::Base64ImageType::png()), QColor(Qt::red), 8},
        {"JPEG", base64(pictureBytes("JPEG", Qt::blue, 16), AssetRequest::Base64ImageType::jpeg()), QColor(Qt::blue), 16},
        {"SVG", base64(QByteArray(svgText), AssetRequest::Base64ImageType::svg()), QColor(Qt::green), 8},
        {"PNG bytes read as the SVG they are said to be", base64(pictureBytes("PNG", Qt::red), AssetRequest::Base64ImageType::svg()), QColor(), 0},
        {"text that is no picture", base64(QByteArray("hello"), AssetRequest::Base64ImageType::png()), QColor(), 0},
        {"a colour", colour(Rurezizer::Assets::Color{0x12, 0x34, 0x56, 0x78}), QColor(0x12, 0x34, 0x56, 0x78), 1},
        {"an opaque colour whose text is its short form", colour(Rurezizer::Assets::Color{0xff, 0x00, 0x00, 0xff}), QColor(Qt::red), 1},
        {"an unknown colour id: transparent black",
         colour(krel::stable_array<char>(krel::string_ref(unknownId))), QColor(0, 0, 0, 0), 1},
        {"a theme name without a file", AssetRequest(AssetRequest::ThemeAssetRequest{krel::string("no_such_theme_picture"), {}}), QColor(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = pixmapOf(c.request);
        EXPECT_EQ(out.result, MediaProcessingResult::Success());
        ASSERT_TRUE(out.pixmap.has_value());
        // An invalid colour marks the rows that expect a null pixmap. QColor(0, 0, 0, 0) is valid
        // although fully transparent, so the unknown colour id takes the other path and must give
        // a real picture of one pixel.
        if (!c.expected.isValid()) {
            EXPECT_TRUE(out.pixmap->isNull());
            // Asked for as a file, a null picture has nothing to write.
            const Outcome file = pathOf(c.request);
            EXPECT_EQ(file.result, MediaProcessingResult::Failed());
            EXPECT_FALSE(file.path.has_value());
            continue;
        }
        EXPECT_EQ(out.pixmap->size(), QSize(c.size, c.size));
        const QColor got = centre(*out.pixmap);
        // JPEG is lossy: near the colour is enough.
        EXPECT_LE(std::abs(got.red() - c.expected.red()) + std::abs(got.green() - c.expected.green()) +
                      std::abs(got.blue() - c.expected.blue()) + std::abs(got.alpha() - c.expected.alpha()),
                  12)
            << got.name(QColor::HexArgb).toStdString();
    }
}

TEST_F(AssetRequestManagerTest, APathRequestWritesAPrivatePngAndFailsWhenNoneCanBeMadeOrWritten) {
    const AssetRequest red = AssetRequest(AssetRequest::ColorAssetRequest{Rurezizer::Assets::Color{255, 0, 0, 255}});
    const Outcome written = pathOf(red);
    ASSERT_EQ(written.result, MediaProcessingResult::Success());
    ASSERT_TRUE(written.path.has_value());
    const QFileInfo info(*written.path);
    // The file must lie directly in the temporary assets folder. The last part of this test relies
    // on that when it puts an obstacle in that folder's place.
    EXPECT_EQ(info.absolutePath(), krel::qt::to_qstring(paths->tempAssetsPath().to_string()));
    EXPECT_TRUE(info.fileName().endsWith(QLatin1String(".png")));
    // Masks out the group and other bits for reading and writing and expects none of them to be
    // set, so other users can neither read nor change the picture.
    EXPECT_EQ(info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    EXPECT_EQ(QImage(*written.path, "PNG").pixelColor(0, 0), QColor(Qt::red));

    // A file cannot be written to disk: the save fails, the result says so and no file is left.
    {
        // The limit applies to the whole process, so the old value is saved first and the limit is
        // in force for the one request alone.
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored, the write returns an error instead, and that is the failure the
        // manager has to handle.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = saved;
        // Even the smallest PNG is larger than 16 bytes: its signature takes 8 and the header
        // chunk after it 25. Just the soft limit is lowered, so it can be raised again without
        // special rights.
        tiny.rlim_cur = 16;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        const Outcome full = pathOf(red);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Limit and signal are back to normal before the first check, so a failure message can be
        // written even when the test's output goes to a file.
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(full.result, MediaProcessingResult::Failed());
        EXPECT_FALSE(full.path.has_value());
        EXPECT_EQ(QDir(info.absolutePath()).entryList(QDir::Files).size(), 1) << "only the first file";
    }

    // The temporary folder cannot hold files (a file stands where it should be): no file is made.
    const krel::string tempText = paths->tempAssetsPath().to_string();
    const std::string temp(tempText.data(), static_cast<std::size_t>(tempText.size()));
    // Takes away the folder together with the picture written above. An ordinary file of the same
    // name then follows; the temporary stream closes at the end of its statement, so the file is
    // in place before the request starts.
    std::filesystem::remove_all(temp);
    std::ofstream(temp) << "in the way";
    const Outcome blocked = pathOf(red);
    std::filesystem::remove(temp);
    EXPECT_EQ(blocked.result, MediaProcessingResult::Failed());
    EXPECT_FALSE(blocked.path.has_value());
}

TEST_F(AssetRequestManagerTest, ContentUrisResolveThroughTheContentService) {
    content->content["appcontent://avatars/quickdial/1"] = pictureBytes("PNG", Qt::red);
    content->content["appcontent://avatars/quickdial/2"] = QByteArray("not a picture");
    // The second URI resolves to bytes that are no picture, the third to no content at all. Both
    // must fail, and a pixmap may come just with a success.
    struct {
        const char* uri;
        MediaProcessingResult result;
    } cases[] = {
        {"appcontent://avatars/quickdial/1", MediaProcessingResult::Success()},
        {"appcontent://avatars/quickdial/2", MediaProcessingResult::Failed()},
        {"appcontent://avatars/quickdial/none", MediaProcessingResult::Failed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const Outcome out = pixmapOf(urlRequest(c.uri));
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.pixmap.has_value(), c.result == MediaProcessingResult::Success());
    }
}

// nginx on 127.0.0.1: a PNG cacheable for an hour, an SVG, an HTML page, a 20 MiB body; anything
// else a 404. Each request is logged with its user agent.
class PictureServer {
public:
    static constexpr const char* nginx = "/usr/sbin/nginx";

    // The pictures and the configuration are written before nginx starts, and the port is chosen
    // before the configuration that names it. The constructor returns when the port listens or the
    // wait has given up; listening() tells which.
    explicit PictureServer(const std::string& folder) : _log(folder + "/access.log") {
        const std::string www = folder + "/www";
        std::filesystem::create_directories(www);
        write(www + "/cached.png", pictureBytes("PNG", Qt::red));
        write(www + "/picture.svg", QByteArray(svgText));
        write(www + "/page.html", QByteArray("<html><body>not a picture</body></html>"));
        // Writing one byte at offset 20971519 makes a file of exactly 20 MiB. The gap before it
        // reads as zeros and need not take up disk space.
        std::ofstream(www + "/huge.png").seekp(20 * 1024 * 1024 - 1) << '\0';
        _port = krel_test::free_tcp_port();
        const std::string f = folder + "/";
        // Without daemon and master process, nginx stays the very process that was started, so the
        // child object controls it. Pid file, logs and temporary folders all lie under the test's
        // folder, so nginx needs no right to write to the system's own places.
        storage_test::writeFile(
            f + "nginx.conf",
            "daemon off;\nmaster_process off;\nerror_log " + f + "error.log;\npid " + f +
                "nginx.pid;\nevents { worker_connections 32; }\nhttp {\n"
                " types { image/png png; image/svg+xml svg; text/html html; }\n"
                " log_format agents '$request_method $uri $status \"$http_user_agent\"';\n access_log " + _log +
                " agents;\n client_body_temp_path " + f + "body;\n proxy_temp_path " + f + "proxy;\n fastcgi_temp_path " +
                f + "fcgi;\n uwsgi_temp_path " + f + "uwsgi;\n scgi_temp_path " + f + "scgi;\n server {\n  listen 127.0.0.1:" +
                std::to_string(_port) + ";\n  root " + www + ";\n  location = /cached.png { add_header Cache-Control \"max-age=3600\"; }\n }\n}\n");
        _server = std::make_unique<krel_test::child_process>(std::vector<std::string>{nginx, "-p", f, "-c", f + "nginx.conf"});
        _listening = krel_test::wait_tcp_listening(_port);
    }
    bool listening() const { return _listening; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
    // nginx writes a line as each request ends.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::ifstream in(_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    static void write(const std::string& path, const QByteArray& bytes) {
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
    }

    std::string _log;
    std::uint16_t _port = 0;
    std::unique_ptr<krel_test::child_process> _server;
    bool _listening = false;
};

TEST_F(AssetRequestManagerTest, WebPicturesFromNginxAreCachedSentWithOurAgentAndBounded) {
    if (!krel_test::have_program(PictureServer::nginx))
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    PictureServer server(folder.text() + "/nginx");
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(QDir::cleanPath(manager->cacheDirectory()), krel::qt::to_qstring(paths->urlAssetsPath().to_string()));
    // The owner must be able to read, write and enter the folder, and nobody else may do any of
    // the three; together the two checks ask for mode 0700.
    const QFileDevice::Permissions access = QFileInfo(manager->cacheDirectory()).permissions();
    EXPECT_EQ(access & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(access & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                        QFileDevice::WriteOther | QFileDevice::ExeOther),
              QFileDevice::Permissions())
        << "the cached pictures are the user's alone";
    // The same picture is asked for twice in a row: the first request fills the disk cache and the
    // second must be served from it. The order of these two rows therefore matters to the count of
    // GETs below.
    struct {
        const char* path;
        MediaProcessingResult result;
        QColor colour;
    } cases[] = {
        {"/cached.png", MediaProcessingResult::Success(), QColor(Qt::red)},
        {"/cached.png", MediaProcessingResult::Success(), QColor(Qt::red)},
        {"/picture.svg", MediaProcessingResult::Success(), QColor(Qt::green)},
        {"/page.html", MediaProcessingResult::Failed(), QColor()},
        {"/missing.png", MediaProcessingResult::Failed(), QColor()},
        {"/huge.png", MediaProcessingResult::Failed(), QColor()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome out = pixmapOf(urlRequest(server.url(c.path)));
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.pixmap.has_value(), c.colour.isValid());
        if (out.pixmap && c.colour.isValid()) {
            EXPECT_EQ(centre(*out.pixmap), c.colour);
        }
    }
    // Six requests leave five lines, because the repeated picture does not reach the server. nginx
    // writes a line when a request ends, which can be after the manager has answered, hence the
    // wait.
    ASSERT_TRUE(runUntil([&] { return server.logLines().size() >= 5; }));
    std::size_t pictureGets = 0;
    for (const std::string& line : server.logLines()) {
        EXPECT_NE(line.find(std::string("\"") + userAgent + "\""), std::string::npos) << line;
        // rfind with position 0 matches at the start of the line alone. The log format begins with
        // method, path and status, so just successful fetches of this one picture are counted.
        if (line.rfind("GET /cached.png 200", 0) == 0)
            ++pictureGets;
    }
    EXPECT_EQ(pictureGets, 1u) << "the second request comes from the disk cache";

    // A local file is never read, whatever Qt could load.
    for (const char* local : {"file:///etc/hostname", "qrc:/Gui/Qml/QmlEngineExtensions.js", "ftp://127.0.0.1/x.png"}) {
        SCOPED_TRACE(local);
        const Outcome out = pixmapOf(urlRequest(local));
        EXPECT_EQ(out.result, MediaProcessingResult::Failed());
        EXPECT_FALSE(out.pixmap.has_value());
    }
}

// A server of the test's own that answers each connection with one fixed response, or never.
class RawServer {
public:
    explicit RawServer(QByteArray response) : _response(std::move(response)) {
        // The loop takes all waiting connections, since more than one may have arrived by the time
        // the signal is handled. `connections` counts them whether or not they get an answer.
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The request is read and dropped without being parsed, so the same bytes go
                    // out for whatever path is asked.
                    socket->readAll();
                    // An empty response means no answer: the socket stays open and silent, which
                    // is how the test gets a request that hangs. Otherwise disconnectFromHost
                    // closes the connection after the written bytes have gone out.
                    if (!_response.isEmpty()) {
                        socket->write(_response);
                        socket->disconnectFromHost();
                    }
                });
            }
        });
        // Port 0 lets the system choose a free port; url() asks the server for the one it got.
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_server.serverPort()) + path; }
    int connections = 0;

private:
    QByteArray _response;
    QTcpServer _server;
};

// `headers` is put straight before Content-Length, so each header in it must end with its own
// "\r\n". An empty text gives an answer without a Content-Type.
QByteArray response(const QByteArray& headers, const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(AssetRequestManagerTest, TheContentTypeDecidesAndAStalledAnswerEndsAfterThirtySeconds) {
    const QByteArray png = pictureBytes("PNG", Qt::blue);
    // A null `reason` marks the row that succeeds and is just noted in the log. The last row is
    // written by hand, because response() would state the true length: it announces 10485761
    // bytes, which is 10 MiB plus one, and sends the small PNG.
    struct {
        const char* name;
        QByteArray answer;
        MediaProcessingResult result;
        const char* reason;
    } cases[] = {
        {"PNG bytes said to be text/plain are tried all the same", response("Content-Type: text/plain\r\n", png),
         MediaProcessingResult::Success(), nullptr},
        {"no Content-Type, a picture all the same", response("", png), MediaProcessingResult::Failed(),
         "Invalid or missing content type"},
        {"a Content-Length above the limit", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10485761\r\n\r\n" + png,
         MediaProcessingResult::Failed(), "Body larger than the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.answer);
        // Created before the request, because it captures the entries committed while it lives.
        FieldCapture log;
        const Outcome out = pixmapOf(urlRequest(server.url("/p.png")));
        EXPECT_EQ(out.result, c.result);
        log.deliver(*application);
        // A success for bytes that are not declared as an image still has to leave a note with the
        // type that was sent. A failure has to give its reason, so the two failing rows cannot
        // pass for the wrong cause.
        const std::string expected = c.reason != nullptr ? std::string("Failed to load image from URI.") : std::string("Content type is not an image");
        const std::string detail = c.reason != nullptr ? std::string("Reason=") + c.reason : std::string("MimeType=text/plain");
        bool found = false;
        for (const std::string& line : log.lines)
            if (line.rfind(expected, 0) == 0 && line.find(detail) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << ::testing::PrintToString(log.lines);
    }

    // No answer: the request runs until its 30 s pass on the fake clock, then fails.
    RawServer silent{QByteArray()};
    // The requests above have left their time-outs in the list, since firing or releasing does not
    // remove them. Clearing it makes the count of one below refer to the silent request alone.
    clock.armed.clear();
    Outcome out;
    krel::handle2 handle = manager->requestAsset(urlRequest(silent.url("/slow.png")), [&](MediaProcessingResult r, krel::optional<QPixmap> p) {
        out.called = true;
        out.result = r;
        out.pixmap = std::move(p);
    });
    // The connection shows that the request has really gone out. The 50 ms after it give a wrong
    // early answer the time to appear before `called` is checked.
    ASSERT_TRUE(runUntil([&] { return silent.connections == 1; }));
    QTest::qWait(50);
    EXPECT_FALSE(out.called);
    ASSERT_EQ(clock.armed.size(), 1u);
    EXPECT_EQ(clock.armed.front().ms, 30000);
    // Stands for the passing of the 30 seconds, so the test does not wait for them. The failure
    // may come on a later turn of the event loop, hence the wait after it.
    clock.fireAll();
    ASSERT_TRUE(runUntil([&] { return out.called; }));
    EXPECT_EQ(out.result, MediaProcessingResult::Failed());

    // Released before the answer: never called, not even when the clock runs out.
    bool called = false;
    krel::handle2 dropped = manager->requestAsset(urlRequest(silent.url("/never.png")),
                                                  [&](MediaProcessingResult, krel::optional<QPixmap>) { called = true; });
    // Waits for the second connection, so that the handle is released in the middle of a running
    // request and not before it has started.
    ASSERT_TRUE(runUntil([&] { return silent.connections == 2; }));
    // Releasing the handle is how a caller cancels. The callback refers to the local `called`, and
    // it must not run after this line, even though the clock is then fired and the event loop gets
    // another 50 ms.
    dropped = nullptr;
    clock.fireAll();
    QTest::qWait(50);
    EXPECT_FALSE(called);
}

} // namespace
