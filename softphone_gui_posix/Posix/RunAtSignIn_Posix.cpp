#include "Posix/RunAtSignIn_Posix.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"

#include "krel_incident.h"

namespace Rurezizer::posix {

namespace {

std::string textOf(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

void logFailure(krel::string_ref function, const FileChange& change) {
    if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
        log.message(function);
        log.add_field("Failure", krel::string_ref(change.failure.data(),
                                                  static_cast<std::int32_t>(change.failure.size())));
    }
}

} // namespace

std::optional<std::string> runAtSignInEntryPath(std::string_view applicationId) {
    const std::optional<std::string> config = configHome();
    if (!config)
        return std::nullopt;
    return *config + "/autostart/" + std::string(applicationId) + ".desktop";
}

FileChange writeRunAtSignIn(const std::string& programPath, std::string_view applicationId,
                            std::string_view applicationName) {
    if (!isSafeFileName(std::string(applicationId) + ".desktop"))
        return FileChange::failed("the application id cannot name a file");
    const std::optional<std::string> exec = execProgram(programPath);
    if (!exec)
        return FileChange::failed("the program's path is not an absolute path that a desktop entry can hold");
    const std::optional<std::string> path = runAtSignInEntryPath(applicationId);
    if (!path)
        return FileChange::failed("there is no home folder for the sign-in entry");
    std::string entry = "[Desktop Entry]\nType=Application\n";
    entry += "Name=" + desktopEntryText(applicationName.empty() ? applicationId : applicationName) + "\n";
    entry += "Exec=" + *exec + "\n";
    entry += "Terminal=false\n";
    return replaceTextFile(*path, entry);
}

FileChange removeRunAtSignIn(std::string_view applicationId) {
    if (!isSafeFileName(std::string(applicationId) + ".desktop"))
        return FileChange::failed("the application id cannot name a file");
    const std::optional<std::string> path = runAtSignInEntryPath(applicationId);
    if (!path)
        return FileChange::failed("there is no home folder for the sign-in entry");
    return removeFile(*path);
}

bool enableRunAtSignIn() {
    const std::optional<std::string> program = runningProgramPath();
    const FileChange change = program
                                  ? writeRunAtSignIn(*program, textOf(BuildConfiguration::applicationId()),
                                                     textOf(BuildConfiguration::applicationName()))
                                  : FileChange::failed("the program's own file cannot be found");
    if (!change)
        logFailure("Rurezizer::posix::enableRunAtSignIn\nThe program cannot be started at sign-in", change);
    return change.succeeded;
}

bool disableRunAtSignIn() {
    const FileChange change = removeRunAtSignIn(textOf(BuildConfiguration::applicationId()));
    if (!change)
        logFailure("Rurezizer::posix::disableRunAtSignIn\nThe program's start at sign-in cannot be removed",
                   change);
    return change.succeeded;
}

} // namespace Rurezizer::posix
