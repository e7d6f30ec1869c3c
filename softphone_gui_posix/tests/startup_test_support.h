// The desktop program started as a user would, for the tests that judge it from outside: its own
// HOME with the XDG folders inside, its standard streams in files, and its end (an exit code or the
// signal that stopped it) read by its parent. A run is stopped by its process id when the test is
// done with it.
#pragma once

#include "command_test_support.h"
#include "storage_test_support.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSet>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace startup_test {

namespace fs = std::filesystem;

// A user's home for the program: HOME, the XDG folders inside it and a private runtime folder.
class ProgramHome {
public:
    ProgramHome() {
        for (const char* folder : {".config", ".local/share", ".cache", ".local/state", "run"}) {
            fs::create_directories(_folder.path() / folder);
            fs::permissions(_folder.path() / folder, fs::perms::owner_all);
        }
    }
    std::map<std::string, std::string> environment() const {
        const std::string home = _folder.text();
        return {{"HOME", home},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"XDG_DATA_HOME", home + "/.local/share"},
                {"XDG_CACHE_HOME", home + "/.cache"},
                {"XDG_STATE_HOME", home + "/.local/state"},
                {"XDG_RUNTIME_DIR", home + "/run"}};
    }
    std::string path(const std::string& name) const { return _folder / name; }
    // Where the program keeps the provisioning in force and writes its log.
    std::string storedProvisioning() const { return path(".local/share/softphone/Data/provisioning.xml"); }
    std::string logsFolder() const { return path(".local/state/softphone/Logs"); }
    // The log file written last (the folder's newest ".log" file), or a name that does not exist.
    std::string logFile() const {
        std::error_code error;
        fs::path newest;
        fs::file_time_type newestTime{};
        for (const auto& item : fs::directory_iterator(logsFolder(), error)) {
            if (!item.is_regular_file() || item.path().extension() != ".log")
                continue;
            const fs::file_time_type time = item.last_write_time(error);
            if (newest.empty() || time > newestTime) {
                newest = item.path();
                newestTime = time;
            }
        }
        return newest.empty() ? logsFolder() + "/none.log" : newest.string();
    }

    // Installs a provisioning document as the one in force.
    void provision(const std::string& document = "<provisioning><prefKeys/></provisioning>") const {
        fs::create_directories(fs::path(storedProvisioning()).parent_path());
        storage_test::writeFile(storedProvisioning(), document);
    }

private:
    storage_test::TempFolder _folder;
};

struct RunOptions {
    std::vector<std::string> arguments;
    // Added to (or replacing in) the test process's environment.
    std::map<std::string, std::string> environment;
    // Removed from it.
    std::vector<std::string> unset;
    // Standard input; /dev/null when empty.
    std::string input;
    // Started through "xvfb-run -a", on a virtual display of its own.
    bool virtualDisplay = false;
    // With virtualDisplay: inside "dbus-run-session", on a session bus of its own.
    bool sessionBus = false;
    // Another command to run in the program's place (its first word a path).
    std::vector<std::string> command;
};

// One run of the program. The destructor stops a run that is still going (SIGTERM, then SIGKILL).
class ProgramRun {
public:
    ProgramRun(const std::string& folder, const RunOptions& options) : _folder(folder) {
        const std::string in = folder + "/stdin.txt";
        storage_test::writeFile(in, options.input);
        std::map<std::string, std::string> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const std::size_t equals = text.find('=');
            if (equals != std::string::npos)
                environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const std::string& name : options.unset)
            environment.erase(name);
        for (const auto& [name, value] : options.environment)
            environment[name] = value;
        std::vector<std::string> texts;
        for (const auto& [name, value] : environment)
            texts.push_back(name + "=" + value);

