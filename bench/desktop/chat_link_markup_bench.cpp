// Link markup of 10,000 chat messages (escaped text, web, telephone and SIP anchors, line breaks)
// beside Qt::convertFromPlainText of the same texts, the rich text Qt itself makes of plain text.
// Both results are read back with QTextDocument before timing: they must show the same text. CPU is
// the process's (every thread).
#include "Utils/QWidgetUtils.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QStringList>
#include <QTextDocument>

#include <cstdlib>
#include <memory>

namespace {

QStringList messages() {
    static const char* const shapes[] = {
        "ok, see you at 5 (%1)",
        "the notes are at https://intranet.example.com/notes?id=%1&v=2, read them",
        "call me back\nat tel:+4930123%1",
        "www.example.org/%1 has the slides\nand the video",
        "1 < 2 && \"quoted\" 'text' %1 > 0",
        "meet sip:room%1@conference.example.com",
        "a longer message that goes on for a while without any link in it at all, number %1",
    };
    QStringList out;
    for (int i = 0; i < 10000; ++i)
        out.append(QString::fromUtf8(shapes[i % 7]).arg(i));
    return out;
}

QString shown(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText().simplified();
}

QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "chat_link_markup_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
    return *app;
}

bool sameText(const QStringList& texts) {
    for (int i = 0; i < 7; ++i)
        if (shown(QWidgetUtils::linkifyText(texts[i])) != shown(Qt::convertFromPlainText(texts[i])))
            return false;
    return true;
}

void BM_LinkMarkup(benchmark::State& state) {
    application();
    const QStringList texts = messages();
    if (!sameText(texts)) {
        state.SkipWithError("the markup shows another text than Qt's");
        return;
    }
    for (auto _ : state)
        for (const QString& text : texts)
            benchmark::DoNotOptimize(QWidgetUtils::linkifyText(text));
    state.SetItemsProcessed(state.iterations() * texts.size());
}

void BM_QtConvertFromPlainText(benchmark::State& state) {
    application();
    const QStringList texts = messages();
    for (auto _ : state)
        for (const QString& text : texts)
            benchmark::DoNotOptimize(Qt::convertFromPlainText(text));
    state.SetItemsProcessed(state.iterations() * texts.size());
}

BENCHMARK(BM_LinkMarkup)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_QtConvertFromPlainText)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
