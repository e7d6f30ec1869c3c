// The installation switches: the registration as the desktop's handler of the program's links, judged by
// the desktop's own tools, the first-switch rule of the command line, and the downgrade guard, run under
// a stand-in installer that checks it is never signalled.
#include "Posix/InstallationSwitches_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "desktop_files_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace Rurezizer::posix;
using desktop_test::DesktopHome;
using desktop_test::readFile;
using desktop_test::valuesOf;

// Exercises the command line switches that register the program for its links and guard against
// downgrades. Each registration test works in a home of its own, writes the desktop entry and the
// defaults list there, and then asks the desktop's tools who handles a link, besides comparing the
// files' text. Unregistering must give the user's list back as it was. The switch tests feed whole
// argument lists through the same code, and the guard tests run it in a child process, because its
// exit code, its message and the absence of signals are what count.
std::string text(krel::array_const_ref<char> range) {
    return std::string(range.data(), static_cast<std::size_t>(range.size()));
}

const std::string applicationId = "org.example.phone";
// Built from applicationId, which is declared first and therefore initialised first within this
// file.
const std::string desktopId = applicationId + ".urlhandler.desktop";

// The text with every "@" standing for the name of the program's entry.
std::string withOurs(std::string text) {
    // The search goes on behind the inserted name, so replaced text is not scanned again. "sip=@;"
    // becomes "sip=org.example.phone.urlhandler.desktop;".
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + desktopId.size()))
        text.replace(at, 1, desktopId);
    return text;
}

std::string testProgram() {
    // The running test binary serves as the program: a real, absolute path to an executable, which
    // GLib wants before it accepts an entry.
    return std::filesystem::canonical("/proc/self/exe").string();
}

// A second program's entry, so that GLib takes its defaults as real.
void installOtherPhone(const DesktopHome& home) {
    // The folder is made here because the entry is installed before the program's own registration
    // has created anything.
    std::filesystem::create_directories(home.applications());
    // /bin/true exists, so GLib counts this entry as a usable handler for sip and tel.
    storage_test::writeFile(home.applications() + "/other-phone.desktop",
                            "[Desktop Entry]\nType=Application\nName=Other phone\nExec=/bin/true %u\n"
                            "MimeType=x-scheme-handler/sip;x-scheme-handler/tel;\n");
}

