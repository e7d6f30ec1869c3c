// Why the program is about to end: announced by the restart service to its observers before the
// terminator acts, and named by the termination screen.
#pragma once

#include "krel_variant.h"
#include "shared/Provisioning/CloudAccount.h"

namespace Rurezizer::Termination {

struct SoftQuit {};
struct Restart {};
struct Logout {};
struct Reset {};
struct ResetAndReprovision {
    Provisioning::CloudAccount account;
};
struct InstallUpdate {};

using Intent = krel::variant<SoftQuit, Restart, Logout, Reset, ResetAndReprovision, InstallUpdate>;

// "quitting" (SoftQuit, InstallUpdate), "restarting", "logging_out", "resetting" (Reset,
// ResetAndReprovision): the log's name of the intent and the translation key the screen shows.
const char* intentName(const Intent& intent) noexcept;

} // namespace Rurezizer::Termination
