// One problem report: a gzip-compressed tar archive of the files handed to it (after a crash the
// fatal-signal handler's "StackTrace.txt" and the masked SIP log "TrafficLog.txt"; no memory dump on
// this platform) and a generated "Description.txt" with the application's identity and the report
// time, CR LF line ends, the last line without one.
//
// The archive is "VUKZDAPR-<version>~<revision>-T<seconds>-R<8 hex digits>.tar.gz" in the output folder
// (the system's temporary folder when none is set), a name reserved by creating it empty (a taken name
// draws a new random number); the folder is made private (0700) and the report is the user's alone
// (0600). A report whose archive could not be written whole is removed, never left half-written.
//
// States: Idle, Creating (start), then Created or Failed (errors() says why, ending with "Failed to
// submit problem report." once). Each change posts the message held in stateNotice() to the default
// message loop, so an observer is never called from inside start; posting empties the holder.
//
// Thread: the default message loop's (the main thread).
#pragma once

#include "krel_error.h"
#include "krel_filesystem_path.h"
#include "krel_message.h"
#include "krel_string.h"
#include "krel_tar_writer.h"

#include <QStringList>

#include <cstdint>
#include <functional>

class ProblemReporter {
public:
    enum State : std::int32_t {
        Idle = 0,
        Creating = 1,
        Created = 2,
        Failed = 5,
    };

    static constexpr char namePrefix[] = "VUKZDAPR";
    static constexpr char trafficLogName[] = "TrafficLog.txt";
    static constexpr char stackTraceName[] = "StackTrace.txt";
    static constexpr char descriptionName[] = "Description.txt";

    ProblemReporter();

    void setOutputDirectory(krel::filesystem2::path directory);
    // Adopts an archive that exists already: Created, nothing written.
    void setReportFile(krel::filesystem2::path file);

    // Entries go in before start; later ones are dropped.
    void addFile(krel::string name, krel::filesystem2::path file);
    // The SIP log as "TrafficLog.txt", passed through the secrets mask (passwords, tokens, credentials
    // of Authorization lines) whatever the source already masked. False when the file cannot be read.
    bool addTrafficLog(const krel::filesystem2::path& log);

    // Builds the report; nothing unless Idle.
    void start();

    // Where the names' random numbers come from (the secure generator unless replaced; tests give a
    // sequence of their own to make names collide).
    using RandomSource = std::function<std::uint32_t()>;
    void setRandomSource(RandomSource source) { _random = std::move(source); }

    State state() const noexcept { return _state; }
    krel::message::holder& stateNotice() noexcept { return _stateNotice; }
    const krel::filesystem2::path& reportFile() const noexcept { return _reportFile; }
    const krel::error_stack& errors() const noexcept { return _errors; }

    // The text of "Description.txt" for a report time (seconds since 1970), line ends already CR LF.
    krel::string reportText(std::int64_t seconds) const;

private:
    void setState(State state);
    void prepareReport();
    void createReportFile(std::int64_t seconds);
    void checkArchive();
    void fail();

    State _state = Idle;
    krel::message::holder _stateNotice;
    krel::string _title;
    krel::string _description;
    krel::filesystem2::path _outputDirectory;
    krel::filesystem2::path _reportFile;
    krel::file_archive::tar::writer _archive;
    krel::error_stack _errors;
    RandomSource _random;
};

// The problem-report command ("-SubmitProblemReport" or "/SubmitProblemReport", then its arguments):
// "--stack-trace <file>" adds the file as "StackTrace.txt", "--traffic-log <file>" the SIP log as
// "TrafficLog.txt" (masked), any other argument a file under its own name. Builds the report in the
// folder, turning a message pump of its own until the reporter is done; prints the report's path (or
// the errors) and returns 0 when it was created, 1 when not. Runs in a process of its own, before any
// other loop exists.
int runSubmitProblemReportCommand(const QStringList& arguments, const krel::filesystem2::path& folder);
