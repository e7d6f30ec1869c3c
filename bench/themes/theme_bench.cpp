// The theme's two heavy operations beside their plain counterparts, in one run:
//   - a full refresh (join the 17 sheets, load the defaults, recolour the icons, resolve, apply to a
//     window of about 300 widgets) beside QApplication::setStyleSheet of the same resolved text alone
//     on the same window (goal: at most 2 times);
//   - installing a theme package of about 5 MB in 300 files beside `unzip -q -o` of the same archive
//     into an empty folder (goal: at most 1.5 times).
// Off screen (QT_QPA_PLATFORM=offscreen); the window is shown so that applying a sheet polishes it.
#include "Themes/Resources.h"
#include "Themes/ThemePackage.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>

namespace {

QTemporaryDir* data = nullptr;
QWidget* window = nullptr;

// About 300 widgets with the object names and properties the sheets select on.
QWidget* makeWindow() {
    auto* top = new QWidget;
    top->setObjectName("centralwidget");
    auto* layout = new QVBoxLayout(top);
    for (int row = 0; row < 30; ++row) {
        auto* line = new QWidget(top);
        auto* inner = new QHBoxLayout(line);
        for (int i = 0; i < 9; ++i) {
            QWidget* w = (i % 3 == 0) ? static_cast<QWidget*>(new QPushButton(QString::number(i), line))
                                      : static_cast<QWidget*>(new QLabel(QString::number(i), line));
            w->setProperty(i % 2 ? "primary" : "detailHint", true);
            inner->addWidget(w);
        }
        layout->addWidget(line);
    }
    top->resize(800, 900);
    top->show();
    QCoreApplication::processEvents();
    return top;
}

// Two installed themes taken in turn, as a re-theming does: each refresh applies a sheet that differs
// from the one in force.
void installTheme(int which) {
    QDir().mkpath(data->path() + "/theme");
    QFile meta(data->path() + "/theme/meta.json");
    meta.open(QIODevice::WriteOnly | QIODevice::Truncate);
    meta.write(which ? R"({"values": {"desktopth_color_bg_main": "#203040", "desktopth_color_base_primary": "#405060"}})"
                     : R"({"values": {"desktopth_color_bg_main": "#EAE3F6"}})");
}

void FullRefresh(benchmark::State& state) {
    Resources& resources = Resources::instance();
    int which = 0;
    for (auto _ : state) {
        state.PauseTiming();
        installTheme(which ^= 1);
        state.ResumeTiming();
        resources.refresh(false);
        QCoreApplication::processEvents();
    }
}

// The build alone (tables, recoloured icons, resolution), without applying: where a refresh's time goes.
void BuildOnly(benchmark::State& state) {
    const QString theme = data->path() + "/theme";
    for (auto _ : state) {
        Themes::ThemeBuild build = Resources::buildThemedStylesheet({}, theme);
        benchmark::DoNotOptimize(build.sheet.resolve());
        state.PauseTiming();
        QDir(build.preparedFolder).removeRecursively();
        state.ResumeTiming();
    }
}

void SetStyleSheetOfTheResolvedText(benchmark::State& state) {
    QString resolved[2];
    for (int which : {0, 1}) {
        installTheme(which);
        Resources::instance().refresh(false);
        resolved[which] = qApp->styleSheet();
    }
    int which = 0;
    for (auto _ : state) {
        qApp->setStyleSheet(resolved[which ^= 1]);
        QCoreApplication::processEvents();
    }
}

QString packagePath() {
    static const QString path = [] {
        const QString zip = data->path() + "/package.zip";
        const QString script = "import zipfile, random\n"
                               "random.seed(7)\n"
                               "z = zipfile.ZipFile('" + zip + "', 'w', zipfile.ZIP_DEFLATED)\n"
                               "z.writestr('Theme/meta.json', '{}')\n"
                               "for n in range(299):\n"
                               "    body = bytes(random.getrandbits(8) for _ in range(8000)) + b'<svg/>' * 1400\n"
                               "    z.writestr('Theme/file%03d.svg' % n, body)\n"
                               "z.close()\n";
        QProcess::execute("python3", {"-c", script});
        return zip;
    }();
    return path;
}

void UnpackThemePackage(benchmark::State& state) {
    const QString zip = packagePath();
    const krel::string from = krel::string(krel::string_ref(zip.toStdString().c_str()));
    const QString to = data->path() + "/theme";
    for (auto _ : state) {
        if (!Themes::unpackThemePackage(krel::filesystem2::path(from.view()),
                                        krel::filesystem2::path(krel::string_ref(to.toStdString().c_str()))))
            state.SkipWithError("the package was refused");
    }
}

void UnzipIntoAnEmptyFolder(benchmark::State& state) {
    const QString zip = packagePath();
    const QString to = data->path() + "/unzipped";
    for (auto _ : state) {
        state.PauseTiming();
        QDir(to).removeRecursively();
        QDir().mkpath(to);
        state.ResumeTiming();
        if (QProcess::execute("unzip", {"-q", "-o", zip, "-d", to}) != 0)
            state.SkipWithError("unzip failed");
    }
}

BENCHMARK(FullRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(SetStyleSheetOfTheResolvedText)->Unit(benchmark::kMillisecond);
BENCHMARK(UnpackThemePackage)->Unit(benchmark::kMillisecond);
BENCHMARK(UnzipIntoAnEmptyFolder)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QTemporaryDir folder;
    data = &folder;
    Resources::instance().setDataDirectory(folder.path());
    std::unique_ptr<QWidget> shown(makeWindow());
    window = shown.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
