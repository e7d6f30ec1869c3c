/*
 * Turns a URI's authority and path segments into a stream over a local file. The entry point
 * delegates to contentOf, which matches the authority, decodes the single segment, checks the file
 * and opens it, leaving with an empty deserializer at the first step that fails. The outcome,
 * empty or not, goes to the completion before the call returns, and no state is kept between
 * calls.
 */
#include "Desktop/Content/FilesystemContentProvider.h"

#include "krel_file.h"
#include "krel_filesystem_path.h"
#include "krel_incident.h"
#include "krel_url.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace Rurezizer::Content {

namespace {

using FileSource = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;

// The location is a default argument, so it is evaluated at the call and the warning points at the
// check that failed, not at this helper.
void warnPath(const char* text, const krel::string& path, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_warning(where)) {
        s.message(krel::string_ref(text));
        s.add_field("Path", path);
    }
}

krel::deserializer2 contentOf(krel::array_const_ref<char> uriAuthority, krel::array_const_ref<krel::string> segments) {
    if (uriAuthority != krel::string_ref(FilesystemContentProvider::authority))
        return {};
    if (segments.size() != 1) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Unexpected path size");
            s.add_field("Path size", static_cast<std::int32_t>(segments.size()));
        }
        return {};
    }
    krel::string decoded;
    // Slashes inside the path must arrive encoded to stay within one segment: "%2Ftmp%2Fa%20b.txt"
    // decodes to "/tmp/a b.txt". Decoding comes after the segment count, so the decoded slashes do
    // not affect it.
    krel::url::append_decoded(decoded, segments[0]);
    const krel::string path = krel::filesystem2::path(decoded.view()).to_string();
    // Only a regular file: a device or a pipe would never end or never answer.
    std::error_code error;
    const std::string_view native(path.data(), static_cast<std::size_t>(path.size()));
    // With the error_code overload a failed query yields false instead of throwing, so a path that
    // cannot be examined gets this same warning. Symbolic links are followed: a link to a regular
    // file passes.
    if (path.empty() || !std::filesystem::is_regular_file(std::filesystem::path(native), error)) {
        warnPath("File does not exist", path);
        return {};
    }
    krel::filesystem2::file::file_handle handle = krel::filesystem2::file::open(
        path.view(), krel::filesystem2::file::open_existing | krel::filesystem2::file::access_read |
                         krel::filesystem2::file::share_read);
    // Tested separately because a file that passed the check above can still be unreadable or
    // vanish before the open.
    if (!handle.valid()) {
        warnPath("Failed to open file", path);
        return {};
    }
    // The source takes over the handle, which keeps the file open after this function returns.
    return krel::deserializer2::make<FileSource>(std::move(handle));
}

} // namespace

krel::handle2 FilesystemContentProvider::provideContent(krel::array_const_ref<char> uriAuthority,
                                                        krel::array_const_ref<krel::string> pathSegments,
                                                        krel::one_shot_callback<void(krel::deserializer2)> completion) {
    krel::deserializer2 content;
    // An exception while opening becomes empty content, so the caller still gets its answer.
    try {
        content = contentOf(uriAuthority, pathSegments);
    } catch (const std::exception& e) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Failed to open file: %{}", krel::string_ref(e.what()));
        content = {};
    }
    // Called outside the try block: an exception thrown by the completion itself is not mistaken
    // for a failed open.
    completion(std::move(content));
    return {};
}

} // namespace Rurezizer::Content
