// Rurezizer::Filesystem::PathService_Desktop: the desktop's folders beside the shared ones. Each
// operation returns a path by value; those marked "created" make every missing folder along it first
// (a failure is left to the caller's first file operation, which reports it).
//
// Thread: as the shared path service.
#pragma once

#include "shared/Filesystem/PathService.h"

#include "krel_string_enum.h"

namespace Rurezizer::Filesystem {

class PathService_Desktop : public virtual PathService {
public:
    KREL_STRING_ENUM(TempType, (asset, 0, "asset"), (media, 1, "media"), (mediaThumbnail, 2, "mediaThumbnail"));

    ~PathService_Desktop() override = default;

    // data/Shared.
    virtual krel::filesystem2::path sharedPath() = 0;
    // data/persistentStorage.ini (a file).
    virtual krel::filesystem2::path persistentStorageIniPath() = 0;
    // troubleshooting/Logs, created.
    virtual krel::filesystem2::path logsPath() = 0;
    // temp/ipc/download.
    virtual krel::filesystem2::path ipcDownloadPath() = 0;
    // data/Update.
    virtual krel::filesystem2::path updatePath() = 0;
    // cache/urlAssets.
    virtual krel::filesystem2::path urlAssetsPath() = 0;
    // callLog/voicemail, created.
    virtual krel::filesystem2::path voicemailPath() = 0;
    // data/Attachments.
    virtual krel::filesystem2::path attachmentsPath() = 0;
    // data/callRecordings, created.
    virtual krel::filesystem2::path callRecordingsPath() = 0;
    // temp/troubleshootExport, created.
    virtual krel::filesystem2::path troubleshootExportPath() = 0;
    // temp/assets, created.
    virtual krel::filesystem2::path tempAssetsPath() = 0;
    // temp/media, created.
    virtual krel::filesystem2::path tempMediaPath() = 0;
    // A new name "<type>-<random UUID><suffix>" in tempAssetsPath (asset) or tempMediaPath (media and
    // mediaThumbnail); the folder is created, the file is not. The suffix (UTF-8, a file extension
    // with its dot, say) is appended to the name as it is. Raises
    // krel::string_enum::invalid_string_enum_value_exception for a type without a name, and
    // krel::runtime_exception "Invalid temporary file suffix" for a suffix holding "/" or NUL, which
    // would place the file outside the temporary folder or cut its name.
    virtual krel::filesystem2::path tempFilePath(TempType type, krel::array_const_ref<char> suffix) = 0;
};

} // namespace Rurezizer::Filesystem