        std::vector<std::string> args;
        if (options.virtualDisplay) {
            // The shell records the program's own process id before it becomes the program, so the
            // test can signal the program itself rather than the wrapper around it.
            args = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "/bin/sh", "-c",
                    "echo $$ > \"$0\"; exec \"$@\"", pidFile(), SOFTPHONE_PROGRAM};
            if (options.sessionBus) {
                // As scripts/run.sh gives it: a bus that starts no services on demand, so that no
                // keyring daemon waits for a password dialog nobody sees.
                const std::string bus = folder + "/session-bus.conf";
                storage_test::writeFile(bus, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                             "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                             "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen>"
                                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                             "</busconfig>\n");
                args.insert(args.begin() + 4, {"/usr/bin/dbus-run-session", "--config-file=" + bus, "--"});
            }
        } else if (!options.command.empty()) {
            args = options.command;
        } else {
            args = {SOFTPHONE_PROGRAM};
        }
        args.insert(args.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& t : texts)
            envp.push_back(t.data());
        envp.push_back(nullptr);

        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            const int input = ::open(in.c_str(), O_RDONLY);
            const int output = ::open(outFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int error = ::open(errFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(input, 0);
            ::dup2(output, 1);
            ::dup2(error, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        _wrapped = options.virtualDisplay;
        _command = !options.virtualDisplay && !options.command.empty();
    }
    // A run still going is asked to end (a command run as by Ctrl-C, the program by SIGTERM), then
    // killed; whatever the run started and left behind in its process group goes with it.
    ~ProgramRun() {
        if (!ended()) {
            if (_command)
                signalGroup(SIGINT);
            else
                signal(SIGTERM);
            if (!waitForEnd(std::chrono::seconds(10))) {
                ::kill(_pid, SIGKILL);
                if (const std::optional<pid_t> program = programPid())
                    ::kill(*program, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
            }
        }
        if (::kill(-_pid, 0) == 0 && krel_test::wait_until([this] { return ::kill(-_pid, 0) != 0; },
                                                          std::chrono::seconds(5)) == false)
            ::kill(-_pid, SIGKILL);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // The program's own process id (under xvfb-run, once the wrapper has started it).
    std::optional<pid_t> programPid() const {
        if (!_wrapped)
            return _pid;
        const std::string text = krel_test::read_file(pidFile());
        if (text.empty() || text.back() != '\n')
            return {};
        return static_cast<pid_t>(std::stol(text));
    }

    // Signals the program (not a wrapper around it).
    void signal(int number) {
        if (const std::optional<pid_t> program = programPid())
            ::kill(*program, number);
    }

    // Signals everything the run started (its process group), as Ctrl-C at a terminal does.
    void signalGroup(int number) { ::kill(-_pid, number); }

    bool ended() {
        if (_status)
            return true;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid)
            _status = status;
        return _status.has_value();
    }
    bool waitForEnd(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        return krel_test::wait_until([this] { return ended(); }, deadline);
    }
    // The exit code as a shell sees it (0..255), or -signal when a signal ended it; waits for the end.
    int exitCode() {
        if (!waitForEnd())
            return -1000;
        return WIFEXITED(*_status) ? WEXITSTATUS(*_status) : -WTERMSIG(*_status);
    }

    std::string out() const { return krel_test::read_file(outFile()); }
    std::string err() const { return krel_test::read_file(errFile()); }
    // Waits until standard output holds the text (false at the deadline or when the program ended
    // without it).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        return krel_test::wait_until(
                   [&] { return out().find(text) != std::string::npos || ended(); }, deadline) &&
               out().find(text) != std::string::npos;
    }

private:
    std::string outFile() const { return _folder + "/stdout.txt"; }
    std::string errFile() const { return _folder + "/stderr.txt"; }
    std::string pidFile() const { return _folder + "/program.pid"; }

    std::string _folder;
    pid_t _pid = -1;
    bool _wrapped = false;
    bool _command = false;
    std::optional<int> _status;
};

// The message lines of the log file in the order they were written.
inline std::vector<std::string> logLines(const std::string& file) {
    std::vector<std::string> lines;
    std::string text = krel_test::read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The positions of the wanted lines in the log, in the wanted order; a missing line fails the test.
inline void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::size_t from = 0;
    for (const std::string& line : wanted) {
        std::size_t at = from;
        while (at < lines.size() && lines[at] != line)
            ++at;
        if (at == lines.size()) {
            ADD_FAILURE() << "\"" << line << "\" is not in the log after the line before it";
            return;
        }
        from = at + 1;
    }
}

// A picture of a window: readable, of the size given, and more than one flat colour.
inline void expectWindowPicture(const std::string& path, QSize size) {
    QImage picture(QString::fromStdString(path));
    ASSERT_FALSE(picture.isNull()) << path;
    EXPECT_EQ(picture.size(), size);
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 2)
        for (int x = 0; x < picture.width(); x += 2)
            colours.insert(picture.pixel(x, y));
    EXPECT_GT(colours.size(), 2) << "the picture is one flat colour";
}

// A provisioning document holding alice's account (password "secret", UDP) at the registrar on
// 127.0.0.1, after the given preference elements.
inline std::string accountProvisioning(std::uint16_t registrar, const std::string& prefKeys = {}) {
    return "<provisioning>" + (prefKeys.empty() ? std::string() : "<prefKeys>" + prefKeys + "</prefKeys>") +
           "<accounts><account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" +
           std::to_string(registrar) +
           "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
           "<icm>keepAwake</icm></account></accounts></provisioning>";
}

// A sipp caller's scenario: the INVITE to alice from `user` under the display name, with a PCMU and
// PCMA offer, then its provisional 100; what follows is the scenario's own.
inline std::string callerScenario(const std::string& displayName, const std::string& user,
                                  const std::string& afterTrying) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="caller">
  <send retrans="500">
    <![CDATA[
      INVITE sip:alice@127.0.0.1:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: ")" + displayName + R"(" <sip:)" + user + R"(@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@127.0.0.1:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:)" + user + R"(@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 53655765 2353687637 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0 8
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
)" + afterTrying + R"(
</scenario>
)";
}

// The caller hears a 180 and no answer for the while given (an answer there is an unexpected
// message, which fails the scenario), then gives up: CANCEL, its 200, the INVITE's 487 and its ACK.
inline std::string ringsThenGivesUp(int milliseconds) {
    return R"(
  <recv response="180"/>
  <pause milliseconds=")" + std::to_string(milliseconds) + R"("/>
  <send>
    <![CDATA[
      CANCEL sip:alice@127.0.0.1:[remote_port] SIP/2.0
      [last_Via:]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>
  <recv response="487"/>
  <send>
    <![CDATA[
      ACK sip:alice@127.0.0.1:[remote_port] SIP/2.0
      [last_Via:]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>)";
}

// How many of the lines hold the text.
inline std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Waits until the program's agent says acc1 is registered (its registrar answered the REGISTER with
// 200), or the program ended; true for the first.
inline bool waitUntilRegistered(const ProgramHome& home, ProgramRun& app) {
    const auto registered = [&] {
        return countOf(logLines(home.logFile()), "REGSTATECHANGED agentId=acc1, current=Registered") > 0;
    };
    krel_test::wait_until([&] { return registered() || app.ended(); }, std::chrono::seconds(30));
    return registered();
}

} // namespace startup_test
