/*
 * Handles one-shot command-line switches that end the program before normal start-up: adding or
 * removing it as the desktop's URL scheme handler, and refusing an installer's downgrade.
 * Registration writes a desktop entry and then edits mimeapps.list; removal runs in the opposite
 * order. Both edits are pure text-to-text functions passed to editDefaults, which does the
 * reading, comparing and writing. Failures travel up as FileChange values and become an exit code
 * and a line on standard error in registerUrlHandlers. The downgrade guard is separate:
 * judgeUpgrade decides without side effects, and runDowngradeGuard reports the refusal.
 */
#include "Posix/InstallationSwitches_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Utils/SupportedSchemes.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Rurezizer::posix {

namespace {

constexpr std::string_view defaultsGroup = "Default Applications";
constexpr std::string_view addedGroup = "Added Associations";
constexpr std::string_view schemeHandlerPrefix = "x-scheme-handler/";

std::string textOf(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII only: the process locale is not ours to rely on, and the switches are ASCII.
bool startsWithAnyCase(const char* text, std::string_view prefix) {
    // The check for '\0' comes before the comparison, so an argument shorter than the prefix ends
    // the loop at its terminator and nothing beyond it is read. Text after the prefix is ignored:
    // "/REGISTER-now" matches "/register".
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (text[i] == '\0' || asciiLower(text[i]) != asciiLower(prefix[i]))
            return false;
    }
    return true;
}

// The scheme rule of RFC 3986 (section 3.1): a letter, then letters, digits, '+', '-' and '.'.
bool isScheme(std::string_view scheme) {
    if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
        return false;
    for (const char c : scheme) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '-' || c == '.';
        if (!allowed)
            return false;
    }
    return true;
}

// Turns schemes into MIME type names, keeping list order. Malformed schemes are skipped without an
// error, and duplicates are detected after lowercasing: "SIP", "sip" and "1x" together give just
// "x-scheme-handler/sip", as "1x" starts with a digit.
std::vector<std::string> schemeTypesOf(const QStringList& schemes) {
    std::vector<std::string> types;
    std::set<std::string> seen;
    for (const QString& scheme : schemes) {
        std::string text = scheme.toStdString();
        if (!isScheme(text))
            continue;
        for (char& c : text)
            c = asciiLower(c);
        std::string type = std::string(schemeHandlerPrefix) + text;
        // The set takes a copy and only answers whether the type is new; the vector keeps the
        // order, which the set would lose by sorting.
        if (seen.insert(type).second)
            types.push_back(std::move(type));
    }
    return types;
}

// mimeapps.list is edited line by line, so that everything not ours (comments, other groups, other
// programs' lists, the file's own layout) is written back byte for byte.
struct Lines {
    std::vector<std::string> items;
    // Stays true for empty text, so lines added to a new file end with a newline. It turns false
    // only when the last line had none, which lets joinLines reproduce the input exactly.
    bool endsWithNewline = true;
};

// Splits at '\n' alone; a '\r' stays part of its line and so survives in lines that are not
// rewritten. "a\nb" gives two items with endsWithNewline false, "a\n" gives one item with it true.
Lines splitLines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.items.emplace_back(text.substr(start));
            lines.endsWithNewline = false;
            break;
        }
        lines.items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joinLines(const Lines& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        text += lines.items[i];
        if (i + 1 < lines.items.size() || lines.endsWithNewline)
            text += '\n';
    }
    return text;
}

// Counts '\r' as blank, so group headers and keys are recognised in files with CRLF line ends too.
// The result is a view into the argument and must not outlive it.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Returns the name between the brackets, or nothing when the line is no group header. The size
// check keeps a lone "[" from passing as both the first and the last character.
std::optional<std::string> groupOf(std::string_view line) {
    const std::string_view text = trimmed(line);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return std::nullopt;
    return std::string(text.substr(1, text.size() - 2));
}

// One "key=a;b;" line in parsed form. The order of applications matters, since the first one is
// the preferred default.
struct Association {
    std::string key;
    std::vector<std::string> applications;

