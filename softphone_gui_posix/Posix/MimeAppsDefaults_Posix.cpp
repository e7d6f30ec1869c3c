/*
 * Finds the installed desktop entry that handles a MIME type by reading mimeapps.list files in
 * priority order. The query builds the paths from environment variables, fallbacks and the home
 * folders, reads each list, and hands its text to the parser, which returns the entries in their
 * order. The first entry with a desktop file in a data folder ends the search, so the order in
 * which paths are added decides the answer. Nothing is cached: each query reads the environment
 * and the disk again.
 */
#include "Posix/MimeAppsDefaults_Posix.h"

#include "Posix/DesktopFiles_Posix.h"

#include <cstdlib>
#include <sys/stat.h>

namespace Rurezizer::posix {

namespace {

// Returns a view into the caller's text, valid only as long as that text. Dropping '\r' lets lines
// that end in CRLF compare equal to plain ones.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The folders of a colon-separated list variable, absolute ones only (the XDG rule), or the fallback.
std::vector<std::string> folderList(const char* variable, std::string_view fallback) {
    const char* value = std::getenv(variable);
    // A variable set to an empty string counts as unset. One that holds only relative folders does
    // not bring the fallback back: the result is then empty.
    const std::string_view text = value != nullptr && *value != '\0' ? std::string_view(value) : fallback;
    std::vector<std::string> folders;
    std::size_t start = 0;
    // With <=, a text ending in ':' gives one more, empty part, which is dropped below. After the
    // last part start is size + 1, which ends the loop. "/a:b:/c" yields /a and /c.
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view folder = text.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/')
            folders.emplace_back(folder);
        start = end + 1;
    }
    return folders;
}

std::vector<std::string> currentDesktops() {
    std::vector<std::string> names;
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    if (value == nullptr)
        return names;
    std::string_view text(value);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string name(text.substr(start, end - start));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        // The name becomes part of a list file's name, so one that isSafeFileName refuses is left
        // out. "ubuntu:GNOME" gives ubuntu and gnome, in that order.
        if (isSafeFileName(name))
            names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

// The list files of one folder, the desktop-specific ones first.
void addListsOf(const std::string& folder, const std::vector<std::string>& desktops, std::vector<std::string>& out) {
    for (const std::string& desktop : desktops)
        out.push_back(folder + "/" + desktop + "-mimeapps.list");
    out.push_back(folder + "/mimeapps.list");
}

// The data folders in the order desktop files are found in: $XDG_DATA_HOME, then $XDG_DATA_DIRS.
std::vector<std::string> dataFolders() {
    std::vector<std::string> folders;
    if (const std::optional<std::string> home = dataHome())
        folders.push_back(*home);
    for (std::string& folder : folderList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        folders.push_back(std::move(folder));
    return folders;
}

bool isInstalled(const std::string& desktopId, const std::vector<std::string>& data) {
    if (!isSafeFileName(desktopId))
        return false;
    for (const std::string& folder : data) {
        // stat follows symbolic links, so a link to a regular file counts as installed, while a
        // folder or a dangling link does not.
        struct stat info {};
        if (::stat((folder + "/applications/" + desktopId).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> defaultApplicationsIn(std::string_view text, std::string_view mimeType) {
    std::vector<std::string> entries;
    bool inDefaults = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Another group's header switches collecting off; a second [Default Applications]
            // header switches it on again.
            inDefaults = line == "[Default Applications]";
            continue;
        }
        if (!inDefaults)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != mimeType)
            continue;
        // A key listed twice is the later line's: the XDG rules leave it open and a reader keeps one value.
        entries.clear();
        // The value is cut at each ';': "a.desktop; b.desktop;" gives two entries, and the empty
        // rest after the last ';' ends the loop.
        std::string_view value = line.substr(equals + 1);
        while (!value.empty()) {
            const std::size_t semicolon = value.find(';');
            const std::string_view entry = trimmed(value.substr(0, semicolon));
            if (!entry.empty())
                entries.emplace_back(entry);
            if (semicolon == std::string_view::npos)
                break;
            value.remove_prefix(semicolon + 1);
        }
    }
    return entries;
}

DefaultApplicationQuery queryDefaultApplication(std::string_view mimeType) {
    const std::vector<std::string> desktops = currentDesktops();
    std::vector<std::string> lists;
    if (const std::optional<std::string> config = configHome())
        addListsOf(*config, desktops, lists);
    for (const std::string& folder : folderList("XDG_CONFIG_DIRS", "/etc/xdg"))
        addListsOf(folder, desktops, lists);
    const std::vector<std::string> data = dataFolders();
    for (const std::string& folder : data)
        addListsOf(folder + "/applications", desktops, lists);

    DefaultApplicationQuery query;
    for (const std::string& list : lists) {
        std::string text;
        bool exists = false;
        const FileChange read = readTextFile(list, text, exists);
        // An unreadable list ends the query even if a later list could answer, because its unknown
        // entries would rank before those. Lists after a match are not opened, so they cannot fail
        // it.
        if (!read) {
            query.outcome = DefaultApplicationQuery::Outcome::Failed;
            query.failure = list + ": " + read.failure;
            return query;
        }
        if (!exists)
            continue;
        for (std::string& entry : defaultApplicationsIn(text, mimeType)) {
            if (isInstalled(entry, data)) {
                query.outcome = DefaultApplicationQuery::Outcome::Found;
                query.desktopId = std::move(entry);
                return query;
            }
        }
    }
    // No list named an installed entry: the outcome keeps its initial None.
    return query;
}

} // namespace Rurezizer::posix
