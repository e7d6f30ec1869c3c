/*
 * Turns relative asset paths into files below the program's folder and reads them as text, XML or
 * JSON. The three readers go through inBundle, which checks the path before any file is touched,
 * and readJson builds on readText and parseJson. The functions document can come from a file named
 * in the environment instead, which skips inBundle but shares parseJson. Failures come back as an
 * absent optional, not as an exception thrown here.
 */
#include "Desktop/BundledAssets/BundledAssetsServiceImpl_Desktop.h"

#include "krel_file_contents.h"
#include "krel_incident.h"
#include "shared/Filesystem/PathService.h"

#include <cstdlib>

namespace Rurezizer::BundledAssets {

using krel::filesystem2::path;

namespace {

// A segment that names one entry of the folder it is in: never the folder itself, its parent or an
// empty piece, which would turn the join into another folder than the one it reads.
bool plainSegment(const krel::string& segment) {
    return segment.view() != krel::string_ref(".") && segment.view() != krel::string_ref("..") &&
           krel::filesystem2::is_valid_name(segment.view());
}

// These four are the white space that JSON allows between tokens; a vertical tab or form feed
// after the value therefore counts as content.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

void BundledAssetsServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<BundledAssetsServiceImpl_Desktop, BundledAssetsService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<BundledAssetsServiceImpl_Desktop>());
        }));
}

// Only a weak reference is kept, so this service does not prolong the path service's life;
// inBundle locks it anew for each request.
void BundledAssetsServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService>();
}

krel::optional<krel::string> BundledAssetsServiceImpl_Desktop::platformAsset(krel::array_const_ref<char>) {
    return nullptr;
}

krel::optional<path> BundledAssetsServiceImpl_Desktop::inBundle(const path& relative) const {
    // The path needs at least one segment, since an empty one would name the bundle folder itself.
    // One bad segment spoils the whole: "a/../b" is refused, even though it would end inside the
    // folder.
    bool plain = relative.root().empty() && relative.segment_count() > 0;
    for (const krel::string& segment : relative.segments())
        plain = plain && plainSegment(segment);
    if (!plain) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("Bundled asset path refused");
            log.add_field("Path", relative);
        }
        return nullptr;
    }
    // The strong pointer keeps the service alive until the path is built. A service that is gone
    // gives an absent result without a log entry, as the asset path is not at fault.
    const krel::shared_ptr<Filesystem::PathService> paths = _paths.lock();
    if (!paths)
        return nullptr;
    path full = paths->getBundlePath();
    // An empty bundle folder (the program's own file could not be found) would make the join relative
    // to whatever folder the process runs in.
    if (full.root().empty())
        return nullptr;
    for (const krel::string& segment : relative.segments())
        full.push_segment(segment.view());
    return full;
}

krel::optional<krel::string> BundledAssetsServiceImpl_Desktop::readText(const path& relative) {
    const krel::optional<path> full = inBundle(relative);
    if (!full)
        return nullptr;
    krel::string text;
    if (!krel::file_contents::load(full->to_string().view(), text)) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("Bundled JSON file does not exist");
            log.add_field("Path", *full);
        }
        return nullptr;
    }
    return text;
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl_Desktop::readXml(const path& relative) {
    const krel::optional<path> full = inBundle(relative);
    if (!full)
        return nullptr;
    // The path check is shared with the text reader, but the file goes straight to readAsset, so a
    // failure there gets no warning from this method.
    return readAsset(full->to_string().view());
}

krel::optional<krel::json2::object> BundledAssetsServiceImpl_Desktop::readJson(const path& relative) {
    const krel::optional<krel::string> text = readText(relative);
    if (!text)
        return nullptr;
    // The relative path is passed on for the log, so a parse warning names the asset and not its
    // place on disk.
    return parseJson(*text, relative.to_string());
}

krel::optional<krel::json2::object> BundledAssetsServiceImpl_Desktop::parseJson(const krel::string& text,
                                                                                const krel::string& where) {
    krel::json2::object value;
    krel::array_const_ref<char> rest;
    bool parsed = krel::json2::object::parse(value, text.view(), &rest);
    // What follows the value must be blank: "{}" and a newline pass, "{} x" fails. The loop can
    // only turn parsed to false, so a failed parse stays failed whatever rest holds.
    for (const char c : rest)
        parsed = parsed && blank(c);
    if (!parsed) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("Failed to parse bundled JSON file");
            log.add_field("Path", where);
        }
        return nullptr;
    }
    return value;
}

krel::optional<krel::json2::object> BundledAssetsServiceImpl_Desktop::functions() {
    const char* chosen = std::getenv(functionsVariable);
    // A variable set to nothing counts as unset, and the packaged document is used.
    if (chosen == nullptr || *chosen == '\0')
        return BundledAssetsServiceImpl::functions();
    const path file{krel::string_ref(chosen)};
    // Relative to whatever folder the program was started in would be a different file at each start.
    if (file.root().empty()) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("Functions document path refused");
            log.add_field("Path", file);
        }
        return BundledAssetsServiceImpl::functions();
    }
    // Logged before the file is opened, so the override leaves a trace even if the load then
    // fails.
    if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
        log.message("Functions document taken from the environment");
        log.add_field("Path", file);
    }
    krel::string text;
    if (!krel::file_contents::load(file.to_string().view(), text)) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("Bundled JSON file does not exist");
            log.add_field("Path", file);
        }
        // No return to the packaged document here: once an absolute path is accepted, an
        // unreadable file gives an absent result, whereas a relative path falls back.
        return nullptr;
    }
    return parseJson(text, file.to_string());
}

} // namespace Rurezizer::BundledAssets
