/*
 * Maps recording references to files and opens, deletes, moves, measures and names them. Each file
 * operation first calls resolveRecordingPath, which expands the storage type to a folder and has
 * containedPath check the name; without a path the operation touches no file. Naming runs the
 * other way: makeRecordingName builds a name from a call event, recordingReferenceText writes a
 * reference as text and parseRecordingReference reads it back. acquire_dependencies has to run
 * first, as the folders come from a service it stores.
 */
#include "shared/Recorder/Impl/RecorderStorageServiceImpl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "krel_folder.h"
#include "krel_formatter.h"
#include "krel_peer_address.h"
#include "krel_utf.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/RemoteUser.h"
#include "shared/Filesystem/ExpandablePathService.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Logs/SdkLogScope.h"

namespace Rurezizer::Recorder {

namespace {

namespace fs = krel::filesystem2;

// Long display names would otherwise make file names the file system refuses, and the recording
// would be lost; 64 bytes keep every component readable.
constexpr std::size_t maxComponentBytes = 64;

// Borrows the characters without copying, so the string behind t must outlive the result.
std::string_view view(krel::array_const_ref<char> t) {
    return std::string_view(t.data(), static_cast<std::size_t>(t.size()));
}

krel::string fileName(const RecordingReference& reference) {
    krel::string out = reference.name;
    out.push_back('.');
    out.append(reference.extension.view());
    return out;
}

// Decoded code point by code point; invalid bytes become U+FFFD, as a trip through UTF-16 gives.
std::string normalizedUtf8(std::string_view text) {
    std::string out;
    krel::array_const_ref<char> rest(text.data(), static_cast<std::int32_t>(text.size()));
    while (rest.size() > 0) {
        char32_t cp = 0;
        std::int32_t used = krel::utf::decode_utf8(cp, rest);
        // When nothing was decoded one byte is skipped, or rest would never shrink and the loop
        // would not end. U+FFFD takes three bytes, so the result can outgrow the text: one
        // undecodable byte between a and b turns 3 bytes into 5.
        if (used == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = 0xFFFD;
            used = used == 0 ? 1 : used;
        }
        const auto seq = krel::utf::encode_utf8(cp);
        out.append(reinterpret_cast<const char*>(seq.bytes), static_cast<std::size_t>(seq.count));
        rest = krel::array_const_ref<char>(rest.data() + used, rest.size() - used);
    }
    return out;
}

// The real path of an existing file or folder (links and ".." resolved), or nothing.
krel::optional<std::string> realPathOf(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return {};
    return std::string(buffer);
}

// The file of a reference inside its folder, or nothing. References come from stored events, backups
// and code alike, so the check is made here, where every operation takes its path: the name is one
// component (no "/", not "." or "..", no NUL), and a link by that name must lead into the folder.
krel::optional<fs::path> containedPath(const fs::path& folder, const krel::string& name) {
    const std::string_view file = view(name);
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string_view::npos ||
        file.find('\0') != std::string_view::npos)
        return {};
    const fs::path candidate = folder / name.view();
    const krel::string candidateText = candidate.to_string();
    const std::string candidatePath(view(candidateText));
    struct stat info {};
    // lstat looks at a link itself, where stat would follow it. A name that does not exist yet is
    // accepted, because new recordings are created through this path too; other errors refuse the
    // name.
    if (::lstat(candidatePath.c_str(), &info) != 0)
        return errno == ENOENT ? krel::optional<fs::path>(candidate) : krel::optional<fs::path>();
    if (!S_ISLNK(info.st_mode))
        return candidate;
    // Both sides are resolved: the folder's own path may contain links, and the resolved target
    // would then not begin with it.
    const krel::string folderText = folder.to_string();
    const krel::optional<std::string> realFolder = realPathOf(std::string(view(folderText)));
    const krel::optional<std::string> target = realPathOf(candidatePath);
    // A dangling link would have the file made wherever it points.
    if (!realFolder || !target)
        return {};
    // The trailing slash keeps a sibling out: with the folder /a/rec, the target /a/rec2/x starts
    // with /a/rec but not with /a/rec/. The root already ends in its slash.
    const std::string inside = realFolder.value() == "/" ? "/" : realFolder.value() + "/";
    if (target.value().size() <= inside.size() || target.value().compare(0, inside.size(), inside) != 0)
        return {};
    // The link's own path goes back, not the target's, so callers act on the name they asked for.
    return candidate;
}

std::string_view trimmed(std::string_view t) {
    const auto first = t.find_first_not_of(" \t\r\n\v\f");
    // Text made only of blanks ends here; substr with npos as its start would throw.
    if (first == std::string_view::npos)
        return {};
    const auto last = t.find_last_not_of(" \t\r\n\v\f");
    return t.substr(first, last - first + 1);
}

} // namespace

void RecorderStorageServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<RecorderStorageServiceImpl, RecorderStorageService>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<RecorderStorageServiceImpl>());
    }));
}

