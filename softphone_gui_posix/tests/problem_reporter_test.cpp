// Problem reports: the archive GNU tar and gzip read back, its name and the collision rule, the
// description's line ends, the masked SIP log, the states and their notices, and the failures that
// leave no half-written report.
#include "Utils/ProblemReporter.h"

#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Qt/krel_qt_string.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

krel::filesystem2::path kpath(const fs::path& path) {
    return krel::filesystem2::path(krel::string_ref(path.string().c_str()));
}

std::string text(const krel::filesystem2::path& path) {
    const krel::string t = path.to_string();
    // Built from pointer and length, so the copy does not depend on a terminating zero.
    return std::string(t.data(), std::size_t(t.size()));
}

void put(const fs::path& path, const std::string& content) {
    QFile file(QString::fromStdString(path.string()));
    // A failure here is recorded but returns only from this helper; the calling test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Opened without text mode, so bytes such as CR LF reach the disk as given. The file is closed
    // on return, before a reporter reads it.
    file.write(content.data(), qint64(content.size()));
}

// The program's exit code and standard output.
std::pair<int, QByteArray> run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // False for a program that could not start as well as for one still running after 60 seconds,
    // so either one fails the test.
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), process.readAllStandardOutput()};
}

// Names come in the order they are stored, so comparing the list also fixes the order of the
// entries.
QStringList members(const std::string& archive) {
    const auto [code, out] = run("/usr/bin/tar", {"-tzf", QString::fromStdString(archive)});
    EXPECT_EQ(code, 0);
    return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
}

QByteArray member(const std::string& archive, const char* name) {
    // The O switch sends the member's content to standard output, so nothing is unpacked to disk.
    return run("/usr/bin/tar", {"-xOzf", QString::fromStdString(archive), name}).second;
}

std::string messages(const krel::error_stack& errors) {
    krel::string out;
    errors.to_string(out);
    return std::string(out.data(), std::size_t(out.size()));
}

// Counts the notices the reporter posts, reading the state at each.
struct Observer {
    explicit Observer(ProblemReporter& r) : reporter(r) { arm(); }
    void arm() {
        reporter.stateNotice() = krel::make_message([this] {
            // The state is read when the notice is delivered, not when it was posted. Changes made
            // in between are seen as their final value.
            seen.push_back(reporter.state());
            // Puts a fresh message in place after each delivery, so that a later notice is counted
            // too. The message holds this observer's address, so the observer must not be moved.
            arm();
        });
    }
    ProblemReporter& reporter;
    std::vector<int> seen;
};

