// One GET of 1 MiB by a web page through the "appcontent" scheme (ContentUrlSchemeHandler over the
// SDK's content URI service and a provider serving the bytes from memory, the core loop pumped by Qt)
// beside the same bytes from a Qt resource ("qrc:", Qt WebEngine's own handler over the resource
// file). Each iteration is one XMLHttpRequest of the page, timed by the page from send() to the
// loaded array buffer, whose length is checked. Goal: appcontent within 1.5 times qrc.
#include "Gui/Web/SchemeHandlers/ContentUrlSchemeHandler.h"
#include "Gui/Web/WebEngineSchemes.h"
#include "Posix/WebEngineEnvironment_Posix.h"
#include "Posix/WebEngineSanitizer_Posix.h"
#include "Qt/krel_qt_message_loop.h"
#include "krel_service_locator.h"
#include "shared/Content/ContentProviderFactory.h"
#include "shared/Content/Impl/ContentURIServiceImpl.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Serves one Qt resource from memory through a small content service and times a web page fetching
// it over two URL schemes. main prepares the web engine and the schemes, creates the application
// and only then the Environment, whose profile both benchmarks share. Each benchmark passes its
// origin and address to fetch, which runs a script in the page and reads the answer back from the
// page title. The array behind blob() is both what the provider serves and what the expected
// digest is taken from, so it must not change once loaded.
constexpr int blobSize = 1 << 20;
const char* const resourcePath = ":/bench/blob.bin";

// Read on the first call and kept until the process ends. If the resource can't be opened the
// array is empty, which the size check in main turns into exit code 1.
krel::array<unsigned char>& blob() {
    static krel::array<unsigned char> bytes = [] {
        QFile file(QString::fromLatin1(resourcePath));
        file.open(QIODevice::ReadOnly);
        const QByteArray data = file.readAll();
        krel::array<unsigned char> out;
        out.append(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(data.constData()),
                                                        static_cast<std::int32_t>(data.size())));
        return out;
    }();
    return bytes;
}

// FNV-1a over the bytes, as the page computes it over what it received: both ways must hand the page
// the resource itself, not only as many bytes.
std::uint32_t digest(krel::array_const_ref<unsigned char> bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which the page's script reproduces with Math.imul and
    // >>>0. Change either side and the other must follow, or each iteration fails its check. Empty
    // input returns this start value.
    std::uint32_t h = 2166136261u;
    for (const unsigned char b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// The bytes of the resource, for any URI of the authority "bench".
class MemoryProvider final : public Rurezizer::Content::ContentProvider {
public:
    krel::handle2 provideContent(krel::array_const_ref<char> authority, krel::array_const_ref<krel::string>,
                                 krel::one_shot_callback<void(krel::deserializer2)> completion) override {
        // Both branches run the completion before returning, so the returned handle is an empty
        // one. The path segments are ignored.
        if (authority != krel::string_ref("bench")) {
            completion(krel::deserializer2());
            return {};
        }
        // The view points into the static array of blob(), so it stays valid however late it is
        // read.
        completion(krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>>>(
            krel::array_const_ref<unsigned char>(blob())));
        return {};
    }
};

class MemoryFactory final : public Rurezizer::Content::ContentProviderFactory {
public:
    krel::array<krel::auto_ptr<Rurezizer::Content::ContentProvider>> createContentProviders() override {
        krel::array<krel::auto_ptr<Rurezizer::Content::ContentProvider>> out;
        out.push_back(krel::auto_ptr<Rurezizer::Content::ContentProvider>(new MemoryProvider()));
        return out;
    }
};

// Services go into the bundle before the locator is created, because the bundle is moved into it.
struct Environment {
    Environment() {
        krel::service_collection bundle;
        bundle.register_service(krel::service_definition::make<MemoryFactory, Rurezizer::Content::ContentProviderFactory>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<MemoryFactory>()); }));
        Rurezizer::Content::ContentURIServiceImpl::registerService(bundle);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        service = locator->resolve<Rurezizer::Content::ContentURIService>().lock();
        profile = std::make_unique<QWebEngineProfile>();
        // The handler is a child of the profile and is deleted with it. Its lambda reads the
        // service member through this, so the Environment must outlive the profile.
        profile->installUrlSchemeHandler(
            "appcontent", new ContentUrlSchemeHandler(profile.get(), [this] { return service; }));
    }
    // Users go before what they use: the profile with its handler first, then this reference to
    // the service, then the locator.
    ~Environment() {
        profile.reset();
        service.reset();
        locator.reset();
    }
    // Declared first, so it exists before the locator acquires its dependencies and is destroyed
    // after the other members.
    krel::qt::message_loop_notifier loop;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Content::ContentURIService> service;
    std::unique_ptr<QWebEngineProfile> profile;
};