// The expandable path service is locked anew for each use, so once it has gone, references resolve
// to nothing.
void RecorderStorageServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<Filesystem::PathService>();
    _expandablePathService = resolver->resolve<Filesystem::ExpandablePathService>();
}

// The one way from a reference to a path. A missing service or an empty folder gives nothing
// silently; only a refused name is logged.
krel::optional<fs::path> RecorderStorageServiceImpl::resolveRecordingPath(const RecordingReference& reference) {
    const krel::string name = fileName(reference);
    const krel::string type(reference.storageType.to_string());
    const krel::shared_ptr<Filesystem::ExpandablePathService> expandable = _expandablePathService.lock();
    if (!expandable)
        return {};
    fs::path folder = expandable->expandPath(type.view());
    if (folder.empty())
        return {};
    const krel::optional<fs::path> path = containedPath(folder, name);
    if (!path) {
        if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
            s.message("A recording reference names no file inside its folder; it is refused");
            s.add_field("Folder", folder.to_string());
            s.add_field("Name", name.view());
        }
    }
    return path;
}

// The parent folders are made before the open, since they may not exist at the first recording. A
// failed step gives null, so a writer that comes back holds an open file, set to offset 0.
std::unique_ptr<RecordingWriter> RecorderStorageServiceImpl::openRecordingForWriting(const RecordingReference& reference) {
    const krel::optional<fs::path> path = resolveRecordingPath(reference);
    if (!path)
        return nullptr;
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Opening recording");
        s.add_field("Path", path->to_string());
    }
    if (fs::create_parent_directories(*path) != fs::create_directories_result::success)
        return nullptr;
    fs::file::file_handle handle =
        fs::file::open(*path, fs::file::create_always | fs::file::access_read | fs::file::access_write |
                                  fs::file::share_read | fs::file::share_write);
    if (!handle)
        return nullptr;
    auto writer = std::make_unique<RecordingWriter>(std::move(handle));
    writer->seek_to(0);
    return writer;
}

// Creates no folders, unlike the writing side. Null stands for a refused reference as well as for
// a failed open.
std::unique_ptr<RecordingReader> RecorderStorageServiceImpl::openRecordingForReading(const RecordingReference& reference) {
    const krel::optional<fs::path> path = resolveRecordingPath(reference);
    if (!path)
        return nullptr;
    fs::file::file_handle handle = fs::file::open(*path, fs::file::open_existing | fs::file::access_read | fs::file::share_read);
    if (!handle)
        return nullptr;
    auto reader = std::make_unique<RecordingReader>(std::move(handle));
    reader->seek_to(0);
    return reader;
}

bool RecorderStorageServiceImpl::deleteRecording(const RecordingReference& reference) {
    const krel::optional<fs::path> path = resolveRecordingPath(reference);
    if (!path)
        return false;
    const krel::string text = path->to_string();
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Deleting recording");
        s.add_field("Path", text);
    }
    const fs::delete_result result = fs::delete_file(text.view());
    // A file already gone counts as deleted, so repeating a delete succeeds; a reference without a
    // path still returns false.
    if (result == fs::delete_result::success || result == fs::delete_result::not_found)
        return true;
    if (auto s = sdkLogScope.log_error(KREL_LOCATION)) {
        s.message("Failed to delete recording");
        s.add_field("Path", text);
        s.add_field("Error", static_cast<std::int64_t>(result));
    }
    return false;
}

// Only the destination is resolved from a reference; the source is used as given. The
// destination's folders are made first, since this may be the first file to go there.
bool RecorderStorageServiceImpl::moveUnmanagedRecording(const fs::path& source, const RecordingReference& reference) {
    const krel::optional<fs::path> destination = resolveRecordingPath(reference);
    if (!destination)
        return false;
    const krel::string from = source.to_string();
    const krel::string to = destination->to_string();
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Moving unmanaged recording into place");
        s.add_field("SourcePath", from);
        s.add_field("DestinationPath", to);
    }
    if (fs::create_parent_directories(*destination) != fs::create_directories_result::success)
        return false;
    const fs::file_operation_result result = fs::move_file(from.view(), to.view(), true);
    if (result == fs::file_operation_result::success)
        return true;
    if (auto s = sdkLogScope.log_error(KREL_LOCATION)) {
        s.message("Failed to move unmanaged recording into place");
        s.add_field("SourcePath", from);
        s.add_field("DestinationPath", to);
        s.add_field("Error", static_cast<std::int64_t>(result));
    }
    return false;
}

RecordingSize RecorderStorageServiceImpl::recordingSize(const RecordingReference& reference) {
    const krel::optional<fs::path> path = resolveRecordingPath(reference);
    if (!path)
        return RecordingSize{fs::size_result::general_error, 0};
    const fs::size_result size = fs::file_size(path->to_string().view());
    // With a code other than success the size is 0, so the caller must read the code to tell an
    // empty recording from a failed query.
    return RecordingSize{size.code, size.code == fs::size_result::success ? size.size : 0};
}

