/*
 * Packs files and a generated description into one compressed archive under a freshly reserved
 * name, and offers this as a command. Entries gather in _archive until start, which has
 * prepareReport reserve the file and add the description, then hands the path to the writer. From
 * there checkArchive follows the writer through its notices until it has finished or failed.
 * Failures collect in _errors, and fail closes them with a general message. The command at the end
 * adds its arguments as entries and turns a message pump until the state leaves Creating.
 */
#include "Utils/ProblemReporter.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Qt/krel_qt_string.h"
#include "krel_file.h"
#include "krel_folder.h"
#include "krel_message_pump.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QFileInfo>
#include <QString>

#include <cstdio>

namespace {

QString q(krel::array_const_ref<char> text) {
    return krel::qt::to_qstring(text);
}

krel::string k(const QString& text) {
    return krel::qt::to_string(text);
}

// The source revision the build carries, as the archive's name and the header show it.
QString revision() {
    // At most 11 characters; a shorter hash is used whole.
    return q(Rurezizer::BuildConfiguration::commitHash()).left(11);
}

// The folder needs the execute bit as well, because without it the owner could not open files
// inside.
constexpr QFile::Permissions ownerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions ownerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

} // namespace

ProblemReporter::ProblemReporter()
    : _title(k(q(Rurezizer::BuildConfiguration::applicationName()) + QStringLiteral(" Desktop Application Problem Report"))),
      _description(krel::string_ref("No description.")) {}

void ProblemReporter::setOutputDirectory(krel::filesystem2::path directory) {
    _outputDirectory = std::move(directory);
}

// Going straight to Created also makes a later start do nothing, as that requires Idle.
void ProblemReporter::setReportFile(krel::filesystem2::path file) {
    _reportFile = std::move(file);
    setState(Created);
}

void ProblemReporter::addFile(krel::string name, krel::filesystem2::path file) {
    _archive.add(krel::filesystem2::path(name.view()), krel::file_archive::tar::entry_source::from_file(std::move(file)));
}

// Reads the log into memory because the mask works on text. The entry is built from the masked
// copy, not from the path, so the archive gets what masked() returned. On false no entry has been
// added.
bool ProblemReporter::addTrafficLog(const krel::filesystem2::path& log) {
    QFile file(q(log.to_string().view()));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    const krel::string plain(krel::array_const_ref<char>(bytes.constData(), static_cast<std::int32_t>(bytes.size())));
    krel::string hidden = ::Security::SensitiveFieldsServiceImpl::instance().masked(plain.view());
    _archive.add(krel::filesystem2::path(krel::string_ref(trafficLogName)),
                 krel::file_archive::tar::entry_source::from_text(std::move(hidden)));
    return true;
}

// Works once per object, since no code here leads back to Idle. If preparation failed, the writer
// must not run, because no file was reserved for it.
void ProblemReporter::start() {
    if (_state != Idle)
        return;
    prepareReport();
    if (_state == Failed)
        return;
    _archive.write(_reportFile, 1);
    // The first check is made directly: it installs the notice and also handles a writer that is
    // already done.
    checkArchive();
}

// The state is stored before the notice is posted, so an observer reads the new value. Setting the
// current state again posts nothing.
void ProblemReporter::setState(State state) {
    if (state == _state)
        return;
    _state = state;
    _stateNotice.post();
}

krel::string ProblemReporter::reportText(std::int64_t seconds) const {
    // Formatted in UTC from whole seconds, so the milliseconds are always 000: 0 gives
    // "1970-01-01T00:00:00.000Z".
    const QString time =
        QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
    // All seven values go into one arg call, which substitutes them in a single pass; a "%1"
    // inside a value is therefore not replaced again.
    QString text = QStringLiteral("%1 Desktop Application\n"
                                  "        Version: %2\n"
                                  "Library Version: %3\n"
                                  "         App Id: %4\n"
                                  "          Build: %5~%6\n"
                                  "    Report Time: %7\n")
                       .arg(q(Rurezizer::BuildConfiguration::applicationName()), q(Rurezizer::BuildConfiguration::applicationVersion()),
                            q(Rurezizer::BuildConfiguration::libraryVersion()), q(Rurezizer::BuildConfiguration::applicationId()),
                            q(Rurezizer::BuildConfiguration::applicationBuild()), revision(), time);
    text += QStringLiteral("\n\n") + q(_title.view()) + QStringLiteral("\n\n") + q(_description.view());
    // Existing CR LF pairs are reduced to LF first; otherwise the second step would turn them into
    // CR CR LF. "a\r\nb\nc" becomes "a\nb\nc" and then "a\r\nb\r\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return k(text);
}

void ProblemReporter::prepareReport() {
    setState(Creating);
    // The clock is read once, so the archive's name and the description carry the same time.
    const std::int64_t seconds = krel::time::now_seconds64().value;
    createReportFile(seconds);
    if (_state == Failed)
        return;
    _archive.add(krel::filesystem2::path(krel::string_ref(descriptionName)),
                 krel::file_archive::tar::entry_source::from_text(reportText(seconds)));
}