    // Takes the application out of the list; whether it was there.
    bool remove(std::string_view application) {
        const std::size_t before = applications.size();
        std::erase(applications, application);
        return applications.size() != before;
    }
    // Writes the normal form with a ';' after each application, the last included. Parsing this
    // output gives the same association again, so repeating an edit yields identical text and
    // editDefaults then writes nothing.
    std::string line() const {
        std::string text = key + "=";
        for (const std::string& application : applications)
            text += application + ";";
        return text;
    }
};

// Gives nothing for blank lines, comments, group headers, and lines without '=' or without a key;
// callers leave such lines untouched. Empty list items are dropped: "k=a;;b" parses to a and b.
std::optional<Association> associationOf(std::string_view line) {
    const std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#' || text.front() == '[')
        return std::nullopt;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    Association association{std::string(trimmed(text.substr(0, equals))), {}};
    if (association.key.empty())
        return std::nullopt;
    std::string_view list = trimmed(text.substr(equals + 1));
    while (!list.empty()) {
        const std::size_t semicolon = list.find(';');
        // Without a semicolon the position is npos, and substr then takes the whole rest, so a
        // last item lacking its ';' is still read.
        const std::string_view item = trimmed(list.substr(0, semicolon));
        if (!item.empty())
            association.applications.emplace_back(item);
        if (semicolon == std::string_view::npos)
            break;
        list.remove_prefix(semicolon + 1);
    }
    return association;
}

// The list with `application` first for every one of `types`, and out of the lists of the scheme types it
// no longer handles.
std::string withDefaults(std::string_view text, std::string_view application,
                         const std::vector<std::string>& types) {
    // Works in two passes. The first rewrites or marks existing lines and notes which types have
    // no line yet; the second builds the result and puts lines for the missing types at insertAt.
    // Indexes must therefore stay valid in between, which is why lines are marked in dropped and
    // not erased.
    Lines lines = splitLines(text);
    const std::set<std::string> wanted(types.begin(), types.end());
    std::set<std::string> missing = wanted;
    std::vector<bool> dropped(lines.items.size(), false);
    std::string group;
    bool seenDefaults = false;
    bool inFirstDefaults = false;
    std::size_t insertAt = lines.items.size();
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        if (std::optional<std::string> name = groupOf(lines.items[i])) {
            group = *name;
            // New lines go into the first [Default Applications] group only. Later groups of the
            // same name still have their existing lines updated, but do not move insertAt.
            inFirstDefaults = group == defaultsGroup && !seenDefaults;
            if (inFirstDefaults) {
                seenDefaults = true;
                insertAt = i + 1;
            }
            continue;
        }
        if (group != defaultsGroup)
            continue;
        std::optional<Association> association = associationOf(lines.items[i]);
        if (!association)
            continue;
        // Moves the insertion point behind the last association of the group, so new lines land
        // before trailing blank lines or comments and not next to the following group's header.
        if (inFirstDefaults)
            insertAt = i + 1;
        // Removing first, for wanted types too, lets the insertion below move the application to
        // the front without listing it twice: "a.desktop;me.desktop;" becomes
        // "me.desktop;a.desktop;" when me.desktop is registered.
        const bool listed = association->remove(application);
        if (wanted.contains(association->key)) {
            association->applications.insert(association->applications.begin(), std::string(application));
            lines.items[i] = association->line();
            missing.erase(association->key);
        } else if (listed && association->key.starts_with(schemeHandlerPrefix)) {
            if (association->applications.empty())
                dropped[i] = true;
            else
                lines.items[i] = association->line();
        }
    }
    std::vector<std::string> added;
    // Walks types and not the missing set, so the added lines keep the order of the schemes
    // instead of the set's alphabetical order.
    for (const std::string& type : types) {
        if (missing.contains(type))
            added.push_back(Association{type, {std::string(application)}}.line());
    }
    Lines result;
    // Runs one step past the last line, because insertAt equals the line count when the group is
    // the last thing in the file. At equal index the new lines go in before the old line.
    for (std::size_t i = 0; i <= lines.items.size(); ++i) {
        if (seenDefaults && i == insertAt)
            result.items.insert(result.items.end(), added.begin(), added.end());
        if (i < lines.items.size() && !dropped[i])
            result.items.push_back(lines.items[i]);
    }
    result.endsWithNewline = lines.endsWithNewline;
    // With no such group in the file, one is appended, parted by a blank line unless the file is
    // empty or already ends in one. Nothing is appended when there are no types, so the text then
    // stays unchanged.
    if (!seenDefaults && !added.empty()) {
        if (!result.items.empty() && !trimmed(result.items.back()).empty())
            result.items.emplace_back();
        result.items.emplace_back("[" + std::string(defaultsGroup) + "]");
        result.items.insert(result.items.end(), added.begin(), added.end());
        result.endsWithNewline = true;
    }
    return joinLines(result);
}

