/*
 * Decides whether a path names an attachment file, by checking its text first and the file system
 * second. The folder part is resolved with links followed, then compared with the resolved root
 * plus the segments as written, so a link below the root shows up as a difference. The roots come
 * from the path service unless a ScopedAttachmentFolders has put its own list in the shared
 * override, which is guarded by a mutex.
 */
#include "shared/EventHistory/AttachmentPaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "krel_string.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Filesystem/Posix/BlobFiles_Posix.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::EventHistory {

namespace {

using krel::filesystem2::path;

struct Override {
    std::mutex lock;
    bool active = false;
    krel::array<path> folders;
};

// Allocated once and never destroyed, so it stays usable by code that runs while the process is
// exiting.
Override& folderOverride() {
    static auto* const instance = new Override();
    return *instance;
}

// The text of the first n segments of a rooted path.
krel::string prefixText(const path& p, std::int32_t n) {
    krel::string out;
    p.append_to(out, n);
    return out;
}

// With root /data and path /data/a/b.txt, the expected folder is /data plus "a", and it must equal
// the resolved folder. The path needs more segments than the root, so the root itself is refused.
bool insideRoot(const path& p, const path& root, const krel::string& resolvedFolder) {
    if (root.root().empty() || !root.same_root(p) || !p.starts_with_segments(root) ||
        p.segment_count() <= root.segment_count())
        return false;
    const krel::optional<krel::string> resolvedRoot =
        Filesystem::posix::resolvedPath(prefixText(root, root.segment_count()).view());
    if (!resolvedRoot)
        return false;
    // The folder below the root, segment by segment as written: any link under the root (or a root
    // resolved elsewhere than the folder) makes the texts differ.
    krel::string expected = *resolvedRoot;
    for (std::int32_t i = root.segment_count(); i + 1 < p.segment_count(); ++i) {
        // A root that resolves to "/" already ends in a slash; a second one would spoil the
        // comparison.
        if (expected.empty() || expected.view()[expected.size() - 1] != '/')
            expected.append(krel::string_ref("/"));
        expected.append(p.segments()[i].view());
    }
    return expected == resolvedFolder.view();
}

} // namespace

krel::array<path> attachmentFolders() {
    {
        Override& o = folderOverride();
        std::lock_guard<std::mutex> guard(o.lock);
        if (o.active)
            return o.folders;
    }
    krel::array<path> out;
    const auto service = SdkServiceHolder::get<Filesystem::PathService>().lock();
    if (!service)
        return out;
    out.push_back(service->getDataPath());
    out.push_back(service->getFilesPath());
    out.push_back(service->getCachePath());
    out.push_back(service->getTempPath());
    return out;
}

bool isAttachmentFilePath(const path& p, const krel::array<path>& roots) {
    if (p.root().empty() || p.segment_count() == 0 || !p.is_valid())
        return false;
    for (const krel::string& segment : p.segments())
        if (segment.empty() || segment == krel::string_ref(".") || segment == krel::string_ref(".."))
            return false;
    const krel::string text = p.to_string();
    const std::string name(text.data(), static_cast<std::size_t>(text.size()));
    // lstat stops at the first NUL, so it would test a shorter name than the path holds.
    if (name.find('\0') != std::string::npos)
        return false;
    struct stat info {};
    // lstat does not follow a link in the last segment, so a link is seen as such and fails the
    // regular-file test. ENOENT is accepted because the file may be yet to be written; other
    // errors refuse the path.
    if (::lstat(name.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            return false;
    } else if (errno != ENOENT) {
        return false;
    }
    const krel::optional<krel::string> folder =
        Filesystem::posix::resolvedPath(prefixText(p, p.segment_count() - 1).view());
    if (!folder)
        return false;
    for (const path& root : roots)
        if (insideRoot(p, root, *folder))
            return true;
    return false;
}

bool isAttachmentFilePath(const path& p) {
    return isAttachmentFilePath(p, attachmentFolders());
}

// Scopes may nest, each keeping the state it found, but they must end in reverse order of creation
// or an older list comes back.
ScopedAttachmentFolders::ScopedAttachmentFolders(krel::array<path> folders) {
    Override& o = folderOverride();
    std::lock_guard<std::mutex> guard(o.lock);
    _hadPrevious = o.active;
    _previous = std::move(o.folders);
    o.folders = std::move(folders);
    o.active = true;
}

ScopedAttachmentFolders::~ScopedAttachmentFolders() {
    Override& o = folderOverride();
    std::lock_guard<std::mutex> guard(o.lock);
    o.folders = std::move(_previous);
    o.active = _hadPrevious;
}

} // namespace Rurezizer::EventHistory
