// The switches with which an installer or the user runs the program for one task before anything else
// starts, and the program's registration as the desktop's handler of its URL schemes.
//
// Start-up hands its command line to processCommandLineSwitches before Qt or the SDK exist. The
// arguments after the program name are looked at in order, and the first of these switches decides:
//
//   switch                        what happens                                   answer
//   "/register..." (any case)     the program registers as the handler of the    stop: 0, or 1 when the
//                                 call and provisioning schemes (never the       files could not be
//                                 command schemes)                               written
//   "/unregister..." (any case)   that registration is removed                   stop: 0, or 1 likewise
//   "/upgradeguard=N" (this case) the downgrade guard on build N (below)         stop: 0 allowed, 1 refused
//   "/console..." (any case)      nothing: there is no console to attach here    the next argument
//
// Any other argument is left for later start-up; after the last one the answer is "go on". A failure to
// write or remove the registration is told on standard error.
//
// The registration, for the application id ID (the build configuration's):
//  - "$XDG_DATA_HOME/applications/ID.urlhandler.desktop": an application entry named after the edition,
//    described as "ID allows you to make calls over the internet", that starts the running program with
//    the link as its one argument (Exec="<program>" %u), lists "x-scheme-handler/<scheme>" for every
//    scheme (in lower case, each once, in list order) and is hidden from the menus: it answers links and
//    is no launcher, so it never stands in for one that a package installs;
//  - "$XDG_CONFIG_HOME/mimeapps.list", group [Default Applications]: for each of those types, that entry
//    first in the type's list; defaults that other programs had stay behind it, and every other line of
//    the file stays as it was.
// The unregistration takes the entry's name out of every list of [Default Applications] and
// [Added Associations] (dropping a list it leaves empty, and the file when nothing else is left in it)
// and removes the entry: what was default before the registration is default again.
//
// Thread: the main thread, before Qt and the SDK start (the guard may make a Qt application object of
// its own in a child process to show its message).
#pragma once

#include "Posix/DesktopFiles_Posix.h"

#include <QStringList>

#include <cstdint>
#include <string>
#include <string_view>

namespace Rurezizer::posix {

// What start-up does after the switches: go on, or return exitCode from main at once.
struct SwitchOutcome {
    bool goOn = true;
    int exitCode = 0;
};

[[nodiscard]] SwitchOutcome processCommandLineSwitches(int argc, char** argv);

// true: registers the running program (its resolved file) as the handler of the call and
// provisioning schemes;
// false: removes the registration. Returns the exit code: 0, or 1 with the failure on standard error.
int registerUrlHandlers(bool enable);

// The parts of a registration, filled from the running program by registerUrlHandlers.
struct UrlHandlerRegistration {
    std::string programPath; // absolute
    std::string applicationId;
    std::string applicationName; // the application id stands in when empty
    QStringList schemes;         // empty or malformed schemes are skipped
};

// The name of the registration's desktop entry: "ID.urlhandler.desktop".
std::string urlHandlerDesktopId(std::string_view applicationId);

// Writes the registration (the entry first, then the defaults, so no default ever names a missing
// entry). An application id that cannot name a file, or a program path that a desktop entry cannot
// hold, fails before anything is written. A re-registration replaces the entry and also drops the
// entry's name from the scheme types it no longer lists.
FileChange writeUrlHandlers(const UrlHandlerRegistration& registration);

// Removes the registration of that application id; absent parts are already removed. Every part is
// tried; the failure names the first that failed.
FileChange removeUrlHandlers(std::string_view applicationId);

// The downgrade guard: an installer runs the installed program with "/upgradeguard=" and the build
// number it is about to install. The number must be decimal digits only that fit 32 bits unsigned;
// anything else cannot be shown not to be a downgrade and is refused like one.
struct UpgradeVerdict {
    int exitCode = 0;    // 0: the installation may go on; 1: it is refused
    std::string message; // why it is refused; empty when it may go on
};

inline constexpr char downgradeTitle[] = "Downgrade disallowed";

// Requested below installed: refused with "You are attempting to downgrade from version <installed> to
// version <requested>. Downgrading is denied to preserve data storage integrity."
UpgradeVerdict judgeUpgrade(std::string_view requested, std::uint32_t installed);

// Judges, and tells a refusal: always on standard error (for the installer's log), and in a message box
// titled downgradeTitle, with an OK button, waited for, when a display is available. Signals no process:
// the installer learns the answer from the exit code, which this returns.
int runDowngradeGuard(std::string_view requested, std::uint32_t installed);

// Whether a message box can be shown: a Wayland or X display is named in the environment and Qt is not
// asked for a platform without a screen ("offscreen", "minimal").
bool displayAvailable();

} // namespace Rurezizer::posix
