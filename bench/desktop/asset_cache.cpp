// The second request of a cached 200 KB web picture through the asset-request manager (its disk
// cache, the SDK's User-Agent, the limits, the decoding into a pixmap) beside a bare
// QNetworkAccessManager on the same disk cache loading the same URL and decoding the body the same
// way, in one run (goal: at most 1.2 times). A server of the bench's own on 127.0.0.1 fills the
// cache once with a picture cacheable for an hour; after that neither side reaches it. Each side's
// pixmap is checked equal to the picture served. Off screen (QT_QPA_PLATFORM=offscreen).
#include "Services/Assets/Impl/AssetRequestManagerImpl.h"
#include "../../softphone_gui_posix/tests/desktop_paths_test_support.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

using Rurezizer::Assets::AssetRequest;
using Rurezizer::Assets::AssetRequestManagerImpl;
using Rurezizer::MediaProcessing::MediaProcessingResult;

QTemporaryDir* folder = nullptr;
QTcpServer* server = nullptr;
QImage* served = nullptr;
int served_count = 0;
AssetRequestManagerImpl* manager = nullptr;
QNetworkAccessManager* peer = nullptr;
krel::shared_ptr<desktop_paths_test::FakePaths>* paths = nullptr;
QString url;

QByteArray pictureBytes() {
    QImage image(256, 256, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, random.generate() | 0xff000000u);
    *served = image;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void serve(const QByteArray& body) {
    QObject::connect(server, &QTcpServer::newConnection, [body] {
        while (QTcpSocket* socket = server->nextPendingConnection())
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, body] {
                socket->readAll();
                ++served_count;
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=3600\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
    });
}

QPixmap throughManager() {
    QPixmap result;
    bool done = false;
    QEventLoop loop;
    const AssetRequest request(AssetRequest::UrlAssetRequest{krel::string(krel::string_ref(url.toUtf8().constData())), {}});
    krel::handle2 handle = manager->requestAsset(request, [&](MediaProcessingResult r, krel::optional<QPixmap> p) {
        if (r == MediaProcessingResult::Success() && p)
            result = *p;
        done = true;
        loop.quit();
    });
    if (!done)
        loop.exec();
    return result;
}

QPixmap throughPeer() {
    QNetworkReply* reply = peer->get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    QPixmap pixmap;
    pixmap.loadFromData(reply->readAll());
    reply->deleteLater();
    return pixmap;
}

bool same(const QPixmap& pixmap) {
    return pixmap.toImage().convertToFormat(QImage::Format_RGB32) == *served;
}

void SecondRequestThroughTheManager(benchmark::State& state) {
    for (auto _ : state) {
        const QPixmap pixmap = throughManager();
        benchmark::DoNotOptimize(pixmap);
    }
    if (!same(throughManager()))
        state.SkipWithError("the manager's picture differs from the served one");
}

void SecondRequestThroughQNetworkAccessManager(benchmark::State& state) {
    for (auto _ : state) {
        const QPixmap pixmap = throughPeer();
        benchmark::DoNotOptimize(pixmap);
    }
    if (!same(throughPeer()))
        state.SkipWithError("the peer's picture differs from the served one");
}

} // namespace

BENCHMARK(SecondRequestThroughTheManager)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(SecondRequestThroughQNetworkAccessManager)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QTemporaryDir temporary;
    folder = &temporary;
    QImage image;
    served = &image;
    QTcpServer listening;
    server = &listening;
    if (!listening.listen(QHostAddress::LocalHost, 0))
        return 1;
    serve(pictureBytes());
    url = QStringLiteral("http://127.0.0.1:%1/picture.png").arg(listening.serverPort());
    auto fakePaths = krel::make_shared<desktop_paths_test::FakePaths>(temporary.path().toStdString());
    paths = &fakePaths;
    AssetRequestManagerImpl::Dependencies dependencies;
    dependencies.paths = krel::weak_ptr<Rurezizer::Filesystem::PathService_Desktop>(fakePaths);
    AssetRequestManagerImpl assets(dependencies);
    manager = &assets;
    // The peer reads the same cache folder through a cache of its own, as a second user of it would.
    QNetworkAccessManager network;
    auto* cache = new QNetworkDiskCache();
    cache->setCacheDirectory(assets.cacheDirectory());
    network.setCache(cache);
    peer = &network;
    // The first request fills the cache; the server is not asked again.
    if (!same(throughManager()))
        return 2;
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    std::fprintf(stderr, "server answered %d request(s)\n", served_count);
    return served_count == 1 ? 0 : 3;
}