// The counterpart of withDefaults, but it covers both groups and any key, not only scheme types.
// Lines that do not name the application pass through as they were; "k=me.desktop;" disappears,
// while "k=me.desktop;b.desktop;" becomes "k=b.desktop;".
std::string withoutApplication(std::string_view text, std::string_view application) {
    Lines lines = splitLines(text);
    Lines result;
    result.endsWithNewline = lines.endsWithNewline;
    std::string group;
    for (std::string& line : lines.items) {
        if (std::optional<std::string> name = groupOf(line)) {
            group = *name;
        } else if (group == defaultsGroup || group == addedGroup) {
            if (std::optional<Association> association = associationOf(line);
                association && association->remove(application)) {
                if (association->applications.empty())
                    continue;
                line = association->line();
            }
        }
        result.items.push_back(std::move(line));
    }
    return joinLines(result);
}

// Nothing but blank lines and group headers: a file that holds no association and no comment.
bool holdsNothing(std::string_view text) {
    // A comment counts as content here, because it is neither blank nor a header, so a file in
    // which the user wrote one is not deleted.
    for (const std::string& line : splitLines(text).items) {
        if (!trimmed(line).empty() && !groupOf(line))
            return false;
    }
    return true;
}

// Reads mimeapps.list, applies edit to its text and stores the result. The edit function is called
// at most once, and before this returns, so callers may pass lambdas that capture locals by
// reference. With removeWhenEmpty, a result without associations or comments deletes the file.
FileChange editDefaults(const std::function<std::string(std::string_view)>& edit, bool removeWhenEmpty) {
    const std::optional<std::string> config = configHome();
    if (!config)
        return FileChange::failed("there is no home folder for the list of default applications");
    const std::string path = *config + "/mimeapps.list";
    std::string before;
    bool exists = false;
    if (FileChange read = readTextFile(path, before, exists); !read)
        return read;
    const std::string after = edit(before);
    // An edit that changes nothing counts as success and leaves the file alone, so a repeated
    // registration does not touch it.
    if (after == before)
        return {};
    struct stat status {};
    // lstat looks at the path itself, where stat would follow the link and report its target. If
    // lstat fails, the path is treated as no link.
    const bool link = ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    // A link to the user's own copy stays, emptied; a file of nothing but headers goes.
    if (removeWhenEmpty && holdsNothing(after) && !link)
        return removeFile(path);
    return replaceTextFile(path, after);
}

// Builds the entry's text; exec must already be in the form an Exec line takes, since it is
// inserted as given. The %u field code stands outside it, and the desktop replaces it with the
// clicked link.
std::string handlerEntry(const UrlHandlerRegistration& registration, const std::string& exec,
                         const std::vector<std::string>& types) {
    const std::string& name =
        registration.applicationName.empty() ? registration.applicationId : registration.applicationName;
    std::string entry = "[Desktop Entry]\nType=Application\n";
    entry += "Name=" + desktopEntryText(name) + "\n";
    entry += "Comment=" +
             desktopEntryText(registration.applicationId + " allows you to make calls over the internet") +
             "\n";
    entry += "Exec=" + exec + " %u\n";
    // Without valid schemes the MimeType line is left out entirely, as opposed to being written
    // with an empty list.
    if (!types.empty()) {
        entry += "MimeType=";
        for (const std::string& type : types)
            entry += type + ";";
        entry += "\n";
    }
    entry += "NoDisplay=true\nTerminal=false\n";
    return entry;
}

std::string printable(std::string_view text) {
    constexpr std::size_t shown = 40;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (text.size() > shown)
        out += "...";
    return out;
}