TEST(InstallationSwitches, RegisterMakesTheProgramTheDefaultForEveryLinkAndUnregisterTakesItAllBack) {
    DesktopHome home;
    // registerUrlHandlers takes its id from the build configuration, not from this file's
    // applicationId, so the expected names are derived from there.
    const std::string id = text(Rurezizer::BuildConfiguration::applicationId());
    const std::string entry = home.applications() + "/" + urlHandlerDesktopId(id);
    const std::string program = testProgram();
    // These characters would force quotes or escapes in the Exec line, and the comparison below
    // expects the bare path.
    ASSERT_EQ(program.find_first_of(" \"'\\$`%"), std::string::npos) << "the plain case needs a plain path";

    // The result is an exit code, so 0 is success here, unlike writeUrlHandlers, whose result is
    // true on success.
    ASSERT_EQ(registerUrlHandlers(true), 0);
    EXPECT_TRUE(desktop_test::validEntry(entry));
    const std::string written = readFile(entry);
    // A plain path unquoted, as xdg-open finds the program.
    EXPECT_EQ(valuesOf(written, "Exec"), std::vector<std::string>{program + " %u"});
    EXPECT_EQ(valuesOf(written, "Name"),
              std::vector<std::string>{text(Rurezizer::BuildConfiguration::applicationName())});
    EXPECT_EQ(valuesOf(written, "Comment"),
              std::vector<std::string>{id + " allows you to make calls over the internet"});
    // Call, then provisioning schemes, the doubled provisioning scheme once; no command scheme.
    EXPECT_EQ(valuesOf(written, "MimeType"),
              std::vector<std::string>{
                  "x-scheme-handler/sip;x-scheme-handler/sips;x-scheme-handler/tel;"
                  "x-scheme-handler/vukzsip;x-scheme-handler/callto;x-scheme-handler/nelvariosip;"
                  "x-scheme-handler/vukzc;"});
    // Asks the desktop rather than the file, which proves that the entry and the defaults list
    // work together.
    for (const char* scheme : {"sip", "sips", "tel", "vukzsip", "callto", "nelvariosip", "vukzc"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(desktop_test::defaultApplication(std::string("x-scheme-handler/") + scheme),
                  urlHandlerDesktopId(id));
    }
    // The schemes the entry leaves out must not get a default either; an empty answer means that
    // no program handles them.
    for (const char* scheme : {"app", "vukzcommand"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(desktop_test::defaultApplication(std::string("x-scheme-handler/") + scheme), "");
    }

    // A second registration changes nothing.
    const std::string defaults = readFile(home.mimeapps());
    ASSERT_EQ(registerUrlHandlers(true), 0);
    // Compared byte for byte: registering twice must not add the program to a list a second time.
    EXPECT_EQ(readFile(home.mimeapps()), defaults);
    EXPECT_EQ(readFile(entry), written);

    ASSERT_EQ(registerUrlHandlers(false), 0);
    // Both files came from the registration, so both go: the entry, and the defaults list once
    // nothing is left in it.
    EXPECT_EQ(home.files(), std::vector<std::string>{}) << "nothing of the program's is left";
    EXPECT_EQ(desktop_test::defaultApplication("x-scheme-handler/sip"), "");
    // Unregistering what is not there is no failure.
    EXPECT_EQ(registerUrlHandlers(false), 0);
}

TEST(InstallationSwitches, OtherProgramsDefaultsStayBehindOursAndComeBackWhole) {
    DesktopHome home;
    installOtherPhone(home);
    std::filesystem::create_directories(home.configHome());
    // The list mixes a comment, a blank line, several groups, foreign types and a list of two
    // programs, so that a rewrite which normalises or reorders anything shows up.
    const std::string before = "# chosen by the user\n"
                               "[Default Applications]\n"
                               "x-scheme-handler/sip=other-phone.desktop;\n"
                               "text/html=browser.desktop;\n"
                               "x-scheme-handler/tel=other-phone.desktop;second.desktop;\n"
                               "\n"
                               "[Added Associations]\n"
                               "x-scheme-handler/sip=other-phone.desktop;\n"
                               "[Removed Associations]\n"
                               "image/png=viewer.desktop;\n";
    storage_test::writeFile(home.mimeapps(), before);
    ::chmod(home.mimeapps().c_str(), 0640);

    ASSERT_TRUE(writeUrlHandlers({testProgram(), applicationId, "Example Phone", {"sip", "tel", "vukzc"}}));
    // The program goes in front and the earlier choices stay behind it in their order. A scheme
    // without a line gets one at the end of its group, before the blank line, and the other groups
    // are left untouched.
    EXPECT_EQ(readFile(home.mimeapps()),
              withOurs("# chosen by the user\n"
                       "[Default Applications]\n"
                       "x-scheme-handler/sip=@;other-phone.desktop;\n"
                       "text/html=browser.desktop;\n"
                       "x-scheme-handler/tel=@;other-phone.desktop;second.desktop;\n"
                       "x-scheme-handler/vukzc=@;\n"
                       "\n"
                       "[Added Associations]\n"
                       "x-scheme-handler/sip=other-phone.desktop;\n"
                       "[Removed Associations]\n"
                       "image/png=viewer.desktop;\n"));
    EXPECT_EQ(desktop_test::defaultApplication("x-scheme-handler/sip"), desktopId);
    EXPECT_EQ(desktop_test::defaultApplication("x-scheme-handler/tel"), desktopId);
    struct stat status {};
    ASSERT_EQ(::stat(home.mimeapps().c_str(), &status), 0);
    // The mask keeps the permission and special bits and drops the file type. Replacing the file
    // with a newly created one would lose the 0640 unless the mode were carried over.
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "the user's file keeps its permissions";

    // A later registration that no longer lists tel and vukzc hands them back.
    ASSERT_TRUE(writeUrlHandlers({testProgram(), applicationId, "Example Phone", {"sip"}}));
    // Only the program leaves the tel list: "@;other-phone.desktop;second.desktop;" becomes
    // "other-phone.desktop;second.desktop;".
    EXPECT_EQ(valuesOf(readFile(home.mimeapps()), "x-scheme-handler/tel"),
              (std::vector<std::string>{"other-phone.desktop;second.desktop;"}));
    // The program was alone in this list, so the whole line goes instead of staying behind empty.
    EXPECT_EQ(valuesOf(readFile(home.mimeapps()), "x-scheme-handler/vukzc"), std::vector<std::string>{});

    // A list the user made with the program in it loses only the program.
    storage_test::writeFile(
        home.mimeapps(), readFile(home.mimeapps()) +
                             withOurs("[Added Associations]\nx-scheme-handler/tel=@;other-phone.desktop;\n"));
    // Removal covers the added associations too, a group the registration itself did not write to.
    ASSERT_TRUE(removeUrlHandlers(applicationId));
    // Apart from the group added just above, the file is again exactly what the user had, comment
    // and blank line included.
    EXPECT_EQ(readFile(home.mimeapps()),
              before + "[Added Associations]\nx-scheme-handler/tel=other-phone.desktop;\n");
    EXPECT_EQ(desktop_test::defaultApplication("x-scheme-handler/sip"), "other-phone.desktop");
    EXPECT_FALSE(krel_test::file_exists(home.applications() + "/" + desktopId));
}

TEST(InstallationSwitches, DefaultsKeptBehindALinkAreWrittenThroughIt) {
    DesktopHome home;
    // The real list lives in another folder, and the place where the desktop looks for it holds
    // just a link.
    const std::string kept = home.home() + "/dotfiles/mimeapps.list";
    std::filesystem::create_directories(home.home() + "/dotfiles");
    std::filesystem::create_directories(home.configHome());
    storage_test::writeFile(kept, "[Default Applications]\ntext/html=browser.desktop;\n");
    std::filesystem::create_symlink(kept, home.mimeapps());

    ASSERT_TRUE(writeUrlHandlers({testProgram(), applicationId, "", {"sip"}}));
    // Renaming a new file over the link would put a plain file in its place and leave the user's
    // copy out of date.
    EXPECT_TRUE(std::filesystem::is_symlink(home.mimeapps()));
    // Read from the link's target, so the change is known to have reached the user's copy.
    EXPECT_EQ(readFile(kept),
              withOurs("[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/sip=@;\n"));
    EXPECT_EQ(desktop_test::defaultApplication("x-scheme-handler/sip"), desktopId);

    ASSERT_TRUE(removeUrlHandlers(applicationId));
    EXPECT_TRUE(std::filesystem::is_symlink(home.mimeapps()));
    EXPECT_EQ(readFile(kept), "[Default Applications]\ntext/html=browser.desktop;\n");

    // Emptied by the unregistration, the user's copy stays, and the link to it.
    storage_test::writeFile(kept, "");
    ASSERT_TRUE(writeUrlHandlers({testProgram(), applicationId, "", {"sip"}}));
    ASSERT_TRUE(removeUrlHandlers(applicationId));
    EXPECT_TRUE(std::filesystem::is_symlink(home.mimeapps()));
    // The group heading stays although no entry is left. With a plain file of the registration's
    // own making, the file itself would be gone.
    EXPECT_EQ(readFile(kept), "[Default Applications]\n");
}

// The desktop's launcher must start the program itself, with the link as one argument, whatever
// characters the program's path holds.
TEST(InstallationSwitches, ExecStartsTheProgramWhateverItsPathHolds) {
    // Each name holds characters that mean something to a shell, to the Exec quoting or to the
    // entry's string escapes; the last one goes beyond ASCII.
    const char* names[] = {
        "with space", "quote\"d",     "back\\slash",           "dollar$HOME",
        "back`tick`", "single'quote", "semi;colon&and|pipe<>", "tilde~hash#star*?",
        "ünïcödé",
    };
    // The link carries ";", "&", "$" and backticks, so a shell anywhere on the way would split or
    // expand it.
    const std::string link = "sip:alice@example.com;transport=tcp?subject=$HOME&x=`id`";
    for (const char* name : names) {
        SCOPED_TRACE(name);
        DesktopHome home;
        // The name is used in the folder and in the file, so that quoting has to cover the whole
        // path.
        const std::string program = home.home() + "/bin " + name + "/phone " + name;
        // Puts a program at that path which records how it was started, for launch to read back.
        desktop_test::makeRecorder(program);
        ASSERT_TRUE(writeUrlHandlers({program, applicationId, "Example Phone", {"sip"}}));
        const std::string entry = home.applications() + "/" + desktopId;
        EXPECT_TRUE(desktop_test::validEntry(entry));
        // Exactly two entries: the program's own path, and the link whole and unexpanded as its
        // single argument.
        EXPECT_EQ(desktop_test::launch(entry, home.home() + "/record", {link}),
                  (std::vector<std::string>{program, link}));
    }
}

// GLib looks for a program named with "%%" as written, so no launcher of it is asked here: the form is
// the one the Desktop Entry rules give for a literal percent sign, with the backslash rule on top.
TEST(InstallationSwitches, ExecDoublesPercentSigns) {
    DesktopHome home;
    // Nothing exists at this path, and nothing needs to, since the entry is validated and read but
    // not launched.
    ASSERT_TRUE(writeUrlHandlers({"/opt/50% off\\phone", applicationId, "", {"sip"}}));
    const std::string entry = home.applications() + "/" + desktopId;
    EXPECT_TRUE(desktop_test::validEntry(entry));
    // The percent sign is doubled. The one backslash is doubled for the quoted argument and once
    // more for the entry's string value, so the file holds four. The space calls for the quotes,
    // and %u stays outside them.
    EXPECT_EQ(valuesOf(readFile(entry), "Exec"),
              std::vector<std::string>{"\"/opt/50%% off\\\\\\\\phone\" %u"});
}

TEST(InstallationSwitches, RegistrationRefusesWhatAnEntryCannotHoldAndWritesNothing) {
    struct Case {
        const char* name;
        std::string program;
        std::string id;
    };
    // The first six rows vary the program path with a good id, the other four the id with a good
    // path, so each refusal has one cause. The byte 0xff cannot occur in UTF-8.
    const Case cases[] = {
        {"a relative program path", "bin/phone", applicationId},
        {"an empty program path", "", applicationId},
        {"a line feed in the path", "/opt/pho\nne", applicationId},
        {"a control character in the path", "/opt/pho\x01ne", applicationId},
        {"a path that is not UTF-8", std::string("/opt/ph\xff") + "one", applicationId},
        {"an id that climbs out of the folder", "/opt/phone", "../../evil"},
        {"an id with a slash", "/opt/phone", "org/example"},
        {"a hidden id", "/opt/phone", ".phone"},
        {"an empty id", "/opt/phone", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        const FileChange change = writeUrlHandlers({c.program, c.id, "Example Phone", {"sip"}});
        EXPECT_FALSE(change.succeeded);
        // A refusal must also say why, since the switch prints a reason for the user.
        EXPECT_FALSE(change.failure.empty());
        // The checks come before the first write: not even one of the two files may be left
        // behind.
        EXPECT_EQ(home.files(), std::vector<std::string>{});
    }
}

TEST(InstallationSwitches, SchemesAreListedOnceInLowerCaseAndMalformedOnesSkipped) {
    {
        DesktopHome home;
        // Eight go in and three come out. The empty one, the one with a space, the one starting
        // with a digit and the one with a colon are skipped; "SIP" and "sip" are the same scheme
        // once lowered.
        ASSERT_TRUE(writeUrlHandlers({testProgram(),
                                      applicationId,
                                      "",
                                      {"", "SIP", "sip", "bad scheme", "1tel", "Vukzc", "x-y.z+w", "tel:"}}));
        const std::string entry = home.applications() + "/" + desktopId;
        EXPECT_TRUE(desktop_test::validEntry(entry));
        EXPECT_EQ(valuesOf(readFile(entry), "MimeType"),
                  std::vector<std::string>{
                      "x-scheme-handler/sip;x-scheme-handler/vukzc;x-scheme-handler/x-y.z+w;"});
        // With an empty application name the entry falls back to the id, because a desktop entry
        // must have a name.
        EXPECT_EQ(valuesOf(readFile(entry), "Name"), std::vector<std::string>{applicationId});
        EXPECT_EQ(desktop_test::defaultApplication("x-scheme-handler/vukzc"), desktopId);
    }
    {
        SCOPED_TRACE("no schemes: an entry without types, and no defaults");
        DesktopHome home;
        ASSERT_TRUE(writeUrlHandlers({testProgram(), applicationId, "Example Phone", {}}));
        EXPECT_TRUE(desktop_test::validEntry(home.applications() + "/" + desktopId));
        EXPECT_EQ(valuesOf(readFile(home.applications() + "/" + desktopId), "MimeType"),
                  std::vector<std::string>{});
        // Without schemes there is no default to set, so the list is not created at all.
        EXPECT_FALSE(krel_test::file_exists(home.mimeapps()));
    }
}

TEST(InstallationSwitches, ADefaultsListThatCannotBeReadIsLeftAlone) {
    DesktopHome home;
    // A folder where the list belongs: reading it fails, and the registration with it.
    std::filesystem::create_directories(home.mimeapps());
    // The list has to be read before it is changed; treating a failed read as an empty list would
    // lose the user's choices.
    const FileChange change = writeUrlHandlers({testProgram(), applicationId, "", {"sip"}});
    EXPECT_FALSE(change.succeeded);
    EXPECT_TRUE(std::filesystem::is_directory(home.mimeapps()));
    // The failure is reported, but it does not keep the rest of the removal from happening.
    EXPECT_FALSE(removeUrlHandlers(applicationId).succeeded);
    EXPECT_FALSE(krel_test::file_exists(home.applications() + "/" + desktopId))
        << "the entry is removed even when the list cannot be";
}

// The arguments after the program name are looked at in order; the first switch known decides.
TEST(InstallationSwitches, FirstKnownSwitchDecides) {
    // The running build's own number: installing the same version again is no downgrade.
    const std::string installed = std::to_string(Rurezizer::BuildConfiguration::applicationBuildNumber());
    struct Case {
        std::vector<std::string> arguments;
        bool registeredBefore;
        bool goOn;
        int exitCode;
        bool registeredAfter;
        const char* onStderr;
    };
    // The register switches match in any case and by their beginning, so "/RegisterNow" registers.
    // The guard is known in lower case only: "/UPGRADEGUARD=1" is passed over and the program goes
    // on. A permitted guard still stops the program, with exit code 0, and a "/register" behind it
    // is not reached.
    const Case cases[] = {
        {{}, false, true, 0, false, ""},
        {{"/REGISTER"}, false, false, 0, true, ""},
        {{"/RegisterNow"}, false, false, 0, true, ""},
        {{"/register", "/unregister"}, false, false, 0, true, ""},
        {{"sip:alice@example.com", "/register"}, false, false, 0, true, ""},
        {{"/UnRegister"}, true, false, 0, false, ""},
        {{"/unregister", "/register"}, true, false, 0, false, ""},
        {{"/console", "/CONSOLE", "/consoleX", "/consolenone", "/autoanswer=1", "sip:bob@example.com"},
         false,
         true,
         0,
         false,
         ""},
        {{"/UPGRADEGUARD=1", "/Upgradeguard=1"}, false, true, 0, false, ""},
        {{"/upgradeguard=" + installed, "/register"}, false, false, 0, false, ""},
        {{"/upgradeguard=4294967295"}, false, false, 0, false, ""},
        {{"/upgradeguard=abc", "/register"}, false, false, 1, false, "is not a build number"},
        {{"/upgradeguard="}, false, false, 1, false, "is not a build number"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& argument : c.arguments)
            trace += argument + " ";
        SCOPED_TRACE(trace);
        DesktopHome home;
        const std::string entry = home.applications() + "/" +
                                  urlHandlerDesktopId(text(Rurezizer::BuildConfiguration::applicationId()));
        // Puts the entry in place first, so that the unregister rows have something to remove.
        if (c.registeredBefore) {
            ASSERT_EQ(registerUrlHandlers(true), 0);
        }
        // Filled completely before pointers are taken below: a growing vector moves its strings
        // and would leave the pointers dangling.
        std::vector<std::string> owned = {"softphone"};
        owned.insert(owned.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : owned)
            argv.push_back(argument.data());
        // The closing null follows the usual argv form and is not counted; the count passed below
        // comes from owned.
        argv.push_back(nullptr);

        ::testing::internal::CaptureStderr();
        const SwitchOutcome outcome = processCommandLineSwitches(static_cast<int>(owned.size()), argv.data());
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome.goOn, c.goOn);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        // The entry's presence tells which switch acted, which the exit code alone would not.
        EXPECT_EQ(krel_test::file_exists(entry), c.registeredAfter);
        // An empty text in the table asks for silence: then nothing at all may have been written.
        if (*c.onStderr)
            EXPECT_NE(errors.find(c.onStderr), std::string::npos) << errors;
        else
            EXPECT_EQ(errors, "");
    }
}

TEST(InstallationSwitches, FailedRegistrationStopsWithOneAndSaysWhy) {
    DesktopHome home;
    // A file where the folders belong.
    storage_test::writeFile(home.home() + "/.local", "");
    // Writable arrays, because argv holds pointers to non-const characters and a string literal
    // cannot supply them.
    char program[] = "softphone";
    char argument[] = "/register";
    char* argv[] = {program, argument, nullptr};
    ::testing::internal::CaptureStderr();
    const SwitchOutcome outcome = processCommandLineSwitches(2, argv);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // A failed registration ends the program as well; it does not fall through to a normal start.
    EXPECT_FALSE(outcome.goOn);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(errors.find("could not be registered"), std::string::npos) << errors;
}

// What one run of the guard left behind. The defaults describe a run that failed to start, so a
// broken pipe or fork cannot pass for a good answer.
struct GuardRun {
    bool installerExited = false; // not killed or stopped
    // A guard killed by a signal shows as 100 plus the signal's number, so 111 would be signal 11.
    int installerCode = -1;       // the guard's exit code; 200 when the installer caught a signal
    std::string errors;           // the guard's standard error
};

// Written in a signal handler, where this is the type the language allows for it; volatile makes
// the later read a real one.
volatile sig_atomic_t installerSignal = 0;

// The guard runs as the child of a stand-in installer in a process group of its own; the installer
// reports the guard's exit code, unless it caught a signal. A signal it cannot catch shows in its own
// status.
GuardRun runGuardUnderInstaller(const std::string& requested, std::uint32_t installed) {
    // Carries the guard's standard error to the test.
    int pipe[2];
    if (::pipe(pipe) != 0)
        return {};
    // Unwritten output would otherwise be copied into the forked processes and could appear twice.
    std::fflush(nullptr);
    const pid_t installer = ::fork();
    // The installer moves to a group of its own, so a signal sent to the guard's whole group would
    // hit the installer and not the test runner.
    if (installer == 0) {
        ::setpgid(0, 0);
        struct sigaction action {};
        action.sa_handler = [](int signal) { installerSignal = signal; };
        // These can be caught and are noted by the handler. SIGKILL and SIGSTOP cannot, and are
        // recognised by how the installer ends.
        for (const int signal :
             {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCONT, SIGTSTP})
            ::sigaction(signal, &action, nullptr);
        const pid_t guard = ::fork();
        // The guard's message is sent into the pipe, and _exit ends the copy without running the
        // test program's own cleanup.
        if (guard == 0) {
            ::dup2(pipe[1], 2);
            ::close(pipe[0]);
            ::close(pipe[1]);
            ::_exit(runDowngradeGuard(requested, installed));
        }
        ::close(pipe[0]);
        ::close(pipe[1]);
        int status = 0;
        // The handlers are set without restarting, so a caught signal interrupts the wait. Trying
        // again keeps the guard's status from being lost.
        while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
        }
        // A caught signal outranks the guard's own answer, so it cannot hide behind a correct exit
        // code.
        if (installerSignal != 0)
            ::_exit(200);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    }
    ::close(pipe[1]);
    GuardRun run;
    char buffer[4096];
    // Reads until the last writing end is closed, which is why the installer and the test close
    // theirs. Reading before waiting also keeps a long message from filling the pipe and blocking
    // the guard.
    for (;;) {
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.errors.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    // WUNTRACED makes the wait return for a stopped installer too; without it a SIGSTOP would
    // leave the test hanging.
    if (installer < 0 || ::waitpid(installer, &status, WUNTRACED) != installer)
        return run;
    // A stopped or killed installer has not exited, so the code stays -1 and the flag false.
    run.installerExited = WIFEXITED(status);
    run.installerCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(DowngradeGuard, AnswersByExitCodeAndMessageAndSignalsNoProcess) {
    DesktopHome home; // no display: the message goes to standard error only
    // The percent sign marks the place where the requested version goes, filled in for each case
    // below.
    const std::string refusedDowngrade =
        "You are attempting to downgrade from version 500 to version %. Downgrading "
        "is denied to preserve data storage integrity.\n";
    struct Case {
        std::string requested;
        int exitCode;
        std::string message; // '%' stands for the requested build as a number
        std::string shown = {};
    };
    // The message for text that is no number, with the text as the guard should show it, which can
    // differ from what was passed.
    const auto malformed = [](const std::string& shown) {
        return "The version to install, \"" + shown +
               "\", is not a build number. Installing it over version 500 is denied to preserve data storage "
               "integrity.\n";
    };
    // Leading zeros are dropped, so "0000499" is refused as 499. 4294967295 is the largest 32-bit
    // number and passes; one more is not a build number, although it is larger than 500. Signs,
    // spaces and trailing letters are refused too. In the message control characters become "?",
    // and 60 digits are cut to 40 and "...".
    const Case cases[] = {
        {"400", 1, refusedDowngrade, "400"},
        {"0", 1, refusedDowngrade, "0"},
        {"499", 1, refusedDowngrade, "499"},
        {"0000499", 1, refusedDowngrade, "499"},
        {"000000000000501", 0, ""},
        {"500", 0, ""},
        {"501", 0, ""},
        {"4294967295", 0, ""},
        {"", 1, malformed("")},
        {"abc", 1, malformed("abc")},
        {"499abc", 1, malformed("499abc")},
        {"600abc", 1, malformed("600abc")},
        {"-1", 1, malformed("-1")},
        {"+600", 1, malformed("+600")},
        {" 600", 1, malformed(" 600")},
        {"4294967296", 1, malformed("4294967296")},
        {"99999999999", 1, malformed("99999999999")},
        {"6\n00\x1b[2J", 1, malformed("6?00?[2J")},
        {std::string(60, '7'), 1, malformed(std::string(40, '7') + "...")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("requested \"" + c.requested + "\"");
        const GuardRun run = runGuardUnderInstaller(c.requested, 500);
        // Checked first and fatally, since the code compared below says nothing when the installer
        // did not exit by itself.
        ASSERT_TRUE(run.installerExited) << "the installer was killed or stopped";
        EXPECT_NE(run.installerCode, 200) << "the installer was signalled";
        EXPECT_EQ(run.installerCode, c.exitCode);
        std::string expected = c.message;
        // Only the downgrade text has the mark; the malformed and the empty messages are compared
        // as they are.
        if (const std::size_t mark = expected.find('%'); mark != std::string::npos)
            expected.replace(mark, 1, c.shown);
        EXPECT_EQ(run.errors, expected);
    }
}

TEST(DowngradeGuard, ShowsABoxOnlyWhereADisplayIs) {
    struct Case {
        const char* platform;
        const char* display;
        const char* wayland;
        bool available;
    };
    // An empty variable counts as not set. A platform without a screen wins over a display that is
    // there, with options behind a colon ignored and the first name of a list deciding. A screen
    // platform without a display is still not enough.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {nullptr, ":0", nullptr, true},
        {nullptr, nullptr, "wayland-0", true},
        {nullptr, "", "", false},
        {"offscreen", ":0", nullptr, false},
        {"minimal:x=1", ":0", "wayland-0", false},
        {"xcb", ":0", nullptr, true},
        {"offscreen;xcb", ":0", nullptr, false},
        {"wayland", nullptr, "wayland-0", true},
        {"xcb", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform ? c.platform : "-") + " " + (c.display ? c.display : "-") + " " +
                     (c.wayland ? c.wayland : "-"));
        // Unsetting and setting to an empty text are kept apart, because the table tests both.
        const auto put = [](const char* name, const char* value) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        };
        // Each row sets or clears the three variables, so neither the test's own environment nor
        // the previous row shows through.
        put("QT_QPA_PLATFORM", c.platform);
        put("DISPLAY", c.display);
        put("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(displayAvailable(), c.available);
    }
}

} // namespace
