// The QML host's start beside a bare Qt engine, in one run: making the program's engine (interceptor,
// image provider, helper script, service proxies) and the first frame of a QmlWidget showing a
// document of the "Controls" module, beside a bare QQmlApplicationEngine with only the import path
// and a QQuickWidget showing the same document (goal: at most 1.3 times). Both engines are made anew
// in each iteration, so each compiles the document and the controls. Off screen, Qt Quick's software
// renderer; CPU of every thread of the process.
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Gui/Qml/QmlWidget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QQmlContext>
#include <QQuickWidget>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

QTemporaryDir* folder = nullptr;
QString document;

const char* const colours[] = {"desktopth_color_bg_main", "desktopth_color_base_primary",
                               "desktopth_color_base_primary_focus", "desktopth_color_text_button",
                               "desktopth_color_bg_input", "desktopth_color_text_detail_headings",
                               "desktopth_color_text_main_headings", "desktopth_color_base_tertiary",
                               "desktopth_color_text_detail_hint", "desktopth_color_base_tertiary_focus"};

void setTheme(QQmlContext* context) {
    for (const char* colour : colours)
        context->setContextProperty(QLatin1String(colour), QStringLiteral("#336699"));
    context->setContextProperty(QStringLiteral("globalFont"), QStringLiteral("DejaVu Sans"));
}

bool firstFrame(QQuickWidget& widget) {
    widget.resize(500, 300);
    widget.show();
    const QImage frame = widget.grabFramebuffer();
    return !frame.isNull() && widget.status() == QQuickWidget::Ready;
}

void OurEngineAndWidget(benchmark::State& state) {
    for (auto _ : state) {
        QmlEngine::createInstance();
        setTheme(QmlEngine::instance()->rootContext());
        {
            QmlWidget widget;
            widget.loadSource(QUrl::fromLocalFile(document).toString());
            if (!firstFrame(widget))
                state.SkipWithError("the document did not show");
        }
        QmlEngine::destroyInstance();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void BareEngineAndWidget(benchmark::State& state) {
    for (auto _ : state) {
        auto engine = std::make_unique<QQmlApplicationEngine>();
        engine->addImportPath(QStringLiteral(":/Gui/Qml/"));
        // The controls call pt(); a bare engine is given the one function they need.
        engine->globalObject().setProperty(QStringLiteral("pt"),
                                           engine->evaluate(QStringLiteral("(function (v) { return v * 0.75; })")));
        setTheme(engine->rootContext());
        {
            QQuickWidget widget(engine.get(), nullptr);
            widget.setResizeMode(QQuickWidget::SizeRootObjectToView);
            widget.setSource(QUrl::fromLocalFile(document));
            if (!firstFrame(widget))
                state.SkipWithError("the document did not show");
        }
        engine.reset();
    }
}

BENCHMARK(OurEngineAndWidget)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BareEngineAndWidget)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    QApplication application(argc, argv);
    Rurezizer::registerQmlTypes();
    QTemporaryDir made;
    folder = &made;
    document = made.filePath(QStringLiteral("Document.qml"));
    QFile file(document);
    file.open(QIODevice::WriteOnly);
    file.write("import QtQuick\nimport Controls 1.0\nColumn {\n"
               "    CustomButton { text: \"Call\" }\n    ThemedButton { text: \"Themed\" }\n"
               "    ElidedLabel { width: 100; text: \"A label too long to be shown whole\" }\n"
               "    EmptyTextRectangle { width: 200; emptyText: \"Nothing\" }\n"
               "    ContactAvatar { shouldShowInitials: true; contactInitials: \"AS\" }\n}\n");
    file.close();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