// Accepts only digits, so a sign, a space or empty text gives nothing. Leading zeros are allowed:
// "007" is 7. The largest accepted value is 4294967295; 4294967296 is refused.
std::optional<std::uint32_t> buildNumberOf(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Before this step value is at most 0xFFFFFFFF, so ten times that plus nine fits easily
        // into 64 bits.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at every digit, so that the sum never wraps however many digits follow.
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A variable that is set but empty counts as not set.
bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// Shows the box and returns once it is closed. Within a running QApplication it is shown directly;
// otherwise a forked child creates its own QApplication for it, and the parent waits.
void showMessageBox(const std::string& title, const std::string& text) {
    const auto show = [&] {
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(text),
                        QMessageBox::Ok);
        // The requested build comes from the installer's command line: never read as markup.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    // Only one application object may exist per process. When the existing one is not a
    // QApplication, widgets cannot be used, so the box is skipped.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        if (qobject_cast<QApplication*>(application))
            show();
        return;
    }
    // Qt ends the process when it cannot reach the display it was told of; in a child of its own, that
    // costs the box only, and the installer still gets the answer.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // QApplication keeps references to argc and argv, so both are declared outside the block
        // that holds it and outlive it.
        int argc = 1;
        char name[] = "softphone";
        char* argv[] = {name, nullptr};
        {
            QApplication application(argc, argv);
            show();
        }
        ::_exit(0);
    }
    // If no child can be made, the box is dropped; runDowngradeGuard has already written the same
    // message to standard error.
    if (child < 0)
        return;
    int status = 0;
    // A signal can interrupt the wait with EINTR, and then it is resumed. Without the loop the
    // parent could go on while the box is still open.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

// The first recognised switch returns at once, so later arguments are not looked at. A default
// SwitchOutcome means that start-up goes on.
SwitchOutcome processCommandLineSwitches(int argc, char** argv) {
    for (int i = 1; i < argc && argv; ++i) {
        const char* argument = argv[i];
        if (!argument)
            continue;
        if (startsWithAnyCase(argument, "/register"))
            return {false, registerUrlHandlers(true)};
        if (startsWithAnyCase(argument, "/unregister"))
            return {false, registerUrlHandlers(false)};
        // The prefix is 14 characters long, and the same number skips it to reach the build
        // number. "/upgradeguard=" with nothing behind it passes on empty text, which judgeUpgrade
        // refuses.
        if (std::strncmp(argument, "/upgradeguard=", 14) == 0)
            return {false, runDowngradeGuard(argument + 14, BuildConfiguration::applicationBuildNumber())};
        // "/console" and "/consolenone" attach nothing here; whatever else they do is start-up's.
    }
    return {};
}

// Both branches store their result in change, which converts to true on success. Failures of
// either kind are thus reported in one place below.
int registerUrlHandlers(bool enable) {
    const std::string id = textOf(BuildConfiguration::applicationId());
    FileChange change;
    if (enable) {
        if (const std::optional<std::string> program = runningProgramPath())
            // Call and provisioning links only: a command link ("app:restart") in any web page or
            // mail would otherwise reach the program.
            change = writeUrlHandlers({*program, id, textOf(BuildConfiguration::applicationName()),
                                       SupportedSchemes::instance().getCallSchemes() +
                                           SupportedSchemes::instance().getProvisioningSchemes()});
        else
            change = FileChange::failed("the program's own file cannot be found");
    } else {
        change = removeUrlHandlers(id);
    }
    if (change)
        return 0;
    std::fprintf(stderr, "%s: %s\n",
                 enable ? "The program could not be registered as the handler of its links"
                        : "The program's registration as the handler of its links could not be removed",
                 change.failure.c_str());
    return 1;
}

// Writing and removing both derive the name here. If they differed, removal would miss the entry
// and the defaults that registration made.
std::string urlHandlerDesktopId(std::string_view applicationId) {
    return std::string(applicationId) + ".urlhandler.desktop";
}

