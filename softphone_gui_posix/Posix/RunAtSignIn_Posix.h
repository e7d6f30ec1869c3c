// Whether the desktop session starts the program when the user signs in: the autostart entry
// "$XDG_CONFIG_HOME/autostart/ID.desktop" (ID: the build configuration's application id), named after
// the edition, that starts the running program (its resolved file) without arguments.
//
// Thread: the GUI thread; the main window calls these when the matching preference changes.
#pragma once

#include "Posix/DesktopFiles_Posix.h"

#include <string>
#include <string_view>

namespace Rurezizer::posix {

// Writes (or rewrites, for a program that moved) the entry. Returns whether it was written; a failure
// is logged as a Warning.
bool enableRunAtSignIn();
// Removes the entry; an absent entry is already removed. Returns whether no entry is left; a failure is
// logged as a Warning.
bool disableRunAtSignIn();

// The same for a given program, application id and edition name (the id stands in for an empty name).
// An id that cannot name a file, or a path that a desktop entry cannot hold, fails before anything is
// written.
FileChange writeRunAtSignIn(const std::string& programPath, std::string_view applicationId,
                            std::string_view applicationName);
FileChange removeRunAtSignIn(std::string_view applicationId);

// "$XDG_CONFIG_HOME/autostart/ID.desktop"; none without a home folder.
std::optional<std::string> runAtSignInEntryPath(std::string_view applicationId);

} // namespace Rurezizer::posix
