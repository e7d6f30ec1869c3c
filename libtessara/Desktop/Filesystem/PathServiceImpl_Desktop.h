// The desktop operations over the shared path service: each is one fixed name (two for
// ipcDownloadPath) below a root that the object's own shared operations give, so a platform subclass
// that moves a root moves these with it.
//
// Thread: no state; any thread.
#pragma once

#include "Desktop/Filesystem/PathService_Desktop.h"
#include "shared/Filesystem/Impl/PathServiceImpl.h"

namespace Rurezizer::Filesystem {

class PathServiceImpl_Desktop : public PathServiceImpl, public virtual PathService_Desktop {
public:
    PathServiceImpl_Desktop() = default;
    ~PathServiceImpl_Desktop() override = default;

    // PathService_Desktop
    krel::filesystem2::path sharedPath() override;
    krel::filesystem2::path persistentStorageIniPath() override;
    krel::filesystem2::path logsPath() override;
    krel::filesystem2::path ipcDownloadPath() override;
    krel::filesystem2::path updatePath() override;
    krel::filesystem2::path urlAssetsPath() override;
    krel::filesystem2::path voicemailPath() override;
    krel::filesystem2::path attachmentsPath() override;
    krel::filesystem2::path callRecordingsPath() override;
    krel::filesystem2::path troubleshootExportPath() override;
    krel::filesystem2::path tempAssetsPath() override;
    krel::filesystem2::path tempMediaPath() override;
    krel::filesystem2::path tempFilePath(TempType type, krel::array_const_ref<char> suffix) override;
};

} // namespace Rurezizer::Filesystem
