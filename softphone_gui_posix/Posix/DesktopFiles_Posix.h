// What the program writes into the user's desktop folders (its URL-handler entry, its sign-in entry and
// the default applications list) and the facts those files are made of: the XDG base folders, the
// running program's file, and the Desktop Entry rules for texts and for the Exec key.
//
// Paths are UTF-8. Files are replaced atomically: a new file beside the target is flushed to the disk and
// renamed over it, then the folder is flushed, so a crash leaves either the old file or the new one. A
// target that is a symbolic link (a list kept with the user's dotfiles) is written through the link,
// which stays; an existing file keeps its permissions, a new one gets 0666 less the umask.
//
// Thread: any; nothing here is shared between calls. Nothing throws or logs: failures come back as text
// for the caller to show or log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Rurezizer::posix {

// The outcome of a change to the user's files: on failure, what failed, in words for the user.
struct [[nodiscard]] FileChange {
    bool succeeded = true;
    std::string failure;

    static FileChange failed(std::string why) { return {false, std::move(why)}; }
    explicit operator bool() const { return succeeded; }
};

// $XDG_DATA_HOME, or $HOME/.local/share when the variable is unset, empty or not an absolute path (the
// XDG rule); none when there is no home folder either.
std::optional<std::string> dataHome();
// $XDG_CONFIG_HOME, or $HOME/.config, by the same rule.
std::optional<std::string> configHome();

// The file the running process was started from, resolved through /proc/self/exe, so that a program
// started by a relative path or through PATH is named absolutely. When the file was replaced while the
// process ran (an update), the program now at that path; none when no program is there.
std::optional<std::string> runningProgramPath();

// A value of a string key ("Name", "Comment"): backslashes, tabs, line feeds and carriage returns
// escaped, a leading blank written as "\s", other control characters turned into blanks.
std::string desktopEntryText(std::string_view value);

// The program path as the first argument of an Exec value, ready for the file: double-quoted, with '"',
// '`', '$' and '\' escaped inside the quotes, '%' doubled (a literal percent sign), and then the string
// escaping of the value applied (so a literal backslash becomes four). None for a path that is not an
// absolute path, is not UTF-8 or holds a control character: the rules offer no form for those.
std::optional<std::string> execProgram(std::string_view path);

// True for a name of a desktop file or of the files the program names after its application id: letters,
// digits, '.', '_' and '-', not starting with '.', at most 200 bytes.
bool isSafeFileName(std::string_view name);

// Reads the whole file. An absent file gives an empty text and `exists` false; any other failure is a
// failure (never taken as an empty file, so that a file that cannot be read is never overwritten).
FileChange readTextFile(const std::string& path, std::string& text, bool& exists);

// Replaces the file as a whole with the text, making its folder (and missing parents, mode 0700) first.
FileChange replaceTextFile(const std::string& path, std::string_view text);

// Removes the file and flushes its folder; an absent file is already removed.
FileChange removeFile(const std::string& path);

} // namespace Rurezizer::posix
