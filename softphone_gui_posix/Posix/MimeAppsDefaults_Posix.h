// Which desktop entry the desktop opens a MIME type with (the handler of a URL scheme is the type
// "x-scheme-handler/<scheme>"), by the XDG rules for mimeapps.list: the lists
// "$XDG_CONFIG_HOME/<desktop>-mimeapps.list", "$XDG_CONFIG_HOME/mimeapps.list", the same in each of
// $XDG_CONFIG_DIRS (default /etc/xdg), then "applications/<desktop>-mimeapps.list" and
// "applications/mimeapps.list" under $XDG_DATA_HOME and each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), <desktop> each lower-cased name of $XDG_CURRENT_DESKTOP. The first
// entry of a [Default Applications] list, in that order, whose desktop file is installed (under
// "applications" of the data folders) is the default.
//
// Thread: any; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Rurezizer::posix {

struct DefaultApplicationQuery {
    enum class Outcome { Found, None, Failed };
    Outcome outcome = Outcome::None;
    std::string desktopId; // Found: the entry's name ("x.desktop")
    std::string failure;   // Failed: which file could not be read, and why
};

// The entries that the [Default Applications] group of one mimeapps.list text lists for the type, in
// order; empty when the group or the key is absent. Lines are "key=value" with ';' between entries
// (a last ';' optional), blanks around keys and entries ignored; comments ('#') and other groups skipped.
std::vector<std::string> defaultApplicationsIn(std::string_view text, std::string_view mimeType);

// The default desktop entry of the type. A list file that exists but cannot be read fails the query
// (rather than being taken for empty).
DefaultApplicationQuery queryDefaultApplication(std::string_view mimeType);

} // namespace Rurezizer::posix
