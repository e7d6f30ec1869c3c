// The desktop's two heavy file operations beside the tools a user would reach for, in one run:
//   - exporting 50 MB of logs (200 files) as a gzip tar (DiagnosticUtils::exportFolder, the save dialog
//     answered at once) beside `tar czf` of the same folder (goal: at most 1.5 times);
//   - storing a 4000 x 3000 JPEG at a resolution limit of 1920 (MessageAttachmentsUtils) beside
//     ImageMagick's `convert -resize 1920x1920` (goal: at most 2 times).
// Both sides' results are checked: the archives list the same files, the stored image and convert's
// are both 1440 pixels high. Wall time (UseRealTime); our side's CPU is the process's, every thread,
// and the tools' CPU is reported beside as "child_cpu_ms" (getrusage of the children).
#include "ApplicationModules.h"
#include "Utils/DiagnosticUtils.h"
#include "Utils/FileUtils.h"
#include "Utils/MessageAttachmentsUtils.h"

#include "krel_message_pump.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdlib>
#include <random>

namespace {

// Points at a local of main, which sets it before the benchmarks run. The helpers below use it
// without a null check, so none may be called earlier, for example from a static initializer.
QTemporaryDir* work = nullptr;

double childCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // The kernel counts only children that have ended and been waited for, and the total runs from
    // process start, so callers subtract an earlier reading. User and system time are added: 1 s
    // and 250000 microseconds give 1250 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

QString logsFolder() {
    // The folder is written on the first call only and then shared. The library may call a
    // benchmark function several times with different iteration counts, and this keeps those calls
    // from writing the logs again.
    static const QString folder = [] {
        const QString path = work->path() + "/Logs";
        QDir().mkpath(path);
        std::mt19937 random(7);
        const char* words[] = {"INVITE", "sip:alice@example.com", "SIP/2.0", "Via:", "branch=z9hG4bK", "200 OK",
                               "Call-ID:", "CSeq: 1", "REGISTER", "Contact:", "<sip:bob@192.0.2.7:5060>", "expires=3600"};
        for (int f = 0; f < 200; ++f) {
            QFile file(path + QString("/softphone_%1.log").arg(f));
            file.open(QIODevice::WriteOnly);
            QByteArray text;
            // A file ends with the first line that takes it to 256000 bytes or more, which over
            // 200 files gives about 51 MB.
            while (text.size() < 250 * 1024) {
                text += QByteArray::number(quint32(random()) % 100000) + " [Info] ";
                // The 12 in the index is the length of the word list above and must change with
                // it.
                for (int w = 0; w < 8; ++w)
                    text += QByteArray(words[random() % 12]) + ' ';
                text += QByteArray::number(quint32(random()), 16) + '\n';
            }
            file.write(text);
        }
        return path;
    }();
    return folder;
}

class Answer final : public SaveFileDialog {
public:
    // Returns the preset path without showing anything, so no user is waited for.
    QString run(const SaveFileRequest&) override { return path; }
    QString path;
};

class NoBrowser final : public SystemOpener {
public:
    // Reports success without opening anything, so an export cannot start a browser.
    bool openUrl(const QUrl&) override { return true; }
};

QStringList listed(const QString& archive) {
    QProcess tar;
    tar.start("/usr/bin/tar", {"-tzf", archive});
    // A timeout of -1 waits until tar ends, however long the listing takes.
    tar.waitForFinished(-1);
    QStringList names = QString::fromUtf8(tar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Archives made from "." list "./" and "./softphone_0.log". Cutting the prefix turns the first
    // into an empty name, which is why empty names are removed after this loop and not only by the
    // split. The result is sorted to match QDir's order by name.
    for (QString& name : names)
        if (name.startsWith("./"))
            name = name.mid(2);
    names.removeAll(".");
    names.removeAll("");
    names.sort();
    return names;
}

void ExportLogsAsTarGz(benchmark::State& state) {
    const QString logs = logsFolder();
    Answer answer;
    // Despite its suffix the file is read back as gzip data, because listed passes -z to tar.
    answer.path = work->path() + "/ours.tar";
    NoBrowser browser;
    // The guards receive pointers to objects declared before them, so they are destroyed first and
    // never outlive what they point to.
    FileUtils::ScopedDesktop desktop(&browser, &answer);
    DiagnosticUtils::Folders folders;
    folders.exportScratch = krel::filesystem2::path(krel::string_ref((work->path() + "/scratch").toStdString().c_str()));
    DiagnosticUtils::ScopedHooks hooks(folders, nullptr);
    const krel::string source = krel::string(krel::string_ref(logs.toStdString().c_str()));
    for (auto _ : state) {
        if (!DiagnosticUtils::exportFolder(krel::filesystem2::path(source.view()), "allSipLogs.tar"))
            state.SkipWithError("the export failed");
    }
    // The check comes after the loop, so it is not timed, and it looks at the archive of the last
    // iteration.
    if (listed(answer.path) != QDir(logs).entryList(QDir::Files, QDir::Name))
        state.SkipWithError("the archive does not list the folder's files");
}

void TarCzfOfTheSameFolder(benchmark::State& state) {
    const QString logs = logsFolder();
    const QString out = work->path() + "/tar.tar.gz";
    const double before = childCpuMs();
    for (auto _ : state)
        if (QProcess::execute("/usr/bin/tar", {"czf", out, "-C", logs, "."}) != 0)
            state.SkipWithError("tar failed");
    // Read before the listing below starts another tar, whose CPU time would otherwise be counted
    // too.
    state.counters["child_cpu_ms"] = benchmark::Counter((childCpuMs() - before) / double(state.iterations()));
    if (listed(out) != QDir(logs).entryList(QDir::Files, QDir::Name))
        state.SkipWithError("tar's archive does not list the folder's files");
}

QString photo() {
    // Made once, on first use. The added noise gives the JPEG coder detail that a bare gradient
    // would not have.
    static const QString path = [] {
        const QString file = work->path() + "/photo.jpg";
        QProcess::execute("/usr/bin/convert", {"-size", "4000x3000", "gradient:#2060a0-#e0c040", "-attenuate", "0.4",
                                               "+noise", "Gaussian", "-quality", "92", file});
        return file;
    }();
    return path;
}

void StoreAt1920(benchmark::State& state) {
    const QUrl source = QUrl::fromLocalFile(photo());
    QString stored;
    for (auto _ : state) {
        const std::optional<Rurezizer::EventHistory::Attribute> value =
            MessageAttachmentsUtils::prepareImageAttachment(source, {1920, 0});
        if (!value) {
            state.SkipWithError("the image was refused");
            break;
        }
        // Checking and deleting stay out of the measured time. ResumeTiming has to be reached
        // before the next iteration.
        state.PauseTiming();
        stored = MessageAttachmentsUtils::expandedPath(QString::fromUtf8(value->value.data(), value->value.size()));
        // 4000 x 3000 scaled to a width of 1920 gives 3000 * 1920 / 4000 = 1440 rows, so the
        // height shows that the image was resized in proportion.
        if (QImageReader(stored).size().height() != 1440)
            state.SkipWithError("the stored image is not 1440 high");
        QFile::remove(stored);
        state.ResumeTiming();
    }
}

void ConvertResize1920(benchmark::State& state) {
    const QString out = work->path() + "/convert.jpg";
    const double before = childCpuMs();
    for (auto _ : state)
        if (QProcess::execute("/usr/bin/convert", {photo(), "-resize", "1920x1920", out}) != 0)
            state.SkipWithError("convert failed");
    state.counters["child_cpu_ms"] = benchmark::Counter((childCpuMs() - before) / double(state.iterations()));
    if (QImageReader(out).size().height() != 1440)
        state.SkipWithError("convert's image is not 1440 high");
}

// UseRealTime also makes wall time decide the number of iterations. For the tools this matters:
// this process mostly sleeps while they run, so its own CPU time says little about the length of a
// run.
BENCHMARK(ExportLogsAsTarGz)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(TarCzfOfTheSameFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StoreAt1920)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(ConvertResize1920)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Being a local of main, the folder outlives all benchmarks and is deleted with everything in
    // it on return.
    QTemporaryDir folder;
    work = &folder;
    // The store lives under the SDK's data folder: a home of the run's own.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(name, folder.path().toLocal8Bit().constData(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Rurezizer::registerApplicationModules(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
    krel::message_pump pump;
    // The platform and home variables are set before this line because Qt reads its platform
    // choice while the application object is constructed.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