// All checks that can refuse the registration come before the first write: file names, then the
// program path, then the data folder. A failure to write the entry returns before mimeapps.list is
// touched.
FileChange writeUrlHandlers(const UrlHandlerRegistration& registration) {
    const std::string desktopId = urlHandlerDesktopId(registration.applicationId);
    if (!isSafeFileName(registration.applicationId) || !isSafeFileName(desktopId))
        return FileChange::failed("the application id \"" + printable(registration.applicationId) +
                                  "\" cannot name a file");
    // A plain path goes in unquoted: xdg-open (xdg-utils 1.1.3, Debian 12) looks the program up by the
    // Exec line's first word as written, quotes and all, and finds none in a quoted one.
    const bool plain = !registration.programPath.empty() && registration.programPath.front() == '/' &&
                       std::all_of(registration.programPath.begin(), registration.programPath.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
                       });
    const std::optional<std::string> exec =
        plain ? std::optional<std::string>(registration.programPath) : execProgram(registration.programPath);
    if (!exec)
        return FileChange::failed("the program's path is not an absolute path that a desktop entry can hold");
    const std::optional<std::string> data = dataHome();
    if (!data)
        return FileChange::failed("there is no home folder for the desktop entry");
    const std::vector<std::string> types = schemeTypesOf(registration.schemes);
    if (FileChange written =
            replaceTextFile(*data + "/applications/" + desktopId, handlerEntry(registration, *exec, types));
        !written)
        return written;
    // Passes false, so a list left with nothing but headers is kept during registration.
    return editDefaults([&](std::string_view text) { return withDefaults(text, desktopId, types); }, false);
}

FileChange removeUrlHandlers(std::string_view applicationId) {
    const std::string desktopId = urlHandlerDesktopId(applicationId);
    if (!isSafeFileName(applicationId) || !isSafeFileName(desktopId))
        return FileChange::failed("the application id \"" + printable(applicationId) +
                                  "\" cannot name a file");
    // The defaults go first: a default left behind would name an entry that no longer exists.
    FileChange defaults =
        editDefaults([&](std::string_view text) { return withoutApplication(text, desktopId); }, true);
    FileChange entry;
    if (const std::optional<std::string> data = dataHome())
        entry = removeFile(*data + "/applications/" + desktopId);
    else
        entry = FileChange::failed("there is no home folder for the desktop entry");
    // The entry is removed even if editing the defaults failed. When both steps fail, only the
    // failure of the defaults is returned.
    return !defaults ? defaults : entry;
}

// An equal build is allowed, so reinstalling the same version passes. With 120 installed, "120"
// and "121" go on, while "119" and "12a" are refused with exit code 1.
UpgradeVerdict judgeUpgrade(std::string_view requested, std::uint32_t installed) {
    const std::optional<std::uint32_t> build = buildNumberOf(requested);
    if (!build)
        return {1, "The version to install, \"" + printable(requested) +
                       "\", is not a build number. Installing it over version " + std::to_string(installed) +
                       " is denied to preserve data storage integrity."};
    if (*build >= installed)
        return {};
    return {1, "You are attempting to downgrade from version " + std::to_string(installed) + " to version " +
                   std::to_string(*build) + ". Downgrading is denied to preserve data storage integrity."};
}

int runDowngradeGuard(std::string_view requested, std::uint32_t installed) {
    const UpgradeVerdict verdict = judgeUpgrade(requested, installed);
    // The empty message is the mark of an allowed installation, so each refusal made in
    // judgeUpgrade must carry text, or it would not be shown.
    if (verdict.message.empty())
        return verdict.exitCode;
    std::fprintf(stderr, "%s\n", verdict.message.c_str());
    // Flushed before the box opens, because the box waits for the user and the installer's log
    // should have the reason by then.
    std::fflush(stderr);
    if (displayAvailable())
        showMessageBox(downgradeTitle, verdict.message);
    return verdict.exitCode;
}

bool displayAvailable() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) {
        // The first of the platforms Qt would try, without its options.
        std::string_view first(platform);
        // Cuts at the first ';' (next platform) or ':' (options): "offscreen:x;xcb" gives
        // "offscreen", while "xcb;offscreen" gives "xcb" and goes on to the display check. Without
        // either separator the whole value is used.
        first = first.substr(0, first.find_first_of(";:"));
        if (first == "offscreen" || first == "minimal")
            return false;
    }
    return named("WAYLAND_DISPLAY") || named("DISPLAY");
}

} // namespace Rurezizer::posix
