// The messaging activation window's page load until its web channel is ready, beside the same page
// in a bare QWebEngineView with a QWebChannel, the same injected scripts and the same native object
// (goal: at most 1.2 times). The page (a local file) reports readiness itself: it posts true on its
// message port as soon as the channel's object is there, so the time runs from making the window (or
// the bare view) until the native object is called. Rounds alternate ours and the bare view, the
// order turning each round, the first round not counted.
//
// Run by hand: softphone_message_activation_bench (SOFTPHONE_ACTIVATION_ROUNDS counted rounds,
// default 10).
#include "Gui/Web/MessageActivation/MessageActivationMediator.h"
#include "Gui/Web/MessageActivation/MessageActivationWidget.h"
#include "Gui/Web/WebEngineSchemes.h"
#include "Posix/WebEngineEnvironment_Posix.h"

#include "desktop_bench_report.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Times a page load up to the moment the page calls a native object, once through the program's
// own widget and once through a bare view assembled here with the same scripts. The first
// benchmark to run makes the World and its measure() runs the whole series of paired rounds; the
// second finds it measured and only reports its side. Both kinds of round load the same local file
// and wait in pumpUntil for a signal that sets a local flag. The World holds the web profile, so
// it is made after the application and dropped before it.
const char page[] = R"(<!DOCTYPE html><html><body><script>
var ready = setInterval(function () {
  if (window.Tarvento && window.Tarvento.native) {
    clearInterval(ready);
    window.Tarvento.messageChannel.port2.postMessage(true);
  }
}, 1);
</script></body></html>)";

// The flag is taken by reference because a signal handler sets it while events are processed here;
// a copy would never change. The flag is returned rather than the state of the deadline, so a
// signal in the last pass still counts.
bool pumpUntil(const bool& done, int ms) {
    const QDeadlineTimer deadline(ms);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done;
}