TEST(ProblemReporter, AReportIsAGzipTarWithItsFilesAndItsDescription) {
    krel::message_pump pump;
    storage_test::TempFolder folder;
    // Neither of these two folders exists yet, so the reporter has to create the whole path.
    const fs::path reports = folder.path() / "Troubleshooting" / "ProblemReports";
    put(folder.path() / "trace.txt", "#0 0x1234 in crash()\n");
    ProblemReporter reporter;
    Observer observer(reporter);
    reporter.setOutputDirectory(kpath(reports));
    reporter.addFile(krel::string(krel::string_ref(ProblemReporter::stackTraceName)), kpath(folder.path() / "trace.txt"));
    reporter.start();
    EXPECT_TRUE(observer.seen.empty()) << "notices come from the loop, never from inside start";
    pump.run_until_idle();
    EXPECT_EQ(observer.seen, (std::vector<int>{ProblemReporter::Created}))
        << "both changes were posted before the loop ran; each observer read sees the state then";
    ASSERT_EQ(reporter.state(), ProblemReporter::Created) << messages(reporter.errors());

    const std::string archive = text(reporter.reportFile());
    EXPECT_EQ(fs::path(archive).parent_path(), reports);
    const QString name = QString::fromStdString(fs::path(archive).filename().string());
    // The name carries the version, up to 11 digits of the revision, a time in digits and a random
    // number as eight upper-case hex digits. The version is escaped because its dots would
    // otherwise match any character.
    const QRegularExpression pattern(QStringLiteral("^VUKZDAPR-%1~[0-9a-f]{0,11}-T[0-9]+-R[0-9A-F]{8}\\.tar\\.gz$")
                                         .arg(QRegularExpression::escape(krel::qt::to_qstring(
                                             Rurezizer::BuildConfiguration::applicationVersion()))));
    EXPECT_TRUE(pattern.match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(run("/usr/bin/gzip", {"-t", QString::fromStdString(archive)}).first, 0);
    // The description comes last although no one added it: the reporter appends it after the given
    // files.
    EXPECT_EQ(members(archive), QStringList({"StackTrace.txt", "Description.txt"}));
    EXPECT_EQ(member(archive, "StackTrace.txt"), "#0 0x1234 in crash()\n");

    const QByteArray description = member(archive, "Description.txt");
    EXPECT_TRUE(description.endsWith("\r\n\r\nNo description.")) << description.toStdString();
    // A doubled CR would appear if line ends that were already CR LF were converted once more.
    EXPECT_FALSE(description.contains("\r\r"));
    // Equal counts mean that no LF stands without its CR.
    EXPECT_EQ(description.count("\n"), description.count("\r\n")) << "every line ends with CR LF";
    // Eight spaces and the seven letters of Version make 15, just as four spaces and Report Time
    // do in the next check.
    EXPECT_TRUE(description.contains("        Version: ")) << "labels are right-aligned to 15";
    EXPECT_TRUE(QRegularExpression(QStringLiteral("    Report Time: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000Z\r\n"))
                    .match(QString::fromUtf8(description))
                    .hasMatch());

    // The report and its folder are the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    // The mask keeps only the permission bits, as st_mode also carries the file type.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(reports.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    reporter.start();
    pump.run_until_idle();
    EXPECT_EQ(QDir(QString::fromStdString(reports.string())).entryList(QDir::Files).size(), 1)
        << "a second start builds nothing";
}

TEST(ProblemReporter, ADescriptionAloneAndTheMaskedTrafficLog) {
    krel::message_pump pump;
    storage_test::TempFolder folder;
    // The service is one instance for the whole process, so a value added here stays for later
    // tests until it is removed.
    auto& secrets = ::Security::SensitiveFieldsServiceImpl::instance();
    secrets.add(krel::string_ref("Hunter2-Password"));
    put(folder.path() / "sip.log",
        "REGISTER sip:example.com SIP/2.0\r\nAuthorization: Digest username=\"alice\", response=\"0123abcd\"\r\n"
        "note: password is Hunter2-Password\r\n");
    ProblemReporter reporter;
    reporter.setOutputDirectory(kpath(folder.path()));
    ASSERT_TRUE(reporter.addTrafficLog(kpath(folder.path() / "sip.log")));
    // A log that cannot be read is refused at once by the return value, and the report is still
    // created without it.
    EXPECT_FALSE(reporter.addTrafficLog(kpath(folder.path() / "missing.log")));
    reporter.start();
    pump.run_until_idle();
    // Removed only after the loop has run, so the value is known throughout the build, and before
    // the assertion, which could leave the test early.
    secrets.remove(krel::string_ref("Hunter2-Password"));
    ASSERT_EQ(reporter.state(), ProblemReporter::Created) << messages(reporter.errors());
    const std::string archive = text(reporter.reportFile());
    EXPECT_EQ(members(archive), QStringList({"TrafficLog.txt", "Description.txt"}));
    const QByteArray log = member(archive, "TrafficLog.txt");
    EXPECT_TRUE(log.contains("REGISTER sip:example.com")) << log.toStdString();
    EXPECT_FALSE(log.contains("Hunter2-Password")) << log.toStdString();
    // This value was never registered as a secret, so it has to be masked because of its place in
    // the Authorization header.
    EXPECT_FALSE(log.contains("0123abcd")) << log.toStdString();

    // With no files at all a report is still valid and holds just the description.
    ProblemReporter empty;
    empty.setOutputDirectory(kpath(folder.path() / "other"));
    empty.start();
    pump.run_until_idle();
    ASSERT_EQ(empty.state(), ProblemReporter::Created);
    EXPECT_EQ(members(text(empty.reportFile())), QStringList({"Description.txt"}));
}

// A name that is taken draws another number and leaves the file there alone.
TEST(ProblemReporter, ATakenNameDrawsAnotherNumber) {
    krel::message_pump pump;
    storage_test::TempFolder folder;
    const QString version = krel::qt::to_qstring(Rurezizer::BuildConfiguration::applicationVersion());
    // Cut to 11 characters to match the name the reporter builds. A different length would make
    // the names below miss, and no collision would happen.
    const QString revision = krel::qt::to_qstring(Rurezizer::BuildConfiguration::commitHash()).left(11);
    // The names the first number gives in the seconds around the start, each holding a file of its own.
    const std::int64_t now = krel::time::now_seconds64().value;
    std::vector<fs::path> taken;
    // The second in which the report gets its name is not known beforehand, so 33 names are taken,
    // from two seconds back to thirty ahead.
    for (std::int64_t t = now - 2; t <= now + 30; ++t) {
        taken.push_back(folder.path() /
                        QStringLiteral("VUKZDAPR-%1~%2-T%3-R0000ABCD.tar.gz").arg(version, revision).arg(t).toStdString());
        put(taken.back(), "someone else's");
    }
    // The first number, padded to 0000ABCD, meets a taken name and the second is free. The source
    // hands them out in order and must not be asked for a third.
    std::vector<std::uint32_t> numbers = {0xABCD, 0x12EF};
    ProblemReporter reporter;
    reporter.setRandomSource([&numbers] {
        const std::uint32_t next = numbers.front();
        numbers.erase(numbers.begin());
        return next;
    });
    reporter.setOutputDirectory(kpath(folder.path()));
    reporter.start();
    pump.run_until_idle();
    ASSERT_EQ(reporter.state(), ProblemReporter::Created) << messages(reporter.errors());
    EXPECT_TRUE(numbers.empty()) << "a second number was drawn";
    EXPECT_NE(text(reporter.reportFile()).find("-R000012EF.tar.gz"), std::string::npos) << text(reporter.reportFile());
    for (const fs::path& file : taken) {
        QFile kept(QString::fromStdString(file.string()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // The old content proves that the reporter did not overwrite a taken file on its way to
        // the free name.
        EXPECT_EQ(kept.readAll(), "someone else's");
    }
}

TEST(ProblemReporter, AnAdoptedReportIsCreatedAtOnceWithOneNotice) {
    krel::message_pump pump;
    ProblemReporter reporter;
    Observer observer(reporter);
    // The path leads nowhere on purpose: adopting a report neither checks for the file nor creates
    // it.
    reporter.setReportFile(krel::filesystem2::path(krel::string_ref("/nowhere/VUKZDAPR-x.tar.gz")));
    pump.run_until_idle();
    EXPECT_EQ(observer.seen, (std::vector<int>{ProblemReporter::Created}));
    EXPECT_FALSE(fs::exists("/nowhere/VUKZDAPR-x.tar.gz"));
}

TEST(ProblemReporter, FailuresLeaveNoReportAndOneSubmissionError) {
    krel::message_pump pump;
    storage_test::TempFolder folder;
    const struct {
        const char* what;
        std::function<void(ProblemReporter&)> prepare;
    } cases[] = {
        {"the folder cannot be made",
         [&](ProblemReporter& r) {
             // A regular file stands where a parent folder would be needed, so creating the folder
             // fails whatever rights the user has.
             put(folder.path() / "file", "x");
             r.setOutputDirectory(kpath(folder.path() / "file" / "reports"));
         }},
        {"an entry cannot be read",
         [&](ProblemReporter& r) {
             r.setOutputDirectory(kpath(folder.path() / "reports"));
             // The output folder is usable here, so the failure comes later, while the archive is
             // being built.
             r.addFile(krel::string(krel::string_ref("StackTrace.txt")), kpath(folder.path() / "missing.txt"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProblemReporter reporter;
        c.prepare(reporter);
        reporter.start();
        pump.run_until_idle();
        EXPECT_EQ(reporter.state(), ProblemReporter::Failed);
        const std::string errors = messages(reporter.errors());
        std::size_t count = 0;
        // Each search goes on one character after the last hit, so a message added by more than
        // one layer would be counted more than once.
        for (std::size_t at = errors.find("Failed to submit problem report."); at != std::string::npos;
             at = errors.find("Failed to submit problem report.", at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << errors;
    }
    // Looks only at the folder of the second case, as the first one could never be made.
    EXPECT_TRUE(QDir(QString::fromStdString((folder.path() / "reports").string())).entryList(QDir::Files).isEmpty())
        << "the reserved name is gone with the failed archive";
}

// A full disk: the archive cannot be written whole, so no report stays.
TEST(ProblemReporter, AFullDiskReportsFailureAndLeavesNoPartialFile) {
    // The file size limit and the signal setting apply to a whole process, so they are changed in
    // one of their own and cannot disturb other tests.
    sdk_test::inFreshProcess([] {
        krel::message_pump pump;
        storage_test::TempFolder folder;
        std::string noise;
        // Gives about a megabyte of digits that do not repeat within gzip's 32 KB window, so the
        // archive stays far larger than the limit even when compressed.
        for (int i = 0; i < 200000; ++i)
            noise += std::to_string(i * 7919u % 104729u);
        // Written before the limit is set, or this input file would be cut short too.
        put(folder.path() / "big.log", noise);
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error, much as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        // Only the soft limit is lowered, and 4096 bytes is enough for the archive to be started
        // but not finished.
        limit.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        ProblemReporter reporter;
        reporter.setOutputDirectory(kpath(folder.path() / "reports"));
        reporter.addFile(krel::string(krel::string_ref("TrafficLog.txt")), kpath(folder.path() / "big.log"));
        reporter.start();
        pump.run_until_idle();
        EXPECT_EQ(reporter.state(), ProblemReporter::Failed);
        // Hidden files are listed too, so a temporary file with a leading dot would also be
        // noticed.
        EXPECT_TRUE(QDir(QString::fromStdString((folder.path() / "reports").string()))
                        .entryList(QDir::Files | QDir::Hidden)
                        .isEmpty());
    });
}

} // namespace

namespace {

TEST(ProblemReportCommand, BuildsTheReportFromItsArguments) {
    storage_test::TempFolder folder;
    put(folder.path() / "trace.txt", "backtrace");
    put(folder.path() / "sip.log", "INVITE sip:bob@example.com SIP/2.0\r\n");
    put(folder.path() / "extra.json", "{}");
    const QString f = QString::fromStdString(folder.text());
    // The two switches give their files fixed names in the archive, while a bare argument keeps
    // its own, as extra.json does. The command returns only when the report is complete, so no
    // loop is run here.
    EXPECT_EQ(runSubmitProblemReportCommand({"--stack-trace", f + "/trace.txt", "--traffic-log", f + "/sip.log",
                                             f + "/extra.json"},
                                            kpath(folder.path() / "reports")),
              0);
    const QStringList made = QDir(f + "/reports").entryList(QDir::Files);
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(members((folder.path() / "reports" / made[0].toStdString()).string()),
              QStringList({"StackTrace.txt", "TrafficLog.txt", "extra.json", "Description.txt"}));

    // Each row must end with exit code 1: a switch with nothing after it, then an unreadable file
    // given through a switch, then one given bare.
    const struct {
        const char* what;
        QStringList arguments;
    } refused[] = {
        {"a switch without its file", {"--stack-trace"}},
        {"an unreadable SIP log", {"--traffic-log", f + "/none.log"}},
        {"an unreadable file", {f + "/none.txt"}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runSubmitProblemReportCommand(c.arguments, kpath(folder.path() / "refused")), 1);
    }
    // The rows share one output folder, so a single check after the loop covers them all.
    EXPECT_TRUE(QDir(f + "/refused").entryList(QDir::Files).isEmpty());
}

// The program itself, as the desktop would start it after a crash.
TEST(ProblemReportCommand, TheProgramWritesTheReportIntoItsTroubleshootingFolder) {
    storage_test::TempFolder home;
    put(home.path() / "trace.txt", "backtrace");
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every base folder points into the temporary home, so the program neither reads nor changes
    // the real user's settings and data.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        environment.insert(name, QString::fromStdString(home.text()));
    // The offscreen platform lets the program start on a machine without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // Without this address the program is not handed the running desktop session's bus.
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    program.setProcessEnvironment(environment);
    program.start(SOFTPHONE_PROGRAM, {"-SubmitProblemReport", "--stack-trace", QString::fromStdString((home.path() / "trace.txt").string())});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // The program prints the report's path on standard output. Trimming removes the line end,
    // which would otherwise become part of the file name given to tar.
    const std::string report = program.readAllStandardOutput().trimmed().toStdString();
    EXPECT_NE(report.find("/ProblemReports/VUKZDAPR-"), std::string::npos) << report;
    // Searching backwards from position 0 can only match at the start, so this tests that the path
    // begins with the temporary home.
    EXPECT_EQ(report.rfind(home.text(), 0), 0u) << report;
    EXPECT_EQ(members(report), QStringList({"StackTrace.txt", "Description.txt"}));
}

} // namespace
