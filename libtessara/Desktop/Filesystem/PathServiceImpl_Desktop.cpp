/*
 * Derives the desktop's folders and files by appending fixed names to the roots of the shared path
 * service. Some results pass through created, which makes the folder on the way out; the others
 * are only computed, and their users must create what they need. Temporary file names build on two
 * of the created folders.
 */
#include "Desktop/Filesystem/PathServiceImpl_Desktop.h"

#include "krel_exception.h"
#include "krel_folder.h"
#include "krel_uuid.h"

namespace Rurezizer::Filesystem {

using krel::filesystem2::path;

namespace {

// A failure is the caller's to see at its first file operation in the folder.
path created(path p) {
    // An existing folder skips the creation call. When something other than a folder holds the
    // name, creation is still attempted and its result dropped, so the path comes back either way.
    if (krel::filesystem2::get_kind(p.to_string()) != krel::filesystem2::kind::folder)
        (void)krel::filesystem2::create_directories(p);
    return p;
}

} // namespace

path PathServiceImpl_Desktop::sharedPath() {
    return getDataPath() / "Shared";
}
path PathServiceImpl_Desktop::persistentStorageIniPath() {
    return getDataPath() / "persistentStorage.ini";
}
path PathServiceImpl_Desktop::logsPath() {
    return created(getTroubleshootingPath() / "Logs");
}
// Neither "ipc" nor "download" is created here, unlike the other folders under the temporary root.
path PathServiceImpl_Desktop::ipcDownloadPath() {
    return getTempPath() / "ipc" / "download";
}
path PathServiceImpl_Desktop::updatePath() {
    return getDataPath() / "Update";
}
path PathServiceImpl_Desktop::urlAssetsPath() {
    return getCachePath() / "urlAssets";
}
path PathServiceImpl_Desktop::voicemailPath() {
    return created(getCallLogPath() / "voicemail");
}
path PathServiceImpl_Desktop::attachmentsPath() {
    return getDataPath() / "Attachments";
}
path PathServiceImpl_Desktop::callRecordingsPath() {
    return created(getDataPath() / "callRecordings");
}
path PathServiceImpl_Desktop::troubleshootExportPath() {
    return created(getTempPath() / "troubleshootExport");
}
path PathServiceImpl_Desktop::tempAssetsPath() {
    return created(getTempPath() / "assets");
}
path PathServiceImpl_Desktop::tempMediaPath() {
    return created(getTempPath() / "media");
}

path PathServiceImpl_Desktop::tempFilePath(TempType type, krel::array_const_ref<char> suffix) {
    // The name is checked before the folder is made, so that a refused call leaves nothing behind.
    const krel::array_const_ref<char> typeName = type.to_string();
    // An empty suffix passes and gives a name that ends with the UUID.
    for (const char c : suffix)
        if (c == '/' || c == '\0')
            krel::raise(krel::runtime_exception("Invalid temporary file suffix"), KREL_LOCATION);
    // Both remaining types share the media folder and differ only in the name's prefix:
    // mediaThumbnail with ".jpg" gives temp/media/mediaThumbnail-<UUID>.jpg.
    path folder = type == TempType::asset() ? tempAssetsPath() : tempMediaPath();
    krel::string name(typeName);
    name.push_back('-');
    // The random UUID alone keeps names apart; nothing checks whether a file of that name already
    // exists or reserves it for the caller.
    krel::uuid::to_string(name, krel::uuid::random());
    name.append(suffix);
    return std::move(folder) / name;
}

} // namespace Rurezizer::Filesystem