// A plain pointer, so that main decides the lifetime: made after the application and deleted
// before it.
Environment* environment = nullptr;

// Runs Qt's events on this thread until the condition holds or 60 s have passed; the signals the
// callers wait for are delivered from here. The condition is tested first, so one that already
// holds returns true at once.
bool waitUntil(const std::function<bool()>& condition) {
    const QDeadlineTimer deadline(60000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A page of the base's origin that fetches `url` once per iteration.
void fetch(benchmark::State& state, const QUrl& base, const QString& url) {
    QWebEnginePage page(environment->profile.get());
    bool loaded = false;
    QString title;
    // A failed load leaves the flag false, so it ends as a timeout of waitUntil.
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&loaded](bool ok) { loaded = ok; });
    QObject::connect(&page, &QWebEnginePage::titleChanged, [&title](const QString& t) { title = t; });
    // The base URL gives the page its origin, so the request goes to the page's own scheme and not
    // across origins.
    page.setHtml(QStringLiteral("<html><body>bench</body></html>"), base);
    if (!waitUntil([&] { return loaded; })) {
        state.SkipWithError("the page did not load");
        return;
    }
    // The text is a function expression that isn't called yet; each iteration appends its number
    // as the argument. The time is taken on entry to onload, so the digest loop is not in it. The
    // title then holds four parts: number, milliseconds, length and digest.
    const QString script = QStringLiteral(
                               "(function(n){var x=new XMLHttpRequest();x.responseType='arraybuffer';"
                               "var t0=performance.now();x.open('GET','%1');"
                               "x.onload=function(){var ms=performance.now()-t0,b=new Uint8Array(x.response),h=2166136261;"
                               "for(var i=0;i<b.length;i++){h=Math.imul(h^b[i],16777619)>>>0;}"
                               "document.title=n+' '+ms+' '+b.length+' '+h;};"
                               "x.onerror=function(){document.title=n+' error';};x.send();})")
                               .arg(url);
    const std::uint32_t expected = digest(blob());
    int n = 0;
    for (auto _ : state) {
        ++n;
        // The number tells a new answer from the one still in the title: in iteration 2 a title
        // such as "1 4.2 1048576 ..." doesn't match "2 ", so the wait goes on.
        const QString prefix = QString::number(n) + QLatin1Char(' ');
        page.runJavaScript(script + QStringLiteral("(%1)").arg(n));
        if (!waitUntil([&] { return title.startsWith(prefix); })) {
            state.SkipWithError("no answer");
            return;
        }
        const QStringList parts = title.split(QLatin1Char(' '));
        // A failed request sets a title such as "3 error", which matches the prefix and ends the
        // wait at once, then fails here with two parts instead of four.
        if (parts.size() != 4 || parts[2].toInt() != blobSize || parts[3].toUInt() != expected) {
            state.SkipWithError(qPrintable(QStringLiteral("unexpected answer: ") + title));
            return;
        }
        // The page reports milliseconds and the library takes seconds: 4.2 becomes 0.0042.
        state.SetIterationTime(parts[1].toDouble() / 1000.0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blobSize);
}

void BM_AppcontentGet1MiB(benchmark::State& state) {
    fetch(state, QUrl(QStringLiteral("appcontent://bench/")), QStringLiteral("appcontent://bench/blob"));
}
BENCHMARK(BM_AppcontentGet1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_QrcGet1MiB(benchmark::State& state) {
    fetch(state, QUrl(QStringLiteral("qrc:/bench/")), QStringLiteral("qrc:/bench/blob.bin"));
}
BENCHMARK(BM_QrcGet1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Rurezizer::posix::prepareWebEngineEnvironment();
    // Qt WebEngine needs custom schemes registered before the application object exists; the
    // shared context attribute below must also be set before it.
    Rurezizer::Web::registerWebEngineSchemes();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // QApplication keeps references to its argument count and vector, so they are static; the real
    // arguments are left for the benchmark library.
    static int count = 1;
    static char name[] = "softphone_web_bench";
    static char* arguments[] = {name, nullptr};
    auto application = std::make_unique<QApplication>(count, arguments);
    if (blob().size() != blobSize)
        return 1;
    environment = new Environment();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The web profile must be gone before the application it runs under.
    delete environment;
    application.reset();
    return 0;
}