void ProblemReporter::createReportFile(std::int64_t seconds) {
    QString folder = _outputDirectory.empty() ? QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                                              : q(_outputDirectory.to_string().view());
    // The result can be ignored: a folder that could not be made shows up when the file is opened
    // below.
    const krel::filesystem2::path directory(k(folder).view());
    (void)krel::filesystem2::create_directories(directory);
    // The reports hold the user's logs: their folder is the user's alone, also when it was there before.
    if (!_outputDirectory.empty())
        QFile::setPermissions(folder, ownerOnlyFolder);
    const QString head = QStringLiteral("%1-%2~%3-T%4")
                             .arg(QLatin1String(namePrefix), q(Rurezizer::BuildConfiguration::applicationVersion()), revision())
                             .arg(seconds);
    // Only a taken name repeats the loop; success and every other error leave it. A replaced
    // random source must therefore yield a new number at some point.
    for (;;) {
        std::uint32_t random = 0;
        if (_random)
            random = _random();
        else
            krel::random::secure_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
        // Eight hex digits padded with zeros: 255 gives "-R000000FF.tar.gz". Upper-casing applies
        // to this suffix only, not to head, and the replace restores the lower-case extension.
        const QString name = head + QStringLiteral("-R%1.tar.gz").arg(random, 8, 16, QLatin1Char('0')).toUpper().replace(
                                                                       QStringLiteral(".TAR.GZ"), QStringLiteral(".tar.gz"));
        _reportFile = directory / k(name).view();
        namespace file = krel::filesystem2::file;
        file::open_result result;
        // create_new tests for the name and takes it in one step, so two reporters cannot both
        // reserve the same file.
        auto reserved = file::open(_reportFile, file::create_new | file::access_read | file::access_write, &result);
        if (result == file::open_result::already_exists)
            continue;
        if (result == file::open_result::success) {
            (void)file::close(reserved);
            // Narrowed while the file is still empty, before any log content reaches it.
            QFile::setPermissions(q(_reportFile.to_string().view()), ownerOnlyFile);
            return;
        }
        const krel::string note =
            k(QStringLiteral("Failed to create problem report file:\n") + q(_reportFile.to_string().view()));
        // The specific cause goes in first, since fail adds the general message after it.
        _errors.push(file::open_result::to_error_code(result), KREL_LOCATION, note.view());
        fail();
        return;
    }
}

void ProblemReporter::checkArchive() {
    // A new message is placed on each call and before the state is read, so a change that comes
    // after the read still leads back here.
    _archive.notice() = krel::make_message([this] { checkArchive(); });
    switch (_archive.state()) {
    case krel::file_archive::tar::writer::finished:
        // Set again on the finished archive, so the mode holds even if writing changed it.
        QFile::setPermissions(q(_reportFile.to_string().view()), ownerOnlyFile);
        setState(Created);
        return;
    case krel::file_archive::tar::writer::failed:
        _archive.append_errors(_errors);
        // A report that is not whole is no report: nothing half-written stays behind.
        QFile::remove(q(_reportFile.to_string().view()));
        fail();
        return;
    // The writer is still busy; the notice installed above brings the next check.
    default:
        return;
    }
}

// The guard keeps the closing message from being added twice, and the errors are complete before
// the state changes.
void ProblemReporter::fail() {
    if (_state == Failed)
        return;
    _errors.push(krel::generic_error::make(krel::generic_error::subcomponent_failure), KREL_LOCATION,
                 krel::string_ref("Failed to submit problem report."));
    setState(Failed);
}

int runSubmitProblemReportCommand(const QStringList& arguments, const krel::filesystem2::path& folder) {
    // Declared before the reporter, so the pump exists first and is destroyed last.
    krel::message_pump pump;
    ProblemReporter reporter;
    reporter.setOutputDirectory(folder);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Both options take the next argument as their file. For "--stack-trace a.txt b.log",
        // a.txt goes in as "StackTrace.txt" and b.log under its own name; an option in last place
        // ends the command with 1.
        const bool named = argument == QLatin1String("--stack-trace") || argument == QLatin1String("--traffic-log");
        if (named && i + 1 >= arguments.size()) {
            std::fprintf(stderr, "%s needs a file\n", argument.toLocal8Bit().constData());
            return 1;
        }
        if (argument == QLatin1String("--traffic-log")) {
            if (!reporter.addTrafficLog(krel::filesystem2::path(k(arguments[++i]).view()))) {
                std::fprintf(stderr, "The SIP log cannot be read\n");
                return 1;
            }
            continue;
        }
        // "--traffic-log" has been dealt with above, so named can only mean "--stack-trace" here.
        const QString file = named ? arguments[++i] : argument;
        const QString name = named ? QLatin1String(ProblemReporter::stackTraceName) : QFileInfo(file).fileName();
        // The entry name has no directories, while the source path is made absolute and no longer
        // depends on the working directory.
        reporter.addFile(k(name), krel::filesystem2::path(k(QFileInfo(file).absoluteFilePath()).view()));
    }
    reporter.start();
    pump.run_until_idle();
    // The writer's notices arrive through the pump, so the state can leave Creating only while it
    // is being turned.
    while (reporter.state() == ProblemReporter::Creating)
        pump.run_once(1000);
    // Errors go to stderr and only the path to stdout, so a calling process can read the path by
    // itself.
    if (reporter.state() != ProblemReporter::Created) {
        krel::string errors;
        reporter.errors().to_string(errors);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(errors.size()), errors.data());
        return 1;
    }
    const krel::string path = reporter.reportFile().to_string();
    std::fprintf(stdout, "%.*s\n", static_cast<int>(path.size()), path.data());
    return 0;
}
