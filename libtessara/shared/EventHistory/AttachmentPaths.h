// Which files an attachment attribute may name. Attachment paths arrive from the history database,
// from legacy imports and, through messages, from peers; the code that sizes, opens and deletes
// attachment files must never be led outside the SDK's own folders by a "../" segment, an absolute
// path elsewhere or a symbolic link. A path counts only when it is canonical and inside one of the
// attachment folders.
//
// Thread: any; the folder override is process-wide and meant for tests (set it before use).
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_noncopyable.h"

namespace Rurezizer::EventHistory {

// The folders attachment files live in: the SDK's data, files, cache and temporary folders from its
// PathService (none when there is no path service), or the override while one is in force.
krel::array<krel::filesystem2::path> attachmentFolders();

// The path is rooted and valid, has no "." or ".." segment, its own name is not a symbolic link, its
// folder exists and resolves (every link followed) to a folder inside the resolved form of one of the
// roots, and that resolved folder is the path's own folder unchanged (no link anywhere on the way).
// The file itself need not exist; when it does it must be a regular file.
bool isAttachmentFilePath(const krel::filesystem2::path& path, const krel::array<krel::filesystem2::path>& roots);
// The same against attachmentFolders().
bool isAttachmentFilePath(const krel::filesystem2::path& path);

// Replaces attachmentFolders() for its lifetime (restoring the previous state afterwards).
class ScopedAttachmentFolders : krel::noncopyable {
public:
    explicit ScopedAttachmentFolders(krel::array<krel::filesystem2::path> folders);
    ~ScopedAttachmentFolders();

private:
    krel::array<krel::filesystem2::path> _previous;
    bool _hadPrevious;
};

} // namespace Rurezizer::EventHistory