// Joins the channel API and the bridge into one source, the API first so that its definitions are
// there when the bridge runs. If either can't be opened the result is empty, and measure() then
// runs no rounds.
QString scripts() {
    QFile api(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile bridge(QStringLiteral(":/Resources/Scripts/MessageActivation.js"));
    if (!api.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(api.readAll() + bridge.readAll());
}

std::optional<double> ourRound(const QString& url) {
    bool done = false;
    // Taken before the widget is constructed, so making the window is part of the figure. A page
    // that stays silent for 20 s gives no figure.
    const Clock::time_point begin = Clock::now();
    auto widget = std::make_unique<MessageActivationWidget>(url, nullptr, [](const QUrl&, QWebEnginePage::Feature) {
        return false;
    });
    QObject::connect(widget.get(), &MessageActivationWidget::messageActivationStateChanged, [&] { done = true; });
    widget->show();
    if (!pumpUntil(done, 20000))
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

std::optional<double> bareRound(const QString& url, QWebEngineProfile& profile, const QString& source) {
    bool done = false;
    const Clock::time_point begin = Clock::now();
    auto view = std::make_unique<QWebEngineView>();
    // The page is a child of the view and goes with it, while the profile is the caller's and is
    // reused by the next bare round.
    auto* webPage = new QWebEnginePage(&profile, view.get());
    view->setPage(webPage);
    QWebEngineScript script;
    script.setSourceCode(source);
    // Injected at document creation, the script runs before the page's own. It shares the main
    // world with the page, which could not otherwise see the window.Tarvento object it polls for.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(true);
    script.setWorldId(QWebEngineScript::MainWorld);
    webPage->scripts().insert(script);
    MessageActivationMediator mediator;
    QWebChannel channel;
    webPage->setWebChannel(&channel, QWebEngineScript::MainWorld);
    // Registered before the load starts, so the object is already on the channel when the page's
    // script connects. The name is the one the script looks it up by.
    channel.registerObject(QStringLiteral("messageActivationMediator"), &mediator);
    QObject::connect(&mediator, &MessageActivationMediator::messageActivationStateChanged, [&] { done = true; });
    view->load(QUrl(url));
    view->show();
    const bool heard = pumpUntil(done, 20000);
    // The mediator and the channel are locals, so the object is taken off the channel and the view
    // destroyed while both still exist.
    channel.deregisterObject(&mediator);
    view.reset();
    if (!heard)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

struct World {
    // Declared first, so the folder with the page is removed only after the profile is gone.
    QTemporaryDir folder;
    QString url;
    QString source;
    std::unique_ptr<QWebEngineProfile> profile;
    std::vector<double> ours;
    std::vector<double> bare;
    bool measured = false;

    World() {
        QFile file(folder.filePath(QStringLiteral("activate.html")));
        if (file.open(QIODevice::WriteOnly))
            file.write(page);
        // Closing flushes the page to disk before a view loads it.
        file.close();
        url = QUrl::fromLocalFile(file.fileName()).toString();
        source = scripts();
        profile = std::make_unique<QWebEngineProfile>();
    }

    void measure() {
        // A second call returns at once, so both benchmarks report from the same series. With no
        // script source the lists stay empty and both report an error.
        if (measured || source.isEmpty())
            return;
        measured = true;
        const char* given = std::getenv("SOFTPHONE_ACTIVATION_ROUNDS");
        // An unset variable, text that isn't a number, zero and negative values all give 10.
        const int rounds = given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 10;
        // Runs one pair more than asked for: with 10 there are 11, and round 0 is dropped as
        // warm-up. Even rounds start with ours and odd ones with the bare view, so the counted
        // rounds 1 to 10 have each side first five times.
        for (int round = 0; round <= rounds; ++round) {
            const bool oursFirst = round % 2 == 0;
            std::optional<double> a;
            std::optional<double> b;
            if (oursFirst) {
                a = ourRound(url);
                b = bareRound(url, *profile, source);
            } else {
                b = bareRound(url, *profile, source);
                a = ourRound(url);
            }
            if (round == 0)
                continue;
            // Each side is kept on its own, so a timeout loses only that side's figure and the two
            // lists can differ in length.
            if (a)
                ours.push_back(*a);
            if (b)
                bare.push_back(*b);
        }
    }
};

// Held by a pointer rather than as a static local, so that main can destroy it while the
// application still exists. It is built on first use, when a benchmark runs.
std::unique_ptr<World> made;
World& world() {
    if (!made)
        made = std::make_unique<World>();
    return *made;
}

void BM_ActivationChannelReady_Ours(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (w.ours.empty()) {
        state.SkipWithError("the page never reported its channel ready");
        return;
    }
    desktop_bench::report(state, w.ours);
    // Medians of 240 ms and 200 ms give 1.2; a ratio of 0 means the bare view has no figures.
    state.counters["ratio_to_bare_view"] = w.bare.empty() ? 0 : desktop_bench::median(w.ours) / desktop_bench::median(w.bare);
}

void BM_ActivationChannelReady_BareView(benchmark::State& state) {
    World& w = world();
    w.measure();
    if (w.bare.empty()) {
        state.SkipWithError("the bare view's page never reported its channel ready");
        return;
    }
    desktop_bench::report(state, w.bare);
}

// One iteration is enough, since the repetition is in the rounds of measure() and not in the
// library's loop.
BENCHMARK(BM_ActivationChannelReady_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivationChannelReady_BareView)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    Rurezizer::posix::prepareWebEngineEnvironment();
    Rurezizer::Web::registerWebEngineSchemes();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int count = 1;
    static char name[] = "softphone_message_activation_bench";
    static char* arguments[] = {name, nullptr};
    auto application = std::make_unique<QApplication>(count, arguments);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Destroys the web profile before the application; if no benchmark ran, the pointer is null
    // and this does nothing.
    made.reset();
    application.reset();
    return 0;
}