krel::optional<std::int64_t> RecorderStorageServiceImpl::recordingLastModified(const RecordingReference& reference) {
    const krel::optional<fs::path> path = resolveRecordingPath(reference);
    // Without a path the result holds 0 rather than being empty, so a set value alone does not
    // show that the file exists.
    if (!path)
        return std::int64_t{0};
    return fs::last_modified(*path).value;
}

bool RecorderStorageServiceImpl::setRecordingLastModified(const RecordingReference& reference, std::int64_t microseconds) {
    const krel::optional<fs::path> path = resolveRecordingPath(reference);
    return path && fs::set_last_modified(*path, krel::time::timestamp{microseconds});
}

krel::string RecorderStorageServiceImpl::sanitizeNameComponent(krel::string_ref text) {
    // Made valid once, here: the file name and the reference stored for it are both this text, and a
    // reference reads back through the same replacement, so the two cannot drift apart.
    std::string out = normalizedUtf8(view(text));
    // Working on single bytes is enough: the replaced characters are ASCII, and the bytes of
    // longer UTF-8 characters are all 0x80 or above. The slash must go because containedPath
    // refuses a name with one.
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == ':' || c == '*' || c == '\\' || c == ',' || u < 0x20 || u == 0x7F)
            c = '_';
    }
    // The cut comes after the normalising, which can lengthen the text. Thirty U+FFFD take 90
    // bytes: byte 64 continues a character and byte 63 starts it, so the cut moves back to 63 and
    // 21 whole characters stay.
    if (out.size() > maxComponentBytes) {
        std::size_t cut = maxComponentBytes;
        // Back to the start of the character the cut would split.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return krel::string(std::string_view(out));
}

krel::string RecorderStorageServiceImpl::makeRecordingName(const EventHistory::CallEvent& event) {
    const EventHistory::RemoteUser& user = EventHistory::getRemoteUser(event);
    const krel::string address = krel::generic_peer_address::parse(user.transportUri).text;
    // Without a display name the address stands in, and the finished name then contains it twice.
    const krel::string party = user.displayName.empty() ? address : user.displayName;

    // The local time of the call's moment, daylight saving time included.
    const auto unixSeconds = static_cast<std::time_t>(event.timestamp + 978307200.0);
    std::tm local{};
    // If the local conversion fails, UTC is used; the zeroed fields would otherwise print as
    // 000100_000000.
    if (!localtime_r(&unixSeconds, &local))
        gmtime_r(&unixSeconds, &local);

    krel::string out;
    // Account a, party b and address c on 5 March 2024 at 09:07:02 give rec_a_b_c@240305_090702;
    // tm_year counts from 1900 and tm_mon from 0. With each part held to 64 bytes the name takes
    // at most 212, which leaves room for an extension under the common limit of 255.
    krel::format(out, "rec_%{}_%{}_%{}@%{02d}%{02d}%{02d}_%{02d}%{02d}%{02d}",
                 sanitizeNameComponent(event.attribute("accountName").value.view()), sanitizeNameComponent(party.view()),
                 sanitizeNameComponent(address.view()), (local.tm_year + 1900) % 100, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
    return out;
}

// parseRecordingReference reads this form back only if the name and extension contain no slash,
// since it refuses a second one.
krel::string RecorderStorageServiceImpl::recordingReferenceText(const RecordingReference& reference) {
    krel::string out;
    krel::format(out, "%{}/%{}.%{}", krel::string(reference.storageType.to_string()), reference.name, reference.extension);
    return out;
}

krel::optional<RecordingReference> RecorderStorageServiceImpl::parseRecordingReference(krel::string_ref text) {
    const std::string_view whole = view(text);
    const auto slash = whole.find('/');
    if (slash == std::string_view::npos || whole.find('/', slash + 1) != std::string_view::npos)
        return {};
    const std::string_view type = trimmed(whole.substr(0, slash));
    const std::string file = normalizedUtf8(trimmed(whole.substr(slash + 1)));
    // The file name comes from stored events and backups: it must name a file inside the folder.
    if (file.empty() || file == "." || file == ".." || file.find('\0') != std::string::npos)
        return {};

    RecordingReference reference;
    // The type must equal one of the two known texts exactly, letter case included; another text
    // is refused rather than given a default.
    if (type == view(RecordingStorageType::internal().to_string()))
        reference.storageType = RecordingStorageType::internal();
    else if (type == view(RecordingStorageType::external().to_string()))
        reference.storageType = RecordingStorageType::external();
    else
        return {};
    // In rec_a.wav the dot is at 5, which gives the name rec_a and the extension wav. A position
    // not below the size, which a negative one also becomes through the cast, leaves the whole
    // file as the name and the extension empty.
    const auto dot = static_cast<std::size_t>(
        fs::extension_position(krel::string_ref(file.data(), static_cast<std::int32_t>(file.size()))));
    reference.name = krel::string(std::string_view(file).substr(0, dot));
    reference.extension = dot < file.size() ? krel::string(std::string_view(file).substr(dot + 1)) : krel::string();
    return reference;
}

} // namespace Rurezizer::Recorder
